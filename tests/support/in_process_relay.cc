#include "support/in_process_relay.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/test_peers.h"

namespace lumbra::testing {

InProcessRelay::InProcessRelay(RelayConfig config) : config_(std::move(config)) {
  if (config_.feederPort == 0) config_.feederPort = FreePortPair();
  if (config_.clientPort == 0) {
    do {
      config_.clientPort = FreePortPair();
    } while (config_.clientPort >= config_.feederPort - 1 &&
             config_.clientPort <= config_.feederPort + 1);
  }
  char folderTemplate[] = "/tmp/lumbra-unit-XXXXXX";
  const char* made = ::mkdtemp(folderTemplate);
  folder_ = made != nullptr ? made : "/tmp";
  const std::string path = folder_ + "/relay.ini";
  {
    std::ofstream file(path, std::ios::binary);
    if (config_.rawConfig) {
      file << *config_.rawConfig;
    } else {
      file << "serverpassword " << config_.serverPassword << "\n"
           << "clientpassword " << config_.clientPassword << "\n"
           << "adminpassword " << config_.adminPassword << "\n"
           << "maxclients " << config_.maxClients << "\n"
           << "feederport " << config_.feederPort << "\n"
           << "clientport " << config_.clientPort << "\n"
           << "maxmsgrate " << config_.maxMsgRate << "\n";
    }
  }
  started_ = relay.Start(path);
}

InProcessRelay::~InProcessRelay() {
  std::error_code ignored;
  if (folder_.rfind("/tmp/lumbra-unit-", 0) == 0) std::filesystem::remove_all(folder_, ignored);
}

void InProcessRelay::Pass() {
  relay.RunPass();
  clock.Advance(kPassPauseMs);
}

void InProcessRelay::Passes(int count) {
  for (int i = 0; i < count; ++i) Pass();
}

}  // namespace lumbra::testing
