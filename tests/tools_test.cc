// Runs the operator tools briefly against a real relay and checks what they
// print: the spectator sees every frame of the feeder (and of a replay of its
// own recording), and the load generator's summary counts every datagram.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/relay_process.h"
#include "tools/tool_support.h"

namespace lumbra::testing {
namespace {

#if defined(LUMBRA_FEEDER_TOOL) && defined(LUMBRA_SPECTATOR_TOOL) && defined(LUMBRA_LOADGEN_TOOL)
// The three tool paths come from the build; without all of them every test skips and the empty
// names are never run.
constexpr bool kToolsBuilt = true;
constexpr const char* kFeeder = LUMBRA_FEEDER_TOOL;
constexpr const char* kSpectator = LUMBRA_SPECTATOR_TOOL;
constexpr const char* kLoadgen = LUMBRA_LOADGEN_TOOL;
#else
constexpr bool kToolsBuilt = false;
constexpr const char* kFeeder = "";
constexpr const char* kSpectator = "";
constexpr const char* kLoadgen = "";
#endif

using Clock = std::chrono::steady_clock;

// One tool run with its output collected; killed if still running at the end.
class ToolProcess {
 public:
  // If pipe fails, pid_ and out_ stay -1, so Output() is empty and WaitExit returns nothing.
  ToolProcess(const std::string& binary, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      // The child sends stdout and stderr into the pipe and runs the binary with execv, which does
      // no PATH lookup, so `binary` must be a path; exit status 127 reports a failed exec.
      std::vector<std::string> words = {binary};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The read end stays blocking; Fill polls before each read, so a read finds either data or the
    // end.
    out_ = fds[0];
  }
  ~ToolProcess() {
    // Kills and reaps a tool that is still running, so no process outlives the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until a line starts with `prefix`; false on timeout or end.
  bool WaitForPrefix(const std::string& prefix, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // scanned_ is the offset of the first line not yet checked, so each line is tested once
      // across calls while Output() keeps everything.
      std::istringstream lines(output_.substr(scanned_));
      std::string line;
      while (std::getline(lines, line)) {
        // A last line without its line feed sets eof and is left for the next pass: with output
        // "a\nlumb", scanned_ becomes 2 and "lumb" waits for more.
        if (lines.eof()) break;  // unfinished line
        scanned_ += line.size() + 1;
        if (line.rfind(prefix, 0) == 0) return true;
      }
      if (!Fill(deadline)) return false;
    }
  }

  // Collects output until the process ends; its exit status, or nothing.
  std::optional<int> WaitExit(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Draining comes first because a tool that fills the pipe would block on its writes and never
    // exit. The waitpid below then blocks until the process ends.
    while (Fill(deadline)) {
    }
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    // A tool killed by a signal reports 128 plus the signal number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& Output() const { return output_; }

 private:
  // Reads one chunk; false at the end of the output or past the deadline.
  bool Fill(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll gets the time left to the shared deadline; no time left, or no pipe, means no more
    // output.
    if (out_ < 0 || left <= 0) return false;
    pollfd entry{out_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof(chunk));
    // 0 bytes means the pipe's write end is closed everywhere.
    if (got <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  // Bytes of output_ already split into lines by WaitForPrefix.
  std::size_t scanned_ = 0;
};

// The key=value pairs of the line starting with "summary ".
std::map<std::string, std::string> Summary(const std::string& output) {
  // Every "summary " line is read, and a later one overwrites earlier keys. Words without '=' are
  // skipped, and the value is everything after the first '=': "summary frames=30 lost=0" gives
  // frames 30 and lost 0. A missing key read through operator[] is the empty string, so callers
  // check empty() before stoi or stoll, which throw on it.
  std::map<std::string, std::string> fields;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("summary ", 0) != 0) continue;
    std::istringstream words(line.substr(8));
    std::string word;
    while (words >> word) {
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
  }
  return fields;
}

bool Contains(const std::string& output, const std::string& text) {
  return output.find(text) != std::string::npos;
}

// Frames lost while the kernel dropped packets of full receive backlogs
// (another process's burst on a busy host) say nothing about the relay.
bool HostDroppedSince(long long before) { return tools::HostBacklogDrops() > before; }
// The reason given when a test's loss coincides with kernel drops.
constexpr const char* kHostDropped =
    "the kernel dropped loopback packets during the test (full receive backlog); "
    "loss cannot be judged on this busy host";

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body too; the relay must print its ready line or the test
    // fails here.
    if (!kToolsBuilt) GTEST_SKIP() << "the tools are not built on this platform";
    ASSERT_TRUE(relay_.StartAndWait());
  }

  // A spectator that is logged in when this returns.
  std::unique_ptr<ToolProcess> StartSpectator(std::vector<std::string> extra) {
    // The password is the default clientPassword of RelayConfig, which relay_ uses.
    std::vector<std::string> args = {"--port", std::to_string(relay_.ClientPort()),
                                     "--password", "watchpass", "--delay", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto spectator = std::make_unique<ToolProcess>(kSpectator, args);
    // EXPECT is used rather than ASSERT because ASSERT works only in functions returning void; a
    // spectator that never logged in still fails the test.
    EXPECT_TRUE(spectator->WaitForPrefix("lumbra-spectator: logged in as client", 5000))
        << spectator->Output();
    return spectator;
  }

  std::vector<std::string> FeederArgs(std::vector<std::string> extra) {
    // feedpass is RelayConfig's default serverPassword.
    std::vector<std::string> args = {"--port", std::to_string(relay_.FeederPort()),
                                     "--password", "feedpass", "--delay", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Each test gets its own relay, folder and ports, killed and removed when the fixture goes.
  RelayProcess relay_;
};

TEST_F(ToolsTest, SpectatorGetsEveryFrameAndPackageOfTheFeederAndOfItsReplay) {
  // The kernel drop count before any traffic, compared after the runs to tell host loss from relay
  // loss.
  const long long drops = tools::HostBacklogDrops();
  // The recording sits in the relay's folder, so it is deleted with it.
  const std::string recording = relay_.Folder() + "/spectator.rec";
  // The spectator is logged in before the feeder starts, so it can see the first frame.
  auto spectator = StartSpectator(
      {"--seconds", "5", "--chat", "hello from a spectator", "--record", recording});
  // 1.5 s at 20 fps would be 30 frames; the check below asks for at least 20.
  ToolProcess feeder(kFeeder, FeederArgs({"--seconds", "1.5", "--fps", "20", "--size", "600",
                                          "--init-strings", "2", "--package-every", "0.5"}));
  ASSERT_EQ(feeder.WaitExit(15000), 0) << feeder.Output();
  ASSERT_EQ(spectator->WaitExit(15000), 0) << spectator->Output();

  // The feeder was told about the one spectator.
  EXPECT_TRUE(Contains(feeder.Output(), "status: 5 1 1")) << feeder.Output();
  auto sent = Summary(feeder.Output());
  ASSERT_FALSE(sent["frames"].empty()) << feeder.Output();
  EXPECT_GE(std::stoi(sent["frames"]), 20);

  const std::string& seen = spectator->Output();
  auto got = Summary(seen);
  // Loss is excused only when the kernel counted drops since the snapshot; otherwise the checks
  // below fail on it.
  if ((got["lost"] != "0" || got["frames"] != sent["frames"]) && HostDroppedSince(drops)) {
    GTEST_SKIP() << kHostDropped;
  }
  EXPECT_EQ(got["frames"], sent["frames"]) << seen;
  EXPECT_EQ(got["lost"], "0") << seen;
  EXPECT_EQ(got["corrupt"], "0") << seen;
  EXPECT_EQ(got["bad_escape"], "0") << seen;
  EXPECT_EQ(got["foreign"], "0") << seen;
  EXPECT_NE(got["registered"], "no") << seen;
  EXPECT_TRUE(Contains(seen, "package: 7 hello from a spectator")) << seen;
  EXPECT_TRUE(Contains(seen, "package: 2 1 lumbra-feeder init string 1")) << seen;
  EXPECT_TRUE(Contains(seen, "package: 4 lumbra-feeder package 0 after frame")) << seen;

  // The recording played back by a new feeder reaches a new spectator whole.
  auto second = StartSpectator({"--seconds", "5"});
  ToolProcess replay(kFeeder, FeederArgs({"--replay", recording}));
  ASSERT_EQ(replay.WaitExit(15000), 0) << replay.Output();
  ASSERT_EQ(second->WaitExit(15000), 0) << second->Output();
  auto replayed = Summary(replay.Output());
  // Every recorded frame is replayed and restamped, as many as the feeder sent.
  EXPECT_EQ(replayed["replayed_frames"], sent["frames"]) << replay.Output();
  EXPECT_EQ(replayed["restamped_frames"], sent["frames"]) << replay.Output();
  auto again = Summary(second->Output());
  if ((again["lost"] != "0" || again["frames"] != sent["frames"]) && HostDroppedSince(drops)) {
    GTEST_SKIP() << kHostDropped;
  }
  EXPECT_EQ(again["frames"], sent["frames"]) << second->Output();
  EXPECT_EQ(again["lost"], "0") << second->Output();
  EXPECT_EQ(again["corrupt"], "0") << second->Output();
  EXPECT_TRUE(Contains(second->Output(), "package: 2 0 lumbra-feeder init string 0"))
      << second->Output();
}

TEST(ToolsLoadgen, SummaryCountsEveryDatagramOfFewClients) {
  if (!kToolsBuilt) GTEST_SKIP() << "the tools are not built on this platform";
  const long long drops = tools::HostBacklogDrops();
  // This test starts no RelayProcess; the load generator is handed the relay binary with --server.
  ToolProcess loadgen(kLoadgen, {"--server", LUMBRA_SERVER_BINARY, "--clients", "5", "--fps",
                                 "20", "--size", "300", "--seconds", "1", "--delay", "1"});
  ASSERT_EQ(loadgen.WaitExit(30000), 0) << loadgen.Output();
  auto summary = Summary(loadgen.Output());
  ASSERT_FALSE(summary.empty()) << loadgen.Output();
  EXPECT_EQ(summary["logged_in"], "5");
  EXPECT_EQ(summary["login_failed"], "0");
  ASSERT_FALSE(summary["expected"].empty());
  // 5 clients at 20 fps for 1 s make 100 frames nominally; at least 75 must be expected.
  EXPECT_GE(std::stoll(summary["expected"]), 5 * 15);
  if ((summary["received"] != summary["expected"] ||
       summary["packages_received"] != summary["packages_expected"]) &&
      HostDroppedSince(drops)) {
    GTEST_SKIP() << kHostDropped;
  }
  EXPECT_EQ(summary["received"], summary["expected"]) << loadgen.Output();
  EXPECT_EQ(summary["corrupt"], "0");
  EXPECT_EQ(summary["packages_received"], summary["packages_expected"]);
  // The figures read from /proc are there.
  EXPECT_GT(std::stoll(summary["rss_peak_kb"]), 0);
}

TEST(ToolsLoadgen, SoakKeepsTheStableClientsWholeAndLeaksNoConnections) {
  if (!kToolsBuilt) GTEST_SKIP() << "the tools are not built on this platform";
  const long long drops = tools::HostBacklogDrops();
  ToolProcess loadgen(kLoadgen, {"--server", LUMBRA_SERVER_BINARY, "--mode", "soak", "--clients",
                                 "20", "--seconds", "4", "--churn-per-s", "10"});
  ASSERT_EQ(loadgen.WaitExit(60000), 0) << loadgen.Output();
  auto summary = Summary(loadgen.Output());
  ASSERT_EQ(summary["mode"], "soak") << loadgen.Output();
  // Of the 20 clients, 10 are expected to stay the whole run while the others churn.
  EXPECT_EQ(summary["stayed"], "10") << loadgen.Output();
  EXPECT_GT(std::stoll(summary["joins"]), 0) << loadgen.Output();
  EXPECT_GT(std::stoll(summary["leaves"]), 0) << loadgen.Output();
  // Every exit package was answered by a close, and the relay counts only
  // the clients that stayed once the churning ones have left.
  EXPECT_EQ(summary["exit_unanswered"], "0") << loadgen.Output();
  EXPECT_EQ(summary["relay_clients_end"], "10") << loadgen.Output();
  EXPECT_EQ(summary["relay_errors"], "0") << loadgen.Output();
  // The connections of the clients that left are closed: no more open files
  // at the end than at the start (a couple for the relay's own use).
  ASSERT_FALSE(summary["fds_end"].empty()) << loadgen.Output();
  EXPECT_LE(std::stoll(summary["fds_end"]), std::stoll(summary["fds_start"]) + 2)
      << loadgen.Output();
  EXPECT_LE(std::stoll(summary["fds_extra"]), 2) << loadgen.Output();
  ASSERT_FALSE(summary["expected"].empty());
  // At least 30 expected frames per stable client: 10 × 30 = 300.
  EXPECT_GE(std::stoll(summary["expected"]), 10 * 30);
  // Only a frame shortfall can lead to the skip here; a package mismatch alone still fails below.
  if (summary["received"] != summary["expected"] && HostDroppedSince(drops)) {
    GTEST_SKIP() << kHostDropped;
  }
  EXPECT_EQ(summary["received"], summary["expected"]) << loadgen.Output();
  EXPECT_EQ(summary["corrupt"], "0") << loadgen.Output();
  EXPECT_EQ(summary["packages_received"], summary["packages_expected"]) << loadgen.Output();
}

TEST(ToolsUsage, HelpAndBadOptions) {
  if (!kToolsBuilt) GTEST_SKIP() << "the tools are not built on this platform";
  struct Case {
    const char* binary;
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  // Help exits 0 and a bad option exits 2; each case also needs its text somewhere in the output.
  const std::vector<Case> cases = {
      {kFeeder, {"--help"}, 0, "Usage: lumbra-feeder"},
      {kSpectator, {"--help"}, 0, "Usage: lumbra-spectator"},
      {kLoadgen, {"--help"}, 0, "Usage: lumbra-loadgen"},
      {kFeeder, {"--size", "8"}, 2, "--size must be"},
      {kSpectator, {"--colour", "red"}, 2, "unknown option --colour"},
      {kLoadgen, {"--relay", "10.0.0.1"}, 2, "loopback"},
  };
  for (const Case& c : cases) {
    // One process per case, killed and reaped by the destructor if it has not ended.
    ToolProcess tool(c.binary, c.args);
    EXPECT_EQ(tool.WaitExit(5000), c.status) << c.binary << " " << tool.Output();
    EXPECT_TRUE(Contains(tool.Output(), c.text)) << c.binary << " " << tool.Output();
  }
}

}  // namespace
}  // namespace lumbra::testing
