/*
 * Byte stuffing for client frames: EscapeFrame writes each 0x00 and each 0x21 as a two-byte pair
 * that starts with 0x21 and copies every other byte unchanged. UnescapeFrame reverses this and
 * rejects any input that EscapeFrame could not have produced.
 */
#include "clients/frame_escape.h"

namespace lumbra {

// Worked example: the input bytes 41 00 21 become 41 21 01 21 02, so the function returns 5 for a
// length of 3.
std::size_t EscapeFrame(const unsigned char* data, std::size_t length, unsigned char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = data[i];
    if (byte == 0x00) {
      out[n++] = 0x21;
      out[n++] = 0x01;
    } else if (byte == 0x21) {
      out[n++] = 0x21;
      out[n++] = 0x02;
    } else {
      out[n++] = byte;
    }
  }
  return n;
}

bool UnescapeFrame(const unsigned char* data, std::size_t length,
                   std::vector<unsigned char>& frame) {
  frame.clear();
  frame.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = data[i];
    if (byte == 0x00) return false;
    if (byte != 0x21) {
      frame.push_back(byte);
      continue;
    }
    if (i + 1 >= length) return false;
    const unsigned char code = data[++i];
    if (code == 0x01) {
      frame.push_back(0x00);
    } else if (code == 0x02) {
      frame.push_back(0x21);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace lumbra
