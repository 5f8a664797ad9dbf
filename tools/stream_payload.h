// The frames that lumbra-feeder and lumbra-loadgen send, and how a receiver
// reads them back to measure loss and lateness. The relay does not look past
// the time stamp; this layout is only a convention between the tools.
//
// Frame layout, all little-endian:
//   0..3   frame time: ms since the start of streaming (the relay's schedule)
//   4..7   sequence number, 0 for the first frame of a stream
//   8..15  send time: wall-clock microseconds since the Unix epoch
//   16..   filler that depends on the sequence number, with zero and "!"
//          bytes in it so that the relay's escaping is exercised
//
// A frame is due at the relay when its send time plus the relay's delay has
// passed; lateness is arrival minus that, which a receiver on the same host
// can compute because the send time is wall-clock time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumbra::tools {

inline constexpr std::size_t kStreamHeaderBytes = 16;

struct StreamStamp {
  std::int32_t frameTime = 0;
  std::uint32_t sequence = 0;
  std::int64_t sentWallMicros = 0;
};

// Builds a frame of `size` bytes (at least kStreamHeaderBytes).
void BuildStreamFrame(const StreamStamp& stamp, std::size_t size,
                      std::vector<unsigned char>& frame);

enum class StreamCheck {
  kValid,    // a tool frame, intact
  kForeign,  // too short, or a send time nowhere near now: not a tool frame
  kCorrupt,  // the header reads right but the filler was changed on the way
};

// A send time further than this from the receiver's clock cannot come from
// a tool on the same host: the frame is someone else's.
inline constexpr std::int64_t kPlausibleSendMicros = 24LL * 3600 * 1000 * 1000;

// Reads a frame that was unescaped already. Send times further than
// `windowMicros` from `nowWallMicros` make it foreign.
StreamCheck ReadStreamFrame(const unsigned char* frame, std::size_t length,
                            std::int64_t nowWallMicros, StreamStamp& stamp,
                            std::int64_t windowMicros = kPlausibleSendMicros);

}  // namespace lumbra::tools
