// Client admission and login against the real binary: ids, the client limit,
// refused and accepted logins, the status packages on join and leave, and the
// open-files limit raised at start.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

std::string Attempted(int id) {
  return "Client " + std::to_string(id) + " connection attempted from 127.0.0.1";
}

// Connects a new client and waits until the relay has accepted it as `id`.
std::unique_ptr<TcpPeer> ConnectAs(RelayProcess& relay, int id) {
  auto peer = std::make_unique<TcpPeer>(relay.ClientPort());
  EXPECT_TRUE(peer->Connected());
  EXPECT_TRUE(relay.WaitForLine(Attempted(id))) << "client " << id;
  return peer;
}

// Connects and logs in as `id`; the status package that follows the login
// reply is left unread.
std::unique_ptr<TcpPeer> LogInAs(RelayProcess& relay, int id,
                                 const std::string& login = "1 watchpass\r\n") {
  auto peer = ConnectAs(relay, id);
  EXPECT_TRUE(peer->Send(login));
  EXPECT_EQ(peer->ReadLine(), "8 " + std::to_string(id) + " 30\r\n");
  return peer;
}

TEST(ClientLogin, IdsCountEveryConnectionAndTheLimitRefusesTheThird) {
  RelayConfig config;
  config.maxClients = 2;
  RelayProcess relay(config);
  ASSERT_TRUE(relay.StartAndWait());

  auto first = LogInAs(relay, 42);
  EXPECT_TRUE(relay.WaitForLine("Client 42 password correct."));
  auto second = LogInAs(relay, 43);
  EXPECT_TRUE(relay.WaitForLine("Client 43 password correct."));

  // Two clients counted: the third connection is refused but still takes 44.
  TcpPeer third(relay.ClientPort());
  ASSERT_TRUE(third.Connected());
  EXPECT_TRUE(relay.WaitForLine("Too many client connections attempted."));
  EXPECT_EQ(third.ReadLine(), "9 Sorry too many clients\r\n");
  EXPECT_TRUE(third.WaitClosed());

  // Once the first leaves there is room again, for id 45.
  ASSERT_TRUE(first->Send("6 bye\r\n"));
  EXPECT_TRUE(first->WaitClosed());
  auto fourth = LogInAs(relay, 45);
  EXPECT_TRUE(relay.WaitForLine("Client 45 password correct."));
  for (const std::string& line : relay.History()) {
    EXPECT_EQ(line.find("Client 44 "), std::string::npos) << line;
  }
}

struct RefusedLogin {
  const char* name;
  std::string line;
  std::string console;
  std::string reply;
};

TEST(ClientLogin, RefusedLoginsAnswerAndClose) {
  const std::string malformed = "Malformed packet on client login";
  const std::string wrong = "Wrong password given in client login";
  const std::vector<RefusedLogin> cases = {
      {"chat line first", "7 hi\r\n", malformed, "9 Malformed login\r\n"},
      {"empty line", "\r\n", malformed, "9 Malformed login\r\n"},
      {"no number", "hello watchpass\r\n", malformed, "9 Malformed login\r\n"},
      {"wrong password", "1 nothing\r\n", wrong, "9 Wrong password\r\n"},
      {"prefix", "1 watch\r\n", wrong, "9 Wrong password\r\n"},
      {"extension", "1 watchpass2\r\n", wrong, "9 Wrong password\r\n"},
      {"letter case", "1 WatchPass\r\n", wrong, "9 Wrong password\r\n"},
      {"empty password", "1 \r\n", wrong, "9 Wrong password\r\n"},
      // A bare line feed is part of the password field.
      {"bare line feed", "1 watchpass\n", wrong, "9 Wrong password\r\n"},
      // The third character is the blank after the digit: an empty password.
      {"blank before type", " 1 watchpass\r\n", wrong, "9 Wrong password\r\n"},
  };
  RelayProcess relay;
  ASSERT_TRUE(relay.StartAndWait());
  int id = 42;
  for (const RefusedLogin& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = ConnectAs(relay, id);
    ASSERT_TRUE(peer->Send(c.line));
    EXPECT_TRUE(relay.WaitForLine(c.console));
    EXPECT_EQ(peer->ReadLine(), c.reply);
    EXPECT_TRUE(peer->WaitClosed());
    ++id;
  }
  for (const std::string& line : relay.History()) {
    EXPECT_EQ(line.find("password correct"), std::string::npos) << line;
  }
}

struct AcceptedLogin {
  const char* name;
  std::string configuredPassword;
  std::string line;
};

TEST(ClientLogin, AcceptedLoginsGetTheReplyThenTheStatus) {
  const std::vector<AcceptedLogin> cases = {
      {"exact", "watchpass", "1 watchpass\r\n"},
      {"words after a blank", "watchpass", "1 watchpass and more\r\n"},
      {"any second character", "watchpass", "1-watchpass\r\n"},
      {"none configured, any given", "", "1 whatever\r\n"},
      {"none configured, empty given", "", "1 \r\n"},
      {"none configured, bare line feed", "", "1 x\n"},
  };
  std::string running;
  std::unique_ptr<RelayProcess> relay;
  std::vector<std::unique_ptr<TcpPeer>> peers;
  int id = 42;
  for (const AcceptedLogin& c : cases) {
    SCOPED_TRACE(c.name);
    if (!relay || c.configuredPassword != running) {
      peers.clear();
      RelayConfig config;
      config.clientPassword = c.configuredPassword;
      relay = std::make_unique<RelayProcess>(config);
      ASSERT_TRUE(relay->StartAndWait());
      running = c.configuredPassword;
      id = 42;
    }
    auto peer = LogInAs(*relay, id, c.line);
    // Everyone accepted so far is still connected and counted.
    EXPECT_EQ(peer->ReadLine(), "5 0 " + std::to_string(peers.size() + 1) + "\r\n");
    EXPECT_TRUE(relay->WaitForLine("Client " + std::to_string(id) + " password correct."));
    peers.push_back(std::move(peer));
    ++id;
  }
}

TEST(ClientLogin, OthersHearOfEveryJoinAndLeave) {
  RelayProcess relay;
  ASSERT_TRUE(relay.StartAndWait());
  auto a = LogInAs(relay, 42);
  EXPECT_EQ(a->ReadLine(), "5 0 1\r\n");
  auto b = LogInAs(relay, 43);
  EXPECT_EQ(b->ReadLine(), "5 0 2\r\n");
  EXPECT_EQ(a->ReadLine(), "5 0 2\r\n");

  // Leaving by exit package: once when it leaves, once when it is removed.
  ASSERT_TRUE(a->Send("6 bye\r\n"));
  EXPECT_TRUE(relay.WaitForLine("Client 42 exited. Reason 6 bye\r"));
  EXPECT_EQ(b->ReadLine(), "5 0 1\r\n");
  EXPECT_EQ(b->ReadLine(), "5 0 1\r\n");
  EXPECT_TRUE(a->WaitClosed());

  auto c = LogInAs(relay, 44);
  EXPECT_EQ(c->ReadLine(), "5 0 2\r\n");
  EXPECT_EQ(b->ReadLine(), "5 0 2\r\n");

  // Leaving by a reset connection.
  c->Reset();
  EXPECT_TRUE(relay.WaitForLine("Client 44 connection closed due to wsa error 104"));
  EXPECT_EQ(b->ReadLine(), "5 0 1\r\n");
  EXPECT_EQ(b->ReadLine(), "5 0 1\r\n");
}

// The relay's process id, found by its working directory (the test's own
// temporary folder).
pid_t FindRelay(const RelayProcess& relay) {
  std::error_code error;
  const auto folder = std::filesystem::canonical(relay.Folder(), error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path() / "cwd", ignored) == folder) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

TEST(ClientLogin, RelayRaisesItsOpenFileLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t lowered = 128;
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= lowered) {
    GTEST_SKIP() << "no finite hard limit above " << lowered;
  }
  // The relay inherits a low soft limit; the test gets its own back at once.
  rlimit low = own;
  low.rlim_cur = lowered;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RelayProcess relay;
  const bool started = relay.StartAndWait();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(started);

  const pid_t pid = FindRelay(relay);
  ASSERT_GT(pid, 0);
  rlimit seen{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, own.rlim_max);
  EXPECT_EQ(seen.rlim_max, own.rlim_max);
  // Silently: nothing about it on the console.
  for (const std::string& line : relay.History()) {
    if (line.rfind("Max messagerate", 0) == 0) continue;
    EXPECT_EQ(line.find("limit"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace lumbra::testing
