// Holds the feeder's frames and delayed packages back by the delay.
//
// A frame's due time is delay + timeBase + frameTime on the 32-bit tick
// counter, all modulo 2^32; timeBase anchors the feeder's clock to ours at the
// first frame after start or after ClearFrames. Packages carry no time: each
// travels with the newest queued frame, or waits for the next frame when none
// is queued.
//
// Invariants:
// - `frames` is in arrival order; only the front is ever tested for being due.
// - pendingPackages is empty whenever frames is not.
// - Every package text is in exactly one place, in arrival order.
//
// The queue owns its frames and their package texts.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/server_settings.h"
#include "platform/clock.h"

namespace lumbra {

// The largest datagram the feeder may send.
inline constexpr std::size_t kMaxFrameBytes = 10000;
// A frame starts with its 4-byte time stamp; anything shorter has none.
inline constexpr std::size_t kFrameTimeBytes = 4;

struct DelayedFrame {
  std::uint32_t dueTime = 0;
  std::vector<unsigned char> data;
  std::int32_t length = 0;
  std::vector<std::string> packages;
};

class DelayQueue {
 public:
  DelayQueue(platform::Clock& clock, ServerSettings& settings)
      : clock_(clock), settings_(settings) {}
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;
  virtual ~DelayQueue() = default;

  // Queues one datagram. A datagram shorter than its time stamp is dropped.
  void AddFrame(const unsigned char* data, std::int32_t length);
  void AttachPackage(const std::string& text);
  // The oldest frame if it is due, else nullptr. It stays queued.
  const DelayedFrame* PeekDue();
  // REQUIRES: PeekDue just returned the front frame.
  void PopFront();
  void ClearFrames();

  // Milliseconds added to every due time; set by the feeder login.
  std::int32_t delay = 3000;

  std::size_t FrameCount() const { return frames_.size(); }
  std::size_t PendingPackageCount() const { return pendingPackages_.size(); }
  std::uint32_t TimeBase() const { return timeBase_; }

 private:
  platform::Clock& clock_;
  ServerSettings& settings_;
  std::uint32_t timeBase_ = 0;  // 0: not anchored
  std::deque<DelayedFrame> frames_;
  std::vector<std::string> pendingPackages_;
};

}  // namespace lumbra
