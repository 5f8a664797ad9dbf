// The parts of net.h that are the same on every system.
#include <utility>

#include "platform/net.h"

namespace lumbra::platform {

std::string DottedAddress(std::uint32_t networkOrderAddress) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&networkOrderAddress);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) text += '.';
    text += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  return text;
}

std::uint32_t MakeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                          std::uint8_t d) {
  std::uint32_t address = 0;
  // Filling memory byte by byte gives network order whatever the host's byte order.
  auto* bytes = reinterpret_cast<unsigned char*>(&address);
  bytes[0] = a;
  bytes[1] = b;
  bytes[2] = c;
  bytes[3] = d;
  return address;
}

Socket::Socket(Socket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)),
      sendResetError_(std::exchange(other.sendResetError_, 0)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // The self check keeps a socket from closing its own handle; otherwise any handle held is closed
  // first, and the source is left invalid with no reset error.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    sendResetError_ = std::exchange(other.sendResetError_, 0);
  }
  return *this;
}

Socket::~Socket() { Close(); }

}  // namespace lumbra::platform
