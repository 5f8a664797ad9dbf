// Test peers on loopback: a TCP peer that reads package lines with timeouts
// and a UDP peer. Every wait is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"

namespace lumbra::testing {

inline constexpr int kWaitMs = 5000;

// A free TCP port P whose UDP port P + 1 is free too (the relay binds both).
std::uint16_t FreePortPair();

class TcpPeer {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit TcpPeer(std::uint16_t port);
  bool Connected() const { return socket_.Valid(); }
  bool Send(const std::string& bytes);
  // The next line with its line feed, or nothing within the timeout.
  std::optional<std::string> ReadLine(int timeoutMs = kWaitMs);
  // Reads lines until one equals `line`; returns false on timeout or close.
  bool WaitForLine(const std::string& line, int timeoutMs = kWaitMs);
  // Everything that arrives within `ms`, for asserting that nothing came.
  std::string ReadFor(int ms);
  // True once the relay has closed the connection (orderly or reset).
  bool WaitClosed(int timeoutMs = kWaitMs);
  // Closes with a reset instead of an orderly close.
  void Reset();
  void ShutdownWrite();
  void Close() { socket_.Close(); }
  platform::Socket& Socket() { return socket_; }
  std::uint16_t LocalPort() const;

 private:
  bool Fill(int timeoutMs);
  platform::Socket socket_;
  std::string buffer_;
  bool closed_ = false;
};

class UdpPeer {
 public:
  UdpPeer();  // bound to 127.0.0.1 on a port the system picks
  std::uint16_t Port() const { return port_; }
  bool SendTo(std::uint16_t port, const std::vector<unsigned char>& bytes);
  std::optional<std::vector<unsigned char>> Receive(int timeoutMs = kWaitMs);

 private:
  platform::Socket socket_;
  std::uint16_t port_ = 0;
};

// The platform's own numbers for two socket failures, as the relay prints
// them: a call that would block (11 on Linux, 10035 on Windows) and a call on
// a socket that is not open (9 on Linux, 10038 on Windows).
int WouldBlockError();
int NotASocketError();

// A registration datagram for the client `id`.
std::vector<unsigned char> Registration(std::int32_t id);
// A frame: the 4-byte little-endian time stamp, then `payload`.
std::vector<unsigned char> Frame(std::int32_t frameTime, const std::string& payload);
std::vector<unsigned char> Escaped(const std::vector<unsigned char>& frame);

}  // namespace lumbra::testing
