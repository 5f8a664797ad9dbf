/*
 * Provides loopback test peers for the relay's TCP and UDP sides. It also has helpers that pick
 * free port pairs, read the platform's own error numbers and build the datagrams that tests send.
 * Every function that opens a socket starts the socket layer once before it does. TcpPeer buffers
 * received bytes and cuts them into lines that end in a line feed. Its multi-read waits share one
 * deadline and stop on timeout or when the relay closes.
 */
#include "support/test_peers.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "clients/frame_escape.h"

namespace lumbra::testing {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

const std::uint32_t kLoopback = platform::MakeAddress(127, 0, 0, 1);

// Peers open sockets before any relay component has started the socket
// layer, which Windows requires; the test process holds it till it ends.
void StartSocketLayerOnce() {
  // A function-local static runs its initializer only once, even across threads; the version
  // numbers it reports are ignored.
  static const bool started = [] {
    int major = 0;
    int minor = 0;
    return platform::StartSocketLayer(major, minor);
  }();
  (void)started;
}

}  // namespace

std::uint16_t FreePortPair() {
  StartSocketLayerOnce();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(12000, 30000);
  // Random ports run from 12000 to 30000, so P + 1 stays in range; after 200 failed tries the
  // result is 0.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    platform::Socket tcp = platform::Socket::OpenTcp();
    platform::Socket udp = platform::Socket::OpenUdp();
    if (tcp.Bind(port) && tcp.Listen(1) && udp.Bind(static_cast<std::uint16_t>(port + 1))) {
      return port;
    }
  }
  return 0;
}

TcpPeer::TcpPeer(std::uint16_t port) {
  StartSocketLayerOnce();
  socket_ = platform::Socket::OpenTcp();
  // A failed connect closes the socket, which Connected() then reports as false.
  if (!socket_.Connect(platform::Ipv4Endpoint{kLoopback, port})) socket_.Close();
}

bool TcpPeer::Send(const std::string& bytes) {
  std::size_t done = 0;
  // Send may take only part of the bytes, so the rest is sent until all are out or a call fails.
  while (done < bytes.size()) {
    long sent = socket_.Send(bytes.data() + done, bytes.size() - done);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool TcpPeer::Fill(int timeoutMs) {
  if (closed_ || !socket_.Valid()) return false;
  if (!platform::WaitReadable(socket_, timeoutMs)) return false;
  char chunk[65536];
  long got = socket_.Receive(chunk, sizeof(chunk));
  // Both an orderly close (0) and an error (negative) count as closed, which WaitClosed relies on.
  if (got <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> TcpPeer::ReadLine(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      // Unlike the relay console reader, the line keeps its line feed and any carriage return
      // before it.
      std::string line = buffer_.substr(0, feed + 1);
      buffer_.erase(0, feed + 1);
      return line;
    }
    if (!Fill(RemainingMs(deadline))) return std::nullopt;
  }
}

bool TcpPeer::WaitForLine(const std::string& line, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (auto got = ReadLine(RemainingMs(deadline))) {
    if (*got == line) return true;
  }
  return false;
}

std::string TcpPeer::ReadFor(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  // Reads until the time is up or the connection ends, then hands over everything buffered,
  // unfinished lines too, and empties the buffer.
  while (RemainingMs(deadline) > 0 && Fill(RemainingMs(deadline))) {
  }
  std::string all;
  all.swap(buffer_);
  return all;
}

bool TcpPeer::WaitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!closed_) {
    if (RemainingMs(deadline) == 0) return false;
    // Data that still arrives is kept in buffer_ for later reads.
    Fill(RemainingMs(deadline));
  }
  return true;
}

void TcpPeer::Reset() {
  platform::SetResetOnClose(socket_);
  socket_.Close();
}

void TcpPeer::ShutdownWrite() {
  // A half-close: the relay sees the orderly end of our sending side.
  platform::ShutdownWrite(socket_);
}

std::uint16_t TcpPeer::LocalPort() const {
  platform::Ipv4Endpoint local;
  return socket_.LocalAddress(local) ? local.port : 0;
}

UdpPeer::UdpPeer() {
  StartSocketLayerOnce();
  socket_ = platform::Socket::OpenUdp();
  socket_.BindLoopback(0);
  platform::Ipv4Endpoint local;
  // port_ stays 0 when the local address cannot be read.
  if (socket_.LocalAddress(local)) port_ = local.port;
}

bool UdpPeer::SendTo(std::uint16_t port, const std::vector<unsigned char>& bytes) {
  return socket_.SendTo(bytes.data(), bytes.size(), platform::Ipv4Endpoint{kLoopback, port}) ==
         static_cast<long>(bytes.size());
}

std::optional<std::vector<unsigned char>> UdpPeer::Receive(int timeoutMs) {
  if (!platform::WaitReadable(socket_, timeoutMs)) return std::nullopt;
  // 65536 bytes hold any UDP datagram. The vector is cut to what arrived, and the sender's address
  // is not checked.
  std::vector<unsigned char> datagram(65536);
  platform::Ipv4Endpoint from;
  long got = socket_.ReceiveFrom(datagram.data(), datagram.size(), from);
  if (got < 0) return std::nullopt;
  datagram.resize(static_cast<std::size_t>(got));
  return datagram;
}

int WouldBlockError() {
  StartSocketLayerOnce();
  platform::Socket listener = platform::Socket::OpenTcp();
  listener.BindLoopback(0);
  listener.Listen(1);
  listener.SetNonBlocking();
  // With no connection pending, accepting on a non-blocking listener fails at once with the
  // would-block error; the result is 0 if it ever succeeds.
  platform::Socket nobody = listener.Accept();  // nobody is connecting
  return nobody.Valid() ? 0 : platform::LastError();
}

int NotASocketError() {
  StartSocketLayerOnce();
  platform::Socket none;
  const char byte = 0;
  return none.SendTo(&byte, 1, platform::Ipv4Endpoint{kLoopback, 9}) < 0 ? platform::LastError()
                                                                         : 0;
}

std::vector<unsigned char> Registration(std::int32_t id) {
  const auto value = static_cast<std::uint32_t>(id);
  // Four zero bytes, then the id in little-endian order: id 258 gives 0 0 0 0 2 1 0 0, and -1
  // gives four 255s.
  return {0, 0, 0, 0,
          static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

std::vector<unsigned char> Frame(std::int32_t frameTime, const std::string& payload) {
  const auto value = static_cast<std::uint32_t>(frameTime);
  std::vector<unsigned char> frame(4 + payload.size());
  for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<unsigned char>(value >> (8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

std::vector<unsigned char> Escaped(const std::vector<unsigned char>& frame) {
  // Reserves twice the frame's length, then cuts the buffer to the length EscapeFrame returns.
  std::vector<unsigned char> out(2 * frame.size());
  out.resize(EscapeFrame(frame.data(), frame.size(), out.data()));
  return out;
}

}  // namespace lumbra::testing
