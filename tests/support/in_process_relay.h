// A relay built in the test's own process on a manual clock with a captured
// console, listening on free loopback ports. The test drives it pass by pass;
// peers talk to it over real loopback sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/relay.h"
#include "core/relay_context.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "support/relay_process.h"

namespace lumbra::testing {

class InProcessRelay {
 public:
  // Writes `config` (ports filled in) to a temporary file and starts a relay
  // on it. Started() tells whether the feeder port could be opened.
  explicit InProcessRelay(RelayConfig config = {});
  ~InProcessRelay();

  bool Started() const { return started_; }
  // One pass of the main loop followed by its 20 ms pause on the manual clock.
  void Pass();
  void Passes(int count);

  platform::ManualClock clock;
  platform::CapturedConsole console;
  RelayContext context{clock, console};
  Relay relay{context};

  std::uint16_t FeederPort() const { return config_.feederPort; }
  std::uint16_t ClientPort() const { return config_.clientPort; }

 private:
  RelayConfig config_;
  std::string folder_;
  bool started_ = false;
};

}  // namespace lumbra::testing
