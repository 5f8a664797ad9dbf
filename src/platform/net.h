// Sockets as the relay needs them, behind one small interface.
//
// The relay was designed on Windows Sockets 2; this header is everything the
// rest of the code knows of the operating system's networking. One
// implementation file per operating system provides it (net_posix.cc,
// net_windows.cc), chosen by the build. Nothing outside src/platform includes
// a system socket header.
//
// Would-block is a normal outcome at this boundary, not an error: callers ask
// IsWouldBlock(LastError()) after a failed call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumbra::platform {

// Wide enough for a file descriptor and for a Windows SOCKET.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kInvalidHandle = -1;

// An IPv4 address and port. `address` is kept in network byte order, as the
// relay compares and prints it byte by byte; `port` is in host byte order.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// Starts the socket layer and reports the negotiated version. Returns false
// when the layer cannot be started. Every socket component calls it once and
// StopSocketLayer once when it goes away.
bool StartSocketLayer(int& major, int& minor);
void StopSocketLayer();

// The last socket error number of this thread, in the platform's own
// numbering (errno on POSIX, WSAGetLastError on Windows).
int LastError();
bool IsWouldBlock(int error);

// "a.b.c.d" for an address in network byte order, each byte unsigned.
std::string DottedAddress(std::uint32_t networkOrderAddress);
// Builds a network-order address from its four bytes, first byte first.
std::uint32_t MakeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                          std::uint8_t d);

// Owns one socket handle and closes it in its destructor. Move-only.
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  // A new IPv4 socket; invalid on failure (LastError tells why).
  static Socket OpenTcp();
  static Socket OpenUdp();

  bool Valid() const { return handle_ != kInvalidHandle; }
  NativeHandle Handle() const { return handle_; }
  void Close();

  // Binds to any local address. A listening TCP socket may be rebound at
  // once after a restart (SO_REUSEADDR where the platform allows it without
  // letting another process take a port that is in use).
  bool Bind(std::uint16_t port);
  // Binds to 127.0.0.1; used by tests and tools, never by the relay.
  bool BindLoopback(std::uint16_t port);
  bool Listen(int backlog);
  // Accepts one pending connection; an invalid socket on failure.
  Socket Accept();
  // Connects (blocking) to an endpoint; used by tools and tests.
  bool Connect(const Ipv4Endpoint& to);
  bool PeerAddress(Ipv4Endpoint& out) const;
  bool LocalAddress(Ipv4Endpoint& out) const;
  bool SetNonBlocking();
  bool SetSendBufferSize(int bytes);
  bool SetReceiveBufferSize(int bytes);

  // Bytes taken, or -1. Never raises a broken-pipe signal.
  long Send(const void* data, std::size_t length);
  // Bytes read, 0 for the peer's orderly close, or -1. A reset that arrived
  // after the peer's orderly close is reported as a failed receive, as it is
  // on the socket layer the relay was designed on (see net_posix.cc).
  long Receive(void* buffer, std::size_t length);
  long SendTo(const void* data, std::size_t length, const Ipv4Endpoint& to);
  // Sends the same datagram to each of `count` endpoints, in order, in as
  // few system calls as the platform allows. Returns how many went out from
  // the front; when that is less than `count`, the next one failed and
  // LastError tells why (-1 when the first one failed).
  long SendToMany(const void* data, std::size_t length, const Ipv4Endpoint* to,
                  std::size_t count);
  // One datagram. A datagram longer than `length` is consumed and reported as
  // a failed receive: it is never handed on cut.
  long ReceiveFrom(void* buffer, std::size_t length, Ipv4Endpoint& from);

 private:
  explicit Socket(NativeHandle handle) : handle_(handle) {}

  NativeHandle handle_ = kInvalidHandle;
  // Error of a send that failed because the peer reset the connection; a
  // later receive that would only see the orderly close reports it instead.
  int sendResetError_ = 0;
};

// Waits up to `timeoutMs` for the socket to become readable (or to report an
// error or a hang-up). For tools and tests; the relay itself never waits.
bool WaitReadable(const Socket& socket, int timeoutMs);

// Sets SO_LINGER to zero so that closing the socket resets the connection.
// For tests and tools that play a peer vanishing.
void SetResetOnClose(Socket& socket);

// Ends the sending side of a TCP connection (an orderly half-close).
void ShutdownWrite(Socket& socket);

// Raises the soft limit on open files to the hard limit; silent, best effort.
void RaiseOpenFileLimit();
// Makes sure writing to a reset connection never ends the process.
void IgnoreBrokenPipe();

}  // namespace lumbra::platform
