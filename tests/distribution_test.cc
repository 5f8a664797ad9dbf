// Delayed distribution against the real binary: a test feeder streams frames
// and packages with a 1 s delay, test clients register their UDP ports and
// receive the escaped frames, the packages and the init strings.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

using Bytes = std::vector<unsigned char>;
using SteadyClock = std::chrono::steady_clock;

const Bytes kAcknowledgement = {0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01};

// Frames are due one second after they arrive; on a busy machine they may be
// late, never early by more than the relay's pass.
constexpr int kEarliestMs = 800;
constexpr int kLatestMs = 6000;

struct Spectator {
  explicit Spectator(std::uint16_t port, int clientId) : tcp(port), id(clientId) {}
  TcpPeer tcp;
  UdpPeer udp;
  int id;
};

long MsSince(SteadyClock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

class DistributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.StartAndWait());
    feeder = std::make_unique<TcpPeer>(relay.FeederPort());
    ASSERT_TRUE(feeder->Connected());
    ASSERT_TRUE(relay.WaitForLine("Feeder connection attempt from 127.0.0.1"));
    ASSERT_TRUE(feeder->Send("1 feedpass x 1\r\n"));
    ASSERT_EQ(feeder->ReadLine(), "8 30 0\r\n");
    ASSERT_EQ(feeder->ReadLine(), "5 1 0\r\n");
    ASSERT_TRUE(relay.WaitForLine("Feeder password accepted."));
  }

  std::unique_ptr<Spectator> Connect(int id) {
    auto s = std::make_unique<Spectator>(relay.ClientPort(), id);
    EXPECT_TRUE(s->tcp.Connected());
    EXPECT_TRUE(relay.WaitForLine("Client " + std::to_string(id) +
                                  " connection attempted from 127.0.0.1"));
    return s;
  }

  // Logs in; the status package after the login reply is left unread.
  void LogIn(Spectator& s) {
    ASSERT_TRUE(s.tcp.Send("1 watchpass\r\n"));
    EXPECT_EQ(s.tcp.ReadLine(), "8 " + std::to_string(s.id) + " 30\r\n");
  }

  // Returns once `s` is streaming: a chat line is handled only after the
  // pass's init string step, so its echo comes after the client has turned
  // streaming, provided no init string was left to send.
  void AwaitStreaming(Spectator& s) {
    const std::string sync = "7 sync " + std::to_string(s.id) + "\r\n";
    ASSERT_TRUE(s.tcp.Send(sync));
    EXPECT_TRUE(s.tcp.WaitForLine(sync));
  }

  void Register(Spectator& s) {
    ASSERT_TRUE(s.udp.SendTo(static_cast<std::uint16_t>(relay.ClientPort() + 1),
                             Registration(s.id)));
    EXPECT_TRUE(relay.WaitForLine("Client " + std::to_string(s.id) + " using udp port " +
                                  std::to_string(s.udp.Port())));
  }

  // A logged-in, streaming client whose registration was acknowledged.
  std::unique_ptr<Spectator> Join(int id) {
    auto s = Connect(id);
    LogIn(*s);
    AwaitStreaming(*s);
    Register(*s);
    EXPECT_EQ(s->udp.Receive(), kAcknowledgement);
    return s;
  }

  void SendFrame(const Bytes& frame) {
    ASSERT_TRUE(feederUdp.SendTo(static_cast<std::uint16_t>(relay.FeederPort() + 1), frame));
  }

  RelayProcess relay;
  std::unique_ptr<TcpPeer> feeder;
  UdpPeer feederUdp;
};

TEST_F(DistributionTest, RegistrationIsAcknowledgedOnlyOnceStreaming) {
  auto streaming = Join(42);

  // Registered while still awaiting login: recorded, but not acknowledged.
  auto early = Connect(43);
  Register(*early);
  LogIn(*early);
  AwaitStreaming(*early);

  const Bytes frame = Frame(100, "first");
  SendFrame(frame);
  EXPECT_EQ(early->udp.Receive(kLatestMs), Escaped(frame));
  EXPECT_EQ(streaming->udp.Receive(kLatestMs), Escaped(frame));
}

TEST_F(DistributionTest, FrameAndItsPackagesArriveEscapedAfterTheDelay) {
  auto s = Join(42);
  // Time stamp 5000 (88 13 00 00), then 00 21 41 01 02 7e.
  const Bytes frame = Frame(5000, std::string("\x00\x21\x41\x01\x02\x7e", 6));
  const Bytes escaped = {0x88, 0x13, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x02,
                         0x41, 0x01, 0x02, 0x7e};
  const std::vector<std::string> packages = {"4 first\r\n", "2 3 slot three\r\n", "3 wipe\r\n",
                                             "4 last\r\n"};
  const auto start = SteadyClock::now();
  SendFrame(frame);
  for (const std::string& package : packages) ASSERT_TRUE(feeder->Send(package));

  EXPECT_EQ(s->udp.Receive(kLatestMs), escaped);
  const long frameMs = MsSince(start);
  EXPECT_GE(frameMs, kEarliestMs);
  EXPECT_LE(frameMs, kLatestMs);
  for (const std::string& package : packages) EXPECT_EQ(s->tcp.ReadLine(kLatestMs), package);
  EXPECT_GE(MsSince(start), kEarliestMs);
  EXPECT_TRUE(relay.WaitForLine("Clearing init strings"));
}

TEST_F(DistributionTest, LateClientsGetTheStoredInitStringsInSlotOrder) {
  auto live = Join(42);
  SendFrame(Frame(10, "a"));
  const std::vector<std::string> first = {"2 3 three\r\n", "2 1 old one\r\n", "2 1 one\r\n",
                                          "2 07 seven\r\n", "4 not kept\r\n"};
  for (const std::string& package : first) ASSERT_TRUE(feeder->Send(package));
  // Stored once they have gone out to the live client.
  for (const std::string& package : first) EXPECT_EQ(live->tcp.ReadLine(kLatestMs), package);

  auto late = Connect(43);
  LogIn(*late);
  EXPECT_EQ(late->tcp.ReadLine(), "5 1 2\r\n");
  EXPECT_EQ(late->tcp.ReadLine(), "2 1 one\r\n");
  EXPECT_EQ(late->tcp.ReadLine(), "2 3 three\r\n");
  EXPECT_EQ(late->tcp.ReadLine(), "2 07 seven\r\n");
  // Nothing else is replayed: the next line is the echo of this chat line.
  ASSERT_TRUE(late->tcp.Send("7 sync\r\n"));
  EXPECT_EQ(late->tcp.ReadLine(), "7 sync\r\n");

  // A type 3 empties the list before the init string after it is stored.
  SendFrame(Frame(20, "b"));
  ASSERT_TRUE(feeder->Send("3 clear\r\n"));
  ASSERT_TRUE(feeder->Send("2 2 two\r\n"));
  EXPECT_TRUE(live->tcp.WaitForLine("2 2 two\r\n", kLatestMs));
  EXPECT_TRUE(relay.WaitForLine("Clearing init strings"));

  auto later = Connect(44);
  LogIn(*later);
  EXPECT_EQ(later->tcp.ReadLine(), "5 1 3\r\n");
  EXPECT_EQ(later->tcp.ReadLine(), "2 2 two\r\n");
  ASSERT_TRUE(later->tcp.Send("7 sync again\r\n"));
  EXPECT_EQ(later->tcp.ReadLine(), "7 sync again\r\n");
}

TEST_F(DistributionTest, LargestFrameOfZeroBytesArrivesWholeAndDoubled) {
  auto s = Join(42);
  SendFrame(Bytes(10000, 0x00));
  const auto received = s->udp.Receive(kLatestMs);
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(received->size(), 20000u);
  for (std::size_t i = 0; i < received->size(); i += 2) {
    ASSERT_EQ((*received)[i], 0x21) << i;
    ASSERT_EQ((*received)[i + 1], 0x01) << i;
  }
}

TEST_F(DistributionTest, RegistrationsForNoWaitingClientAreIgnored) {
  auto s = Join(42);
  UdpPeer stranger;
  UdpPeer second;
  const auto relayUdp = static_cast<std::uint16_t>(relay.ClientPort() + 1);
  ASSERT_TRUE(stranger.SendTo(relayUdp, Registration(99)));
  // Client 42 has its port already; a second registration cannot move it.
  ASSERT_TRUE(second.SendTo(relayUdp, Registration(42)));

  const Bytes frame = Frame(100, "only to the first port");
  SendFrame(frame);
  EXPECT_EQ(s->udp.Receive(kLatestMs), Escaped(frame));
  EXPECT_EQ(second.Receive(300), std::nullopt);
  EXPECT_EQ(stranger.Receive(0), std::nullopt);
  relay.ReadFor(200);
  int registrations = 0;
  for (const std::string& line : relay.History()) {
    if (line.find("using udp port") != std::string::npos) ++registrations;
  }
  EXPECT_EQ(registrations, 1);
}

// The next line from `peer` that is not a chat line.
std::optional<std::string> NextNonChat(TcpPeer& peer) {
  for (int i = 0; i < 10; ++i) {
    auto line = peer.ReadLine();
    if (!line || line->rfind("7 ", 0) != 0) return line;
  }
  return std::nullopt;
}

TEST_F(DistributionTest, FeederHearsOfClientsComingAndGoing) {
  // Joining clients' chat lines reach the feeder too; they are skipped.
  auto a = Join(42);
  EXPECT_EQ(NextNonChat(*feeder), "5 1 1\r\n");
  auto b = Join(43);
  EXPECT_EQ(NextNonChat(*feeder), "5 1 2\r\n");

  // The feeder's count still holds a client that waits for removal.
  ASSERT_TRUE(b->tcp.Send("6 leaving\r\n"));
  EXPECT_EQ(NextNonChat(*feeder), "5 1 2\r\n");
  EXPECT_EQ(NextNonChat(*feeder), "5 1 1\r\n");

  ASSERT_TRUE(feeder->Send("6 match over\r\n"));
  EXPECT_TRUE(a->tcp.WaitForLine("5 0 1\r\n"));
}

}  // namespace
}  // namespace lumbra::testing
