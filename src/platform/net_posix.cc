// POSIX sockets behind net.h.
//
// Two Linux habits differ from the socket layer the relay was designed on and
// are evened out here:
// - Writing to a reset connection raises SIGPIPE; every send passes
//   MSG_NOSIGNAL (and the relay ignores the signal at start as well).
// - After the peer's orderly close, recv keeps returning 0 even once a reset
//   has arrived; the reset shows only as a failed send (EPIPE, ECONNRESET) or
//   as the socket's pending error. Receive reports either as a failed receive,
//   so the owner closes the connection with its usual message instead of
//   holding it open for good.
// - A datagram longer than the buffer is cut silently unless asked: MSG_TRUNC
//   makes recvfrom tell the real length, and the cut datagram is a failure.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace lumbra::platform {

namespace {

int Fd(NativeHandle handle) { return static_cast<int>(handle); }

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(endpoint.port);
  addr.sin_addr.s_addr = endpoint.address;
  return addr;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& addr) {
  return Ipv4Endpoint{addr.sin_addr.s_addr, ntohs(addr.sin_port)};
}

bool IsResetError(int error) {
  return error == EPIPE || error == ECONNRESET;
}

}  // namespace

bool StartSocketLayer(int& major, int& minor) {
  // Nothing to start on POSIX; report the version the relay asks for.
  major = 2;
  minor = 2;
  return true;
}

void StopSocketLayer() {}

int LastError() { return errno; }

bool IsWouldBlock(int error) {
  return error == EWOULDBLOCK || error == EAGAIN;
}

Socket Socket::OpenTcp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return Socket(fd < 0 ? kInvalidHandle : fd);
}

Socket Socket::OpenUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return Socket(fd < 0 ? kInvalidHandle : fd);
}

void Socket::Close() {
  if (handle_ != kInvalidHandle) {
    int saved = errno;  // closing must not disturb an error being reported
    ::close(Fd(handle_));
    errno = saved;
    handle_ = kInvalidHandle;
  }
  sendResetError_ = 0;
}

namespace {

bool BindTo(NativeHandle handle, std::uint16_t port, std::uint32_t address) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(Fd(handle), SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
      type == SOCK_STREAM) {
    // Lets a restarted relay bind while old connections sit in TIME_WAIT;
    // Linux still refuses a port that another socket listens on.
    int one = 1;
    ::setsockopt(Fd(handle), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in addr = ToSockaddr(Ipv4Endpoint{address, port});
  return ::bind(Fd(handle), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

bool Socket::Bind(std::uint16_t port) {
  return BindTo(handle_, port, htonl(INADDR_ANY));
}

bool Socket::BindLoopback(std::uint16_t port) {
  return BindTo(handle_, port, htonl(INADDR_LOOPBACK));
}

bool Socket::Listen(int backlog) { return ::listen(Fd(handle_), backlog) == 0; }

Socket Socket::Accept() {
  int fd = ::accept4(Fd(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  return Socket(fd < 0 ? kInvalidHandle : fd);
}

bool Socket::Connect(const Ipv4Endpoint& to) {
  sockaddr_in addr = ToSockaddr(to);
  return ::connect(Fd(handle_), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool Socket::PeerAddress(Ipv4Endpoint& out) const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(Fd(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  if (addr.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return false;
  }
  out = FromSockaddr(addr);
  return true;
}

bool Socket::LocalAddress(Ipv4Endpoint& out) const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(Fd(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  out = FromSockaddr(addr);
  return true;
}

bool Socket::SetNonBlocking() {
  int flags = ::fcntl(Fd(handle_), F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(Fd(handle_), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool Socket::SetSendBufferSize(int bytes) {
  // The plain option is capped by the system's limit; a privileged process
  // may go past it.
  if (::setsockopt(Fd(handle_), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) == 0) {
    return true;
  }
  return ::setsockopt(Fd(handle_), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

bool Socket::SetReceiveBufferSize(int bytes) {
  return ::setsockopt(Fd(handle_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

long Socket::Send(const void* data, std::size_t length) {
  ssize_t sent = ::send(Fd(handle_), data, length, MSG_NOSIGNAL);
  if (sent < 0 && IsResetError(errno)) sendResetError_ = errno;
  return static_cast<long>(sent);
}

long Socket::Receive(void* buffer, std::size_t length) {
  ssize_t got = ::recv(Fd(handle_), buffer, length, 0);
  if (got != 0) return static_cast<long>(got);
  // The peer closed in an orderly way. A reset that came after that is only
  // visible as the pending socket error or as an earlier failed send.
  int pending = 0;
  socklen_t len = sizeof(pending);
  if (::getsockopt(Fd(handle_), SOL_SOCKET, SO_ERROR, &pending, &len) == 0 &&
      pending != 0) {
    errno = pending;
    return -1;
  }
  if (sendResetError_ != 0) {
    errno = sendResetError_;
    return -1;
  }
  errno = 0;
  return 0;
}

long Socket::SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to) {
  sockaddr_in addr = ToSockaddr(to);
  return static_cast<long>(::sendto(Fd(handle_), data, length, MSG_NOSIGNAL,
                                    reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
}

long Socket::SendToMany(const void* data, std::size_t length, const Ipv4Endpoint* to,
                        std::size_t count) {
  // sendmmsg takes at most this many messages per call.
  constexpr std::size_t kBatch = 1024;
  const std::size_t batch = count < kBatch ? count : kBatch;
  std::vector<sockaddr_in> addresses(batch);
  std::vector<mmsghdr> messages(batch);
  iovec payload{const_cast<void*>(data), length};
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t n = count - sent < batch ? count - sent : batch;
    for (std::size_t i = 0; i < n; ++i) {
      addresses[i] = ToSockaddr(to[sent + i]);
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &addresses[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[i].msg_hdr.msg_iov = &payload;
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int done = ::sendmmsg(Fd(handle_), messages.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (done < 0) return sent == 0 ? -1 : static_cast<long>(sent);
    sent += static_cast<std::size_t>(done);
    // A short batch means the next message failed; sending it on its own
    // reports its error.
    if (static_cast<std::size_t>(done) < n) {
      if (::sendto(Fd(handle_), data, length, MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&addresses[static_cast<std::size_t>(done)]),
                   sizeof(sockaddr_in)) < 0) {
        return static_cast<long>(sent);
      }
      ++sent;
    }
  }
  return static_cast<long>(sent);
}

long Socket::ReceiveFrom(void* buffer, std::size_t length, Ipv4Endpoint& from) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ssize_t got = ::recvfrom(Fd(handle_), buffer, length, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&addr), &len);
  if (got < 0) return -1;
  if (static_cast<std::size_t>(got) > length) {
    errno = EMSGSIZE;
    return -1;
  }
  from = FromSockaddr(addr);
  return static_cast<long>(got);
}

bool WaitReadable(const Socket& socket, int timeoutMs) {
  pollfd entry{};
  entry.fd = Fd(socket.Handle());
  entry.events = POLLIN;
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void SetResetOnClose(Socket& socket) {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  ::setsockopt(Fd(socket.Handle()), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

void ShutdownWrite(Socket& socket) { ::shutdown(Fd(socket.Handle()), SHUT_WR); }

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace lumbra::platform
