/*
 * Fills in the ports a test relay listens on and turns its configuration into the text of the
 * relay's configuration file.
 */
#include "support/relay_config.h"

#include "support/test_peers.h"

namespace lumbra::testing {

bool ChooseFreePorts(RelayConfig& config) {
  if (config.feederPort == 0) config.feederPort = FreePortPair();
  if (config.feederPort == 0) return false;
  for (int attempt = 0; config.clientPort == 0 && attempt < 100; ++attempt) {
    const std::uint16_t port = FreePortPair();
    // The feeder's pair and the client's pair must not share a port.
    if (port != 0 && (port + 1 < config.feederPort || port > config.feederPort + 1)) {
      config.clientPort = port;
    }
  }
  return config.clientPort != 0;
}

std::string ConfigFileText(const RelayConfig& config) {
  // rawConfig replaces every key, the ports included.
  if (config.rawConfig) return *config.rawConfig;
  return "// generated for a test\n"
         "serverpassword " + config.serverPassword + "\n"
         "clientpassword " + config.clientPassword + "\n"
         "adminpassword " + config.adminPassword + "\n"
         "maxclients " + std::to_string(config.maxClients) + "\n"
         "feederport " + std::to_string(config.feederPort) + "\n"
         "clientport " + std::to_string(config.clientPort) + "\n"
         "maxmsgrate " + std::to_string(config.maxMsgRate) + "\n";
}

}  // namespace lumbra::testing
