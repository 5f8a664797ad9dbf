/*
 * Runs the relay binary as a child process and reads its console through a pipe. The constructor
 * picks ports and writes the configuration into a new temporary folder. Start forks and runs the
 * binary in that folder, with stdout and stderr sent into the pipe, and sets the read end to
 * non-blocking. ReadLine cuts the buffered output into lines; WaitForLine, WaitForPrefix and
 * ReadFor build on it, each sharing one deadline across its reads. The destructor kills and reaps
 * a child that is still running and removes its own temporary folder.
 */
#include "support/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_peers.h"

namespace lumbra::testing {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  // Clamped at 0 so that a passed deadline gives poll a zero timeout instead of a negative one,
  // which would wait without end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RelayProcess::RelayProcess(RelayConfig config) : config_(std::move(config)) {
  ChooseFreePorts(config_);
  char folderTemplate[] = "/tmp/lumbra-test-XXXXXX";
  const char* made = ::mkdtemp(folderTemplate);
  // When mkdtemp fails the files go straight into /tmp, which the destructor's prefix check then
  // leaves in place.
  folder_ = made != nullptr ? made : "/tmp";
  configPath_ = folder_ + "/relay.ini";
  std::ofstream file(configPath_, std::ios::binary);
  file << ConfigFileText(config_);
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  std::error_code ignored;
  if (folder_.rfind("/tmp/lumbra-test-", 0) == 0) std::filesystem::remove_all(folder_, ignored);
}

bool RelayProcess::Start(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    if (::chdir(folder_.c_str()) != 0) ::_exit(127);
    // argv is the launcher words, then the binary, then the arguments with "<config>" swapped for
    // the file's path; execvp looks the first word up in PATH.
    std::vector<std::string> words = config_.launcher;
    words.push_back(config_.binary.empty() ? LUMBRA_SERVER_BINARY : config_.binary);
    for (const std::string& arg : args) words.push_back(arg == "<config>" ? configPath_ : arg);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Closing our copy of the write end lets a read see end of file once the child's side closes.
  out_ = pipeFds[0];
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  return true;
}

bool RelayProcess::StartAndWait() {
  return Start() && WaitForLine("Waiting for client connections.");
}

bool RelayProcess::Fill(int timeoutMs) {
  if (eof_) return false;
  pollfd entry{out_, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) <= 0) return false;
  char chunk[4096];
  ssize_t got = ::read(out_, chunk, sizeof(chunk));
  if (got <= 0) {
    // Only a read of 0 bytes marks the end; a failed read, such as one that would block, leaves
    // eof_ unset.
    eof_ = got == 0;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> RelayProcess::ReadLine(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      if (config_.textModeConsole && !line.empty() && line.back() == '\r') line.pop_back();
      history_.push_back(line);
      return line;
    }
    // A failed Fill before the deadline, without end of file, just loops and polls again with the
    // time left.
    if (!Fill(RemainingMs(deadline)) && (eof_ || RemainingMs(deadline) == 0)) {
      return std::nullopt;
    }
  }
}

bool RelayProcess::WaitForLine(const std::string& line, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (auto got = ReadLine(RemainingMs(deadline))) {
    if (*got == line) return true;
  }
  return false;
}

std::optional<std::string> RelayProcess::WaitForPrefix(const std::string& prefix, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (auto got = ReadLine(RemainingMs(deadline))) {
    if (got->rfind(prefix, 0) == 0) return got;
  }
  return std::nullopt;
}

std::string RelayProcess::ReadFor(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string all;
  while (RemainingMs(deadline) > 0) {
    auto line = ReadLine(RemainingMs(deadline));
    if (!line) break;
    all += *line + "\n";
  }
  return all;
}

std::optional<int> RelayProcess::WaitExit(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by a signal reports 128 plus the signal number.
      return 128 + WTERMSIG(status);
    }
    if (RemainingMs(deadline) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace lumbra::testing
