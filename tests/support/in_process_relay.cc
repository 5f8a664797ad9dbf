#include "support/in_process_relay.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/test_peers.h"

namespace lumbra::testing {

namespace {

constexpr const char* kFolderPrefix = "lumbra-unit-";

// A new folder of our own in the system's temporary folder (also on Windows,
// hence no mkdtemp); empty when none could be made.
std::filesystem::path MakeTempFolder() {
  std::random_device random;
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  for (int attempt = 0; attempt < 100 && !error; ++attempt) {
    std::filesystem::path folder = base / (kFolderPrefix + std::to_string(random()));
    if (std::filesystem::create_directory(folder, error)) return folder;
  }
  return {};
}

}  // namespace

InProcessRelay::InProcessRelay(RelayConfig config) : config_(std::move(config)) {
  if (config_.feederPort == 0) config_.feederPort = FreePortPair();
  if (config_.clientPort == 0) {
    do {
      config_.clientPort = FreePortPair();
    } while (config_.clientPort >= config_.feederPort - 1 &&
             config_.clientPort <= config_.feederPort + 1);
  }
  folder_ = MakeTempFolder().string();
  const std::string path = (std::filesystem::path(folder_) / "relay.ini").string();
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
  if (std::filesystem::path(folder_).filename().string().rfind(kFolderPrefix, 0) == 0) {
    std::filesystem::remove_all(folder_, ignored);
  }
}

void InProcessRelay::Pass() {
  relay.RunPass();
  clock.Advance(kPassPauseMs);
}

void InProcessRelay::Passes(int count) {
  for (int i = 0; i < count; ++i) Pass();
}

}  // namespace lumbra::testing
