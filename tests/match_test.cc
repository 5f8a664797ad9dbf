// One whole match through the real binary: a feeder with a delay of 1 s, an
// early and a late spectator, init strings and their replay, frames, delayed
// packages, chat, an administrator's kick and the feeder's exit. Every byte
// that reaches a spectator is checked, over TCP and over UDP.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

using Bytes = std::vector<unsigned char>;
using SteadyClock = std::chrono::steady_clock;

void ExpectLines(TcpPeer& peer, const std::vector<std::string>& expected) {
  for (const std::string& line : expected) EXPECT_EQ(peer.ReadLine(), line);
}

std::string RegisteredLine(std::int32_t id, const UdpPeer& udp) {
  return "Client " + std::to_string(id) + " using udp port " + std::to_string(udp.Port());
}

TEST(Match, WholeMatchEndToEnd) {
  RelayProcess relay;
  ASSERT_TRUE(relay.StartAndWait());

  // The escaped forms are written out by hand: 0x00 becomes 21 01, 0x21
  // becomes 21 02, and 01 and 02 on their own stay as they are.
  const Bytes frame1 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x41, 0x01, 0x02};
  const Bytes sent1 = {0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01,
                       0x21, 0x01, 0x21, 0x02, 0x41, 0x01, 0x02};
  const Bytes frame2 = {0x21, 0x00, 0x00, 0x00, 0x42, 0x00};  // time stamp 33
  const Bytes sent2 = {0x21, 0x02, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x42, 0x21, 0x01};
  const Bytes frame3 = {0x21, 0x01, 0x00, 0x00, 0x21, 0x21, 0x43};  // time stamp 289
  const Bytes sent3 = {0x21, 0x02, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x02, 0x21, 0x02, 0x43};
  const Bytes acknowledgement = {0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01};
  const std::uint16_t feederUdpPort = static_cast<std::uint16_t>(relay.FeederPort() + 1);
  const std::uint16_t clientUdpPort = static_cast<std::uint16_t>(relay.ClientPort() + 1);

  // The feeder logs in with a delay of 1 s.
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(feeder.Connected());
  UdpPeer feederUdp;
  ASSERT_TRUE(feeder.Send("1 feedpass match 1\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Delay set to 1 s."));
  ASSERT_TRUE(relay.WaitForLine("Feeder password accepted."));
  ExpectLines(feeder, {"8 30 0\r\n", "5 1 0\r\n"});

  // Client A joins before anything was sent; with nothing to replay it is
  // streaming by the time its own chat line comes back.
  TcpPeer a(relay.ClientPort());
  ASSERT_TRUE(a.Connected());
  ASSERT_TRUE(relay.WaitForLine("Client 42 connection attempted from 127.0.0.1"));
  ASSERT_TRUE(a.Send("1 watchpass\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Client 42 password correct."));
  ExpectLines(a, {"8 42 30\r\n", "5 1 1\r\n"});
  ExpectLines(feeder, {"5 1 1\r\n"});
  ASSERT_TRUE(a.Send("7 hello from A\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Client 42 sends string 7 hello from A\r"));
  ExpectLines(a, {"7 hello from A\r\n"});
  ExpectLines(feeder, {"7 hello from A\r\n"});
  UdpPeer aUdp;
  ASSERT_TRUE(aUdp.SendTo(clientUdpPort, Registration(42)));
  ASSERT_TRUE(relay.WaitForLine(RegisteredLine(42, aUdp)));
  EXPECT_EQ(aUdp.Receive(), acknowledgement);

  // Init strings for slots 0 and 1, then slot 1 again, with two frames and
  // a delayed package. Only A is there to see them go out.
  const auto firstFrameSent = SteadyClock::now();
  ASSERT_TRUE(feederUdp.SendTo(feederUdpPort, frame1));
  ASSERT_TRUE(feeder.Send("2 1 mode=ctf\r\n2 0 map=dm1\r\n"));
  ASSERT_TRUE(feederUdp.SendTo(feederUdpPort, frame2));
  ASSERT_TRUE(feeder.Send("4 score 0 0\r\n2 1 mode=tdm\r\n"));

  EXPECT_EQ(aUdp.Receive(), sent1);
  // Held back by the delay: never before 1 s after the feeder sent it.
  const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          SteadyClock::now() - firstFrameSent)
                          .count();
  EXPECT_GE(heldMs, 900);
  EXPECT_EQ(aUdp.Receive(), sent2);
  ExpectLines(a, {"2 1 mode=ctf\r\n", "2 0 map=dm1\r\n", "4 score 0 0\r\n", "2 1 mode=tdm\r\n"});

  // Client B joins late and gets the stored strings in slot order, slot 1
  // with its later text, before anything else.
  TcpPeer b(relay.ClientPort());
  ASSERT_TRUE(b.Connected());
  ASSERT_TRUE(relay.WaitForLine("Client 43 connection attempted from 127.0.0.1"));
  ASSERT_TRUE(b.Send("1 watchpass\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Client 43 password correct."));
  ExpectLines(b, {"8 43 30\r\n", "5 1 2\r\n", "2 0 map=dm1\r\n", "2 1 mode=tdm\r\n"});
  ExpectLines(a, {"5 1 2\r\n"});
  ExpectLines(feeder, {"5 1 2\r\n"});
  // The replay is over by the time B's chat, sent after it, is handled.
  ASSERT_TRUE(b.Send("7 hi from B\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Client 43 sends string 7 hi from B\r"));
  ExpectLines(a, {"7 hi from B\r\n"});
  ExpectLines(b, {"7 hi from B\r\n"});
  ExpectLines(feeder, {"7 hi from B\r\n"});
  UdpPeer bUdp;
  ASSERT_TRUE(bUdp.SendTo(clientUdpPort, Registration(43)));
  ASSERT_TRUE(relay.WaitForLine(RegisteredLine(43, bUdp)));
  EXPECT_EQ(bUdp.Receive(), acknowledgement);

  // A delayed package while no frame is queued waits for the next frame. The
  // feeder's own administrator check shows that the package was taken before
  // the frame is sent: the frame's time is long past, so it goes out on the
  // pass on which it arrives.
  ASSERT_TRUE(feeder.Send("4 score 1 0\r\n0 1 0 adminpass\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Correct admin password received from client 0"));
  ExpectLines(feeder, {"0 1 0\r\n"});
  ASSERT_TRUE(feederUdp.SendTo(feederUdpPort, frame3));
  EXPECT_EQ(aUdp.Receive(), sent3);
  EXPECT_EQ(bUdp.Receive(), sent3);
  ExpectLines(a, {"4 score 1 0\r\n"});
  ExpectLines(b, {"4 score 1 0\r\n"});

  // A proves to be an administrator and kicks B.
  ASSERT_TRUE(a.Send("0 1 0 adminpass\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Correct admin password received from client 42"));
  ExpectLines(a, {"0 1 0\r\n"});
  ASSERT_TRUE(a.Send("0 3 43 adminpass\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Client 42 kicks client 43"));
  ExpectLines(a, {"5 1 1\r\n", "0 343\r\n", "5 1 1\r\n"});
  ExpectLines(b, {"5 1 1\r\n"});
  EXPECT_TRUE(b.WaitClosed());
  ExpectLines(feeder, {"5 1 2\r\n", "5 1 1\r\n"});

  // The feeder leaves; A learns that no feeder is present.
  ASSERT_TRUE(feeder.Send("6 match over\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Server exited. Reason 6 match over\r"));
  ExpectLines(a, {"5 0 1\r\n"});
  EXPECT_TRUE(feeder.WaitClosed());

  // Nothing else reached anybody: a chat line of A is the next thing A gets,
  // and no datagram is waiting.
  ASSERT_TRUE(a.Send("7 bye\r\n"));
  ASSERT_TRUE(relay.WaitForLine("Client 42 sends string 7 bye\r"));
  ExpectLines(a, {"7 bye\r\n"});
  EXPECT_FALSE(aUdp.Receive(100));
  EXPECT_FALSE(bUdp.Receive(100));

  for (const std::string& line : relay.History()) {
    EXPECT_EQ(line.find("adminpass"), std::string::npos) << line;
    EXPECT_EQ(line.find("watchpass"), std::string::npos) << line;
    EXPECT_EQ(line.find("feedpass"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace lumbra::testing
