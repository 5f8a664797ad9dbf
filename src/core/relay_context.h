// Everything a relay's components share, handed to each by reference: the
// settings and status values, the delay queue, the init strings, the clock and
// the console. There are no globals, so several relays can live in one
// process (tests do that).
#pragma once

#include "core/server_settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "relay/delay_queue.h"
#include "relay/init_string_list.h"

namespace lumbra {

struct RelayContext {
  RelayContext(platform::Clock& clockRef, platform::Console& consoleRef)
      : clock(clockRef), console(consoleRef), delayQueue(clockRef, settings) {}
  RelayContext(const RelayContext&) = delete;
  RelayContext& operator=(const RelayContext&) = delete;

  platform::Clock& clock;
  platform::Console& console;
  ServerSettings settings;
  DelayQueue delayQueue;
  InitStringList initStrings;
};

}  // namespace lumbra
