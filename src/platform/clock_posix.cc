#include <time.h>

#include "platform/clock.h"

namespace lumbra::platform {

std::uint32_t SystemClock::NowMs() {
  // Milliseconds since boot, cut to 32 bits like the tick counter the relay
  // was designed on: the first chat line's rate test relies on a large value.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void SystemClock::SleepMs(std::uint32_t ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace lumbra::platform
