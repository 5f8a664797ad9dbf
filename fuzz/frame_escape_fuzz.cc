// Frame escaping: every frame comes back from its escaped form, which holds
// no zero byte and grows by one byte per 0x00 and 0x21; and every text that
// unescapes at all is the escaped form of what it unescapes to.
#include <cstdint>
#include <cstring>
#include <vector>

#include "clients/frame_escape.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t special = 0;
  for (std::size_t i = 0; i < size; ++i) special += data[i] == 0x00 || data[i] == 0x21;

  // Exactly the documented room, so any write past it is a heap overflow.
  std::vector<unsigned char> escaped(2 * size);
  const std::size_t length = lumbra::EscapeFrame(data, size, escaped.data());
  FUZZ_CHECK(length == size + special, "escaped length");
  FUZZ_CHECK(length == 0 || std::memchr(escaped.data(), 0, length) == nullptr, "a zero byte in an escaped frame");
  std::vector<unsigned char> back;
  FUZZ_CHECK(lumbra::UnescapeFrame(escaped.data(), length, back), "own escaping refused");
  FUZZ_CHECK(back.size() == size && (size == 0 || std::memcmp(back.data(), data, size) == 0),
             "a frame did not come back from its escaped form");

  std::vector<unsigned char> frame;
  if (lumbra::UnescapeFrame(data, size, frame)) {
    std::vector<unsigned char> again(2 * frame.size());
    const std::size_t againLength = lumbra::EscapeFrame(frame.data(), frame.size(), again.data());
    FUZZ_CHECK(againLength == size && (size == 0 || std::memcmp(again.data(), data, size) == 0),
               "an accepted escaped text is not the escaping of its frame");
  }
  return 0;
}
