/*
 * Stamps each feeder frame with a due time on the millisecond tick counter, moves the packages
 * that were waiting onto it, and hands frames out oldest first once they are due.
 */
#include "relay/delay_queue.h"

#include "core/text.h"

namespace lumbra {

void DelayQueue::AddFrame(const unsigned char* data, std::int32_t length) {
  if (length < static_cast<std::int32_t>(kFrameTimeBytes)) return;
  const std::int32_t frameTime = ReadInt32Le(data);
  if (frameTime > settings_.highestFrameTime) settings_.highestFrameTime = frameTime;
  const auto t = static_cast<std::uint32_t>(frameTime);
  // The first frame anchors the clocks: with NowMs 10000 and frame time 2500, timeBase is 7500, so
  // the default delay makes the frame due at 13000.
  if (timeBase_ == 0) timeBase_ = clock_.NowMs() - t;

  DelayedFrame frame;
  frame.dueTime = static_cast<std::uint32_t>(delay) + timeBase_ + t;
  frame.length = length;
  frame.data.assign(data, data + length);
  frame.packages = std::move(pendingPackages_);
  pendingPackages_.clear();
  frames_.push_back(std::move(frame));
}

void DelayQueue::AttachPackage(const std::string& text) {
  if (frames_.empty()) {
    pendingPackages_.push_back(text);
  } else {
    frames_.back().packages.push_back(text);
  }
}

const DelayedFrame* DelayQueue::PeekDue() {
  if (frames_.empty()) return nullptr;
  const std::uint32_t now = clock_.NowMs();
  // Due once `now` is past dueTime, read on the wrapping counter.
  const auto ahead = static_cast<std::int32_t>(now - frames_.front().dueTime);
  return ahead > 0 ? &frames_.front() : nullptr;
}

void DelayQueue::PopFront() {
  if (!frames_.empty()) frames_.pop_front();
}

void DelayQueue::ClearFrames() {
  while (!frames_.empty()) frames_.pop_back();
  // With timeBase back at 0, the next frame re-anchors the clocks.
  timeBase_ = 0;
}

}  // namespace lumbra
