// The kernel's tick counter and pause. GetTickCount is already the relay's
// clock: milliseconds since the host started, 32 bits, wrapping after about
// 49.7 days. It advances in steps of the system timer (about 16 ms by
// default), and Sleep rounds a pause up to those steps as well.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/clock.h"

namespace lumbra::platform {

std::uint32_t SystemClock::NowMs() { return static_cast<std::uint32_t>(::GetTickCount()); }

void SystemClock::SleepMs(std::uint32_t ms) { ::Sleep(static_cast<DWORD>(ms)); }

}  // namespace lumbra::platform
