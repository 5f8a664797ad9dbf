// The escaping that keeps zero bytes out of the frames sent to clients:
// 0x00 becomes 0x21 0x01 and 0x21 ("!") becomes 0x21 0x02; every other byte
// stays. The escaped form is at most twice as long as the frame.
#pragma once

#include <cstddef>
#include <vector>

namespace lumbra {

// Writes the escaped form of `length` bytes to `out` and returns its length.
// REQUIRES: `out` holds at least 2 * length bytes.
std::size_t EscapeFrame(const unsigned char* data, std::size_t length, unsigned char* out);

// The inverse, for clients and tools. Returns false for input that no frame
// escapes to (a 0x21 not followed by 0x01 or 0x02, or a zero byte).
bool UnescapeFrame(const unsigned char* data, std::size_t length,
                   std::vector<unsigned char>& frame);

}  // namespace lumbra
