// The feeder side: its TCP login and packages, the single-feeder rule, its
// UDP frames, and how its connection ends. End-to-end cases run the real
// binary over loopback; cases about passes and the delay drive an in-process
// relay on the manual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "feeder/feeder_connection.h"
#include "feeder/feeder_udp_receiver.h"
#include "platform/net.h"
#include "support/in_process_relay.h"
#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

const std::string kAttempt = "Feeder connection attempt from 127.0.0.1";
const std::string kLogin = "1 feedpass x 30\r\n";

std::uint16_t UdpPort(std::uint16_t feederPort) {
  return static_cast<std::uint16_t>(feederPort + 1);
}

// Connects `feeder` and logs it in with a delay of 30 s, expecting the login
// reply `loginReply` followed by the status package.
::testing::AssertionResult LogsIn(RelayProcess& relay, TcpPeer& feeder,
                                  const std::string& loginReply = "8 30 0\r\n") {
  if (!feeder.Connected()) return ::testing::AssertionFailure() << "no connection";
  if (!relay.WaitForLine(kAttempt)) return ::testing::AssertionFailure() << "not accepted";
  if (!feeder.Send(kLogin)) return ::testing::AssertionFailure() << "login not sent";
  if (!relay.WaitForLine("Feeder password accepted.")) {
    return ::testing::AssertionFailure() << "login not accepted";
  }
  const auto reply = feeder.ReadLine();
  if (reply != loginReply) {
    return ::testing::AssertionFailure() << "login reply " << ::testing::PrintToString(reply);
  }
  const auto status = feeder.ReadLine();
  if (status != "5 1 0\r\n") {
    return ::testing::AssertionFailure() << "status " << ::testing::PrintToString(status);
  }
  return ::testing::AssertionSuccess();
}

// Checks that the peer gets exactly `reply` and is then closed by the relay.
void ExpectRefusedWith(TcpPeer& peer, const std::string& reply) {
  EXPECT_EQ(peer.ReadLine(), reply);
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(peer.ReadLine(100), std::nullopt);
}

class FeederEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.StartAndWait()); }
  RelayProcess relay;
};

TEST_F(FeederEndToEnd, AcceptedLoginPrintsDelayAndRepliesWithLoginAndStatus) {
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(feeder.Connected());
  ASSERT_TRUE(relay.WaitForLine(kAttempt));
  ASSERT_TRUE(feeder.Send(kLogin));
  EXPECT_EQ(relay.ReadLine(), "Delay set to 30 s.");
  EXPECT_EQ(relay.ReadLine(), "Feeder password accepted.");
  EXPECT_EQ(feeder.ReadLine(), "8 30 0\r\n");
  EXPECT_EQ(feeder.ReadLine(), "5 1 0\r\n");
}

TEST_F(FeederEndToEnd, RefusedLoginsCloseTheConnectionAndFreeTheSlot) {
  struct Case {
    std::string sent;
    std::string console;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"2 0 init\r\n", "Malformed packet on feeder login", "9 Malformed login\r\n"},
      {"\r\n", "Malformed packet on feeder login", "9 Malformed login\r\n"},
      {"hello feedpass x 30\r\n", "Malformed packet on feeder login", "9 Malformed login\r\n"},
      {"1 wrongpass x 30\r\n", "Wrong password given in feeder login", "9 Wrong password\r\n"},
      {"1 Feedpass x 30\r\n", "Wrong password given in feeder login", "9 Wrong password\r\n"},
      // The valid login behind the refused line is never read.
      {"4 early\r\n1 feedpass x 99\r\n", "Malformed packet on feeder login",
       "9 Malformed login\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent));
    TcpPeer peer(relay.FeederPort());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(relay.WaitForLine(kAttempt));
    ASSERT_TRUE(peer.Send(c.sent));
    EXPECT_EQ(relay.ReadLine(), c.console);
    ExpectRefusedWith(peer, c.reply);
  }
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, feeder));
  // Only this last login took a delay; no refused peer's line was read.
  std::vector<std::string> delays;
  for (const std::string& line : relay.History()) {
    if (line.rfind("Delay set to", 0) == 0) delays.push_back(line);
  }
  EXPECT_EQ(delays, std::vector<std::string>{"Delay set to 30 s."});
}

TEST_F(FeederEndToEnd, SecondFeederIsTurnedAwayWhileTheFirstGoesOn) {
  TcpPeer first(relay.FeederPort());
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(relay.WaitForLine(kAttempt));

  // Turned away while the first is still awaiting its login...
  TcpPeer early(relay.FeederPort());
  ASSERT_TRUE(relay.WaitForLine("Feeder already connected - disconnecting the new one"));
  ExpectRefusedWith(early, "9 Feeder already connected\r\n");

  ASSERT_TRUE(first.Send(kLogin));
  ASSERT_TRUE(relay.WaitForLine("Feeder password accepted."));
  EXPECT_EQ(first.ReadLine(), "8 30 0\r\n");
  EXPECT_EQ(first.ReadLine(), "5 1 0\r\n");

  // ...and once it is logged in.
  TcpPeer late(relay.FeederPort());
  ASSERT_TRUE(relay.WaitForLine("Feeder already connected - disconnecting the new one"));
  ExpectRefusedWith(late, "9 Feeder already connected\r\n");

  ASSERT_TRUE(first.Send("0 1 0 adminpass\r\n"));
  EXPECT_EQ(first.ReadLine(), "0 1 0\r\n");
  EXPECT_TRUE(relay.WaitForLine("Correct admin password received from client 0"));
}

TEST_F(FeederEndToEnd, DatagramsAreForeignUntilAFeederHasLoggedIn) {
  UdpPeer udp;
  ASSERT_TRUE(udp.SendTo(UdpPort(relay.FeederPort()), Frame(1, "before")));
  EXPECT_TRUE(relay.WaitForLine("Got an unknown packet on server udp port from 127.0.0.1"));

  // A connected feeder that has not logged in does not count.
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(relay.WaitForLine(kAttempt));
  ASSERT_TRUE(udp.SendTo(UdpPort(relay.FeederPort()), Frame(2, "connected")));
  EXPECT_TRUE(relay.WaitForLine("Got an unknown packet on server udp port from 127.0.0.1"));

  ASSERT_TRUE(feeder.Send(kLogin));
  ASSERT_TRUE(relay.WaitForLine("Feeder password accepted."));
  ASSERT_TRUE(udp.SendTo(UdpPort(relay.FeederPort()), Frame(3, "taken")));
  const std::string later = relay.ReadFor(300);
  EXPECT_EQ(later.find("Got an unknown packet"), std::string::npos) << later;
}

TEST_F(FeederEndToEnd, ExitPackageEndsTheFeederAndFreesTheSlot) {
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, feeder));
  ASSERT_TRUE(feeder.Send("6 bye\r\n"));
  // The line is printed as received, its own line end included.
  EXPECT_TRUE(relay.WaitForLine("Server exited. Reason 6 bye\r"));
  // Closed without a status package: it is no longer connected.
  EXPECT_TRUE(feeder.WaitClosed());
  EXPECT_EQ(feeder.ReadLine(100), std::nullopt);

  TcpPeer next(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, next));
}

TEST_F(FeederEndToEnd, UnrecognisedTypesAreReportedAndTheFeederStays) {
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, feeder));
  ASSERT_TRUE(feeder.Send(kLogin + "5 1 0\r\n-3 x\r\n77\r\n"));
  EXPECT_TRUE(relay.WaitForLine("Unknown package type received from server 1"));
  EXPECT_EQ(relay.ReadLine(), "Unknown package type received from server 5");
  EXPECT_EQ(relay.ReadLine(), "Unknown package type received from server -3");
  EXPECT_EQ(relay.ReadLine(), "Unknown package type received from server 77");

  // None of them was answered; an empty line is an administrator package.
  ASSERT_TRUE(feeder.Send("\r\n"));
  EXPECT_EQ(feeder.ReadLine(), "0 8 0\r\n");
  EXPECT_TRUE(relay.WaitForLine("Received admin call with wrong password from client 0"));
}

TEST_F(FeederEndToEnd, ResetClosesTheFeederAndFreesTheSlot) {
  auto feeder = std::make_unique<TcpPeer>(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, *feeder));
  feeder->Reset();
  EXPECT_TRUE(relay.WaitForLine("Feeder connection closed due to wsa error 104"));

  TcpPeer next(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, next));
}

TEST_F(FeederEndToEnd, OrderlyCloseHoldsTheSlotUntilASendIsReset) {
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, feeder));
  feeder.Close();  // orderly: the relay only sees the end of the stream

  // Not noticed by itself: the slot is still taken.
  TcpPeer refused(relay.FeederPort());
  ASSERT_TRUE(relay.WaitForLine("Feeder already connected - disconnecting the new one"));
  ExpectRefusedWith(refused, "9 Feeder already connected\r\n");

  // A client that comes and goes makes the relay send the feeder a status
  // package; the closed peer answers it with a reset.
  {
    TcpPeer client(relay.ClientPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(relay.WaitForPrefix("Client 42", 5000));
    client.Reset();
  }
  EXPECT_TRUE(relay.WaitForPrefix("Feeder connection closed due to wsa error ", 10000));

  TcpPeer next(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, next));
}

TEST_F(FeederEndToEnd, LoginReportsTheHighestFrameTimeUpToTheLimit) {
  // Two senders on the feeder's address: the source port does not matter.
  UdpPeer udpA;
  UdpPeer udpB;
  const std::uint16_t port = UdpPort(relay.FeederPort());

  auto first = std::make_unique<TcpPeer>(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, *first));
  ASSERT_TRUE(udpA.SendTo(port, Frame(100, "a")));
  ASSERT_TRUE(udpB.SendTo(port, Frame(5000, "b")));
  ASSERT_TRUE(udpA.SendTo(port, Frame(300, "c")));
  ASSERT_TRUE(first->Send("6 bye\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Server exited. Reason 6 bye\r"));
  // Still taken from the address of the feeder that left.
  ASSERT_TRUE(udpA.SendTo(port, Frame(6000, "d")));

  struct Step {
    std::int32_t frameTime;   // sent by the feeder before it exits
    std::string nextReply;    // what the next feeder is told
  };
  const std::vector<Step> steps = {
      {2000000000, "8 30 2000000000\r\n"},  // the limit itself is reported
      {2000000001, "8 30 0\r\n"},           // above it: reset to 0
      {0, "8 30 0\r\n"},                    // and it stays reset
  };
  auto feeder = std::make_unique<TcpPeer>(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, *feeder, "8 30 6000\r\n"));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.frameTime);
    ASSERT_TRUE(udpB.SendTo(port, Frame(step.frameTime, "x")));
    ASSERT_TRUE(feeder->Send("6 bye\r\n"));
    ASSERT_TRUE(relay.WaitForLine("Server exited. Reason 6 bye\r"));
    feeder = std::make_unique<TcpPeer>(relay.FeederPort());
    ASSERT_TRUE(LogsIn(relay, *feeder, step.nextReply));
  }
}

TEST_F(FeederEndToEnd, OversizedAndShortDatagramsNeverCount) {
  UdpPeer udp;
  const std::uint16_t port = UdpPort(relay.FeederPort());
  auto feeder = std::make_unique<TcpPeer>(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, *feeder));

  // One byte too long: dropped, not queued cut (its stamp would be 50000).
  ASSERT_TRUE(udp.SendTo(port, Frame(50000, std::string(kMaxFrameBytes - 3, 'o'))));
  // Too short for a stamp; bytes that would read as a large one.
  ASSERT_TRUE(udp.SendTo(port, {0xff, 0xff, 0xff}));
  ASSERT_TRUE(udp.SendTo(port, {}));
  // Exactly the largest frame: taken.
  ASSERT_TRUE(udp.SendTo(port, Frame(900, std::string(kMaxFrameBytes - 4, 'w'))));
  ASSERT_TRUE(feeder->Send("6 bye\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Server exited. Reason 6 bye\r"));

  feeder = std::make_unique<TcpPeer>(relay.FeederPort());
  ASSERT_TRUE(LogsIn(relay, *feeder, "8 30 900\r\n"));
  for (const std::string& line : relay.History()) {
    EXPECT_EQ(line.find("unknown packet"), std::string::npos) << line;
  }
}

TEST(FeederPortInUse, EndsTheProcessWithStatusMinusOne) {
  platform::Socket holder = platform::Socket::OpenTcp();
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const std::uint16_t candidate = FreePortPair();
    holder = platform::Socket::OpenTcp();
    if (candidate != 0 && holder.Bind(candidate) && holder.Listen(1)) port = candidate;
  }
  ASSERT_NE(port, 0);

  RelayConfig config;
  config.feederPort = port;
  RelayProcess relay(config);
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.WaitExit(10000), 255);
  EXPECT_TRUE(relay.WaitForLine("Error binding server listening socket."));
  for (const std::string& line : relay.History()) {
    EXPECT_NE(line, "Waiting for feeder connection.");
    EXPECT_NE(line, "Feeder udp connection started.");
  }
  EXPECT_EQ(relay.ReadLine(500), std::nullopt);
}

// In-process cases: the test decides when each pass runs and what the clock
// reads.
class FeederInProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.Started()); }

  FeederConnection& Feeder() { return relay.relay.Feeder(); }

  // Connects a feeder and runs the pass that accepts it.
  std::unique_ptr<TcpPeer> Connect() {
    auto peer = std::make_unique<TcpPeer>(relay.FeederPort());
    EXPECT_TRUE(peer->Connected());
    EXPECT_TRUE(platform::WaitReadable(Feeder().listenSocket, kWaitMs));
    relay.Pass();
    EXPECT_TRUE(Feeder().connected);
    return peer;
  }

  // Sends `bytes` and runs one pass once they can be read.
  void SendAndPass(TcpPeer& peer, const std::string& bytes) {
    ASSERT_TRUE(peer.Send(bytes));
    ASSERT_TRUE(platform::WaitReadable(Feeder().feederSocket, kWaitMs));
    relay.Pass();
  }

  // Sends a frame from the feeder's address and runs the pass that takes it.
  void SendFrameAndPass(UdpPeer& udp, std::int32_t frameTime) {
    ASSERT_TRUE(udp.SendTo(UdpPort(relay.FeederPort()), Frame(frameTime, "frame")));
    ASSERT_TRUE(platform::WaitReadable(relay.relay.FeederUdp().udpSocket, kWaitMs));
    relay.Pass();
  }

  bool ConsoleHas(const std::string& text) const {
    return relay.console.Text().find(text) != std::string::npos;
  }

  InProcessRelay relay;
};

TEST_F(FeederInProcess, LoginAndPackagesInOneSegmentTakeConsecutivePasses) {
  auto feeder = Connect();
  SendAndPass(*feeder, "1 feedpass x 1\r\n4 early\r\n1 again\r\n");
  EXPECT_TRUE(ConsoleHas("Feeder password accepted.\n"));
  EXPECT_EQ(Feeder().connectionState, FeederConnection::LoggedIn);
  EXPECT_EQ(relay.context.delayQueue.PendingPackageCount(), 0u);
  EXPECT_FALSE(ConsoleHas("Unknown package type"));

  relay.Pass();
  EXPECT_EQ(relay.context.delayQueue.PendingPackageCount(), 1u);
  EXPECT_TRUE(ConsoleHas("Unknown package type received from server 1\n"));
}

TEST_F(FeederInProcess, FrameIsHeldUntilTheClockPassesItsDueTime) {
  auto feeder = Connect();
  SendAndPass(*feeder, "1 feedpass x 1\r\n");
  ASSERT_EQ(relay.context.delayQueue.delay, 1000);
  // An init string waits for the frame and goes out with it.
  SendAndPass(*feeder, "2 7 map\r\n");
  ASSERT_EQ(relay.context.delayQueue.PendingPackageCount(), 1u);

  UdpPeer udp;
  const std::uint32_t arrival = relay.clock.NowMs();
  SendFrameAndPass(udp, 0);
  ASSERT_EQ(relay.context.delayQueue.FrameCount(), 1u);
  EXPECT_EQ(relay.context.delayQueue.PendingPackageCount(), 0u);

  // Passes come every 20 ms; the one at exactly arrival + 1000 is too early.
  for (int pass = 0; pass < 100 && relay.clock.NowMs() - arrival <= 1000; ++pass) {
    relay.Pass();
    ASSERT_EQ(relay.context.delayQueue.FrameCount(), 1u) << relay.clock.NowMs() - arrival;
  }
  EXPECT_EQ(relay.context.initStrings.Slot(7), "");
  relay.Pass();
  EXPECT_EQ(relay.context.delayQueue.FrameCount(), 0u);
  EXPECT_EQ(relay.context.initStrings.Slot(7), "2 7 map\r\n");
}

TEST_F(FeederInProcess, ExitPackageStillQueuesThePackagesBehindIt) {
  auto feeder = Connect();
  SendAndPass(*feeder, "1 feedpass x 1\r\n");
  SendAndPass(*feeder, "6 bye\r\n4 after\r\n4 unfinis");
  EXPECT_TRUE(ConsoleHas("Server exited. Reason 6 bye\r\n"));
  EXPECT_FALSE(Feeder().connected);
  EXPECT_EQ(relay.context.settings.feederConnected, 0);
  EXPECT_EQ(relay.context.delayQueue.PendingPackageCount(), 1u);
  // The unfinished line goes with the connection.
  EXPECT_EQ(Feeder().transport.partialLine, "");
  EXPECT_TRUE(feeder->WaitClosed());
}

TEST_F(FeederInProcess, WrongPasswordLeavesDelayAndFeederAddress) {
  auto feeder = Connect();
  relay.console.TakeNew();
  SendAndPass(*feeder, "1 nope x 9\r\n");
  EXPECT_EQ(relay.console.TakeNew(), "Wrong password given in feeder login\n");
  EXPECT_EQ(relay.context.delayQueue.delay, 3000);
  EXPECT_EQ(relay.context.settings.feederAddress, 0u);
  EXPECT_FALSE(Feeder().connected);
}

// The delay announced at login, as printed and as the queue takes it.
struct DelayCase {
  std::string serverPassword;
  std::string login;
  std::string printed;
  std::int32_t delayMs;
};

class FeederLoginDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(FeederLoginDelay, SetsTheQueueDelay) {
  const DelayCase& c = GetParam();
  RelayConfig config;
  config.serverPassword = c.serverPassword;
  InProcessRelay relay(config);
  ASSERT_TRUE(relay.Started());
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(platform::WaitReadable(relay.relay.Feeder().listenSocket, kWaitMs));
  relay.Pass();
  ASSERT_TRUE(feeder.Send(c.login));
  ASSERT_TRUE(platform::WaitReadable(relay.relay.Feeder().feederSocket, kWaitMs));
  relay.Pass();

  EXPECT_NE(relay.console.Text().find(c.printed + "Feeder password accepted.\n"),
            std::string::npos)
      << relay.console.Text();
  EXPECT_EQ(relay.context.delayQueue.delay, c.delayMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeederLoginDelay,
    ::testing::Values(
        DelayCase{"feedpass", "1 feedpass x 30\r\n", "Delay set to 30 s.\n", 30000},
        // The word after the password is always skipped.
        DelayCase{"feedpass", "1 feedpass 30\r\n", "Delay set to 0 s.\n", 0},
        DelayCase{"feedpass", "1 feedpass\r\n", "Delay set to 0 s.\n", 0},
        DelayCase{"feedpass", "1 feedpass x 0\r\n", "Delay set to 0 s.\n", 0},
        DelayCase{"feedpass", "1 feedpass x -5\r\n", "Delay set to -5 s.\n", -5000},
        DelayCase{"feedpass", "1 feedpass x 7\n", "Delay set to 7 s.\n", 7000},
        DelayCase{"feedpass", "1 feedpass x 99999999999\r\n", "Delay set to 2147483647 s.\n",
                  std::numeric_limits<std::int32_t>::max()},
        DelayCase{"feedpass", "1 feedpass x 2147484\r\n", "Delay set to 2147484 s.\n",
                  std::numeric_limits<std::int32_t>::max()},
        DelayCase{"feedpass", "1 feedpass x -99999999999\r\n",
                  "Delay set to -2147483648 s.\n", std::numeric_limits<std::int32_t>::min()},
        // Without a server password any password passes, an empty one too.
        DelayCase{"", "1 whatever x 5\r\n", "Delay set to 5 s.\n", 5000},
        DelayCase{"", "1  x 5\r\n", "Delay set to 5 s.\n", 5000}));

}  // namespace
}  // namespace lumbra::testing
