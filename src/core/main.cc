// The relay's entry point: one optional argument, the configuration file.
#include "core/relay.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/net.h"

int main(int argc, char** argv) {
  lumbra::platform::IgnoreBrokenPipe();
  lumbra::platform::RaiseOpenFileLimit();

  lumbra::platform::SystemClock clock;
  lumbra::platform::StdoutConsole console;
  lumbra::RelayContext context(clock, console);
  lumbra::Relay relay(context);
  if (!relay.Start(lumbra::ConfigPathFromArgs(argc, argv))) return -1;
  relay.Run();
}
