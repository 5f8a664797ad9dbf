// The relay's sense of time: a 32-bit millisecond tick counter that wraps,
// good only for differences, and the pause. Injected so that tests can drive
// the delay queue, the chat rate test and the send retry with a manual clock
// instead of sleeping.
#pragma once

#include <cstdint>

namespace lumbra::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the host started, truncated to 32 bits.
  virtual std::uint32_t NowMs() = 0;
  // Blocks the calling thread (the whole relay) for `ms` milliseconds.
  virtual void SleepMs(std::uint32_t ms) = 0;
};

// The host's monotonic clock and a real pause.
class SystemClock final : public Clock {
 public:
  std::uint32_t NowMs() override;
  void SleepMs(std::uint32_t ms) override;
};

// A clock that moves only when told to. SleepMs advances it, so code that
// pauses runs instantly under test and the pause is still observable.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint32_t start = 100000) : now_(start) {}
  std::uint32_t NowMs() override { return now_; }
  void SleepMs(std::uint32_t ms) override {
    now_ += ms;
    sleptMs_ += ms;
  }
  void Advance(std::uint32_t ms) { now_ += ms; }
  void Set(std::uint32_t now) { now_ = now; }
  std::uint64_t SleptMs() const { return sleptMs_; }

 private:
  std::uint32_t now_;
  std::uint64_t sleptMs_ = 0;
};

}  // namespace lumbra::platform
