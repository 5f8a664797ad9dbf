/*
 * Builds a relay inside the test process. The constructor picks free ports, writes the
 * configuration into a new temporary folder and starts the relay member on that file. The
 * destructor deletes the folder again. Tests then step the relay with Pass, which runs one
 * main-loop pass and then the pause on the manual clock.
 */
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
  // An existing name is no error, so another random name is tried; a real error or 100 clashes
  // give an empty path.
  for (int attempt = 0; attempt < 100 && !error; ++attempt) {
    std::filesystem::path folder = base / (kFolderPrefix + std::to_string(random()));
    if (std::filesystem::create_directory(folder, error)) return folder;
  }
  return {};
}

}  // namespace

InProcessRelay::InProcessRelay(RelayConfig config) : config_(std::move(config)) {
  ChooseFreePorts(config_);
  folder_ = MakeTempFolder().string();
  const std::string path = (std::filesystem::path(folder_) / "relay.ini").string();
  {
    std::ofstream file(path, std::ios::binary);
    file << ConfigFileText(config_);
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
