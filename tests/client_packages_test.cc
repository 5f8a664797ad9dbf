// What a logged-in client may send: chat (mute and message rate), exit,
// administrator commands, and anything else. The rate rules run in process
// on a manual clock; the rest against the real binary over loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/in_process_relay.h"
#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

std::string Name(std::int32_t id) { return "Client " + std::to_string(id); }

// Reads one line per entry of `expected` and compares them in order.
void ExpectLines(TcpPeer& peer, const std::vector<std::string>& expected) {
  for (const std::string& line : expected) {
    EXPECT_EQ(peer.ReadLine(), line);
  }
}

// ---------------------------------------------------------------------------
// Message rate, in process: the clock stands still while a chat line is
// handled, so every rule can be hit to the millisecond.

class RateRelay {
 public:
  explicit RateRelay(int maxMsgRate) : relay(Config(maxMsgRate)) {}

  bool Login() {
    if (!relay.Started()) return false;
    client = std::make_unique<TcpPeer>(relay.ClientPort());
    return client->Connected() && RunUntil("Client 42 connection attempted") &&
           client->Send("1 watchpass\r\n") && RunUntil("Client 42 password correct.\n") &&
           client->ReadLine() == "8 42 30\r\n" && client->ReadLine() == "5 0 1\r\n";
  }

  // Sends `lines` and runs passes with the tick count held at `now` until
  // the console has said something about each of them. Returns what it said.
  std::string ChatAt(std::uint32_t now, const std::string& lines, int count = 1) {
    relay.console.TakeNew();
    if (!client->Send(lines)) return "send failed";
    std::string said;
    for (int i = 0; i < 250; ++i) {
      relay.clock.Set(now);
      relay.relay.RunPass();
      said += relay.console.TakeNew();
      if (CountLines(said) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return said;
  }

  InProcessRelay relay;
  std::unique_ptr<TcpPeer> client;

 private:
  static RelayConfig Config(int maxMsgRate) {
    RelayConfig config;
    config.maxMsgRate = maxMsgRate;
    return config;
  }
  static int CountLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
  }
  bool RunUntil(const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      relay.Pass();
      if (relay.console.Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST(ChatRate, TwoSecondsMeansMoreThanTwoThousandMilliseconds) {
  RateRelay world(2);
  ASSERT_TRUE(world.Login());
  constexpr std::uint32_t kStart = 500000;
  struct Step {
    std::uint32_t at;
    const char* line;
    bool accepted;
  };
  // Offsets from the first accepted line. Refused lines do not move the
  // reference point: 2001 is measured from 0, not from 1500 or 2000.
  const std::vector<Step> steps = {
      {0, "7 a\r\n", true},       {1500, "7 b\r\n", false}, {2000, "7 c\r\n", false},
      {2001, "7 d\r\n", true},    {4501, "7 e\r\n", true},  {6501, "7 f\r\n", false},
      {6502, "7 g\r\n", true},
  };
  std::vector<std::string> echoed;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    const std::string said = world.ChatAt(kStart + step.at, step.line);
    EXPECT_EQ(said, std::string(step.accepted ? "Client 42 sends string " : "Prevented client 42 from sending ") +
                        step.line);
    if (step.accepted) echoed.push_back(step.line);
  }
  // Only the accepted lines came back to the sender, in order.
  ExpectLines(*world.client, echoed);
  world.ChatAt(kStart + 20000, "7 last\r\n");
  EXPECT_EQ(world.client->ReadLine(), "7 last\r\n");
}

TEST(ChatRate, UnlimitedRefusesOnlyWhileTheTickStandsStill) {
  RateRelay world(0);
  ASSERT_TRUE(world.Login());
  EXPECT_EQ(world.ChatAt(300000, "7 one\r\n7 two\r\n", 2),
            "Client 42 sends string 7 one\r\nPrevented client 42 from sending 7 two\r\n");
  EXPECT_EQ(world.ChatAt(300001, "7 three\r\n"), "Client 42 sends string 7 three\r\n");
  ExpectLines(*world.client, {"7 one\r\n", "7 three\r\n"});
}

TEST(ChatRate, TickCounterWrapAround) {
  RateRelay world(2);
  ASSERT_TRUE(world.Login());
  constexpr std::uint32_t kLate = 4294967000u;  // 296 ms before the wrap
  EXPECT_EQ(world.ChatAt(kLate, "7 a\r\n"), "Client 42 sends string 7 a\r\n");
  EXPECT_EQ(world.ChatAt(kLate + 1500u, "7 b\r\n"), "Prevented client 42 from sending 7 b\r\n");
  EXPECT_EQ(world.ChatAt(kLate + 2500u, "7 c\r\n"), "Client 42 sends string 7 c\r\n");
}

// The first line is measured against a last message time of 0, and the sum
// wraps in 32 unsigned bits whatever the configured rate: nothing overflows.
TEST(ChatRate, FirstLineAndExtremeRates) {
  struct Case {
    int rate;
    std::uint32_t now;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {2, 2000, false},
      {2, 2001, true},
      // 1000 * 2147483647 wraps to 2^32 - 1000.
      {2147483647, 100000, false},
      {2147483647, 4294966297u, true},
      // 1000 * -3 wraps to 2^32 - 3000.
      {-3, 100000, false},
      {-3, 4294964297u, true},
      // 1000 * -2^31 wraps to 0.
      {-2147483647 - 1, 100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " at " + std::to_string(c.now));
    RateRelay world(c.rate);
    ASSERT_TRUE(world.Login());
    EXPECT_EQ(world.ChatAt(c.now, "7 x\r\n"),
              c.accepted ? "Client 42 sends string 7 x\r\n" : "Prevented client 42 from sending 7 x\r\n");
  }
}

// ---------------------------------------------------------------------------
// End to end against the real binary.

class ClientPackages : public ::testing::Test {
 protected:
  bool Start(RelayConfig config = {}) {
    relay = std::make_unique<RelayProcess>(std::move(config));
    return relay->StartAndWait();
  }

  // Logs a feeder in with a delay of 1 s; leaves its status package unread.
  std::unique_ptr<TcpPeer> Feeder() {
    auto peer = std::make_unique<TcpPeer>(relay->FeederPort());
    if (!peer->Connected() || !relay->WaitForPrefix("Feeder connection attempt from ") ||
        !peer->Send("1 feedpass x 1\r\n") || !relay->WaitForLine("Feeder password accepted.") ||
        peer->ReadLine() != "8 30 0\r\n") {
      return nullptr;
    }
    return peer;
  }

  // Connects and logs in the client that will get `id`; its login reply and
  // status packages are left unread.
  std::unique_ptr<TcpPeer> Client(std::int32_t id) {
    auto peer = std::make_unique<TcpPeer>(relay->ClientPort());
    if (!peer->Connected() ||
        !relay->WaitForLine(Name(id) + " connection attempted from 127.0.0.1") ||
        !peer->Send("1 watchpass\r\n") || !relay->WaitForLine(Name(id) + " password correct.")) {
      return nullptr;
    }
    return peer;
  }

  // Clients 42 (a) and 43 (b) logged in with no feeder, their login replies
  // and status packages read. A peer that could not be set up is null.
  std::pair<std::unique_ptr<TcpPeer>, std::unique_ptr<TcpPeer>> TwoClients() {
    auto a = Client(42);
    auto b = a ? Client(43) : nullptr;
    if (b) {
      ExpectLines(*a, {"8 42 30\r\n", "5 0 1\r\n", "5 0 2\r\n"});
      ExpectLines(*b, {"8 43 30\r\n", "5 0 2\r\n"});
    }
    return {std::move(a), std::move(b)};
  }

  struct Cast {
    std::unique_ptr<TcpPeer> feeder;
    std::unique_ptr<TcpPeer> a;
    std::unique_ptr<TcpPeer> b;
  };
  // The usual cast: a feeder and clients 42 (a) and 43 (b), logged in, with
  // the login replies and status packages read. A peer that could not be
  // set up is null.
  Cast FeederAndTwoClients() {
    Cast cast;
    cast.feeder = Feeder();
    if (cast.feeder) cast.a = Client(42);
    if (cast.a) cast.b = Client(43);
    if (!cast.b) return cast;
    ExpectLines(*cast.feeder, {"5 1 0\r\n", "5 1 1\r\n", "5 1 2\r\n"});
    ExpectLines(*cast.a, {"8 42 30\r\n", "5 1 1\r\n", "5 1 2\r\n"});
    ExpectLines(*cast.b, {"8 43 30\r\n", "5 1 2\r\n"});
    return cast;
  }

  // The console never shows the administrator password.
  void TearDown() override {
    if (!relay) return;
    for (const std::string& line : relay->History()) {
      EXPECT_EQ(line.find("adminpass"), std::string::npos) << line;
    }
  }

  std::unique_ptr<RelayProcess> relay;
};

TEST_F(ClientPackages, ChatReachesEveryClientAndTheFeederAsSent) {
  ASSERT_TRUE(Start());
  auto [feeder, a, b] = FeederAndTwoClients();
  ASSERT_TRUE(feeder && a && b);

  // Passed on byte for byte, whatever follows the type; a bare line feed
  // ends the line as it came.
  const std::vector<std::string> lines = {"7 hello\r\n", "7\r\n", "07  two  blanks \t\r\n",
                                          " 7 leading blank\r\n", "7 bare line feed\n"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(a->Send(line));
    // The console line ends with the line's own end; split on the line feed
    // it keeps its carriage return.
    EXPECT_TRUE(relay->WaitForLine("Client 42 sends string " + line.substr(0, line.size() - 1)));
    EXPECT_EQ(a->ReadLine(), line);
    EXPECT_EQ(b->ReadLine(), line);
    EXPECT_EQ(feeder->ReadLine(), line);
  }
}

TEST_F(ClientPackages, ChatWithoutFeederStillReachesTheClients) {
  ASSERT_TRUE(Start());
  auto a = Client(42);
  ASSERT_TRUE(a);
  ExpectLines(*a, {"8 42 30\r\n", "5 0 1\r\n"});
  ASSERT_TRUE(a->Send("7 alone\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 sends string 7 alone\r"));
  EXPECT_EQ(a->ReadLine(), "7 alone\r\n");
}

TEST_F(ClientPackages, RateLimitRefusesASecondLineAtOnce) {
  RelayConfig config;
  config.maxMsgRate = 2;
  ASSERT_TRUE(Start(config));
  auto [a, b] = TwoClients();
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(a->Send("7 one\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 sends string 7 one\r"));
  EXPECT_EQ(a->ReadLine(), "7 one\r\n");
  ASSERT_TRUE(a->Send("7 two\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Prevented client 42 from sending 7 two\r"));
  // Each client has its own time: b may chat, and its line is the next one
  // anybody receives.
  ASSERT_TRUE(b->Send("7 from b\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 43 sends string 7 from b\r"));
  EXPECT_EQ(a->ReadLine(), "7 from b\r\n");
  ExpectLines(*b, {"7 one\r\n", "7 from b\r\n"});
}

TEST_F(ClientPackages, MutedClientReachesNobody) {
  ASSERT_TRUE(Start());
  auto [feeder, a, b] = FeederAndTwoClients();
  ASSERT_TRUE(feeder && a && b);

  ASSERT_TRUE(a->Send("0 2 43 adminpass\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 mutes client 43"));
  EXPECT_EQ(a->ReadLine(), "0 2 43\r\n");
  for (const std::string text : {"7 first try\r\n", "7 second try\r\n"}) {
    ASSERT_TRUE(b->Send(text));
    EXPECT_TRUE(
        relay->WaitForLine("Muted client 43 tried to send " + text.substr(0, text.size() - 1)));
  }
  // The next line anybody gets is a's chat, sent after the muted ones.
  ASSERT_TRUE(a->Send("7 after\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 sends string 7 after\r"));
  EXPECT_EQ(a->ReadLine(), "7 after\r\n");
  EXPECT_EQ(b->ReadLine(), "7 after\r\n");
  EXPECT_EQ(feeder->ReadLine(), "7 after\r\n");
  // A muted client still gives administrator commands.
  ASSERT_TRUE(b->Send("0 1 0 adminpass\r\n"));
  EXPECT_EQ(b->ReadLine(), "0 1 0\r\n");
}

TEST_F(ClientPackages, KickCountsOneLessAndClosesOnTheNextPass) {
  ASSERT_TRUE(Start());
  auto [feeder, a, b] = FeederAndTwoClients();
  ASSERT_TRUE(feeder && a && b);

  ASSERT_TRUE(a->Send("0 3 43 adminpass\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 kicks client 43"));
  // The kick's status package leaves b out and still reaches b; the feeder's
  // counts b until it has been deleted. Then everyone gets the count again.
  ExpectLines(*a, {"5 1 1\r\n", "0 343\r\n", "5 1 1\r\n"});
  EXPECT_EQ(b->ReadLine(), "5 1 1\r\n");
  EXPECT_TRUE(b->WaitClosed());
  ExpectLines(*feeder, {"5 1 2\r\n", "5 1 1\r\n"});
  // The id is gone for good.
  ASSERT_TRUE(a->Send("0 3 43 adminpass\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 sends kick request for unknown client 43"));
  EXPECT_EQ(a->ReadLine(), "0 9 43\r\n");
}

TEST_F(ClientPackages, FeederKicksAsClientZero) {
  ASSERT_TRUE(Start());
  auto feeder = Feeder();
  ASSERT_TRUE(feeder);
  auto a = Client(42);
  ASSERT_TRUE(a);
  ExpectLines(*feeder, {"5 1 0\r\n", "5 1 1\r\n"});
  ExpectLines(*a, {"8 42 30\r\n", "5 1 1\r\n"});

  ASSERT_TRUE(feeder->Send("0 3 42 adminpass\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 0 kicks client 42"));
  ExpectLines(*feeder, {"5 1 1\r\n", "0 342\r\n", "5 1 0\r\n"});
  EXPECT_EQ(a->ReadLine(), "5 1 0\r\n");
  EXPECT_TRUE(a->WaitClosed());
}

TEST_F(ClientPackages, KickingOneself) {
  ASSERT_TRUE(Start());
  auto a = Client(42);
  ASSERT_TRUE(a);
  ExpectLines(*a, {"8 42 30\r\n", "5 0 1\r\n"});
  ASSERT_TRUE(a->Send("0 3 42 adminpass\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 kicks client 42"));
  ExpectLines(*a, {"5 0 0\r\n", "0 342\r\n"});
  EXPECT_TRUE(a->WaitClosed());
  // The next client is alone.
  auto b = Client(43);
  ASSERT_TRUE(b);
  ExpectLines(*b, {"8 43 30\r\n", "5 0 1\r\n"});
}

TEST_F(ClientPackages, ExitEndsTheConnectionAndDropsLaterLines) {
  ASSERT_TRUE(Start());
  auto [a, b] = TwoClients();
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(a->Send("6 bye\r\n7 never said\r\n0 3 43 adminpass\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 42 exited. Reason 6 bye\r"));
  EXPECT_TRUE(a->WaitClosed());
  // The exit and the deletion on the next pass each send the count.
  ExpectLines(*b, {"5 0 1\r\n", "5 0 1\r\n"});
  ASSERT_TRUE(b->Send("7 still here\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Client 43 sends string 7 still here\r"));
  EXPECT_EQ(b->ReadLine(), "7 still here\r\n");
  for (const std::string& line : relay->History()) {
    EXPECT_EQ(line.find("Client 42 sends"), std::string::npos) << line;
    EXPECT_EQ(line.find("kicks"), std::string::npos) << line;
  }
}

TEST_F(ClientPackages, OtherTypesAreReportedAndIgnored) {
  ASSERT_TRUE(Start());
  auto a = Client(42);
  ASSERT_TRUE(a);
  ExpectLines(*a, {"8 42 30\r\n", "5 0 1\r\n"});
  struct Case {
    const char* line;
    const char* type;
  };
  for (const Case& c : {Case{"1 x\r\n", "1"}, Case{"1 watchpass\r\n", "1"}, Case{"5 1 1\r\n", "5"},
                        Case{"8 42 30\r\n", "8"}, Case{"-7 x\r\n", "-7"},
                        Case{"  12abc\r\n", "12"}}) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(a->Send(c.line));
    EXPECT_TRUE(relay->WaitForLine(std::string("Unknown package type received from client 42 ") +
                                   c.type));
  }
  // Nothing was answered: the next thing a gets is its own chat line.
  ASSERT_TRUE(a->Send("7 next\r\n"));
  EXPECT_EQ(a->ReadLine(), "7 next\r\n");
}

TEST_F(ClientPackages, LinesWithoutTypeGoToTheAdministrator) {
  ASSERT_TRUE(Start());
  auto a = Client(42);
  ASSERT_TRUE(a);
  ExpectLines(*a, {"8 42 30\r\n", "5 0 1\r\n"});
  for (const std::string line : {"\r\n", "\n", "hello\r\n", "0 1 0 adminpass\n"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(a->Send(line));
    EXPECT_TRUE(relay->WaitForLine("Received admin call with wrong password from client 42"));
    EXPECT_EQ(a->ReadLine(), "0 8 0\r\n");
  }
  ASSERT_TRUE(a->Send("0 1 0 adminpass\r\n"));
  EXPECT_TRUE(relay->WaitForLine("Correct admin password received from client 42"));
  EXPECT_EQ(a->ReadLine(), "0 1 0\r\n");
}

}  // namespace
}  // namespace lumbra::testing
