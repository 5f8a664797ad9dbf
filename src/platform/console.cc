/*
 * Writes console text to standard output, which holds it until Flush.
 */
#include "platform/console.h"

#include <cstdio>

namespace lumbra::platform {

void StdoutConsole::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void StdoutConsole::Flush() { std::fflush(stdout); }

}  // namespace lumbra::platform
