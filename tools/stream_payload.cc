/*
 * Writes and checks the tool stream frames. BuildStreamFrame writes the 16-byte header (frame
 * time, sequence, send time) with PutLe, then fills the rest from Filler. ReadStreamFrame reads
 * the header back, calls a frame foreign when its send time lies outside the window, and then
 * recomputes Filler for each body byte to find changes. Both functions rely on the same Filler
 * formula, so the two must stay in step.
 */
#include "tools/stream_payload.h"

#include "core/text.h"

namespace lumbra::tools {

namespace {

// Writes the low `bytes` bytes of `value`, least significant first; higher bytes are dropped.
void PutLe(unsigned char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLe(const unsigned char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

// Walks every byte value, so both escaped bytes (0x00 and 0x21) turn up in
// any frame of 256 bytes or more.
unsigned char Filler(std::uint32_t sequence, std::size_t index) {
  // The sum wraps modulo 256 through the cast, for example sequence 3 at index 16 gives 3*7+16 =
  // 37, and index 271 gives 292 - 256 = 36.
  return static_cast<unsigned char>(sequence * 7u + static_cast<std::uint32_t>(index));
}

}  // namespace

void BuildStreamFrame(const StreamStamp& stamp, std::size_t size,
                      std::vector<unsigned char>& frame) {
  // A requested size below the header is raised to it, so the header always fits and the body can
  // be empty.
  if (size < kStreamHeaderBytes) size = kStreamHeaderBytes;
  frame.resize(size);
  // A negative frame time keeps its two's complement bits through the unsigned cast.
  PutLe(frame.data(), static_cast<std::uint32_t>(stamp.frameTime), 4);
  PutLe(frame.data() + 4, stamp.sequence, 4);
  PutLe(frame.data() + 8, static_cast<std::uint64_t>(stamp.sentWallMicros), 8);
  for (std::size_t i = kStreamHeaderBytes; i < size; ++i) frame[i] = Filler(stamp.sequence, i);
}

StreamCheck ReadStreamFrame(const unsigned char* frame, std::size_t length,
                            std::int64_t nowWallMicros, StreamStamp& stamp,
                            std::int64_t windowMicros) {
  if (length < kStreamHeaderBytes) return StreamCheck::kForeign;
  stamp.frameTime = ReadInt32Le(frame);
  stamp.sequence = static_cast<std::uint32_t>(GetLe(frame + 4, 4));
  stamp.sentWallMicros = static_cast<std::int64_t>(GetLe(frame + 8, 8));
  // In unsigned arithmetic: a foreign frame's "send time" can be anything.
  const auto now = static_cast<std::uint64_t>(nowWallMicros);
  const auto sent = static_cast<std::uint64_t>(stamp.sentWallMicros);
  // The signed comparison picks which way to subtract, so the unsigned difference never wraps; now
  // 1000 and sent 400 give 600, and now 400 and sent 1000 also give 600.
  const std::uint64_t distance =
      nowWallMicros >= stamp.sentWallMicros ? now - sent : sent - now;
  // A negative window turns the plausibility test off, so only the filler decides.
  if (windowMicros >= 0 && distance > static_cast<std::uint64_t>(windowMicros)) {
    return StreamCheck::kForeign;
  }
  // The filler is checked only after the header passes, so a foreign frame is never reported as
  // corrupt.
  for (std::size_t i = kStreamHeaderBytes; i < length; ++i) {
    if (frame[i] != Filler(stamp.sequence, i)) return StreamCheck::kCorrupt;
  }
  return StreamCheck::kValid;
}

}  // namespace lumbra::tools
