#include "support/fuzz_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

namespace lumbra::fuzz {

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::uint32_t Loopback() { return platform::MakeAddress(127, 0, 0, 1); }
std::uint32_t OtherLoopback() { return platform::MakeAddress(127, 0, 0, 2); }

std::uint16_t ProcessPortPair(int salt) {
  static std::map<int, std::uint16_t> chosen;
  auto found = chosen.find(salt);
  if (found != chosen.end()) return found->second;
  std::mt19937 random(std::random_device{}());
  // Below the system's range for outgoing connections (32768 and up here),
  // which the harnesses' own connects draw from: the relay rebinds these
  // ports for every input, and an outgoing connection must never take one
  // in between. Also below the range the tests pick from.
  std::uniform_int_distribution<int> pick(2000, 11000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    bool clash = false;
    for (const auto& [other, taken] : chosen) {
      if (port + 1 >= taken && port <= taken + 1) clash = true;
    }
    if (clash) continue;
    platform::Socket tcp = platform::Socket::OpenTcp();
    platform::Socket udp = platform::Socket::OpenUdp();
    if (tcp.Bind(port) && tcp.Listen(1) && udp.Bind(static_cast<std::uint16_t>(port + 1))) {
      chosen[salt] = port;
      return port;
    }
  }
  Fail(__FILE__, __LINE__, "no free port pair");
}

bool LoopbackPair::Open() {
  platform::Socket listener = platform::Socket::OpenTcp();
  if (!listener.BindLoopback(0) || !listener.Listen(1)) return false;
  platform::Ipv4Endpoint where;
  if (!listener.LocalAddress(where)) return false;
  writer = platform::Socket::OpenTcp();
  if (!writer.Connect(platform::Ipv4Endpoint{Loopback(), where.port})) return false;
  reader = listener.Accept();
  return reader.Valid() && reader.SetNonBlocking();
}

platform::Socket ConnectLoopback(std::uint16_t port) {
  // On a shared machine another program may briefly hold every free local
  // port; a few bounded retries ride that out.
  for (int attempt = 0; attempt < 50; ++attempt) {
    platform::Socket socket = platform::Socket::OpenTcp();
    if (socket.Connect(platform::Ipv4Endpoint{Loopback(), port})) return socket;
    const int error = platform::LastError();
    if (error == EINTR) {
      // A signal (libFuzzer's own timer) cut the wait short, but the
      // handshake goes on: wait for it rather than connect a second time,
      // which would leave a stray connection in the listener's queue.
      pollfd entry{static_cast<int>(socket.Handle()), POLLOUT, 0};
      int pending = 0;
      socklen_t length = sizeof(pending);
      while (::poll(&entry, 1, 5000) < 0 && errno == EINTR) {
      }
      if (::getsockopt(static_cast<int>(socket.Handle()), SOL_SOCKET, SO_ERROR, &pending,
                       &length) == 0 &&
          pending == 0 && (entry.revents & POLLOUT) != 0) {
        return socket;
      }
    }
    std::fprintf(stderr, "connect to port %u failed: error %d\n", port, error);
    ::usleep(20000);
  }
  return platform::Socket();
}

platform::Socket BoundUdp() {
  platform::Socket socket = platform::Socket::OpenUdp();
  socket.BindLoopback(0);
  socket.SetNonBlocking();
  return socket;
}

RawUdpSender::RawUdpSender(std::uint32_t address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawUdpSender::~RawUdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawUdpSender::SendTo(std::uint16_t port, std::string_view bytes) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = Loopback();
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(bytes.size());
}

std::uint16_t LocalPort(const platform::Socket& socket) {
  platform::Ipv4Endpoint local;
  return socket.LocalAddress(local) ? local.port : 0;
}

std::size_t Discard(platform::Socket& socket, std::size_t limit) {
  if (!socket.Valid()) return 0;
  char chunk[65536];
  std::size_t total = 0;
  while (total < limit) {
    const long got = socket.Receive(chunk, sizeof(chunk));
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

void CloseWithReset(platform::Socket& socket) {
  if (!socket.Valid()) return;
  platform::SetResetOnClose(socket);
  socket.Close();
}

int OpenDescriptorCount() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (::readdir(folder) != nullptr) ++count;
  ::closedir(folder);
  return count;
}

}  // namespace lumbra::fuzz
