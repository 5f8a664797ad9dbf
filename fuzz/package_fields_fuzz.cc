// Reading fields and numbers out of package lines, and the two logins that
// use them, on arbitrary lines.
//
// LeadingInt, FieldAt and FieldEnd are checked against readings written here
// from the rules (the C library's strtoll for the number). Then the same line
// goes, as the first line of a connection, to the real feeder login and the
// real client login, built once per process without peers: what they print,
// the delay they set and the state they leave must follow from the fields.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "clients/client_connection.h"
#include "core/relay_context.h"
#include "core/text.h"
#include "feeder/feeder_connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "relay/client_handler.h"
#include "support/fuzz_support.h"

namespace {

using lumbra::fuzz::FuzzInput;

std::int32_t ExpectedInt(std::string_view text) {
  const std::string copy(text);  // strtoll stops at the first zero byte too
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

std::size_t ExpectedFieldEnd(std::string_view line, std::size_t start) {
  std::size_t i = start;
  while (i < line.size() && line[i] != ' ' && line[i] != '\r') ++i;
  return i < line.size() ? i : line.size();
}

void CheckFields(std::string_view line) {
  FUZZ_CHECK(lumbra::LeadingInt(line) == ExpectedInt(line), "LeadingInt of the line");
  for (std::size_t start = 0; start <= line.size() + 2; ++start) {
    const std::size_t end = lumbra::FieldEnd(line, start);
    const std::string_view field = lumbra::FieldAt(line, start);
    FUZZ_CHECK(end == ExpectedFieldEnd(line, start), "FieldEnd at " + std::to_string(start));
    FUZZ_CHECK(field.find_first_of(" \r") == std::string_view::npos,
               "a field holds its terminator");
    if (start < line.size()) {
      FUZZ_CHECK(field == line.substr(start, end - start), "FieldAt differs from FieldEnd");
      FUZZ_CHECK(lumbra::LeadingInt(line.substr(start)) == ExpectedInt(line.substr(start)),
                 "LeadingInt at " + std::to_string(start));
    } else {
      FUZZ_CHECK(field.empty(), "a field past the end of the line is not empty");
    }
  }
}

// The login fields as the rules give them: the password from the third
// character to its terminator; the delay read from the terminator of the
// word after it.
struct Login {
  std::string password;
  std::int32_t seconds = 0;
};

Login ExpectedLogin(std::string_view line) {
  Login login;
  const std::size_t passwordEnd = ExpectedFieldEnd(line, 2);
  if (line.size() > 2) login.password = std::string(line.substr(2, passwordEnd - 2));
  if (passwordEnd + 1 < line.size()) {
    const std::size_t thirdEnd = ExpectedFieldEnd(line, passwordEnd + 1);
    if (thirdEnd < line.size()) login.seconds = ExpectedInt(line.substr(thirdEnd));
  }
  return login;
}

// One relay's worth of components without a main loop, built once: their
// sockets bind free ports, and the logins run on connections that have no
// peer, so their replies go nowhere.
struct Fixture {
  lumbra::platform::ManualClock clock;
  lumbra::platform::CapturedConsole console;
  lumbra::RelayContext context{clock, console};
  std::unique_ptr<lumbra::FeederConnection> feeder;
  std::unique_ptr<lumbra::ClientHandler> clients;

  Fixture() {
    context.settings.clientPort = lumbra::fuzz::ProcessPortPair(1);
    feeder = std::make_unique<lumbra::FeederConnection>(context, 0, "");
    clients = std::make_unique<lumbra::ClientHandler>(context, "");
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

const char* const kPasswords[] = {"", "feed-Secret9", "1", " "};

void CheckFeederLogin(Fixture& f, const std::string& line, const std::string& password) {
  lumbra::FeederConnection& feeder = *f.feeder;
  feeder.password = password;
  feeder.connected = true;
  feeder.connectionState = lumbra::FeederConnection::AwaitingLogin;
  feeder.transport.Reset();
  feeder.transport.lines.push_back(line);
  f.context.delayQueue.delay = 3000;
  f.context.settings.feederConnected = 0;
  f.console.TakeNew();

  const Login expected = ExpectedLogin(line);
  feeder.HandleLogin();
  const std::string printed = f.console.TakeNew();
  FUZZ_CHECK(feeder.transport.lines.empty(), "the login line was not taken");
  if (lumbra::LeadingInt(line) != 1) {
    FUZZ_CHECK(printed == "Malformed packet on feeder login\n", "feeder malformed: " + printed);
    FUZZ_CHECK(!feeder.connected, "a malformed feeder login stays connected");
  } else if (!password.empty() && expected.password != password) {
    FUZZ_CHECK(printed == "Wrong password given in feeder login\n", "feeder wrong: " + printed);
    FUZZ_CHECK(!feeder.connected && f.context.delayQueue.delay == 3000,
               "a refused feeder login changed the delay or stayed connected");
  } else {
    const std::string delayLine = "Delay set to " + std::to_string(expected.seconds) + " s.\n";
    FUZZ_CHECK(printed.rfind(delayLine, 0) == 0, "feeder delay line: " + printed);
    FUZZ_CHECK(printed.find("Feeder password accepted.\n") != std::string::npos,
               "no accepted line: " + printed);
    const long long ms = static_cast<long long>(expected.seconds) * 1000;
    const long long clamped = ms > std::numeric_limits<std::int32_t>::max()
                                  ? std::numeric_limits<std::int32_t>::max()
                              : ms < std::numeric_limits<std::int32_t>::min()
                                  ? std::numeric_limits<std::int32_t>::min()
                                  : ms;
    FUZZ_CHECK(f.context.delayQueue.delay == clamped, "delay in milliseconds");
    FUZZ_CHECK(f.context.settings.feederConnected == 1 &&
                   feeder.connectionState == lumbra::FeederConnection::LoggedIn,
               "an accepted feeder is not logged in");
  }
  if (!password.empty() && password != "1" && password != " ") {
    FUZZ_CHECK(printed.find(password) == std::string::npos, "the server password was printed");
  }
  feeder.connected = false;
  feeder.connectionState = lumbra::FeederConnection::AwaitingLogin;
  feeder.feederSocket.Close();
  feeder.transport.Reset();
  f.context.settings.feederConnected = 0;
}

void CheckClientLogin(Fixture& f, const std::string& line, const std::string& password) {
  lumbra::ClientHandler& handler = *f.clients;
  handler.clientPassword = password;
  // A connection without a peer is refused at once; it is then set up as if
  // it had been admitted, and stays outside the handler's list.
  lumbra::ClientConnection client(lumbra::platform::Socket(), handler);
  handler.removalList.clear();
  client.connected = true;
  client.connectionState = lumbra::ClientConnection::AwaitingLogin;
  client.transport.lines.push_back(line);
  f.console.TakeNew();

  const Login expected = ExpectedLogin(line);
  const int result = client.HandleLogin();
  const std::string printed = f.console.TakeNew();
  if (lumbra::LeadingInt(line) != 1) {
    FUZZ_CHECK(result == -1 && printed.rfind("Malformed packet on client login\n", 0) == 0,
               "client malformed: " + printed);
  } else if (!password.empty() && expected.password != password) {
    FUZZ_CHECK(result == -1 && printed.rfind("Wrong password given in client login\n", 0) == 0,
               "client wrong: " + printed);
  } else {
    FUZZ_CHECK(result == 1 && printed.find(" password correct.\n") != std::string::npos,
               "client accepted: " + printed);
    FUZZ_CHECK(client.connectionState == lumbra::ClientConnection::SendingInitStrings,
               "an accepted client does not get its init strings");
  }
  if (result == -1) {
    FUZZ_CHECK(!client.connected && handler.removalList.size() == 1 &&
                   handler.removalList.front() == &client,
               "a refused client is not closed and handed in once");
  } else {
    FUZZ_CHECK(client.connected && handler.removalList.empty(), "an accepted client was removed");
  }
  handler.removalList.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string password = kPasswords[in.Byte() % 4];
  const std::string line(in.Rest());
  CheckFields(line);
  Fixture& f = TheFixture();
  CheckFeederLogin(f, line, password);
  CheckClientLogin(f, line, password);
  return 0;
}
