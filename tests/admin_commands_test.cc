// Administrator commands: the positional fields, the password check, and what
// mute and kick do to their target, driven straight through
// HandleAdminPackage.

#include "relay/admin_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/client_connection.h"
#include "relay/client_handler.h"
#include "support/in_process_relay.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

constexpr const char* kAdminPassword = "adminpass";

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Case {
  const char* what;
  std::string package;
  std::int32_t caller;
  std::string reply;
  std::string console;
};

// No client has to exist for the password check and the field rules.
TEST(AdminCommands, PasswordAndFieldsWithoutTargets) {
  const std::string wrong42 = "Received admin call with wrong password from client 42\n";
  const std::string correct42 = "Correct admin password received from client 42\n";
  const std::vector<Case> cases = {
      {"check", "0 1 0 adminpass\r\n", 42, "0 1 0\r\n", correct42},
      {"check from the feeder", "0 1 0 adminpass\r\n", 0, "0 1 0\r\n",
       "Correct admin password received from client 0\n"},
      {"target ignored by the check", "0 1 977 adminpass\r\n", 42, "0 1 0\r\n", correct42},
      {"text after a blank is ignored", "0 1 0 adminpass and more words\r\n", 42, "0 1 0\r\n",
       correct42},
      {"carriage return ends the password", "0 1 0 adminpass\rtrailing\r\n", 42, "0 1 0\r\n",
       correct42},
      {"no line end at all", "0 1 0 adminpass", 42, "0 1 0\r\n", correct42},
      {"prefix of the password", "0 1 0 adminpas\r\n", 42, "0 8 0\r\n", wrong42},
      {"extension of the password", "0 1 0 adminpassx\r\n", 42, "0 8 0\r\n", wrong42},
      {"other letter case", "0 1 0 ADMINPASS\r\n", 42, "0 8 0\r\n", wrong42},
      {"empty password field", "0 1 0 \r\n", 42, "0 8 0\r\n", wrong42},
      {"no password field", "0 1 0\r\n", 42, "0 8 0\r\n", wrong42},
      {"empty line", "\r\n", 42, "0 8 0\r\n", wrong42},
      {"line without a number", "hello\r\n", 42, "0 8 0\r\n", wrong42},
      // The password lands in the target field; the password field is then
      // the line feed.
      {"password right after the sub-command", "0 1 adminpass\r\n", 42, "0 8 0\r\n", wrong42},
      // Without a carriage return the line feed is the password's last byte.
      {"bare line feed", "0 1 0 adminpass\n", 42, "0 8 0\r\n", wrong42},
      // A two-character sub-command followed by a blank leaves the target
      // field (character 4) empty, so the id is read as the password.
      {"two-character sub-command, then a blank", "0 12 43 adminpass\r\n", 42, "0 8 0\r\n",
       wrong42},
      {"wrong password, other caller", "0 1 0 nope\r\n", 7,
       "0 8 0\r\n", "Received admin call with wrong password from client 7\n"},
      {"wrong password from the feeder", "0 3 42 nope\r\n", 0, "0 8 0\r\n",
       "Received admin call with wrong password from client 0\n"},
      {"unknown sub-command", "0 4 0 adminpass\r\n", 42, "", ""},
      {"sub-command 0", "0 0 0 adminpass\r\n", 42, "", ""},
      {"sub-command without digits", "0 x 0 adminpass\r\n", 42, "", ""},
      // Character 4 is the blank: an empty target, and the password follows.
      {"two-character negative sub-command", "0 -1 adminpass\r\n", 42, "", ""},
  };

  platform::ManualClock clock;
  platform::CapturedConsole console;
  RelayContext context(clock, console);
  context.settings.adminPassword = kAdminPassword;
  AdminCommands admin(context);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(admin.HandleAdminPackage(c.package, c.caller), c.reply);
    EXPECT_EQ(console.TakeNew(), c.console);
  }
  // Neither the configured password nor any guess is ever printed.
  EXPECT_EQ(Lowered(console.Text()).find("adminpas"), std::string::npos);
  EXPECT_EQ(console.Text().find("nope"), std::string::npos);
}

TEST(AdminCommands, EmptyConfiguredPasswordRefusesEverything) {
  platform::ManualClock clock;
  platform::CapturedConsole console;
  RelayContext context(clock, console);
  context.settings.adminPassword.clear();
  AdminCommands admin(context);
  for (const std::string package :
       {"0 1 0 \r\n", "0 1 0\r\n", "0 1 0 anything\r\n", "0 2 42 \r\n", "0 3 42 x\r\n", "\r\n",
        "0 1 0 ", "0 4 0 \r\n"}) {
    SCOPED_TRACE(package);
    EXPECT_EQ(admin.HandleAdminPackage(package, 42), "0 8 0\r\n");
    EXPECT_EQ(console.TakeNew(), "Received admin call with wrong password from client 42\n");
  }
}

// A relay with two logged-in clients, 42 and 43, on a manual clock.
class TwoClients {
 public:
  bool Setup() {
    if (!relay.Started()) return false;
    first = Join(42);
    if (!first) return false;
    second = Join(43);
    if (!second) return false;
    // Login replies and status packages so far; tests start from here.
    return first->ReadLine() == "8 42 30\r\n" && first->ReadLine() == "5 0 1\r\n" &&
           first->ReadLine() == "5 0 2\r\n" && second->ReadLine() == "8 43 30\r\n" &&
           second->ReadLine() == "5 0 2\r\n";
  }

  // Passes until the console has printed `text`. Loopback bytes can take a
  // moment to land, hence the short real waits between passes.
  bool PassUntilConsole(const std::string& text) {
    for (int i = 0; i < 250; ++i) {
      relay.Pass();
      if (relay.console.Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  ClientConnection* Client(std::int32_t id) { return relay.relay.Clients().FindClient(id); }
  std::vector<std::int32_t> Removed() {
    std::vector<std::int32_t> ids;
    for (ClientConnection* c : relay.relay.Clients().removalList) ids.push_back(c->id);
    return ids;
  }

  InProcessRelay relay;
  std::unique_ptr<TcpPeer> first;
  std::unique_ptr<TcpPeer> second;

 private:
  std::unique_ptr<TcpPeer> Join(std::int32_t id) {
    auto peer = std::make_unique<TcpPeer>(relay.ClientPort());
    const std::string name = "Client " + std::to_string(id);
    if (!peer->Connected() ||
        !PassUntilConsole(name + " connection attempted from 127.0.0.1\n") ||
        !peer->Send("1 watchpass\r\n") || !PassUntilConsole(name + " password correct.\n")) {
      return nullptr;
    }
    return peer;
  }
};

struct TargetCase {
  const char* what;
  std::string package;
  std::int32_t caller;
  std::string reply;
  std::string console;
  std::vector<std::int32_t> muted;
  std::vector<std::int32_t> removed;
};

TEST(AdminCommands, MuteAndKickTargets) {
  const std::vector<TargetCase> cases = {
      {"mute", "0 2 43 adminpass\r\n", 42, "0 2 43\r\n", "Client 42 mutes client 43\n", {43}, {}},
      {"mute oneself", "0 2 42 adminpass\r\n", 42, "0 2 42\r\n", "Client 42 mutes client 42\n",
       {42}, {}},
      {"mute from the feeder", "0 2 42 adminpass\r\n", 0, "0 2 42\r\n",
       "Client 0 mutes client 42\n", {42}, {}},
      {"mute with a wrong password", "0 2 43 adminpas\r\n", 42, "0 8 0\r\n",
       "Received admin call with wrong password from client 42\n", {}, {}},
      {"mute of an unknown id", "0 2 99 adminpass\r\n", 42, "0 9 99\r\n",
       "Client 42 sends mute request for unknown client 99\n", {}, {}},
      {"mute of a target without digits", "0 2 x adminpass\r\n", 42, "0 9 0\r\n",
       "Client 42 sends mute request for unknown client 0\n", {}, {}},
      {"kick", "0 3 43 adminpass\r\n", 42, "0 343\r\n", "Client 42 kicks client 43\n", {}, {43}},
      {"kick oneself", "0 3 42 adminpass\r\n", 42, "0 342\r\n", "Client 42 kicks client 42\n", {},
       {42}},
      {"kick from the feeder", "0 3 42 adminpass\r\n", 0, "0 342\r\n",
       "Client 0 kicks client 42\n", {}, {42}},
      {"kick with a wrong password", "0 3 43 x\r\n", 42, "0 8 0\r\n",
       "Received admin call with wrong password from client 42\n", {}, {}},
      {"kick of an unknown id", "0 3 -5 adminpass\r\n", 42, "0 9 -5\r\n",
       "Client 42 sends kick request for unknown client -5\n", {}, {}},
      {"kick of a target without digits", "0 3 ab adminpass\r\n", 43, "0 9 0\r\n",
       "Client 43 sends kick request for unknown client 0\n", {}, {}},
      // The target always starts at character 4, whatever the sub-command
      // field holds.
      {"two-character sub-command, mute", "0 2,43 adminpass\r\n", 42, "0 2 43\r\n",
       "Client 42 mutes client 43\n", {43}, {}},
      {"two-character sub-command, kick", "0 3x42 adminpass\r\n", 43, "0 342\r\n",
       "Client 43 kicks client 42\n", {}, {42}},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.what);
    TwoClients world;
    ASSERT_TRUE(world.Setup());
    world.relay.console.TakeNew();
    AdminCommands admin(world.relay.context);
    EXPECT_EQ(admin.HandleAdminPackage(c.package, c.caller), c.reply);
    EXPECT_EQ(world.relay.console.TakeNew(), c.console);
    for (std::int32_t id : {42, 43}) {
      const bool muted = std::count(c.muted.begin(), c.muted.end(), id) > 0;
      EXPECT_EQ(world.Client(id)->muted, muted) << "client " << id;
    }
    EXPECT_EQ(world.Removed(), c.removed);
    if (!c.removed.empty()) {
      // The kick's status package already leaves the target out, and the
      // target still gets it.
      EXPECT_EQ(world.first->ReadLine(), "5 0 1\r\n");
      EXPECT_EQ(world.second->ReadLine(), "5 0 1\r\n");
    }
  }
}

TEST(AdminCommands, RepeatedMuteAndKickAnswerAlike) {
  TwoClients world;
  ASSERT_TRUE(world.Setup());
  world.relay.console.TakeNew();
  AdminCommands admin(world.relay.context);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(admin.HandleAdminPackage("0 2 43 adminpass\r\n", 42), "0 2 43\r\n");
    EXPECT_EQ(world.relay.console.TakeNew(), "Client 42 mutes client 43\n");
  }
  EXPECT_TRUE(world.Client(43)->muted);
  // A kicked connection is still found until the next pass deletes it, and
  // a second kick does not hand it in twice.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(admin.HandleAdminPackage("0 3 43 adminpass\r\n", 42), "0 343\r\n");
    EXPECT_EQ(world.relay.console.TakeNew(), "Client 42 kicks client 43\n");
  }
  EXPECT_EQ(world.Removed(), std::vector<std::int32_t>{43});
  world.relay.Pass();
  EXPECT_EQ(world.Client(43), nullptr);
  EXPECT_EQ(admin.HandleAdminPackage("0 3 43 adminpass\r\n", 42), "0 9 43\r\n");
  EXPECT_EQ(world.relay.console.TakeNew(), "Client 42 sends kick request for unknown client 43\n");
  EXPECT_TRUE(world.second->WaitClosed());
  // Both kicks and the removal each sent one status package to client 42.
  EXPECT_EQ(world.first->ReadLine(), "5 0 1\r\n");
  EXPECT_EQ(world.first->ReadLine(), "5 0 1\r\n");
  EXPECT_EQ(world.first->ReadLine(), "5 0 1\r\n");
  EXPECT_EQ(Lowered(world.relay.console.Text()).find("adminpas"), std::string::npos);
}

}  // namespace
}  // namespace lumbra::testing
