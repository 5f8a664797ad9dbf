// The configuration a test relay runs with, and writing it out. Shared by
// the relay started as a process and the relay built in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumbra::testing {

struct RelayConfig {
  std::string serverPassword = "feedpass";
  std::string clientPassword = "watchpass";
  std::string adminPassword = "adminpass";
  int maxClients = 0;
  int maxMsgRate = 0;
  // Ports; 0 picks free ones.
  std::uint16_t feederPort = 0;
  std::uint16_t clientPort = 0;
  // Written as the file's contents instead of the keys above when set.
  std::optional<std::string> rawConfig;
  // The relay to start instead of this build's binary, and what runs it: a
  // launcher such as {"wine"} for a Windows build (looked up in PATH).
  std::string binary;
  std::vector<std::string> launcher;
  // The relay writes its console in text mode ("\n" becomes "\r\n", as on
  // Windows); lines are read back as the relay wrote them.
  bool textModeConsole = false;
};

// Fills in free ports for the ones left at 0: two pairs (TCP port, UDP port
// + 1) that do not overlap. Returns false when none could be found.
bool ChooseFreePorts(RelayConfig& config);

// The configuration file's text: rawConfig when set, else the keys.
std::string ConfigFileText(const RelayConfig& config);

}  // namespace lumbra::testing
