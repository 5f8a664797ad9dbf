// The socket and clock contract of the platform layer, checked over loopback
// against whichever implementation this build has (POSIX, or Windows Sockets
// under Wine): would-block as a normal outcome, orderly close against reset,
// whole datagrams only, ports in use, and the error a socket layer keeps
// across a close.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/test_peers.h"

namespace lumbra::platform {
namespace {

using testing::kWaitMs;

const std::uint32_t kLoopback = MakeAddress(127, 0, 0, 1);

// Both ends of one loopback TCP connection; the relay's end non-blocking.
struct Connection {
  Connection() {
    int major = 0;
    int minor = 0;
    started = StartSocketLayer(major, minor);
    listener = Socket::OpenTcp();
    Ipv4Endpoint local;
    if (!listener.BindLoopback(0) || !listener.Listen(5) || !listener.LocalAddress(local)) return;
    peer = Socket::OpenTcp();
    if (!peer.Connect(Ipv4Endpoint{kLoopback, local.port})) return;
    if (!WaitReadable(listener, kWaitMs)) return;
    relay = listener.Accept();
    relay.SetNonBlocking();
  }
  ~Connection() {
    listener.Close();
    peer.Close();
    relay.Close();
    if (started) StopSocketLayer();
  }
  bool Ready() const { return started && peer.Valid() && relay.Valid(); }

  // Reads once the relay's end has something to say; what Receive returned,
  // and the error number with it.
  long ReceiveWhenReady(int& error) {
    char buffer[64];
    WaitReadable(relay, kWaitMs);
    const long got = relay.Receive(buffer, sizeof(buffer));
    error = got < 0 ? LastError() : 0;
    return got;
  }

  bool started = false;
  Socket listener;
  Socket peer;
  Socket relay;
};

TEST(Net, SocketLayerIsVersionTwoTwo) {
  int major = 0;
  int minor = 0;
  ASSERT_TRUE(StartSocketLayer(major, minor));
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 2);
  StopSocketLayer();
}

TEST(Net, NothingPendingIsWouldBlock) {
  Connection c;
  ASSERT_TRUE(c.Ready());
  char buffer[16];
  EXPECT_EQ(c.relay.Receive(buffer, sizeof(buffer)), -1);
  EXPECT_TRUE(IsWouldBlock(LastError()));

  c.listener.SetNonBlocking();
  EXPECT_FALSE(c.listener.Accept().Valid());
  EXPECT_TRUE(IsWouldBlock(LastError()));
  EXPECT_EQ(testing::WouldBlockError(), LastError());
}

TEST(Net, OrderlyCloseReadsAsZeroAgainAndAgain) {
  Connection c;
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.peer.Send("ab", 2), 2);
  ShutdownWrite(c.peer);
  int error = 0;
  EXPECT_EQ(c.ReceiveWhenReady(error), 2);
  EXPECT_EQ(c.ReceiveWhenReady(error), 0);
  EXPECT_EQ(c.ReceiveWhenReady(error), 0);
}

// What the relay does with a client: send to it now and then, read it every
// pass. Returns what the first receive that did not read as an orderly close
// or would-block returned, within a bounded number of rounds.
long SendAndReceiveUntilFailure(Connection& c, int& error) {
  long got = 0;
  for (int round = 0; round < 100; ++round) {
    c.relay.Send("5 1 1\r\n", 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buffer[64];
    got = c.relay.Receive(buffer, sizeof(buffer));
    error = got < 0 ? LastError() : 0;
    if (got > 0 || (got < 0 && !IsWouldBlock(error))) break;
  }
  return got;
}

// A reset must end in a failed receive. Linux and Windows report it on the
// next receive; Wine reads it as an orderly close until a send meets it.
TEST(Net, ResetIsAFailedReceive) {
  Connection c;
  ASSERT_TRUE(c.Ready());
  SetResetOnClose(c.peer);
  c.peer.Close();
  int error = 0;
  EXPECT_EQ(SendAndReceiveUntilFailure(c, error), -1);
  EXPECT_NE(error, 0);
  EXPECT_FALSE(IsWouldBlock(error));
  // The owner closes the socket on a failed receive; reporting must survive.
  c.relay.Close();
  EXPECT_EQ(LastError(), error);
}

// Linux's recv keeps reading 0 after the close even once the reset is in.
TEST(Net, ResetAfterOrderlyCloseIsAFailedReceive) {
  Connection c;
  ASSERT_TRUE(c.Ready());
  ShutdownWrite(c.peer);
  int error = 0;
  ASSERT_EQ(c.ReceiveWhenReady(error), 0);
  SetResetOnClose(c.peer);
  c.peer.Close();
  EXPECT_EQ(SendAndReceiveUntilFailure(c, error), -1);
  EXPECT_FALSE(IsWouldBlock(error));
}

TEST(Net, DatagramsAreWholeOrNotAtAll) {
  int major = 0;
  int minor = 0;
  ASSERT_TRUE(StartSocketLayer(major, minor));
  {
    Socket receiver = Socket::OpenUdp();
    Socket sender = Socket::OpenUdp();
    Ipv4Endpoint at;
    ASSERT_TRUE(receiver.BindLoopback(0));
    ASSERT_TRUE(receiver.LocalAddress(at));
    at.address = kLoopback;
    ASSERT_TRUE(receiver.SetNonBlocking());
    const std::vector<char> tooLong(101, 'x');
    const std::string fits = "fits";
    ASSERT_EQ(sender.SendTo(tooLong.data(), tooLong.size(), at), 101);
    ASSERT_EQ(sender.SendTo(fits.data(), fits.size(), at), 4);

    char buffer[100];
    Ipv4Endpoint from;
    ASSERT_TRUE(WaitReadable(receiver, kWaitMs));
    EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof(buffer), from), -1);
    ASSERT_TRUE(WaitReadable(receiver, kWaitMs));
    ASSERT_EQ(receiver.ReceiveFrom(buffer, sizeof(buffer), from), 4);
    EXPECT_EQ(std::string(buffer, 4), fits);
    EXPECT_EQ(from.address, kLoopback);
    EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof(buffer), from), -1);
    EXPECT_TRUE(IsWouldBlock(LastError()));
  }
  StopSocketLayer();
}

TEST(Net, UnreachablePeerDoesNotBreakTheUdpSocket) {
  int major = 0;
  int minor = 0;
  ASSERT_TRUE(StartSocketLayer(major, minor));
  {
    // A port nobody listens on: the ICMP answer must not surface as a
    // failed receive on the sending socket (on Windows it would, unasked).
    Ipv4Endpoint gone;
    {
      Socket departed = Socket::OpenUdp();
      ASSERT_TRUE(departed.BindLoopback(0));
      ASSERT_TRUE(departed.LocalAddress(gone));
    }
    gone.address = kLoopback;
    Socket relay = Socket::OpenUdp();
    Ipv4Endpoint at;
    ASSERT_TRUE(relay.BindLoopback(0));
    ASSERT_TRUE(relay.LocalAddress(at));
    at.address = kLoopback;
    ASSERT_TRUE(relay.SetNonBlocking());
    ASSERT_EQ(relay.SendTo("lost", 4, gone), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Socket client = Socket::OpenUdp();
    ASSERT_EQ(client.SendTo("reg", 3, at), 3);
    char buffer[16];
    Ipv4Endpoint from;
    ASSERT_TRUE(WaitReadable(relay, kWaitMs));
    EXPECT_EQ(relay.ReceiveFrom(buffer, sizeof(buffer), from), 3);
  }
  StopSocketLayer();
}

TEST(Net, PortInUseFailsBind) {
  int major = 0;
  int minor = 0;
  ASSERT_TRUE(StartSocketLayer(major, minor));
  {
    const std::uint16_t port = testing::FreePortPair();
    ASSERT_NE(port, 0);
    Socket first = Socket::OpenTcp();
    ASSERT_TRUE(first.Bind(port));
    ASSERT_TRUE(first.Listen(5));
    Socket second = Socket::OpenTcp();
    EXPECT_FALSE(second.Bind(port));

    const auto udpPort = static_cast<std::uint16_t>(port + 1);
    Socket firstUdp = Socket::OpenUdp();
    ASSERT_TRUE(firstUdp.Bind(udpPort));
    Socket secondUdp = Socket::OpenUdp();
    EXPECT_FALSE(secondUdp.Bind(udpPort));

    // Once the port is given up, it can be bound again at once.
    first.Close();
    Socket again = Socket::OpenTcp();
    EXPECT_TRUE(again.Bind(port));
  }
  StopSocketLayer();
}

TEST(Net, AddressesKeepNetworkOrder) {
  const std::uint32_t address = MakeAddress(192, 168, 200, 7);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 7);
  EXPECT_EQ(DottedAddress(address), "192.168.200.7");
  EXPECT_EQ(DottedAddress(MakeAddress(255, 0, 128, 1)), "255.0.128.1");
}

TEST(Clock, TicksFollowThePause) {
  SystemClock clock;
  const std::uint32_t before = clock.NowMs();
  clock.SleepMs(60);
  const std::uint32_t elapsed = clock.NowMs() - before;  // wraps like the relay's
  // The tick counter may move in steps of about 16 ms.
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 5000u);
}

}  // namespace
}  // namespace lumbra::platform
