// Faults from the outside, against the real binary: peers that reset in the
// middle of a broadcast, stop reading, half-close, flood the feeder's UDP
// port from a foreign address, reconnect mid-stream, or arrive in a burst
// larger than the listening backlog. Each time the relay must keep serving
// everyone else, and afterwards a fresh client still logs in and gets a
// fresh frame.
//
// Every wait is bounded and generous: the machine is shared and noisy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int kLongWaitMs = 20000;

std::string Pad(std::size_t length, char fill) { return std::string(length, fill); }

// A UDP sender bound to another loopback address than 127.0.0.1, which the
// test peers cannot be.
class ForeignUdp {
 public:
  explicit ForeignUdp(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ForeignUdp() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  bool SendTo(std::uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_ = -1;
};

struct Client {
  std::unique_ptr<TcpPeer> tcp;
  std::unique_ptr<UdpPeer> udp;
  int id = -1;
};

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.StartAndWait()); }

  // True once the console has shown `line`, now or within the timeout.
  bool Seen(const std::string& line, int timeoutMs = kWaitMs) {
    for (const std::string& earlier : relay_.History()) {
      if (earlier == line) return true;
    }
    return relay_.WaitForLine(line, timeoutMs);
  }

  // A feeder logged in with `delaySeconds`; frames sent from now on carry
  // time stamps of the real time since the first login.
  std::unique_ptr<TcpPeer> LogInFeeder(int delaySeconds) {
    auto feeder = std::make_unique<TcpPeer>(relay_.FeederPort());
    EXPECT_TRUE(feeder->Connected());
    EXPECT_TRUE(feeder->Send("1 feedpass x " + std::to_string(delaySeconds) + "\r\n"));
    const auto reply = feeder->ReadLine();
    EXPECT_TRUE(reply && reply->rfind("8 30 ", 0) == 0) << (reply ? *reply : "no reply");
    EXPECT_TRUE(relay_.WaitForLine("Feeder password accepted."));
    return feeder;
  }

  // A frame whose time stamp is the real time since the test began, so that
  // with a delay of 0 it is due at once.
  Bytes NowFrame(const std::string& payload) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        SteadyClock::now() - start_);
    return Frame(static_cast<std::int32_t>(elapsed.count()), payload);
  }

  bool SendFrame(const Bytes& frame) {
    return feederUdp_.SendTo(static_cast<std::uint16_t>(relay_.FeederPort() + 1), frame);
  }

  // Logs a client in and registers its UDP port.
  Client LogInClient() {
    Client client;
    client.tcp = std::make_unique<TcpPeer>(relay_.ClientPort());
    client.udp = std::make_unique<UdpPeer>();
    EXPECT_TRUE(client.tcp->Connected());
    EXPECT_TRUE(client.tcp->Send("1 watchpass\r\n"));
    const auto reply = client.tcp->ReadLine();
    if (!reply || std::sscanf(reply->c_str(), "8 %d 30", &client.id) != 1) {
      ADD_FAILURE() << "no login reply: " << (reply ? *reply : "none");
      return client;
    }
    EXPECT_TRUE(client.udp->SendTo(static_cast<std::uint16_t>(relay_.ClientPort() + 1),
                                   Registration(client.id)));
    EXPECT_TRUE(Seen("Client " + std::to_string(client.id) + " using udp port " +
                     std::to_string(client.udp->Port())));
    return client;
  }

  // Reads datagrams until one is the escaped `frame`.
  static bool Receives(UdpPeer& udp, const Bytes& frame, int timeoutMs = kWaitMs) {
    const Bytes want = Escaped(frame);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (SteadyClock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - SteadyClock::now());
      const auto got = udp.Receive(static_cast<int>(left.count()) + 1);
      if (!got) return false;
      if (*got == want) return true;
    }
    return false;
  }

  // Reads package lines until one equals `line`, collecting those of type 4
  // on the way.
  static bool ReadPackagesUntil(TcpPeer& tcp, const std::string& line,
                                std::vector<std::string>& delayed, int timeoutMs) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (SteadyClock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - SteadyClock::now());
      const auto got = tcp.ReadLine(static_cast<int>(left.count()) + 1);
      if (!got) return false;
      if (*got == line) return true;
      if (got->rfind("4 ", 0) == 0) delayed.push_back(*got);
    }
    return false;
  }

  // The check that closes every test: the relay still admits a new client
  // and streams to it. Needs a feeder logged in with delay 0.
  void FreshClientGetsFreshFrame() {
    Client fresh = LogInClient();
    ASSERT_GE(fresh.id, 42);
    bool received = false;
    for (int attempt = 0; attempt < 10 && !received; ++attempt) {
      const Bytes frame = NowFrame("fresh " + std::to_string(attempt));
      ASSERT_TRUE(SendFrame(frame));
      received = Receives(*fresh.udp, frame, 2000);
    }
    EXPECT_TRUE(received) << "a fresh client got no fresh frame";
  }

  RelayProcess relay_;
  UdpPeer feederUdp_;
  const SteadyClock::time_point start_ = SteadyClock::now();
};

// The numbers of the "4 package <n> ..." lines, in the order received.
std::vector<int> PackageNumbers(const std::vector<std::string>& lines) {
  std::vector<int> numbers;
  for (const std::string& line : lines) {
    int number = -1;
    if (std::sscanf(line.c_str(), "4 package %d", &number) == 1) numbers.push_back(number);
  }
  return numbers;
}

std::vector<int> Sequence(int count) {
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i) numbers.push_back(i);
  return numbers;
}

TEST_F(FaultsTest, ClientResetDuringBroadcastLeavesOthersReceiving) {
  auto feeder = LogInFeeder(0);
  Client first = LogInClient();
  Client vanishing = LogInClient();
  Client last = LogInClient();

  constexpr int kPackages = 60;
  std::vector<Bytes> frames;
  for (int i = 0; i < kPackages; ++i) {
    frames.push_back(NowFrame("frame " + std::to_string(i)));
    ASSERT_TRUE(SendFrame(frames.back()));
    ASSERT_TRUE(feeder->Send("4 package " + std::to_string(i) + " " + Pad(2000, 'r') + "\r\n"));
    if (i == kPackages / 3) vanishing.tcp->Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more frame carries any package that arrived after the last one.
  ASSERT_TRUE(feeder->Send("4 end\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(SendFrame(NowFrame("closing")));

  EXPECT_TRUE(relay_.WaitForPrefix("Client " + std::to_string(vanishing.id) +
                                   " connection closed due to wsa error "));
  for (Client* client : {&first, &last}) {
    std::vector<std::string> delayed;
    ASSERT_TRUE(ReadPackagesUntil(*client->tcp, "4 end\r\n", delayed, kLongWaitMs))
        << "client " << client->id;
    EXPECT_EQ(PackageNumbers(delayed), Sequence(kPackages)) << "client " << client->id;
    for (const Bytes& frame : frames) {
      ASSERT_TRUE(Receives(*client->udp, frame)) << "client " << client->id;
    }
  }
  FreshClientGetsFreshFrame();
}

TEST_F(FaultsTest, ClientThatStopsReadingIsClosedWhileOthersGetEverything) {
  auto feeder = LogInFeeder(0);
  Client stalled = LogInClient();
  Client healthy = LogInClient();
  // The stalled client never reads again; its receive window stays small.
  stalled.tcp->Socket().SetReceiveBufferSize(4096);

  std::atomic<bool> done{false};
  std::vector<std::string> delayed;
  std::thread reader([&] {
    ReadPackagesUntil(*healthy.tcp, "4 end\r\n", delayed, 90000);
    done = true;
  });

  // 48 KiB packages, one with each frame, until the stalled client has been
  // dropped and a while after; far more than its buffers and the relay's
  // 1 MiB bound can hold.
  const std::string overflowLine =
      "Client " + std::to_string(stalled.id) + " connection closed, send buffer full";
  int sent = 0;
  int afterOverflow = -1;
  while (sent < 400 && afterOverflow < 20) {
    ASSERT_TRUE(SendFrame(NowFrame("frame " + std::to_string(sent))));
    ASSERT_TRUE(feeder->Send("4 package " + std::to_string(sent) + " " + Pad(48 * 1024, 'p') +
                             "\r\n"));
    ++sent;
    if (afterOverflow >= 0) {
      ++afterOverflow;
    } else if (sent % 10 == 0 && relay_.WaitForLine(overflowLine, 1)) {
      afterOverflow = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(feeder->Send("4 end\r\n"));
  for (int i = 0; i < 300 && !done; ++i) {
    ASSERT_TRUE(SendFrame(NowFrame("trailing " + std::to_string(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  reader.join();

  EXPECT_TRUE(Seen(overflowLine));
  EXPECT_GE(afterOverflow, 0) << "the stalled client was never dropped";
  EXPECT_EQ(PackageNumbers(delayed), Sequence(sent)) << "the healthy client missed packages";
  FreshClientGetsFreshFrame();
}

TEST_F(FaultsTest, HalfOpenClientStaysAndKeepsReceiving) {
  auto feeder = LogInFeeder(0);
  Client halfOpen = LogInClient();
  halfOpen.tcp->ShutdownWrite();
  // Several passes with the orderly end pending on its socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<Bytes> frames;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(NowFrame("after shutdown " + std::to_string(i)));
    ASSERT_TRUE(SendFrame(frames.back()));
    ASSERT_TRUE(feeder->Send("4 package " + std::to_string(i) + "\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(feeder->Send("4 end\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(SendFrame(NowFrame("closing")));

  std::vector<std::string> delayed;
  ASSERT_TRUE(ReadPackagesUntil(*halfOpen.tcp, "4 end\r\n", delayed, kLongWaitMs));
  EXPECT_EQ(PackageNumbers(delayed), Sequence(5));
  for (const Bytes& frame : frames) EXPECT_TRUE(Receives(*halfOpen.udp, frame));

  FreshClientGetsFreshFrame();
  // Nothing was said about the half-open client after its registration.
  const std::string about = "Client " + std::to_string(halfOpen.id) + " ";
  for (const std::string& line : relay_.History()) {
    if (line.rfind(about, 0) == 0) {
      EXPECT_EQ(line.find(" closed"), std::string::npos) << line;
      EXPECT_EQ(line.find(" exited"), std::string::npos) << line;
    }
  }
}

TEST_F(FaultsTest, DatagramFloodFromForeignAddressLeavesFramesFlowing) {
  ForeignUdp foreign("127.0.0.2");
  ASSERT_TRUE(foreign.Valid());
  auto feeder = LogInFeeder(0);
  Client watcher = LogInClient();

  std::vector<Bytes> frames;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(foreign.SendTo(static_cast<std::uint16_t>(relay_.FeederPort() + 1),
                               "noise " + std::to_string(i)));
    if (i % 10 == 0) {
      frames.push_back(NowFrame("during flood " + std::to_string(i)));
      ASSERT_TRUE(SendFrame(frames.back()));
    }
    // Paced so that the feeder port's receive buffer, drained every pass,
    // never overflows and drops our own frames with the noise.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(Seen("Got an unknown packet on server udp port from 127.0.0.2"));
  for (const Bytes& frame : frames) EXPECT_TRUE(Receives(*watcher.udp, frame));
  FreshClientGetsFreshFrame();
}

TEST_F(FaultsTest, FeederReconnectingMidStream) {
  Client watcher = LogInClient();

  // A feeder that leaves in an orderly way: what it queued still goes out.
  auto leaving = LogInFeeder(1);
  std::vector<Bytes> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(NowFrame("kept " + std::to_string(i)));
    ASSERT_TRUE(SendFrame(kept.back()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(leaving->Send("4 kept package\r\n6 bye\r\n"));
  // The console line ends with the package's own "\r\n".
  EXPECT_TRUE(relay_.WaitForPrefix("Server exited. Reason 6 bye"));
  for (const Bytes& frame : kept) EXPECT_TRUE(Receives(*watcher.udp, frame));
  std::vector<std::string> delayed;
  EXPECT_TRUE(ReadPackagesUntil(*watcher.tcp, "4 kept package\r\n", delayed, kLongWaitMs));

  // A feeder that vanishes with frames still held back by a 3 s delay: the
  // next feeder's login drops them.
  auto vanishing = LogInFeeder(3);
  std::vector<Bytes> dropped;
  for (int i = 0; i < 3; ++i) {
    dropped.push_back(NowFrame("dropped " + std::to_string(i)));
    ASSERT_TRUE(SendFrame(dropped.back()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(vanishing->Send("4 dropped package\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vanishing->Reset();
  EXPECT_TRUE(relay_.WaitForPrefix("Feeder connection closed due to wsa error "));
  const auto droppedSent = SteadyClock::now();

  auto next = LogInFeeder(0);
  const Bytes fresh = NowFrame("new feeder");
  ASSERT_TRUE(SendFrame(fresh));
  ASSERT_TRUE(next->Send("4 new package\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(SendFrame(NowFrame("new feeder again")));
  EXPECT_TRUE(Receives(*watcher.udp, fresh));

  // Wait well past the dropped frames' due time; none of them may arrive.
  std::set<Bytes> droppedEscaped;
  for (const Bytes& frame : dropped) droppedEscaped.insert(Escaped(frame));
  while (SteadyClock::now() < droppedSent + std::chrono::milliseconds(4500)) {
    const auto got = watcher.udp->Receive(200);
    if (got) {
      EXPECT_EQ(droppedEscaped.count(*got), 0u) << "a dropped frame went out";
    }
  }
  delayed.clear();
  EXPECT_TRUE(ReadPackagesUntil(*watcher.tcp, "4 new package\r\n", delayed, kLongWaitMs));
  EXPECT_EQ(watcher.tcp->ReadFor(200).find("4 dropped package"), std::string::npos);
  for (const std::string& line : delayed) EXPECT_NE(line, "4 dropped package\r\n");

  FreshClientGetsFreshFrame();
}

TEST_F(FaultsTest, BurstBeyondTheBacklogIsAcceptedInOrder) {
  auto feeder = LogInFeeder(0);
  // Twice what the accept queue of a listening backlog of 5 holds (6). Linux
  // drops a completed handshake that finds the queue full and takes the
  // retry about a second later; with many handshakes pending it gives up on
  // the rest after about one retry. So a much larger burst loses connections
  // in the kernel before the relay could see them (of 30 at once, about 13
  // get through), however fast the relay accepts.
  constexpr int kBurst = 12;
  std::vector<std::unique_ptr<TcpPeer>> peers(kBurst);
  std::vector<std::thread> connecting;
  for (int i = 0; i < kBurst; ++i) {
    connecting.emplace_back(
        [&peers, i, port = relay_.ClientPort()] { peers[i] = std::make_unique<TcpPeer>(port); });
  }
  // Connections beyond the backlog wait in the kernel's retries; all get in
  // eventually, one per pass.
  std::vector<int> ids;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(40);
  while (ids.size() < static_cast<std::size_t>(kBurst) && SteadyClock::now() < deadline) {
    const auto line = relay_.WaitForPrefix("Client ", 1000);
    int id = -1;
    char from[32] = {};
    if (line && std::sscanf(line->c_str(), "Client %d connection attempted from %31s", &id,
                            from) == 2) {
      EXPECT_STREQ(from, "127.0.0.1");
      ids.push_back(id);
    }
  }
  for (auto& thread : connecting) thread.join();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(ids[i], ids[0] + i) << "ids not consecutive";
  for (const auto& peer : peers) EXPECT_TRUE(peer && peer->Connected());

  Client fresh = LogInClient();
  EXPECT_EQ(fresh.id, ids[0] + kBurst);
  FreshClientGetsFreshFrame();
}

}  // namespace
}  // namespace lumbra::testing
