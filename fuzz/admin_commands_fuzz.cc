// Administrator packages from arbitrary lines and caller ids, on a relay
// context with no client handler and so no clients. The reply and the
// console line must follow from the fields as the rules read them, and the
// administrator password never reaches the console.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "core/relay_context.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "relay/admin_commands.h"
#include "support/fuzz_support.h"

namespace {

// Configured as the administrator password when setup % 4 is nonzero; in the other quarter of
// inputs the password is empty, and then no call counts as right.
constexpr const char* kAdminPassword = "adm1n-Pass!word";

// Index of the first space or carriage return at or after start, or the line length if there is
// none; in "0 1 7 pw", start 2 gives 3.
std::size_t FieldEnd(std::string_view line, std::size_t start) {
  std::size_t i = start;
  while (i < line.size() && line[i] != ' ' && line[i] != '\r') ++i;
  return i < line.size() ? i : line.size();
}

// A start at or past the end gives an empty field instead of reaching substr out of range.
std::string_view Field(std::string_view line, std::size_t start) {
  if (start >= line.size()) return {};
  return line.substr(start, FieldEnd(line, start) - start);
}

// Reads a leading decimal as strtoll does, giving 0 when there is none, and clamps it to int32, so
// "99999999999" becomes 2147483647.
std::int32_t Number(std::string_view text) {
  const std::string copy(text);
  const long long value = std::strtoll(copy.c_str(), nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumbra::fuzz::FuzzInput in(data, size);
  const std::uint8_t setup = in.Byte();
  const auto caller = static_cast<std::int32_t>(in.U32());
  const std::string package(in.Rest());

  lumbra::platform::ManualClock clock;
  lumbra::platform::CapturedConsole console;
  lumbra::RelayContext context(clock, console);
  context.settings.adminPassword = setup % 4 == 0 ? "" : kAdminPassword;
  lumbra::AdminCommands admin(context);
  const std::string reply = admin.HandleAdminPackage(package, caller);

  // In "0 1 7 pw", sub is 1 and target is 7, and the given password starts one past the end of the
  // field at 4, here "pw".
  const std::int32_t sub = Number(Field(package, 2));
  const std::int32_t target = Number(Field(package, 4));
  const std::string_view given = Field(package, FieldEnd(package, 4) + 1);
  const std::string id = std::to_string(caller);
  const std::string who = std::to_string(target);
  // An empty configured password refuses every call, including one whose given field is also
  // empty.
  const bool right = !context.settings.adminPassword.empty() &&
                     given == context.settings.adminPassword;

  std::string wantReply;
  std::string wantConsole;
  // Since the context has no clients, mute and kick can only report an unknown target; any other
  // sub-command expects an empty reply and no console line.
  if (!right) {
    wantReply = "0 8 0\r\n";
    wantConsole = "Received admin call with wrong password from client " + id + "\n";
  } else if (sub == 1) {
    wantReply = "0 1 0\r\n";
    wantConsole = "Correct admin password received from client " + id + "\n";
  } else if (sub == 2) {
    wantReply = "0 9 " + who + "\r\n";
    wantConsole = "Client " + id + " sends mute request for unknown client " + who + "\n";
  } else if (sub == 3) {
    wantReply = "0 9 " + who + "\r\n";
    wantConsole = "Client " + id + " sends kick request for unknown client " + who + "\n";
  }
  FUZZ_CHECK(reply == wantReply, "reply '" + reply + "', expected '" + wantReply + "'");
  FUZZ_CHECK(console.Text() == wantConsole, "console '" + console.Text() + "'");
  FUZZ_CHECK(console.Text().find(kAdminPassword) == std::string::npos,
             "the administrator password was printed");
  return 0;
}
