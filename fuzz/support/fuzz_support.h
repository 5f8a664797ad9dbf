// Shared pieces of the fuzz targets: a reader that decodes structured events
// from the fuzzer's bytes, the check that turns a broken invariant into a
// finding, and loopback sockets for the targets that drive real connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace lumbra::fuzz {

// Reports `what` and aborts, so that libFuzzer records the input.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                                  \
  do {                                                               \
    if (!(condition)) ::lumbra::fuzz::Fail(__FILE__, __LINE__, what); \
  } while (0)

// Takes values from the front of the fuzzer's input. Past the end every
// value reads as zero, so a decoder never runs off the input.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  std::size_t Remaining() const { return Empty() ? 0 : size_ - pos_; }
  std::uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }
  std::uint16_t U16() {
    const auto low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
  std::uint32_t U32() {
    const std::uint32_t low = U16();
    return low | (static_cast<std::uint32_t>(U16()) << 16);
  }
  // Up to `count` bytes, fewer near the end.
  std::string_view Bytes(std::size_t count) {
    const std::size_t take = count < Remaining() ? count : Remaining();
    std::string_view out(reinterpret_cast<const char*>(data_) + pos_, take);
    pos_ += take;
    return out;
  }
  // Everything that is left.
  std::string_view Rest() { return Bytes(Remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// 127.0.0.1 and a second loopback address for "foreign" peers.
std::uint32_t Loopback();
std::uint32_t OtherLoopback();

// A TCP port P, free together with UDP port P + 1, chosen once and kept for
// the life of the process; `salt` tells several such pairs apart.
std::uint16_t ProcessPortPair(int salt);

// A connected TCP pair on 127.0.0.1: `writer` is blocking, `reader` is
// non-blocking, as an accepted relay socket is.
struct LoopbackPair {
  platform::Socket writer;
  platform::Socket reader;
  bool Open();
};

// A socket on 127.0.0.1 connected to `port`, or an invalid one.
platform::Socket ConnectLoopback(std::uint16_t port);
// A non-blocking UDP socket bound to 127.0.0.1 on a port the system picks.
platform::Socket BoundUdp();

// A UDP sender bound to any loopback address (the platform layer binds only
// to 127.0.0.1), for datagrams that must come from a foreign address.
class RawUdpSender {
 public:
  explicit RawUdpSender(std::uint32_t address);
  RawUdpSender(const RawUdpSender&) = delete;
  RawUdpSender& operator=(const RawUdpSender&) = delete;
  ~RawUdpSender();
  bool Valid() const { return fd_ >= 0; }
  // Sends one datagram to 127.0.0.1:`port`.
  bool SendTo(std::uint16_t port, std::string_view bytes);

 private:
  int fd_ = -1;
};
std::uint16_t LocalPort(const platform::Socket& socket);

// Reads and drops what is waiting on a non-blocking socket; returns the
// number of bytes, stopping after `limit`.
std::size_t Discard(platform::Socket& socket, std::size_t limit = 1 << 24);

// Closes with a reset, so that neither end lingers in TIME_WAIT.
void CloseWithReset(platform::Socket& socket);

// Open descriptors of this process, to catch leaks between inputs.
int OpenDescriptorCount();

}  // namespace lumbra::fuzz
