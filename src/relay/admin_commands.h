// Administrator commands: check the password, mute or kick a client. Sent as
// type-0 packages by clients and by the feeder (caller id 0). Keeps no state.
//
// Fields by position: the sub-command at character 2, the target id at
// character 4, the password right after the character that ends the target.
// The password is compared in constant time and never written anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/relay_context.h"

namespace lumbra {

class AdminCommands {
 public:
  explicit AdminCommands(RelayContext& context) : context_(context) {}
  virtual ~AdminCommands() = default;

  // Carries out the command in `package` (a whole line, line end included)
  // and returns the reply for its sender, possibly empty.
  std::string HandleAdminPackage(std::string_view package, std::int32_t callerId);

 private:
  RelayContext& context_;
};

}  // namespace lumbra
