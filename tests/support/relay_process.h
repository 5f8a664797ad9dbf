// Starts the real lumbraserver binary in a temporary folder with a generated
// configuration on free ports, and reads its console line by line with
// timeouts. The process is killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/relay_config.h"

namespace lumbra::testing {


class RelayProcess {
 public:
  explicit RelayProcess(RelayConfig config = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Starts the binary with `args` (default: the config file's path) in the
  // temporary folder. Returns false when it could not be started.
  bool Start(const std::vector<std::string>& args = {"<config>"});
  // Starts it and waits for "Waiting for client connections.".
  bool StartAndWait();

  // The next console line, without its line feed.
  std::optional<std::string> ReadLine(int timeoutMs = 5000);
  // Reads console lines until one equals `line`.
  bool WaitForLine(const std::string& line, int timeoutMs = 5000);
  // Reads console lines until one starts with `prefix`; returns it.
  std::optional<std::string> WaitForPrefix(const std::string& prefix, int timeoutMs = 5000);
  // Everything the console printed within `ms`, lines joined with "\n".
  std::string ReadFor(int ms);
  // The exit status once the process has ended, or nothing on timeout.
  std::optional<int> WaitExit(int timeoutMs = 5000);

  std::uint16_t FeederPort() const { return config_.feederPort; }
  std::uint16_t ClientPort() const { return config_.clientPort; }
  const std::string& Folder() const { return folder_; }
  const std::string& ConfigPath() const { return configPath_; }
  // Every console line read so far.
  const std::vector<std::string>& History() const { return history_; }

 private:
  bool Fill(int timeoutMs);

  RelayConfig config_;
  std::string folder_;
  std::string configPath_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> history_;
  bool eof_ = false;
};

}  // namespace lumbra::testing
