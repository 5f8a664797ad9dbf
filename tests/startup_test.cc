// The relay binary from the outside: banner, settings block, which file it
// reads, and what happens when its ports are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "platform/net.h"
#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

// Banner, blank line, seven settings lines, blank line.
constexpr int kStartupLines = 10;

// What the relay prints for an empty config file: empty passwords, zero max clients, the default
// ports and an unlimited rate.
struct Settings {
  std::string serverPassword;
  std::string adminPassword;
  std::string clientPassword;
  std::string maxClients = "0";
  std::string feederPort = "23810";
  std::string clientPort = "23812";
  std::string rateLine = "Max messagerate : unlimited";
};

// Builds the lines of kStartupLines in print order; labels are padded so values line up, and the
// rate line is passed whole because its wording changes with the value.
std::vector<std::string> StartupBlock(const Settings& s) {
  return {"Lumbra Server version 3.0",
          "",
          "Server password : " + s.serverPassword,
          "Admin password  : " + s.adminPassword,
          "Client password : " + s.clientPassword,
          "Max clients     : " + s.maxClients,
          "Feeder port     : " + s.feederPort,
          "Client port     : " + s.clientPort,
          s.rateLine,
          ""};
}

// Stops at the first missing line, so a shorter result shows the process printed fewer lines or
// the wait ran out.
std::vector<std::string> ReadLines(RelayProcess& relay, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    auto line = relay.ReadLine();
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

// Everything the process prints until it ends (or the wait runs out).
std::vector<std::string> ReadToEnd(RelayProcess& relay) {
  std::vector<std::string> lines;
  while (auto line = relay.ReadLine()) lines.push_back(*line);
  return lines;
}

// Needs an exact whole-line match, not a substring.
bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// A listening socket that holds a port for the length of a test.
struct PortBlocker {
  PortBlocker() {
    socket = platform::Socket::OpenTcp();
    platform::Ipv4Endpoint local;
    // Port 0 lets the system choose a free port; port stays 0 if binding, listening or reading it
    // back fails, which tests check before use.
    if (socket.Bind(0) && socket.Listen(5) && socket.LocalAddress(local)) port = local.port;
  }
  // Kept listening for the blocker's lifetime, so the relay's bind to the same port fails.
  platform::Socket socket;
  std::uint16_t port = 0;
};

TEST(Startup, EmptyFileShowsDefaults) {
  // Only the settings block is checked: the default ports may be in use on a
  // shared machine, and the block is printed before any port is opened.
  RelayConfig config;
  config.rawConfig = "";
  RelayProcess relay(config);
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(ReadLines(relay, kStartupLines), StartupBlock(Settings{}));
}

TEST(Startup, FullFileMasksPasswordsAndRuns) {
  RelayConfig config;
  config.serverPassword = "feed pass";
  config.adminPassword = "x";
  config.clientPassword = "watchers1234";
  config.maxClients = 16;
  config.maxMsgRate = 1;
  RelayProcess relay(config);
  ASSERT_TRUE(relay.Start());
  Settings expected;
  // Each password is masked with one '*' per character, spaces included: "feed pass" gives nine
  // and "watchers1234" twelve.
  expected.serverPassword = "*********";
  expected.adminPassword = "*";
  expected.clientPassword = "************";
  expected.maxClients = "16";
  expected.feederPort = std::to_string(relay.FeederPort());
  expected.clientPort = std::to_string(relay.ClientPort());
  // A rate of 1 prints "1 per second"; other values print "1 per N seconds" and 0 prints
  // "unlimited", as the next test's cases show.
  expected.rateLine = "Max messagerate : 1 per second";
  EXPECT_EQ(ReadLines(relay, kStartupLines), StartupBlock(expected));
  EXPECT_EQ(relay.ReadLine(), "Waiting for feeder connection.");
  EXPECT_EQ(relay.ReadLine(), "Feeder udp connection started.");
  EXPECT_EQ(relay.ReadLine(), "Waiting for client connections.");
}

TEST(Startup, NumbersAreReadLikeAtoi) {
  // Only the printed block is checked, so both ports may name the one port from FreePortPair.
  const std::uint16_t port = FreePortPair();
  const std::string p = std::to_string(port);
  struct Case {
    std::string file;
    std::string maxClients;
    std::string feederPort;
    std::string clientPort;
    std::string rateLine;
  };
  // Values come from leading digits after optional spaces and sign: "8000x" gives 8000, "abc"
  // gives 0 and so the default 23810, "-3" stays negative, a second space before the port is
  // skipped, and 99999999999 prints as 2147483647.
  const Case cases[] = {
      // Only the value 0 selects a default port; text without digits reads as 0.
      {"feederport abc\nclientport 0\nmaxclients 8000x\nmaxmsgrate -3\n", "8000", "23810",
       "23812", "Max messagerate : 1 per -3 seconds"},
      {"feederport " + p + "x\nclientport  " + p + "\nmaxclients -1\nmaxmsgrate 5\n", "-1", p,
       p, "Max messagerate : 1 per 5 seconds"},
      {"feederport " + p + "\nclientport " + p + "\nmaxclients 0\nmaxmsgrate 0\n", "0", p, p,
       "Max messagerate : unlimited"},
      {"feederport " + p + "\nclientport " + p + "\nmaxmsgrate 1\n", "0", p, p,
       "Max messagerate : 1 per second"},
      {"feederport " + p + "\nclientport " + p + "\nmaxmsgrate 99999999999\n", "0", p, p,
       "Max messagerate : 1 per 2147483647 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RelayConfig config;
    config.rawConfig = c.file;
    // A new process for each case, reading only that case's file.
    RelayProcess relay(config);
    ASSERT_TRUE(relay.Start());
    Settings expected;
    expected.maxClients = c.maxClients;
    expected.feederPort = c.feederPort;
    expected.clientPort = c.clientPort;
    expected.rateLine = c.rateLine;
    EXPECT_EQ(ReadLines(relay, kStartupLines), StartupBlock(expected));
  }
}

TEST(Startup, ConfigFileFromCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool readsDefaultFile;
  };
  // Only exactly one argument names the config file; none or two make the relay read
  // lumbraserver.ini from its folder.
  const Case cases[] = {
      {"no argument", {}, true},
      {"two arguments", {"<config>", "<config>"}, true},
      {"one argument", {"<config>"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The named file and lumbraserver.ini differ in their passwords.
    RelayConfig config;
    config.serverPassword = "named";
    RelayProcess relay(config);
    {
      // The inner scope closes the file, so it is fully written before the relay starts.
      std::ofstream file(relay.Folder() + "/lumbraserver.ini", std::ios::binary);
      file << "serverpassword default-file\n"
           << "clientpassword watchpass\n"
           << "adminpassword adminpass\n"
           << "feederport " << relay.FeederPort() << "\n"
           << "clientport " << relay.ClientPort() << "\n";
    }
    ASSERT_TRUE(relay.Start(c.args));
    const std::vector<std::string> lines = ReadLines(relay, kStartupLines);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kStartupLines));
    EXPECT_EQ(lines[2], c.readsDefaultFile ? "Server password : ************"
                                           : "Server password : *****");
    EXPECT_EQ(lines[6], "Feeder port     : " + std::to_string(relay.FeederPort()));
  }
}

TEST(Startup, UnreadableNamedFileGivesDefaultsNotTheDefaultFile) {
  for (const std::string name : {"absent.ini", "."}) {
    SCOPED_TRACE(name);
    RelayProcess relay;
    {
      std::ofstream file(relay.Folder() + "/lumbraserver.ini", std::ios::binary);
      // The default file sets a password and maxclients 3; seeing the plain defaults shows the
      // relay neither read the named path nor fell back to this file.
      file << "serverpassword default-file\nmaxclients 3\n";
    }
    // A folder cannot be read as a file: it reads as an empty one.
    ASSERT_TRUE(relay.Start({relay.Folder() + "/" + name}));
    EXPECT_EQ(ReadLines(relay, kStartupLines), StartupBlock(Settings{}));
  }
}

TEST(Startup, FeederPortInUseEndsWithStatusMinusOne) {
  PortBlocker blocker;
  ASSERT_NE(blocker.port, 0);
  RelayConfig config;
  config.feederPort = blocker.port;
  RelayProcess relay(config);
  ASSERT_TRUE(relay.Start());

  // Designated initializers leave maxClients and rateLine at their defaults.
  std::vector<std::string> expected = StartupBlock(
      {.serverPassword = "********",
       .adminPassword = "*********",
       .clientPassword = "*********",
       .feederPort = std::to_string(relay.FeederPort()),
       .clientPort = std::to_string(relay.ClientPort())});
  // Nothing after the feeder's message: no UDP socket, no client listener.
  expected.push_back("Error binding server listening socket.");
  EXPECT_EQ(ReadToEnd(relay), expected);
  // An exit status keeps only the low eight bits of main's return value, so -1 reads as 255.
  EXPECT_EQ(relay.WaitExit(), 255);  // -1 from main
}

TEST(Startup, ClientPortInUseKeepsServingTheFeeder) {
  PortBlocker blocker;
  ASSERT_NE(blocker.port, 0);
  RelayConfig config;
  config.clientPort = blocker.port;
  RelayProcess relay(config);
  ASSERT_TRUE(relay.Start());

  ASSERT_EQ(ReadLines(relay, kStartupLines).size(), static_cast<std::size_t>(kStartupLines));
  EXPECT_EQ(relay.ReadLine(), "Waiting for feeder connection.");
  EXPECT_EQ(relay.ReadLine(), "Feeder udp connection started.");
  EXPECT_EQ(relay.ReadLine(), "Error binding client listening socket.");
  // Every pass tries to accept on the socket that could not be set up.
  for (int i = 0; i < 3; ++i) {
    auto line = relay.ReadLine();
    ASSERT_TRUE(line);
    const std::string prefix = "Error listening for clients.";
    // rfind from position 0 can only match at the start, so this is a starts-with test; the rest
    // must be a non-empty run of digits.
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    const std::string number = line->substr(prefix.size());
    EXPECT_FALSE(number.empty());
    EXPECT_TRUE(std::all_of(number.begin(), number.end(),
                            [](unsigned char ch) { return std::isdigit(ch) != 0; }))
        << *line;
  }

  // Even without a client listener the feeder port answers: a login gets two reply lines and the
  // console accepts the password.
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(feeder.Connected());
  ASSERT_TRUE(feeder.Send("1 feedpass x 1\r\n"));
  EXPECT_EQ(feeder.ReadLine(), "8 30 0\r\n");
  EXPECT_EQ(feeder.ReadLine(), "5 1 0\r\n");
  EXPECT_TRUE(relay.WaitForLine("Feeder password accepted."));
  // By then the relay has not printed the line it gives once clients can connect.
  EXPECT_FALSE(HasLine(relay.History(), "Waiting for client connections."));
}

}  // namespace
}  // namespace lumbra::testing
