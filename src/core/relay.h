// Startup and the main loop: the banner, the configuration, the settings
// block, the three long-lived components, and one pass of the loop. The
// components are owned here and live as long as the relay.
#pragma once

#include <memory>
#include <string>

#include "core/relay_context.h"

namespace lumbra {

class ClientHandler;
class FeederConnection;
class FeederUdpReceiver;

inline constexpr const char* kDefaultConfigFile = "lumbraserver.ini";
inline constexpr std::int32_t kDefaultFeederPort = 23810;
inline constexpr std::int32_t kDefaultClientPort = 23812;
inline constexpr std::uint32_t kPassPauseMs = 20;

// The configuration file named on the command line: the one argument when
// there is exactly one, else the default name.
std::string ConfigPathFromArgs(int argc, const char* const* argv);

class Relay {
 public:
  explicit Relay(RelayContext& context);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  // Prints the banner and the settings and creates the components. Returns
  // false when the feeder port cannot be opened; nothing else is created then.
  bool Start(const std::string& configPath);
  // One pass of the main loop without its pause: every component's Update,
  // then the console flush.
  void RunPass();
  // The main loop; never returns.
  [[noreturn]] void Run();

  FeederConnection& Feeder() { return *feeder_; }
  FeederUdpReceiver& FeederUdp() { return *feederUdp_; }
  ClientHandler& Clients() { return *clients_; }

 private:
  RelayContext& context_;
  std::unique_ptr<FeederConnection> feeder_;
  std::unique_ptr<FeederUdpReceiver> feederUdp_;
  std::unique_ptr<ClientHandler> clients_;
};

}  // namespace lumbra
