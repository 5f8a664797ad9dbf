// PackageTransport over a real loopback TCP connection: a peer socket on one
// end, the relay's non-blocking socket on the other.
#include "core/package_transport.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/in_process_relay.h"
#include "support/test_peers.h"

namespace lumbra {
namespace {

using Clock = std::chrono::steady_clock;
using ReceiveResult = PackageTransport::ReceiveResult;
using SendResult = PackageTransport::SendResult;

// Upper bound for every polling loop here, so a stuck transport or socket fails the test instead
// of hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// Pops every queued line in arrival order and leaves the queue empty, so a later Drain sees only
// newer lines.
std::vector<std::string> Drain(LineQueue& lines) {
  std::vector<std::string> out;
  while (!lines.empty()) out.push_back(lines.PopFront());
  return out;
}

// Bytes waiting to be read on `socket`.
std::size_t Pending(const platform::Socket& socket) {
  int bytes = 0;
  // FIONREAD gives the count of bytes the kernel holds for reading; a failed ioctl reads as 0, so
  // WaitPending just keeps polling until its deadline.
  if (::ioctl(static_cast<int>(socket.Handle()), FIONREAD, &bytes) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

// Waits until at least `bytes` are waiting on `socket`, so that one Receive
// call sees all of them.
bool WaitPending(const platform::Socket& socket, std::size_t bytes) {
  const auto deadline = Clock::now() + kWait;
  while (Pending(socket) < bytes) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The tests accept either number for a peer that reset the connection.
bool IsResetError(int error) { return error == ECONNRESET || error == EPIPE; }

// Bytes that no line splitting or cutting could keep intact by accident.
std::string Pattern(std::size_t length, unsigned seed) {
  // Byte i is (i*131 + seed*17 + (i>>8)) mod 251, so values span 0 to 250, zero, CR and LF
  // included; with seed 1, bytes 0 and 1 are 17 and 148.
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) % 251);
  }
  return bytes;
}

class PackageTransportTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh connected pair; tests that need other buffer sizes call Connect
  // again, which replaces both sockets.
  void SetUp() override { Connect(); }

  // (Re)connects `peer` to `relay` over loopback. Buffer sizes that affect the
  // window are set before the handshake; 0 leaves the system's default.
  void Connect(int peerReceiveBuffer = 0, int relayReceiveBuffer = 0) {
    platform::Socket listener = platform::Socket::OpenTcp();
    ASSERT_TRUE(listener.Valid());
    // The relay's size goes on the listener because the accepted socket comes from it during the
    // handshake.
    if (relayReceiveBuffer != 0) listener.SetReceiveBufferSize(relayReceiveBuffer);
    // Port 0 lets the system choose a free port, which LocalAddress reads back for the peer to
    // dial.
    ASSERT_TRUE(listener.BindLoopback(0));
    ASSERT_TRUE(listener.Listen(1));
    platform::Ipv4Endpoint local;
    ASSERT_TRUE(listener.LocalAddress(local));
    peer = platform::Socket::OpenTcp();
    if (peerReceiveBuffer != 0) peer.SetReceiveBufferSize(peerReceiveBuffer);
    ASSERT_TRUE(peer.Connect({platform::MakeAddress(127, 0, 0, 1), local.port}));
    relay = listener.Accept();
    ASSERT_TRUE(relay.Valid());
    // Non-blocking, so Receive on the relay returns when nothing is waiting instead of stalling
    // the test.
    ASSERT_TRUE(relay.SetNonBlocking());
  }

  // Sends everything from the peer's blocking socket and waits until all of
  // it is waiting on the relay's side.
  void PeerSend(const std::string& bytes) {
    // Counting from what is already pending lets several PeerSend calls stack up without a Receive
    // in between.
    const std::size_t before = Pending(relay);
    std::size_t done = 0;
    // A send may take only part of the bytes, so the loop resumes at the first unsent one.
    while (done < bytes.size()) {
      const long sent = peer.Send(bytes.data() + done, bytes.size() - done);
      ASSERT_GT(sent, 0) << "errno " << errno;
      done += static_cast<std::size_t>(sent);
    }
    // Waiting for the full count means the next single Receive sees every byte, which the checks
    // on one call's result depend on.
    ASSERT_TRUE(WaitPending(relay, before + bytes.size()));
  }

  // Calls Receive until it reports something other than kOk with nothing
  // new, or until the time runs out; returns the last result.
  ReceiveResult ReceiveUntilNotOk(PackageTransport& transport, int& error) {
    // A reset or close can reach the relay some time after the peer's call returns, so a first
    // Receive may still give kOk; polling every 2 ms covers that delay.
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      const ReceiveResult result = transport.Receive(relay, error);
      if (result != ReceiveResult::kOk || Clock::now() > deadline) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Reads what has arrived at the peer, waiting at most `ms`.
  std::string PeerRead(int ms) {
    std::string got;
    // One Receive of up to 64 KiB may return less than has arrived; a timeout, a close or an error
    // gives an empty string.
    if (!platform::WaitReadable(peer, ms)) return got;
    char buffer[65536];
    const long n = peer.Receive(buffer, sizeof(buffer));
    if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
    return got;
  }

  // peer is the blocking end the test drives; relay is the non-blocking end handed to
  // PackageTransport.
  platform::Socket peer;
  platform::Socket relay;
};

TEST_F(PackageTransportTest, TwoPackagesInOneRead) {
  PackageTransport transport(kClientChunkSize);
  // Both lines come out of one Receive, each keeping its CRLF, with nothing left unfinished.
  PeerSend("1 login\r\n4 chat\r\n");
  int error = 0;
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_EQ(Drain(transport.lines), (std::vector<std::string>{"1 login\r\n", "4 chat\r\n"}));
  EXPECT_EQ(transport.partialLine, "");
}

TEST_F(PackageTransportTest, PackageAcrossReadsIsCompletedLater) {
  PackageTransport transport(kClientChunkSize);
  int error = 0;
  PeerSend("2 hel");
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_TRUE(transport.lines.empty());
  EXPECT_EQ(transport.partialLine, "2 hel");

  // Nothing new: the unfinished line just waits.
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_EQ(transport.partialLine, "2 hel");

  // A CR alone does not end a line, so "2 hello\r" stays unfinished until the LF of the next send
  // completes it, and "3 next" begins a new partial line.
  PeerSend("lo\r");
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_TRUE(transport.lines.empty());
  PeerSend("\n3 next");
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_EQ(Drain(transport.lines), std::vector<std::string>{"2 hello\r\n"});
  EXPECT_EQ(transport.partialLine, "3 next");
}

TEST_F(PackageTransportTest, LinesEndAtLineFeedAndKeepTheirEnds) {
  PackageTransport transport(kFeederChunkSize);
  // Only LF ends a line: "\n" and "\r\n" on their own become lines, and the CR inside "3 a\rb\n"
  // stays part of its line.
  PeerSend("1 crlf\r\n2 lf\n\n\r\n3 a\rb\n");
  int error = 0;
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_EQ(Drain(transport.lines),
            (std::vector<std::string>{"1 crlf\r\n", "2 lf\n", "\n", "\r\n", "3 a\rb\n"}));
}

TEST_F(PackageTransportTest, SeveralChunksInOneCallGiveTheSameLines) {
  // Lines of many lengths so that chunk borders fall everywhere, with an
  // unfinished line at the end.
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; stream.size() < 30000; ++i) {
    std::string line = std::to_string(i % 10) + " " + std::string((i * 37) % 450, static_cast<char>('a' + i % 26));
    line += i % 3 == 0 ? "\n" : "\r\n";
    stream += line;
    expected.push_back(line);
  }
  stream += "4 unfinished";

  for (std::size_t chunk : {kClientChunkSize, kFeederChunkSize}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // Each chunk size gets its own connection, so both passes read the same stream from its start.
    Connect();
    PackageTransport transport(chunk);
    PeerSend(stream);
    int error = 0;
    EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
    EXPECT_EQ(Pending(relay), 0u);  // one call drained the socket
    EXPECT_EQ(Drain(transport.lines), expected);
    EXPECT_EQ(transport.partialLine, "4 unfinished");
  }
}

TEST_F(PackageTransportTest, ZeroByteDropsTheRestOfItsChunkOnly) {
  PackageTransport transport(kClientChunkSize);
  // The first 400-byte chunk: text, a zero byte, then lines that are lost.
  std::string first = std::string("1 ab") + '\0' + "x\r\n2 lost\r\n";
  // Padding with 'z' puts the zero byte in a chunk of exactly kClientChunkSize bytes, so "cd\r\n"
  // starts the next chunk.
  first += std::string(kClientChunkSize - first.size(), 'z');
  ASSERT_EQ(first.size(), kClientChunkSize);
  PeerSend(first + "cd\r\n3 next\r\n");
  int error = 0;
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  // Trace: "1 ab" is kept as the partial line, everything after the zero byte in that chunk
  // ("x\r\n2 lost\r\n" and the padding) is dropped, and the next chunk's "cd\r\n" completes "1
  // abcd\r\n".
  EXPECT_EQ(Drain(transport.lines), (std::vector<std::string>{"1 abcd\r\n", "3 next\r\n"}));
}

TEST_F(PackageTransportTest, OrderlyCloseKeepsTheConnection) {
  PackageTransport transport(kClientChunkSize);
  PeerSend("1 a\r\n2 b");
  // Shutting down only the write side ends the stream towards the relay while the peer can still
  // read.
  platform::ShutdownWrite(peer);
  ASSERT_TRUE(platform::WaitReadable(relay, 5000));
  int error = 0;
  // End of stream is not a failure: four calls in a row still give kOk and leave "2 b" unfinished
  // rather than turning it into a line.
  for (int call = 0; call < 4; ++call) {
    EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk) << "call " << call;
  }
  EXPECT_EQ(Drain(transport.lines), std::vector<std::string>{"1 a\r\n"});
  EXPECT_EQ(transport.partialLine, "2 b");

  // The relay can still talk to a peer that only stopped sending.
  const std::string status = "5 1 3\r\n";
  EXPECT_EQ(transport.Send(relay, status.data(), status.size(), error), SendResult::kOk);
  EXPECT_EQ(PeerRead(5000), status);
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
}

TEST_F(PackageTransportTest, ResetFailsWithConnectionReset) {
  PackageTransport transport(kClientChunkSize);
  // Closing after SetResetOnClose makes the peer reset the connection; waiting until the relay is
  // readable lets the reset arrive before Receive runs.
  platform::SetResetOnClose(peer);
  peer.Close();
  ASSERT_TRUE(platform::WaitReadable(relay, 5000));
  int error = 0;
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kFailed);
  // Here the error must be exactly ECONNRESET, unlike the later tests that accept either reset
  // code.
  EXPECT_EQ(error, ECONNRESET);
}

TEST_F(PackageTransportTest, ResetAfterOrderlyCloseFails) {
  PackageTransport transport(kClientChunkSize);
  platform::ShutdownWrite(peer);
  ASSERT_TRUE(platform::WaitReadable(relay, 5000));
  int error = 0;
  // End of stream alone leaves Receive at kOk; only the later reset turns it into kFailed.
  ASSERT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);

  platform::SetResetOnClose(peer);
  peer.Close();
  EXPECT_EQ(ReceiveUntilNotOk(transport, error), ReceiveResult::kFailed);
  EXPECT_TRUE(IsResetError(error)) << "error " << error;
}

TEST_F(PackageTransportTest, SendingToAClosedPeerMakesTheNextReceiveFail) {
  PackageTransport transport(kClientChunkSize);
  // Reading shows only end of stream after a plain Close, so Receive stays kOk.
  peer.Close();  // orderly, both directions
  ASSERT_TRUE(platform::WaitReadable(relay, 5000));
  int error = 0;
  ASSERT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);

  // The closed peer answers this with a reset.
  const std::string status = "5 0 1\r\n";
  // Send succeeds because the bytes only need to reach the relay's send buffer; the failure shows
  // up on a later Receive.
  EXPECT_EQ(transport.Send(relay, status.data(), status.size(), error), SendResult::kOk);
  EXPECT_EQ(ReceiveUntilNotOk(transport, error), ReceiveResult::kFailed);
  EXPECT_TRUE(IsResetError(error)) << "error " << error;
}

TEST_F(PackageTransportTest, OneCallReadsAtMostTheBoundAndLosesNothing) {
  // Lines of 100 bytes, numbered, more than the bound in all.
  std::string stream;
  std::vector<std::string> expected;
  // Each line is its number padded with dots to 98 bytes plus CRLF, 100 bytes in all, e.g. "7"
  // then 97 dots; the stream grows past one and a half times kMaxReceivePerCall.
  for (int i = 0; stream.size() < kMaxReceivePerCall + kMaxReceivePerCall / 2; ++i) {
    std::string line = std::to_string(i);
    line += std::string(98 - line.size(), '.') + "\r\n";
    stream += line;
    expected.push_back(line);
  }

  for (std::size_t chunk : {kClientChunkSize, kFeederChunkSize}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // The relay's receive buffer has to hold all of it at once.
    Connect(0, 4 * 1024 * 1024);
    // A large send buffer and a non-blocking peer let the whole stream be queued without stalling;
    // sends that take nothing are retried after 1 ms.
    peer.SetSendBufferSize(4 * 1024 * 1024);
    peer.SetNonBlocking();
    std::size_t done = 0;
    const auto deadline = Clock::now() + kWait;
    while (done < stream.size() && Clock::now() < deadline) {
      const long sent = peer.Send(stream.data() + done, stream.size() - done);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // If the system caps its buffers below the stream size, the stream cannot sit at the relay all
    // at once, so the test is skipped instead of failed.
    if (done < stream.size() || !WaitPending(relay, stream.size())) {
      GTEST_SKIP() << "the system's socket buffers cannot hold " << stream.size() << " bytes";
    }

    PackageTransport transport(chunk);
    int error = 0;
    ASSERT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
    std::vector<std::string> lines = Drain(transport.lines);
    // Bytes taken by one call are the completed lines plus the unfinished tail.
    std::size_t taken = transport.partialLine.size();
    for (const std::string& line : lines) taken += line.size();
    // Reading stops with the first chunk that reaches the bound, so one call takes at least
    // kMaxReceivePerCall and less than one more chunk.
    EXPECT_GE(taken, kMaxReceivePerCall);
    EXPECT_LT(taken, kMaxReceivePerCall + chunk);
    // The socket still holds exactly the rest, so the call consumed nothing it did not keep as
    // lines or tail.
    EXPECT_EQ(Pending(relay), stream.size() - taken);

    // The second call reads the remainder; together both calls give the stream's lines, and since
    // it ends in CRLF no partial line is left.
    ASSERT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
    std::vector<std::string> rest = Drain(transport.lines);
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(transport.partialLine, "");
  }
}

TEST_F(PackageTransportTest, UnfinishedLineIsBounded) {
  PackageTransport transport(kFeederChunkSize);
  int error = 0;
  // Exactly at the bound is still a line in the making, and may be finished.
  PeerSend(std::string(kMaxPartialLine, 'a'));
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_EQ(transport.partialLine.size(), kMaxPartialLine);
  PeerSend("\n");
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  EXPECT_EQ(Drain(transport.lines), std::vector<std::string>{std::string(kMaxPartialLine, 'a') + "\n"});

  // Complete lines before it do not count towards it.
  PeerSend("1 x\r\n" + std::string(kMaxPartialLine, 'b'));
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kOk);
  // One more 'b' makes the unfinished line kMaxPartialLine + 1 bytes, which Receive rejects with
  // kInputTooLong.
  PeerSend("b");
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kInputTooLong);
}

TEST_F(PackageTransportTest, UnfinishedLineBoundHoldsForClientChunks) {
  PackageTransport transport(kClientChunkSize);
  // The limit holds across the chunks of a single call: kMaxPartialLine + 1 bytes spread over many
  // small client chunks still exceed it.
  PeerSend(std::string(kMaxPartialLine + 1, 'c'));
  int error = 0;
  EXPECT_EQ(transport.Receive(relay, error), ReceiveResult::kInputTooLong);
}

// A relay socket whose peer takes little and reads nothing until told to.
class SlowPeerTest : public PackageTransportTest {
 protected:
  void SetUp() override {
    // The peer's receive buffer is set before connecting and the relay's send buffer shrunk, so a
    // large Send leaves part of its bytes queued in PackageTransport.
    Connect(4096);
    relay.SetSendBufferSize(4096);
  }
};

TEST_F(SlowPeerTest, PartialSendFinishesOnLaterFlushesUncut) {
  PackageTransport transport(kClientChunkSize);
  const std::string big = Pattern(600 * 1024, 1) + "\r\n";
  const std::string small = "5 1 2\r\n";
  int error = 0;
  ASSERT_EQ(transport.Send(relay, big.data(), big.size(), error), SendResult::kOk);
  ASSERT_TRUE(transport.HasPendingOutput());
  // Send still reports kOk when only part of the package went out; the rest stays queued, so the
  // count is below the full size.
  EXPECT_LT(transport.PendingOutputBytes(), big.size());
  // Queued behind the rest of the first package, never in the middle of it.
  ASSERT_EQ(transport.Send(relay, small.data(), small.size(), error), SendResult::kOk);

  const std::string expected = big + small;
  std::string received;
  const auto deadline = Clock::now() + kWait;
  // Reading at the peer frees room in the small buffers, and each Flush then pushes more queued
  // bytes until the whole expected sequence has arrived.
  while (received.size() < expected.size() && Clock::now() < deadline) {
    received += PeerRead(20);
    ASSERT_EQ(transport.Flush(relay, error), SendResult::kOk) << "error " << error;
  }
  EXPECT_FALSE(transport.HasPendingOutput());
  EXPECT_EQ(transport.PendingOutputBytes(), 0u);
  ASSERT_EQ(received.size(), expected.size());
  // Compared with == so that a failure does not print hundreds of kilobytes.
  EXPECT_TRUE(received == expected) << "bytes differ";
}

TEST_F(SlowPeerTest, OutgoingBufferIsBounded) {
  PackageTransport transport(kClientChunkSize);
  const std::string first = Pattern(600 * 1024, 2);
  int error = 0;
  ASSERT_EQ(transport.Send(relay, first.data(), first.size(), error), SendResult::kOk);
  const std::size_t waiting = transport.PendingOutputBytes();
  ASSERT_GT(waiting, 0u);

  // With W bytes waiting this send is kMaxOutgoingBytes - W + 1 bytes, one more than fits; it is
  // rejected whole and the queue keeps its W bytes.
  const std::string over = Pattern(kMaxOutgoingBytes - waiting + 1, 3);
  EXPECT_EQ(transport.Send(relay, over.data(), over.size(), error), SendResult::kOverflow);
  EXPECT_EQ(transport.PendingOutputBytes(), waiting);

  const std::string fits(kMaxOutgoingBytes - waiting, 'f');
  // A send that brings the queue exactly to the bound is accepted; the count may end lower because
  // some bytes may already have gone out.
  EXPECT_EQ(transport.Send(relay, fits.data(), fits.size(), error), SendResult::kOk);
  EXPECT_LE(transport.PendingOutputBytes(), kMaxOutgoingBytes);
}

TEST_F(SlowPeerTest, PackageLargerThanTheBoundOverflowsAtOnce) {
  PackageTransport transport(kClientChunkSize);
  const std::string huge = Pattern(2 * kMaxOutgoingBytes, 4);
  int error = 0;
  // A package of twice kMaxOutgoingBytes cannot fit even in an empty queue, so the first Send
  // gives kOverflow.
  EXPECT_EQ(transport.Send(relay, huge.data(), huge.size(), error), SendResult::kOverflow);
}

TEST_F(SlowPeerTest, FlushToAResetPeerFailsAndDropsWhatWaited) {
  PackageTransport transport(kClientChunkSize);
  const std::string big = Pattern(200 * 1024, 5);
  int error = 0;
  ASSERT_EQ(transport.Send(relay, big.data(), big.size(), error), SendResult::kOk);
  ASSERT_TRUE(transport.HasPendingOutput());
  platform::SetResetOnClose(peer);
  peer.Close();
  ASSERT_TRUE(platform::WaitReadable(relay, 5000));

  // The failed Flush also empties the queue, so nothing is kept for a connection that is gone.
  EXPECT_EQ(transport.Flush(relay, error), SendResult::kFailed);
  EXPECT_TRUE(IsResetError(error)) << "error " << error;
  EXPECT_FALSE(transport.HasPendingOutput());
}

TEST_F(PackageTransportTest, SendToAResetPeerFails) {
  PackageTransport transport(kClientChunkSize);
  platform::SetResetOnClose(peer);
  peer.Close();
  ASSERT_TRUE(platform::WaitReadable(relay, 5000));
  const std::string status = "5 1 1\r\n";
  int error = 0;
  // A direct Send to a reset peer fails and queues none of its bytes.
  EXPECT_EQ(transport.Send(relay, status.data(), status.size(), error), SendResult::kFailed);
  EXPECT_TRUE(IsResetError(error)) << "error " << error;
  EXPECT_FALSE(transport.HasPendingOutput());
}

TEST(PackageTransportInRelay, ClientResetIsReportedWithItsErrorNumber) {
  testing::InProcessRelay relay;
  ASSERT_TRUE(relay.Started());
  testing::TcpPeer client(relay.ClientPort());
  ASSERT_TRUE(client.Connected());
  const std::string attempted = "Client 42 connection attempted from 127.0.0.1\n";
  // The relay runs in this process and advances only when Pass is called; up to 500 passes, 2 ms
  // apart, wait for its console to log the client.
  for (int pass = 0; pass < 500 && relay.console.Text().find(attempted) == std::string::npos;
       ++pass) {
    relay.Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(relay.console.Text().find(attempted), std::string::npos);

  client.Reset();
  // After the client's reset, the console line closing the client ends in the numeric error the
  // relay met.
  const std::string closed = "Client 42 connection closed due to wsa error 104\n";
  for (int pass = 0; pass < 500 && relay.console.Text().find(closed) == std::string::npos;
       ++pass) {
    relay.Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NE(relay.console.Text().find(closed), std::string::npos) << relay.console.Text();
}

}  // namespace
}  // namespace lumbra
