// Windows Sockets 2 behind net.h.
//
// This is the socket layer the relay was designed on, so most operations are
// one call. What needs care here:
// - The layer must be started before the first socket call and released once
//   per start; every socket component does both (StartSocketLayer,
//   StopSocketLayer). Error numbers are the layer's own (WSAGetLastError):
//   10035 would-block, 10054 reset.
// - A UDP socket that sent to a port where nobody listens gets the ICMP
//   port-unreachable back as a reset on its next receive. One departed client
//   would then stop every pass's draining of the client UDP socket. OpenUdp
//   switches that report off (SIO_UDP_CONNRESET).
// - SO_REUSEADDR means something else here: it lets a second socket bind a
//   port that is in use. Sockets bind with SO_EXCLUSIVEADDRUSE instead, so a
//   port in use fails bind and no other program can take a port over.
// - A datagram longer than the buffer fails recvfrom with WSAEMSGSIZE and is
//   consumed: that is already the contract of ReceiveFrom.
// - recv reports a reset by itself, also after the peer's orderly close, and
//   send raises no signal. Wine (8.0) is less exact: its recv reads a reset
//   as an orderly close, and the reset only shows when a send fails. So, as
//   in net_posix.cc, a send that failed with a reset makes the next
//   zero-byte receive a failed one, with the send's error number.
#include "platform/net.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <climits>
#include <utility>

namespace lumbra::platform {

namespace {

SOCKET Native(NativeHandle handle) { return static_cast<SOCKET>(handle); }

NativeHandle FromNative(SOCKET socket) {
  return socket == INVALID_SOCKET ? kInvalidHandle : static_cast<NativeHandle>(socket);
}

// The socket calls take int lengths.
int ClampLength(std::size_t length) {
  return length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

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
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAENETRESET;
}

// A new socket that child processes do not inherit, like SOCK_CLOEXEC on
// POSIX. Systems older than Windows 7 SP1 refuse the flag; they get a plain
// socket.
SOCKET NewSocket(int type, int protocol) {
  SOCKET s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    s = ::socket(AF_INET, type, protocol);
  }
  return s;
}

}  // namespace

bool StartSocketLayer(int& major, int& minor) {
  WSADATA data{};
  const int failed = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (failed != 0) {
    ::WSASetLastError(failed);
    return false;
  }
  major = LOBYTE(data.wVersion);
  minor = HIBYTE(data.wVersion);
  return true;
}

void StopSocketLayer() { ::WSACleanup(); }

int LastError() { return ::WSAGetLastError(); }

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

Socket Socket::OpenTcp() { return Socket(FromNative(NewSocket(SOCK_STREAM, IPPROTO_TCP))); }

Socket Socket::OpenUdp() {
  Socket socket(FromNative(NewSocket(SOCK_DGRAM, IPPROTO_UDP)));
  if (socket.Valid()) {
    // Keep ICMP port-unreachable from surfacing as WSAECONNRESET on the next
    // receive. Best effort: without it a receive fails now and then, which
    // the relay already treats as "nothing more this pass".
    BOOL report = FALSE;
    DWORD returned = 0;
    const int saved = ::WSAGetLastError();
    ::WSAIoctl(Native(socket.handle_), SIO_UDP_CONNRESET, &report, sizeof(report),
               nullptr, 0, &returned, nullptr, nullptr);
    ::WSASetLastError(saved);
  }
  return socket;
}

void Socket::Close() {
  if (handle_ != kInvalidHandle) {
    const int saved = ::WSAGetLastError();  // an error being reported survives
    ::closesocket(Native(handle_));
    ::WSASetLastError(saved);
    handle_ = kInvalidHandle;
  }
  sendResetError_ = 0;
}

namespace {

bool BindTo(NativeHandle handle, std::uint16_t port, std::uint32_t address) {
  // Exclusive use: nobody else may bind this port while we hold it, not even
  // with SO_REUSEADDR. Without it a port in use still fails bind; with it the
  // port cannot be taken over behind the relay's back.
  BOOL exclusive = TRUE;
  ::setsockopt(Native(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in addr = ToSockaddr(Ipv4Endpoint{address, port});
  return ::bind(Native(handle), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

bool Socket::Bind(std::uint16_t port) { return BindTo(handle_, port, htonl(INADDR_ANY)); }

bool Socket::BindLoopback(std::uint16_t port) {
  return BindTo(handle_, port, htonl(INADDR_LOOPBACK));
}

bool Socket::Listen(int backlog) { return ::listen(Native(handle_), backlog) == 0; }

Socket Socket::Accept() {
  return Socket(FromNative(::accept(Native(handle_), nullptr, nullptr)));
}

bool Socket::Connect(const Ipv4Endpoint& to) {
  sockaddr_in addr = ToSockaddr(to);
  return ::connect(Native(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool Socket::PeerAddress(Ipv4Endpoint& out) const {
  sockaddr_in addr{};
  int len = sizeof(addr);
  if (::getpeername(Native(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  if (addr.sin_family != AF_INET) {
    ::WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  out = FromSockaddr(addr);
  return true;
}

bool Socket::LocalAddress(Ipv4Endpoint& out) const {
  sockaddr_in addr{};
  int len = sizeof(addr);
  if (::getsockname(Native(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  out = FromSockaddr(addr);
  return true;
}

bool Socket::SetNonBlocking() {
  u_long on = 1;
  return ::ioctlsocket(Native(handle_), FIONBIO, &on) == 0;
}

bool Socket::SetSendBufferSize(int bytes) {
  return ::setsockopt(Native(handle_), SOL_SOCKET, SO_SNDBUF,
                      reinterpret_cast<const char*>(&bytes), sizeof(bytes)) == 0;
}

bool Socket::SetReceiveBufferSize(int bytes) {
  return ::setsockopt(Native(handle_), SOL_SOCKET, SO_RCVBUF,
                      reinterpret_cast<const char*>(&bytes), sizeof(bytes)) == 0;
}

long Socket::Send(const void* data, std::size_t length) {
  const int sent =
      ::send(Native(handle_), static_cast<const char*>(data), ClampLength(length), 0);
  if (sent == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    if (IsResetError(error)) sendResetError_ = error;
    return -1;
  }
  return sent;
}

long Socket::Receive(void* buffer, std::size_t length) {
  const int got = ::recv(Native(handle_), static_cast<char*>(buffer), ClampLength(length), 0);
  if (got == SOCKET_ERROR) return -1;
  if (got != 0) return got;
  // An orderly close, unless a send has already met a reset.
  if (sendResetError_ != 0) {
    ::WSASetLastError(sendResetError_);
    return -1;
  }
  ::WSASetLastError(0);
  return 0;
}

long Socket::SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to) {
  sockaddr_in addr = ToSockaddr(to);
  const int sent = ::sendto(Native(handle_), static_cast<const char*>(data),
                            ClampLength(length), 0, reinterpret_cast<const sockaddr*>(&addr),
                            sizeof(addr));
  return sent == SOCKET_ERROR ? -1 : sent;
}

long Socket::SendToMany(const void* data, std::size_t length, const Ipv4Endpoint* to,
                        std::size_t count) {
  // The socket layer has no call that sends one datagram to many endpoints:
  // one sendto each, stopping at the first failure with its error kept.
  for (std::size_t i = 0; i < count; ++i) {
    if (SendTo(data, length, to[i]) < 0) return i == 0 ? -1 : static_cast<long>(i);
  }
  return static_cast<long>(count);
}

long Socket::ReceiveFrom(void* buffer, std::size_t length, Ipv4Endpoint& from) {
  sockaddr_in addr{};
  int len = sizeof(addr);
  // A datagram longer than the buffer fails with WSAEMSGSIZE; it is gone.
  const int got = ::recvfrom(Native(handle_), static_cast<char*>(buffer), ClampLength(length),
                             0, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got == SOCKET_ERROR) return -1;
  from = FromSockaddr(addr);
  return got;
}

bool WaitReadable(const Socket& socket, int timeoutMs) {
  // select reports a socket readable also when the peer closed or reset it.
  // The set is filled by hand: it only ever holds this one socket.
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = Native(socket.Handle());
  timeval timeout{};
  timeval* wait = nullptr;  // a negative timeout waits for ever, as poll does
  if (timeoutMs >= 0) {
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    wait = &timeout;
  }
  return ::select(0, &readable, nullptr, nullptr, wait) > 0;
}

void SetResetOnClose(Socket& socket) {
  linger option{};
  option.l_onoff = 1;
  option.l_linger = 0;
  ::setsockopt(Native(socket.Handle()), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&option), sizeof(option));
}

void ShutdownWrite(Socket& socket) { ::shutdown(Native(socket.Handle()), SD_SEND); }

// The number of sockets is not bounded by a per-process file limit here.
void RaiseOpenFileLimit() {}

// send never raises a signal on Windows.
void IgnoreBrokenPipe() {}

}  // namespace lumbra::platform
