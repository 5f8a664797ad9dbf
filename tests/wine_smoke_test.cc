// The Windows build of the relay (lumbraserver.exe) run under Wine, serving
// this Linux process's feeder and clients over loopback: login, a delayed
// frame escaped on arrival, a package, chat, a kick, a reset client, and the
// console lines with the Windows socket layer's error numbers.
//
// Skipped unless LUMBRA_WINE_EXE names the .exe (`make windows-test` sets
// it). LUMBRA_WINE names the launcher, "wine" by default; WINEPREFIX and
// WINEDEBUG are passed on as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/relay_process.h"
#include "support/test_peers.h"

namespace lumbra::testing {
namespace {

using Bytes = std::vector<unsigned char>;
using SteadyClock = std::chrono::steady_clock;

// Wine may have to start its own services first.
constexpr int kStartMs = 60000;
constexpr int kWineWaitMs = 10000;

// Windows Sockets' numbers, which the relay must print as they are.
constexpr int kWsaConnReset = 10054;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class WineRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = Env("LUMBRA_WINE_EXE");
    if (exe_.empty()) GTEST_SKIP() << "LUMBRA_WINE_EXE is not set";
    exe_ = std::filesystem::absolute(exe_).string();
    ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_;
  }

  RelayConfig WindowsConfig() const {
    RelayConfig config;
    config.binary = exe_;
    const std::string wine = Env("LUMBRA_WINE");
    config.launcher = {wine.empty() ? "wine" : wine};
    config.textModeConsole = true;
    return config;
  }

  // The relay reads the configuration through a path relative to its
  // working folder, which Wine maps to a drive of its own.
  static bool Start(RelayProcess& relay) {
    return relay.Start({"relay.ini"}) &&
           relay.WaitForLine("Waiting for client connections.", kStartMs);
  }

  std::string exe_;
};

// Connects a client, logs it in and checks the login reply.
std::unique_ptr<TcpPeer> LogIn(RelayProcess& relay, std::int32_t id) {
  auto client = std::make_unique<TcpPeer>(relay.ClientPort());
  EXPECT_TRUE(client->Connected());
  EXPECT_TRUE(client->Send("1 watchpass\r\n"));
  EXPECT_EQ(client->ReadLine(kWineWaitMs), "8 " + std::to_string(id) + " 30\r\n");
  const std::string name = "Client " + std::to_string(id);
  EXPECT_TRUE(relay.WaitForLine(name + " connection attempted from 127.0.0.1", kWineWaitMs));
  EXPECT_TRUE(relay.WaitForLine(name + " password correct.", kWineWaitMs));
  return client;
}

TEST_F(WineRelay, ServesLinuxFeederAndClients) {
  RelayProcess relay(WindowsConfig());
  ASSERT_TRUE(Start(relay));
  EXPECT_EQ(relay.History().front(), "Lumbra Server version 3.0");

  // The feeder logs in with a delay of one second.
  TcpPeer feeder(relay.FeederPort());
  ASSERT_TRUE(feeder.Connected());
  ASSERT_TRUE(relay.WaitForLine("Feeder connection attempt from 127.0.0.1", kWineWaitMs));
  ASSERT_TRUE(feeder.Send("1 feedpass x 1\r\n"));
  EXPECT_EQ(feeder.ReadLine(kWineWaitMs), "8 30 0\r\n");
  EXPECT_EQ(feeder.ReadLine(kWineWaitMs), "5 1 0\r\n");
  EXPECT_TRUE(relay.WaitForLine("Delay set to 1 s.", kWineWaitMs));
  EXPECT_TRUE(relay.WaitForLine("Feeder password accepted.", kWineWaitMs));

  // A client logs in and registers its UDP port once it is streaming (the
  // pass after its login, there being no init strings).
  std::unique_ptr<TcpPeer> watcher = LogIn(relay, 42);
  EXPECT_EQ(watcher->ReadLine(kWineWaitMs), "5 1 1\r\n");
  EXPECT_EQ(feeder.ReadLine(kWineWaitMs), "5 1 1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  UdpPeer watcherUdp;
  ASSERT_TRUE(watcherUdp.SendTo(static_cast<std::uint16_t>(relay.ClientPort() + 1),
                                Registration(42)));
  EXPECT_TRUE(relay.WaitForLine("Client 42 using udp port " + std::to_string(watcherUdp.Port()),
                                kWineWaitMs));
  EXPECT_EQ(watcherUdp.Receive(kWineWaitMs), Escaped(Frame(0, "")));

  // A package and a frame go out together, one second after the frame came
  // in; the frame escaped so that it holds no zero byte.
  ASSERT_TRUE(feeder.Send("4 delayed package\r\n"));
  const Bytes frame = Frame(1000, std::string("a\0!b", 4));
  UdpPeer feederUdp;
  const auto sent = SteadyClock::now();
  ASSERT_TRUE(feederUdp.SendTo(static_cast<std::uint16_t>(relay.FeederPort() + 1), frame));
  const auto got = watcherUdp.Receive(kWineWaitMs);
  const auto waited = SteadyClock::now() - sent;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Escaped(frame));
  EXPECT_EQ(std::count(got->begin(), got->end(), 0), 0);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(watcher->ReadLine(kWineWaitMs), "4 delayed package\r\n");

  // A datagram longer than the relay's 10000-byte buffer is lost whole
  // (WSAEMSGSIZE); the frame after it goes out as usual.
  ASSERT_TRUE(feederUdp.SendTo(static_cast<std::uint16_t>(relay.FeederPort() + 1),
                               Frame(1100, std::string(9997, 'x'))));
  const Bytes next = Frame(1200, "next");
  ASSERT_TRUE(feederUdp.SendTo(static_cast<std::uint16_t>(relay.FeederPort() + 1), next));
  EXPECT_EQ(watcherUdp.Receive(kWineWaitMs), Escaped(next));

  // Chat reaches every logged-in client and the feeder; the console shows
  // the line as received.
  ASSERT_TRUE(watcher->Send("7 hello\r\n"));
  EXPECT_EQ(watcher->ReadLine(kWineWaitMs), "7 hello\r\n");
  EXPECT_EQ(feeder.ReadLine(kWineWaitMs), "7 hello\r\n");
  EXPECT_TRUE(relay.WaitForLine("Client 42 sends string 7 hello\r", kWineWaitMs));

  // The feeder, as administrator, kicks a second client.
  std::unique_ptr<TcpPeer> kicked = LogIn(relay, 43);
  EXPECT_TRUE(watcher->WaitForLine("5 1 2\r\n", kWineWaitMs));
  ASSERT_TRUE(feeder.Send("0 3 43 adminpass\r\n"));
  EXPECT_TRUE(feeder.WaitForLine("0 343\r\n", kWineWaitMs));
  EXPECT_TRUE(relay.WaitForLine("Client 0 kicks client 43", kWineWaitMs));
  EXPECT_TRUE(kicked->WaitClosed(kWineWaitMs));
  EXPECT_TRUE(watcher->WaitForLine("5 1 1\r\n", kWineWaitMs));

  // A client that resets its connection: the relay reports the socket
  // layer's own number for it and carries on serving the others. Windows
  // reports the reset on the next receive; Wine only once a send meets it,
  // here the broadcast of a chat line.
  std::unique_ptr<TcpPeer> vanishing = LogIn(relay, 44);
  EXPECT_TRUE(watcher->WaitForLine("5 1 2\r\n", kWineWaitMs));
  vanishing->Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(watcher->Send("7 still here\r\n"));
  EXPECT_TRUE(feeder.WaitForLine("7 still here\r\n", kWineWaitMs));
  EXPECT_TRUE(relay.WaitForLine(
      "Client 44 connection closed due to wsa error " + std::to_string(kWsaConnReset),
      kWineWaitMs));
  EXPECT_TRUE(watcher->WaitForLine("5 1 1\r\n", kWineWaitMs));
}

TEST_F(WineRelay, FeederPortInUseEndsStartup) {
  // Another program listens on the feeder port. The Windows build binds
  // without SO_REUSEADDR (which there would let it share the port), so the
  // bind fails and startup ends with -1.
  const std::uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  platform::Socket holder = platform::Socket::OpenTcp();
  ASSERT_TRUE(holder.Bind(port));
  ASSERT_TRUE(holder.Listen(5));

  RelayConfig config = WindowsConfig();
  config.feederPort = port;
  RelayProcess relay(config);
  ASSERT_TRUE(relay.Start({"relay.ini"}));
  EXPECT_TRUE(relay.WaitForLine("Error binding server listening socket.", kStartMs));
  EXPECT_EQ(relay.WaitExit(kWineWaitMs), 255);  // -1
}

}  // namespace
}  // namespace lumbra::testing
