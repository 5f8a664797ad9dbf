// lumbra-loadgen: one feeder and N spectator clients in one process, to
// measure a relay under load. It starts the relay itself on free loopback
// ports (or uses one that runs on this host), logs the clients in at the
// relay's pace, streams frames, and reports delivery, lateness, the spread of
// one frame over all clients, and the relay's CPU and memory from /proc.
// The soak mode keeps a part of the clients joining and leaving for a long
// stream and compares the relay's memory and open files at start and end.
//
// Linux only: non-blocking sockets on one epoll, and /proc for the relay's
// figures. It only ever talks to loopback addresses.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "clients/frame_escape.h"
#include "core/package_transport.h"
#include "core/text.h"
#include "platform/net.h"
#include "tools/stream_payload.h"
#include "tools/tool_support.h"

namespace lumbra::tools {
namespace {

constexpr const char* kUsage = R"(Usage: lumbra-loadgen [options]

Runs one feeder and N clients against a relay and measures it. Either starts
the relay binary itself on free ports (--server) or uses a relay that runs on
this host (--relay). Ends with one line "summary key=value ...".

Relay:
  --server PATH           lumbraserver binary to start with a generated config
  --relay ADDR            use a running relay instead (loopback only)
  --feeder-port N         its feeder port (default 23810)
  --client-port N         its client port (default 23812)
  --server-password TEXT  its feeder password (default empty)
  --client-password TEXT  its client password (default empty)
  --relay-pid PID         its process, for CPU and memory figures
  --keep-dir              keep the started relay's folder (config and log)
Load:
  --mode stream|idle|soak stream frames; or only hold N logged-in clients
                          and measure the relay's idle CPU; or stream while
                          some clients keep joining and leaving, and compare
                          the relay's memory and open files at start and end
                          (default stream)
  --clients N             spectator clients (default 100)
  --fps F                 frames per second (default 30; soak 10)
  --size S                bytes per frame, at least 16 (default 1000; soak 500)
  --delay S               relay delay in whole seconds (default 1)
  --seconds T             streaming (or idle, or soak) time measured
                          (default 10)
  --stable K              soak: clients that stay from start to end; the
                          others churn (default half of N, at least 1)
  --churn-per-s R         soak: joins per second, and as many leaves, 0..40
                          (default 10); leaves alternate between the exit
                          package, a plain close and a reset
  --init-strings K        init strings the feeder sends first (default 0)
  --window W              logins in flight at once, at most 5 (default 4)
  --help                  this text

The relay accepts one connection per 20 ms pass, so logging in N clients
takes about N / 50 seconds; the report gives the rate reached. The churn
of the soak mode must stay below that pace.
)";

constexpr unsigned char kAcknowledgement[8] = {0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01};
constexpr std::size_t kDatagramBytes = 20000;
constexpr std::int64_t kSecond = 1'000'000;
// A client that has not logged in this long after it connected has failed.
constexpr std::int64_t kLoginTimeout = 10 * kSecond;
// Wait this long after the login reply before registering, plus one relay
// pass per init string: a registration that arrives before the client is
// streaming is recorded without an acknowledgement.
constexpr std::int64_t kRegistrationDelay = 100'000;
constexpr std::int64_t kRegistrationRetry = 500'000;
constexpr int kRegistrationTries = 5;
constexpr std::int64_t kDrainInterval = 500'000;
// Soak: a client that left may join again after this long; one that sent
// the exit package waits this long for the relay to close the connection.
constexpr std::int64_t kRejoinPause = 500'000;
constexpr std::int64_t kExitAnswerTimeout = 3 * kSecond;
constexpr std::int64_t kSoakProgressInterval = 60 * kSecond;

enum class Mode { kStream, kIdle, kSoak };

struct Config {
  std::string serverPath;
  std::uint32_t relayAddress = 0;
  std::uint16_t feederPort = 23810;
  std::uint16_t clientPort = 23812;
  std::string serverPassword;
  std::string clientPassword;
  pid_t relayPid = -1;
  bool keepDir = false;
  Mode mode = Mode::kStream;
  long long clients = 100;
  double fps = 30;
  long long size = 1000;
  long long delay = 1;
  double seconds = 10;
  long long initStrings = 0;
  long long window = 4;
  long long stable = 0;
  double churnPerSecond = 10;
};

// ---- The relay's figures from /proc ----------------------------------------

// utime + stime in clock ticks, or -1.
long long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; count fields after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long utime = -1;
  long long stime = -1;
  // Field 3 (state) is the first after the name; utime is 14, stime 15.
  for (int number = 3; number <= 15 && (fields >> field); ++number) {
    if (number == 14) utime = std::atoll(field.c_str());
    if (number == 15) stime = std::atoll(field.c_str());
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// Entries of /proc/<pid>/fd: the process's open files and sockets, or -1.
long long OpenFiles(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  long long count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count;
}

// A "Vm...:" value of /proc/<pid>/status in kB, or -1.
long long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

// ---- A relay of our own ----------------------------------------------------

// A TCP port P on which the relay can listen, with UDP P + 1 free as well.
std::uint16_t FreePortPair(std::uint16_t avoid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    platform::Socket tcp = platform::Socket::OpenTcp();
    if (!tcp.Valid() || !tcp.Bind(0)) continue;
    platform::Ipv4Endpoint local;
    if (!tcp.LocalAddress(local) || local.port == 0 || local.port >= 65534) continue;
    if (avoid != 0 && local.port <= avoid + 1 && local.port + 1 >= avoid) continue;
    platform::Socket udp = platform::Socket::OpenUdp();
    if (udp.Valid() && udp.Bind(static_cast<std::uint16_t>(local.port + 1))) return local.port;
  }
  return 0;
}

class LaunchedRelay {
 public:
  ~LaunchedRelay() { Stop(); }

  // Writes the configuration and starts the binary; waits until it listens.
  bool Start(Config& config, std::string& problem) {
    char folderTemplate[] = "/tmp/lumbra-loadgen-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) {
      problem = "cannot make a temporary folder";
      return false;
    }
    folder_ = folderTemplate;
    keep_ = config.keepDir;
    config.feederPort = FreePortPair(0);
    config.clientPort = FreePortPair(config.feederPort);
    if (config.feederPort == 0 || config.clientPort == 0) {
      problem = "no free ports";
      return false;
    }
    config.serverPassword = "loadgen-feed";
    config.clientPassword = "loadgen-watch";
    config.relayAddress = platform::MakeAddress(127, 0, 0, 1);
    {
      std::ofstream file(folder_ + "/relay.ini");
      file << "// written by lumbra-loadgen\n"
           << "serverpassword " << config.serverPassword << "\n"
           << "clientpassword " << config.clientPassword << "\n"
           << "adminpassword loadgen-admin\n"
           << "maxclients 0\n"
           << "feederport " << config.feederPort << "\n"
           << "clientport " << config.clientPort << "\n"
           << "maxmsgrate 0\n";
    }
    logPath_ = folder_ + "/relay.log";
    // The relay runs in its folder, so a relative path must be made whole.
    std::error_code ignored;
    const std::string binary = std::filesystem::absolute(config.serverPath, ignored).string();
    if (::access(binary.c_str(), X_OK) != 0) {
      problem = "cannot run " + config.serverPath;
      return false;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      problem = "cannot fork";
      return false;
    }
    if (pid_ == 0) {
      int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log < 0 || ::chdir(folder_.c_str()) != 0) ::_exit(127);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::close(log);
      std::string path = binary;
      std::string ini = folder_ + "/relay.ini";
      char* argv[] = {path.data(), ini.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    config.relayPid = pid_;
    const std::int64_t deadline = SteadyMicros() + 5 * kSecond;
    while (SteadyMicros() < deadline) {
      if (!Alive()) {
        problem = "the relay ended at start; see " + logPath_;
        keep_ = true;
        return false;
      }
      std::ifstream log(logPath_);
      std::string line;
      while (std::getline(log, line)) {
        if (line == "Waiting for client connections.") return true;
      }
      SleepMicros(20'000);
    }
    problem = "the relay did not start listening; see " + logPath_;
    keep_ = true;
    return false;
  }

  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Lines of the relay's console that report errors, and the first few.
  // With `sendsToGone` (a soak, which closes and resets connections on
  // purpose) closed connections are not errors, and failed sends to a client
  // that has closed or reset (broken pipe, connection reset, also in the
  // Windows numbering) are counted there instead.
  int CountErrors(std::vector<std::string>& samples, long long* sendsToGone = nullptr) const {
    std::ifstream log(logPath_);
    std::string line;
    int count = 0;
    constexpr std::string_view kSendError = "Error sending string to client ";
    while (std::getline(log, line)) {
      if (sendsToGone != nullptr && line.rfind(kSendError, 0) == 0) {
        const std::string error = line.substr(line.rfind(' ') + 1);
        if (error == "32" || error == "104" || error == "10053" || error == "10054") {
          ++*sendsToGone;
          continue;
        }
      }
      if (line.find("Error") != std::string::npos ||
          (sendsToGone == nullptr && line.find("closed") != std::string::npos)) {
        if (samples.size() < 3) samples.push_back(line);
        ++count;
      }
    }
    return count;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!folder_.empty() && !keep_ && folder_.rfind("/tmp/lumbra-loadgen-", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    } else if (!folder_.empty() && keep_) {
      std::printf("relay folder kept: %s\n", folder_.c_str());
    }
    folder_.clear();
  }

  bool Launched() const { return !folder_.empty(); }

 private:
  std::string folder_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool keep_ = false;
};

// ---- Clients ---------------------------------------------------------------

struct Client {
  // kLeaving: sent the exit package, waits for the relay to close (soak).
  // kLeft: gone, may join again (soak).
  enum class State { kWaiting, kConnecting, kAwaitingReply, kLoggedIn, kFailed, kLeaving, kLeft };
  State state = State::kWaiting;
  std::size_t index = 0;
  // Soak: stays from start to end; only these count for loss and lateness.
  bool stable = true;
  long long frames = 0;
  long long packages = 0;
  std::int64_t leaveBy = 0;
  platform::Socket tcp;
  platform::Socket udp;
  PackageTransport transport{kFeederChunkSize};
  std::int32_t id = 0;
  std::int64_t connectedAt = 0;
  std::int64_t registerAt = 0;
  int registrations = 0;
  bool acked = false;
  bool framed = false;
};

enum Kind : std::uint64_t { kClientTcp = 0, kClientUdp = 1, kFeederTcp = 2 };
std::uint64_t Tag(Kind kind, std::size_t index) { return (std::uint64_t{index} << 2) | kind; }

class LoadGenerator {
 public:
  explicit LoadGenerator(Config config) : config_(std::move(config)) {}
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;
  ~LoadGenerator() {
    if (epoll_ >= 0) ::close(epoll_);
  }
  int Run();

 private:
  bool Watch(platform::NativeHandle handle, std::uint32_t events, std::uint64_t tag);
  void Unwatch(platform::NativeHandle handle);
  bool StartFeeder();
  void StartClient(std::size_t index);
  void FailClient(Client& client, const char* why);
  void OnClientTcp(std::size_t index, std::uint32_t events);
  void OnClientUdp(std::size_t index);
  void OnFeeder();
  void ServeTimers(std::int64_t now);
  void DrainClientTcp(Client& client);
  void DrainAll();
  // One epoll wait of at most `timeoutMs` and its events.
  void Poll(int timeoutMs);
  bool RunLogins();
  // Sizes the arrival records for `measuredClients` and sets the stream's
  // start at a random point of the relay's pass.
  void BeginStreaming(std::size_t measuredClients);
  void RunStream();
  void RunIdle();
  void SendFrame(std::int64_t now);
  void Report();

  // Soak.
  enum class LeaveWay { kExit, kClose, kReset };
  void RunSoak();
  void LeaveClient(Client& client, LeaveWay way);
  void OnLeavingTcp(Client& client);
  void FinishLeave(Client& client);
  void Churn(std::int64_t now);
  void ReportSoak();
  long long RelayCpuTicks() const {
    return config_.relayPid > 0 ? CpuTicks(config_.relayPid) : -1;
  }

  Config config_;
  LaunchedRelay launched_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  LineConnection feeder_;
  platform::Socket feederUdp_;
  std::size_t nextToStart_ = 0;
  int inFlight_ = 0;
  long long loggedIn_ = 0;
  long long failed_ = 0;
  long long dropped_ = 0;
  std::string firstFailure_;
  std::int64_t loginStart_ = 0;
  std::int64_t lastLogin_ = 0;
  std::int64_t nextRegistrationScan_ = 0;
  std::int64_t nextDrain_ = 0;

  // Streaming.
  std::int64_t streamStart_ = 0;
  std::int64_t nextFrame_ = 0;
  std::int64_t nextPackage_ = 0;
  std::uint32_t framesSent_ = 0;
  long long packagesSent_ = 0;
  std::vector<unsigned char> frame_;
  std::vector<unsigned char> unescaped_;
  long long received_ = 0;
  long long corrupt_ = 0;
  long long packagesReceived_ = 0;
  std::vector<double> lateMs_;
  // Per sequence number: wall-clock micros of the first and last arrival.
  std::vector<std::int64_t> firstArrival_;
  std::vector<std::int64_t> lastArrival_;
  std::vector<std::uint32_t> arrivals_;

  // Relay figures.
  long long rssBeforeKb_ = -1;
  long long rssAfterLoginKb_ = -1;
  double cpuPct_ = -1;
  double loginsPerSecond_ = 0;
  long long hostDropsAtStart_ = -1;
  // Longest gap between two turns of the streaming loop: when this process
  // itself was held up, its figures are suspect too.
  std::int64_t longestStallMicros_ = 0;

  // Soak: indexes of churning clients that are logged in, oldest login
  // first, and of those that left, with the time they left.
  std::deque<std::size_t> present_;
  std::deque<std::pair<std::size_t, std::int64_t>> absent_;
  bool churning_ = false;
  std::int64_t lastChurn_ = 0;
  double joinsOwed_ = 0;
  double leavesOwed_ = 0;
  long long stableCount_ = 0;
  long long loggedInAtStart_ = 0;
  long long joins_ = 0;
  long long leaves_ = 0;
  long long leavesByWay_[3] = {0, 0, 0};
  long long exitUnanswered_ = 0;
  // The client count of the relay's last status package to the feeder.
  long long relayClients_ = -1;
  long long fdsBase_ = -1;
  long long fdsStart_ = -1;
  long long fdsEnd_ = -1;
  long long rssStartKb_ = -1;
  long long rssEndKb_ = -1;
  // From the last leave to the relay's count of the stable clients; -1 if
  // it never came.
  double endLeaveMs_ = -1;
};

bool LoadGenerator::Watch(platform::NativeHandle handle, std::uint32_t events,
                          std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  const int fd = static_cast<int>(handle);
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0) return true;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void LoadGenerator::Unwatch(platform::NativeHandle handle) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, static_cast<int>(handle), nullptr);
}

bool LoadGenerator::StartFeeder() {
  const platform::Ipv4Endpoint tcp{config_.relayAddress, config_.feederPort};
  if (!feeder_.Connect(tcp)) {
    std::printf("lumbra-loadgen: cannot connect to the feeder port %u\n", config_.feederPort);
    return false;
  }
  feeder_.Send(Concat("1 ", config_.serverPassword, " loadgen ", config_.delay, "\r\n"));
  const std::int64_t deadline = SteadyMicros() + 5 * kSecond;
  while (SteadyMicros() < deadline) {
    if (!feeder_.ReceiveWithin(100)) break;
    if (auto line = feeder_.NextLine()) {
      if (LeadingInt(*line) != 8) {
        std::printf("lumbra-loadgen: feeder login refused: %.*s\n",
                    static_cast<int>(Trimmed(*line).size()), Trimmed(*line).data());
        return false;
      }
      for (long long slot = 0; slot < config_.initStrings; ++slot) {
        feeder_.Send(Concat("2 ", slot, " lumbra-loadgen init string ", slot, "\r\n"));
      }
      feederUdp_ = platform::Socket::OpenUdp();
      feederUdp_.SetNonBlocking();
      return feederUdp_.Valid() && Watch(feeder_.Socket().Handle(), EPOLLIN, Tag(kFeederTcp, 0));
    }
  }
  std::printf("lumbra-loadgen: no feeder login reply\n");
  return false;
}

void LoadGenerator::FailClient(Client& client, const char* why) {
  if (client.state == Client::State::kLoggedIn) {
    ++dropped_;
    --loggedIn_;
  } else {
    ++failed_;
    if (client.state == Client::State::kConnecting ||
        client.state == Client::State::kAwaitingReply) {
      --inFlight_;
    }
  }
  if (firstFailure_.empty()) firstFailure_ = why;
  if (client.tcp.Valid()) Unwatch(client.tcp.Handle());
  if (client.udp.Valid()) Unwatch(client.udp.Handle());
  client.tcp.Close();
  client.udp.Close();
  client.transport.Reset();
  client.state = Client::State::kFailed;
  if (config_.mode == Mode::kSoak && !client.stable) {
    // A churning client may try again later.
    client.state = Client::State::kLeft;
    absent_.emplace_back(client.index, SteadyMicros());
  }
}

void LoadGenerator::StartClient(std::size_t index) {
  Client& client = *clients_[index];
  client.index = index;
  client.id = 0;
  client.registrations = 0;
  client.acked = false;
  client.framed = false;
  client.transport.Reset();
  client.udp = platform::Socket::OpenUdp();
  int one = 1;
  if (!client.udp.Valid() || !client.udp.BindLoopback(0) || !client.udp.SetNonBlocking() ||
      ::setsockopt(static_cast<int>(client.udp.Handle()), SOL_SOCKET, SO_TIMESTAMPNS, &one,
                   sizeof(one)) != 0 ||
      !Watch(client.udp.Handle(), EPOLLIN, Tag(kClientUdp, index))) {
    client.state = Client::State::kAwaitingReply;  // counted in flight by FailClient
    ++inFlight_;
    FailClient(client, "cannot open a UDP socket (open files limit?)");
    return;
  }
  client.tcp = platform::Socket::OpenTcp();
  ++inFlight_;
  client.state = Client::State::kConnecting;
  client.connectedAt = SteadyMicros();
  if (!client.tcp.Valid() || !client.tcp.SetNonBlocking()) {
    FailClient(client, "cannot open a TCP socket (open files limit?)");
    return;
  }
  const platform::Ipv4Endpoint to{config_.relayAddress, config_.clientPort};
  if (!client.tcp.Connect(to) && platform::LastError() != EINPROGRESS) {
    FailClient(client, "connect failed");
    return;
  }
  // Writable once connected; the login goes out then.
  Watch(client.tcp.Handle(), EPOLLOUT | EPOLLIN, Tag(kClientTcp, index));
}

void LoadGenerator::OnClientTcp(std::size_t index, std::uint32_t events) {
  Client& client = *clients_[index];
  if (client.state == Client::State::kLeaving) {
    OnLeavingTcp(client);
    return;
  }
  if (client.state == Client::State::kConnecting) {
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(static_cast<int>(client.tcp.Handle()), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || (events & EPOLLERR) != 0) {
      FailClient(client, "connect refused");
      return;
    }
    const std::string login = Concat("1 ", config_.clientPassword, "\r\n");
    int sendError = 0;
    client.transport.Send(client.tcp, login.data(), login.size(), sendError);
    client.state = Client::State::kAwaitingReply;
    Watch(client.tcp.Handle(), EPOLLIN, Tag(kClientTcp, index));
  }
  if (client.state != Client::State::kAwaitingReply) return;
  int error = 0;
  if (client.transport.Receive(client.tcp, error) != PackageTransport::ReceiveResult::kOk ||
      (error == 0 && client.transport.lines.empty())) {
    FailClient(client, "the relay closed the connection during login");
    return;
  }
  if (client.transport.lines.empty()) return;
  const std::string reply = client.transport.lines.PopFront();
  if (LeadingInt(reply) != 8) {
    FailClient(client, "login refused");
    return;
  }
  client.id = LeadingInt(std::string_view(reply).substr(1));
  client.transport.lines.clear();
  client.state = Client::State::kLoggedIn;
  client.registerAt =
      SteadyMicros() + kRegistrationDelay + config_.initStrings * 25'000;
  --inFlight_;
  ++loggedIn_;
  lastLogin_ = SteadyMicros();
  if (config_.mode == Mode::kSoak && !client.stable) {
    present_.push_back(index);
    // Every login after the first ones is a join of the churn.
    if (loggedInAtStart_ > 0) ++joins_;
  }
  // From now on its TCP side is drained in sweeps: every login sends a status
  // package to every client, and waking for each would cost more than the
  // relay's own work.
  Unwatch(client.tcp.Handle());
}

// Wall-clock microseconds at which the kernel queued the datagram, taken
// from its SO_TIMESTAMPNS stamp; `fallback` when there is none.
std::int64_t KernelArrival(msghdr& message, std::int64_t fallback) {
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(item), sizeof(stamp));
      return static_cast<std::int64_t>(stamp.tv_sec) * kSecond + stamp.tv_nsec / 1000;
    }
  }
  return fallback;
}

void LoadGenerator::OnClientUdp(std::size_t index) {
  Client& client = *clients_[index];
  unsigned char datagram[kDatagramBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    // recvmsg rather than the platform layer: the kernel's receive time
    // keeps this process's own delays (it shares the CPU with the relay)
    // out of the lateness and the spread.
    iovec part{datagram, sizeof(datagram)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(static_cast<int>(client.udp.Handle()), &message, MSG_DONTWAIT);
    if (got < 0) return;
    const std::int64_t arrival = KernelArrival(message, WallMicros());
    const auto length = static_cast<std::size_t>(got);
    if (length == sizeof(kAcknowledgement) &&
        std::equal(datagram, datagram + length, kAcknowledgement)) {
      client.acked = true;
      continue;
    }
    client.framed = true;
    StreamStamp stamp;
    if ((message.msg_flags & MSG_TRUNC) != 0 || !UnescapeFrame(datagram, length, unescaped_) ||
        ReadStreamFrame(unescaped_.data(), unescaped_.size(), arrival, stamp) !=
            StreamCheck::kValid ||
        stamp.sequence >= arrivals_.size()) {
      ++corrupt_;
      continue;
    }
    // A churning client's frames only show that it is served.
    if (!client.stable) continue;
    ++received_;
    ++client.frames;
    lateMs_.push_back(
        static_cast<double>(arrival - stamp.sentWallMicros - config_.delay * kSecond) / 1000.0);
    const std::size_t seq = stamp.sequence;
    if (arrivals_[seq]++ == 0) firstArrival_[seq] = arrival;
    firstArrival_[seq] = std::min(firstArrival_[seq], arrival);
    lastArrival_[seq] = std::max(lastArrival_[seq], arrival);
  }
}

void LoadGenerator::OnFeeder() {
  if (!feeder_.Receive()) {
    std::printf("lumbra-loadgen: the relay closed the feeder connection\n");
    Unwatch(feeder_.Socket().Handle());
    feeder_.Close();
    return;
  }
  while (auto line = feeder_.NextLine()) {
    int type = 0;
    int feeder = 0;
    int count = 0;
    if (std::sscanf(line->c_str(), "%d %d %d", &type, &feeder, &count) == 3 && type == 5) {
      relayClients_ = count;
    }
  }
}

void LoadGenerator::DrainClientTcp(Client& client) {
  if (client.state != Client::State::kLoggedIn) return;
  int error = 0;
  const auto result = client.transport.Receive(client.tcp, error);
  while (!client.transport.lines.empty()) {
    if (LeadingInt(client.transport.lines.PopFront()) == 4 && client.stable) {
      ++packagesReceived_;
      ++client.packages;
    }
  }
  if (result != PackageTransport::ReceiveResult::kOk) {
    FailClient(client, "the relay dropped a logged-in client");
  }
}

void LoadGenerator::DrainAll() {
  for (auto& client : clients_) DrainClientTcp(*client);
}

void LoadGenerator::ServeTimers(std::int64_t now) {
  if (now >= nextDrain_) {
    DrainAll();
    nextDrain_ = now + kDrainInterval;
  }
  if (now < nextRegistrationScan_) return;
  nextRegistrationScan_ = now + 20'000;
  for (auto& owned : clients_) {
    Client& client = *owned;
    if (client.state == Client::State::kLeaving && now > client.leaveBy) {
      // The relay did not close the connection after the exit package.
      ++exitUnanswered_;
      FinishLeave(client);
      continue;
    }
    if ((client.state == Client::State::kConnecting ||
         client.state == Client::State::kAwaitingReply) &&
        now - client.connectedAt > kLoginTimeout) {
      FailClient(client, "no login reply within 10 s");
      continue;
    }
    if (client.state != Client::State::kLoggedIn || client.acked || client.framed ||
        client.registrations >= kRegistrationTries || now < client.registerAt) {
      continue;
    }
    unsigned char datagram[8] = {0, 0, 0, 0};
    const auto id = static_cast<std::uint32_t>(client.id);
    for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<unsigned char>(id >> (8 * i));
    client.udp.SendTo(datagram, sizeof(datagram),
                      platform::Ipv4Endpoint{config_.relayAddress,
                                             static_cast<std::uint16_t>(config_.clientPort + 1)});
    ++client.registrations;
    client.registerAt = now + kRegistrationRetry;
  }
}

void LoadGenerator::Poll(int timeoutMs) {
  static epoll_event events[4096];
  const int ready = ::epoll_wait(epoll_, events, 4096, std::max(0, timeoutMs));
  for (int i = 0; i < ready; ++i) {
    const std::uint64_t tag = events[i].data.u64;
    const auto index = static_cast<std::size_t>(tag >> 2);
    switch (static_cast<Kind>(tag & 3)) {
      case kClientTcp:
        OnClientTcp(index, events[i].events);
        break;
      case kClientUdp:
        OnClientUdp(index);
        break;
      case kFeederTcp:
        OnFeeder();
        break;
    }
  }
}

bool LoadGenerator::RunLogins() {
  const auto total = static_cast<std::size_t>(config_.clients);
  loginStart_ = SteadyMicros();
  // Bounded: even at a tenth of the relay's pace every login would be done.
  const std::int64_t deadline = loginStart_ + 30 * kSecond + config_.clients * 200'000;
  std::int64_t nextProgress = loginStart_ + 10 * kSecond;
  while (!StopRequested() && static_cast<std::size_t>(loggedIn_ + failed_ + dropped_) < total) {
    const std::int64_t now = SteadyMicros();
    if (now > deadline) {
      std::printf("lumbra-loadgen: login phase timed out\n");
      break;
    }
    if (launched_.Launched() && !launched_.Alive()) {
      std::printf("lumbra-loadgen: the relay ended during the login phase\n");
      return false;
    }
    while (inFlight_ < config_.window && nextToStart_ < total) StartClient(nextToStart_++);
    if (now >= nextProgress) {
      std::printf("logging in: %lld of %zu clients\n", loggedIn_, total);
      nextProgress += 10 * kSecond;
    }
    ServeTimers(now);
    Poll(5);
  }
  if (loggedIn_ > 0 && lastLogin_ > loginStart_) {
    loginsPerSecond_ = static_cast<double>(loggedIn_) /
                       (static_cast<double>(lastLogin_ - loginStart_) / 1e6);
  }
  // Let the registrations settle: every client acknowledged, or out of tries.
  const std::int64_t settle = SteadyMicros() + 3 * kSecond;
  while (!StopRequested() && SteadyMicros() < settle) {
    bool pending = false;
    for (const auto& client : clients_) {
      if (client->state == Client::State::kLoggedIn && !client->acked &&
          client->registrations < kRegistrationTries) {
        pending = true;
        break;
      }
    }
    if (!pending) break;
    ServeTimers(SteadyMicros());
    Poll(5);
  }
  return loggedIn_ > 0;
}

void LoadGenerator::SendFrame(std::int64_t now) {
  StreamStamp stamp;
  stamp.frameTime = static_cast<std::int32_t>((now - streamStart_) / 1000);
  stamp.sequence = framesSent_;
  // Wall-clock, like the kernel's receive stamps it is compared with.
  stamp.sentWallMicros = WallMicros();
  BuildStreamFrame(stamp, static_cast<std::size_t>(config_.size), frame_);
  const platform::Ipv4Endpoint to{config_.relayAddress,
                                  static_cast<std::uint16_t>(config_.feederPort + 1)};
  if (feederUdp_.SendTo(frame_.data(), frame_.size(), to) >= 0) ++framesSent_;
  if (now >= nextPackage_) {
    feeder_.Send(Concat("4 lumbra-loadgen package ", packagesSent_++, "\r\n"));
    nextPackage_ += kSecond;
  }
}

void LoadGenerator::BeginStreaming(std::size_t measuredClients) {
  const auto capacity = static_cast<std::size_t>(config_.seconds * config_.fps) + 16;
  firstArrival_.assign(capacity, 0);
  lastArrival_.assign(capacity, 0);
  arrivals_.assign(capacity, 0);
  lateMs_.reserve(std::min<std::size_t>(capacity * measuredClients, 50'000'000));
  // The relay anchors its schedule on the moment its pass reads the first
  // frame. Coming straight after the last acknowledgement, which leaves at
  // the end of a pass, the first frame would always wait almost a whole pass
  // for that read, and every frame would look 20 ms later than is typical.
  // Start at a random point of a pass instead.
  std::random_device entropy;
  SleepMicros(static_cast<std::int64_t>(entropy() % 20'000));
  streamStart_ = SteadyMicros();
  nextFrame_ = streamStart_;
  nextPackage_ = streamStart_;
}

void LoadGenerator::RunStream() {
  BeginStreaming(static_cast<std::size_t>(loggedIn_));
  const auto interval = static_cast<std::int64_t>(1e6 / config_.fps);
  const std::int64_t sendEnd = streamStart_ + static_cast<std::int64_t>(config_.seconds * 1e6);
  // Frames go out of the relay one delay after they went in: measure its CPU
  // over that window, and give the last ones a second to arrive.
  const std::int64_t cpuFrom = streamStart_ + config_.delay * kSecond;
  const std::int64_t cpuTo = sendEnd + config_.delay * kSecond;
  const std::int64_t end = cpuTo + kSecond;
  long long ticksFrom = -1;
  long long ticksTo = -1;
  std::int64_t cpuFromActual = 0;
  std::int64_t cpuToActual = 0;
  std::int64_t previous = SteadyMicros();
  while (!StopRequested()) {
    const std::int64_t now = SteadyMicros();
    longestStallMicros_ = std::max(longestStallMicros_, now - previous);
    previous = now;
    if (now >= end) break;
    if (ticksFrom < 0 && now >= cpuFrom) {
      ticksFrom = RelayCpuTicks();
      cpuFromActual = now;
    }
    if (ticksTo < 0 && now >= cpuTo) {
      ticksTo = RelayCpuTicks();
      cpuToActual = now;
    }
    if (now < sendEnd && now >= nextFrame_ && arrivals_.size() > framesSent_ + 1) {
      SendFrame(now);
      nextFrame_ += interval;
      if (now - nextFrame_ > kSecond) nextFrame_ = now + interval;
    }
    ServeTimers(now);
    std::int64_t wake = std::min(now + 10'000, end);
    if (now < sendEnd) wake = std::min(wake, nextFrame_);
    Poll(static_cast<int>((wake - now) / 1000));
  }
  DrainAll();
  if (ticksFrom >= 0 && ticksTo >= 0 && cpuToActual > cpuFromActual) {
    const double seconds = static_cast<double>(cpuToActual - cpuFromActual) / 1e6;
    cpuPct_ = 100.0 * static_cast<double>(ticksTo - ticksFrom) /
              static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
  }
}

void LoadGenerator::RunIdle() {
  // A second for the last registrations and status packages to pass.
  const std::int64_t settle = SteadyMicros() + kSecond;
  while (!StopRequested() && SteadyMicros() < settle) {
    ServeTimers(SteadyMicros());
    Poll(10);
  }
  const long long ticksFrom = RelayCpuTicks();
  const std::int64_t from = SteadyMicros();
  const std::int64_t end = from + static_cast<std::int64_t>(config_.seconds * 1e6);
  while (!StopRequested() && SteadyMicros() < end) {
    ServeTimers(SteadyMicros());
    Poll(10);
  }
  const long long ticksTo = RelayCpuTicks();
  const std::int64_t to = SteadyMicros();
  if (ticksFrom >= 0 && ticksTo >= 0 && to > from) {
    cpuPct_ = 100.0 * static_cast<double>(ticksTo - ticksFrom) /
              static_cast<double>(::sysconf(_SC_CLK_TCK)) / (static_cast<double>(to - from) / 1e6);
  }
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

void LoadGenerator::Report() {
  const bool stream = config_.mode == Mode::kStream;
  long long unacked = 0;
  for (const auto& client : clients_) {
    if (client->state == Client::State::kLoggedIn && !client->acked) ++unacked;
  }
  const long long expected = stream ? static_cast<long long>(framesSent_) * loggedIn_ : 0;
  const double lossPct =
      expected > 0 ? 100.0 * static_cast<double>(expected - received_) / static_cast<double>(expected)
                   : 0.0;
  std::vector<double> spread;
  for (std::size_t seq = 0; seq < framesSent_ && seq < arrivals_.size(); ++seq) {
    if (arrivals_[seq] > 0) {
      spread.push_back(static_cast<double>(lastArrival_[seq] - firstArrival_[seq]) / 1000.0);
    }
  }
  const double lateP50 = Percentile(lateMs_, 0.5);
  const double lateP99 = Percentile(lateMs_, 0.99);
  const double lateMax = lateMs_.empty() ? 0.0 : *std::max_element(lateMs_.begin(), lateMs_.end());
  // Close to the wait of the first frame for the relay's read that anchored
  // the schedule (0 to 20 ms); every frame carries it.
  const double lateMin = lateMs_.empty() ? 0.0 : *std::min_element(lateMs_.begin(), lateMs_.end());
  const double spreadP50 = Percentile(spread, 0.5);
  const double spreadMax = spread.empty() ? 0.0 : *std::max_element(spread.begin(), spread.end());
  long long peakKb = -1;
  if (config_.relayPid > 0) peakKb = StatusKb(config_.relayPid, "VmHWM:");
  double perClientKb = -1;
  if (rssBeforeKb_ >= 0 && rssAfterLoginKb_ >= 0 && loggedIn_ > 0) {
    perClientKb = static_cast<double>(rssAfterLoginKb_ - rssBeforeKb_) /
                  static_cast<double>(loggedIn_);
  }
  const long long dropsNow = HostBacklogDrops();
  const long long hostDrops =
      hostDropsAtStart_ >= 0 && dropsNow >= 0 ? dropsNow - hostDropsAtStart_ : -1;
  std::vector<std::string> errorSamples;
  const int relayErrors = launched_.Launched() ? launched_.CountErrors(errorSamples) : -1;

  std::printf("clients: %lld logged in, %lld failed, %lld dropped, %lld unacknowledged; %.1f logins/s\n",
              loggedIn_, failed_, dropped_, unacked, loginsPerSecond_);
  if (!firstFailure_.empty()) std::printf("first client failure: %s\n", firstFailure_.c_str());
  if (stream) {
    std::printf("frames: %u sent, %lld datagrams expected, %lld received, loss %.3f%%, %lld corrupt\n",
                framesSent_, expected, received_, lossPct, corrupt_);
    std::printf("packages: %lld expected, %lld received\n", packagesSent_ * loggedIn_,
                packagesReceived_);
    std::printf("lateness: p50 %.1f ms, p99 %.1f ms, max %.1f ms, min %.1f ms\n", lateP50, lateP99,
                lateMax, lateMin);
    std::printf("spread of one frame over all clients: p50 %.1f ms, max %.1f ms\n", spreadP50,
                spreadMax);
    std::printf("load generator: longest stall %.1f ms\n",
                static_cast<double>(longestStallMicros_) / 1000.0);
  }
  if (config_.relayPid > 0) {
    std::printf("relay: cpu %.1f%% of one core, peak rss %lld kB, %.1f kB per client\n", cpuPct_,
                peakKb, perClientKb);
  }
  for (const std::string& line : errorSamples) std::printf("relay said: %s\n", line.c_str());
  if (hostDrops > 0) {
    std::printf("host: the kernel dropped %lld packets of full receive backlogs during the run "
                "(any process's, loopback included)\n", hostDrops);
  }

  std::string summary = Concat("summary mode=", stream ? "stream" : "idle",
                               " clients=", config_.clients, " logged_in=", loggedIn_);
  if (stream) {
    summary += Concat(" fps=", Fixed(config_.fps, 0), " size=", config_.size,
                      " delay=", config_.delay, " frames=", framesSent_,
                      " expected=", expected, " received=", received_,
                      " loss=", Fixed(lossPct / 100.0, 5), " corrupt=", corrupt_,
                      " late_p50_ms=", Fixed(lateP50, 1), " late_p99_ms=", Fixed(lateP99, 1),
                      " late_max_ms=", Fixed(lateMax, 1), " late_min_ms=", Fixed(lateMin, 1),
                      " spread_p50_ms=", Fixed(spreadP50, 1),
                      " spread_max_ms=", Fixed(spreadMax, 1),
                      " gen_stall_ms=", Fixed(static_cast<double>(longestStallMicros_) / 1000.0, 1),
                      " packages_expected=", packagesSent_ * loggedIn_,
                      " packages_received=", packagesReceived_);
  }
  summary += Concat(" seconds=", Fixed(config_.seconds, 0), " cpu_pct=", Fixed(cpuPct_, 1),
                    " rss_peak_kb=", peakKb, " rss_per_client_kb=", Fixed(perClientKb, 1),
                    " logins_per_s=", Fixed(loginsPerSecond_, 1), " login_failed=", failed_,
                    " dropped=", dropped_, " unacked=", unacked, " relay_errors=", relayErrors,
                    " host_drops=", hostDrops);
  std::printf("%s\n", summary.c_str());
}

// ---- Soak ------------------------------------------------------------------

// Reads and drops what the relay has sent. False once the relay closed the
// connection or it failed; true while it is open.
bool DiscardInput(platform::Socket& socket) {
  char buffer[4096];
  for (int chunk = 0; chunk < 256; ++chunk) {
    const long got = socket.Receive(buffer, sizeof(buffer));
    if (got > 0) continue;
    if (got == 0) return false;
    return platform::IsWouldBlock(platform::LastError());
  }
  return true;
}

void LoadGenerator::LeaveClient(Client& client, LeaveWay way) {
  if (client.udp.Valid()) Unwatch(client.udp.Handle());
  client.udp.Close();
  --loggedIn_;
  ++leaves_;
  ++leavesByWay_[static_cast<int>(way)];
  // What is still unread would turn a plain close into a reset.
  DiscardInput(client.tcp);
  client.transport.Reset();
  if (way == LeaveWay::kExit) {
    const std::string exit = "6 lumbra-loadgen leaving\r\n";
    int error = 0;
    client.transport.Send(client.tcp, exit.data(), exit.size(), error);
    client.state = Client::State::kLeaving;
    client.leaveBy = SteadyMicros() + kExitAnswerTimeout;
    Watch(client.tcp.Handle(), EPOLLIN, Tag(kClientTcp, client.index));
    return;
  }
  if (way == LeaveWay::kReset) platform::SetResetOnClose(client.tcp);
  FinishLeave(client);
}

void LoadGenerator::OnLeavingTcp(Client& client) {
  // The relay answers the exit package by closing the connection.
  if (!DiscardInput(client.tcp)) FinishLeave(client);
}

void LoadGenerator::FinishLeave(Client& client) {
  if (client.tcp.Valid()) Unwatch(client.tcp.Handle());
  client.tcp.Close();
  client.transport.Reset();
  client.state = Client::State::kLeft;
  absent_.emplace_back(client.index, SteadyMicros());
}

void LoadGenerator::Churn(std::int64_t now) {
  if (!churning_ || config_.churnPerSecond <= 0) return;
  // Owed joins and leaves grow with time; a backlog (joins wait for the
  // relay's pace) is capped so that it never turns into a burst.
  if (lastChurn_ == 0) lastChurn_ = now;
  const double grown = config_.churnPerSecond * static_cast<double>(now - lastChurn_) / 1e6;
  lastChurn_ = now;
  const double cap = std::max(2.0, config_.churnPerSecond);
  leavesOwed_ = std::min(cap, leavesOwed_ + grown);
  joinsOwed_ = std::min(cap, joinsOwed_ + grown);
  while (leavesOwed_ >= 1 && !present_.empty()) {
    Client& client = *clients_[present_.front()];
    present_.pop_front();
    if (client.state != Client::State::kLoggedIn) continue;  // dropped already
    LeaveClient(client, static_cast<LeaveWay>(leaves_ % 3));
    leavesOwed_ -= 1;
  }
  while (joinsOwed_ >= 1 && inFlight_ < config_.window && !absent_.empty() &&
         absent_.front().second + kRejoinPause <= now) {
    const std::size_t index = absent_.front().first;
    absent_.pop_front();
    if (clients_[index]->state != Client::State::kLeft) continue;
    StartClient(index);
    joinsOwed_ -= 1;
  }
}

void LoadGenerator::RunSoak() {
  loggedInAtStart_ = loggedIn_;
  // Start once the relay counts every client, so that nothing of the
  // logins is still on its way.
  const std::int64_t settle = SteadyMicros() + 3 * kSecond;
  while (!StopRequested() && SteadyMicros() < settle && relayClients_ != loggedIn_) {
    ServeTimers(SteadyMicros());
    Poll(10);
  }
  if (config_.relayPid > 0) {
    fdsStart_ = OpenFiles(config_.relayPid);
    rssStartKb_ = StatusKb(config_.relayPid, "VmRSS:");
  }
  std::printf("soak: start with %lld clients (%lld stable): relay rss %lld kB, %lld open files\n",
              loggedIn_, stableCount_, rssStartKb_, fdsStart_);

  BeginStreaming(static_cast<std::size_t>(stableCount_));
  const auto interval = static_cast<std::int64_t>(1e6 / config_.fps);
  const std::int64_t sendEnd = streamStart_ + static_cast<std::int64_t>(config_.seconds * 1e6);
  std::int64_t nextProgress = streamStart_ + kSoakProgressInterval;
  std::int64_t nextAliveCheck = streamStart_ + kSecond;
  const long long ticksFrom = RelayCpuTicks();
  churning_ = true;
  Churn(streamStart_);
  bool relayEnded = false;
  while (!StopRequested()) {
    const std::int64_t now = SteadyMicros();
    if (now >= sendEnd) break;
    if (now >= nextFrame_ && arrivals_.size() > framesSent_ + 1) {
      SendFrame(now);
      nextFrame_ += interval;
      if (now - nextFrame_ > kSecond) nextFrame_ = now + interval;
    }
    Churn(now);
    if (now >= nextAliveCheck) {
      nextAliveCheck = now + kSecond;
      if (launched_.Launched() && !launched_.Alive()) {
        std::printf("lumbra-loadgen: the relay ended during the soak\n");
        relayEnded = true;
        break;
      }
    }
    if (now >= nextProgress) {
      nextProgress += kSoakProgressInterval;
      const long long pid = config_.relayPid;
      std::printf("soak: %lld s of %.0f: relay rss %lld kB, %lld open files, %lld clients; "
                  "%lld joins, %lld leaves\n",
                  static_cast<long long>((now - streamStart_) / kSecond), config_.seconds,
                  pid > 0 ? StatusKb(config_.relayPid, "VmRSS:") : -1LL,
                  pid > 0 ? OpenFiles(config_.relayPid) : -1LL, relayClients_, joins_, leaves_);
    }
    ServeTimers(now);
    const std::int64_t wake = std::min({now + 10'000, nextFrame_, sendEnd});
    Poll(static_cast<int>(std::max<std::int64_t>(0, wake - now) / 1000));
  }
  const long long ticksTo = RelayCpuTicks();
  const std::int64_t cpuTo = SteadyMicros();
  if (ticksFrom >= 0 && ticksTo >= 0 && cpuTo > streamStart_) {
    cpuPct_ = 100.0 * static_cast<double>(ticksTo - ticksFrom) /
              static_cast<double>(::sysconf(_SC_CLK_TCK)) /
              (static_cast<double>(cpuTo - streamStart_) / 1e6);
  }
  churning_ = false;
  if (relayEnded) return;

  // The end: the last frames arrive, joins in flight finish and exits are
  // answered; then every churning client leaves. That comes after the
  // frames because the relay sends a status package to every client for
  // each removal: a mass leave holds it up for a while. Plain closes go
  // first: the relay only notices one when a later send to it is reset, and
  // the status packages of the other leaves are such sends.
  const std::int64_t framesDone = sendEnd + config_.delay * kSecond + kSecond;
  const std::int64_t quiet =
      std::max(framesDone, SteadyMicros() + kLoginTimeout + kExitAnswerTimeout);
  auto busy = [this] {
    if (inFlight_ > 0) return true;
    for (const auto& client : clients_) {
      if (client->state == Client::State::kLeaving) return true;
    }
    return false;
  };
  for (;;) {
    const std::int64_t now = SteadyMicros();
    if (StopRequested() || now >= quiet || (now >= framesDone && !busy())) break;
    ServeTimers(now);
    Poll(5);
  }
  std::vector<std::pair<LeaveWay, Client*>> leaving;
  for (auto& client : clients_) {
    if (!client->stable && client->state == Client::State::kLoggedIn) {
      leaving.emplace_back(static_cast<LeaveWay>((leaves_ + leaving.size()) % 3), client.get());
    }
  }
  std::stable_sort(leaving.begin(), leaving.end(), [](const auto& a, const auto& b) {
    return (a.first == LeaveWay::kClose) > (b.first == LeaveWay::kClose);
  });
  if (!leaving.empty() && leaving.back().first == LeaveWay::kClose) {
    leaving.back().first = LeaveWay::kReset;
  }
  bool closesDone = false;
  for (auto& [way, client] : leaving) {
    if (way != LeaveWay::kClose && !closesDone) {
      closesDone = true;
      // Let the closes arrive before the leaves whose status packages
      // reveal them.
      const std::int64_t pause = SteadyMicros() + 100'000;
      while (SteadyMicros() < pause) Poll(5);
    }
    LeaveClient(*client, way);
  }
  // Until the relay counts only the stable clients.
  const std::int64_t leftAt = SteadyMicros();
  long long stayed = 0;
  for (const auto& client : clients_) {
    if (client->stable && client->state == Client::State::kLoggedIn) ++stayed;
  }
  const std::int64_t giveUp = leftAt + 15 * kSecond;
  for (;;) {
    const std::int64_t now = SteadyMicros();
    if (StopRequested() || now >= giveUp) break;
    if (relayClients_ == stayed && !busy()) {
      endLeaveMs_ = static_cast<double>(now - leftAt) / 1000.0;
      break;
    }
    ServeTimers(now);
    Poll(10);
  }
  // A few passes for the relay to delete what it removed last.
  const std::int64_t passes = SteadyMicros() + 100'000;
  while (SteadyMicros() < passes) Poll(10);
  DrainAll();
  if (config_.relayPid > 0) {
    fdsEnd_ = OpenFiles(config_.relayPid);
    rssEndKb_ = StatusKb(config_.relayPid, "VmRSS:");
  }
}

void LoadGenerator::ReportSoak() {
  long long stayed = 0;
  long long received = 0;
  long long packages = 0;
  for (const auto& client : clients_) {
    if (!client->stable || client->state != Client::State::kLoggedIn) continue;
    ++stayed;
    received += client->frames;
    packages += client->packages;
  }
  const long long expected = static_cast<long long>(framesSent_) * stayed;
  const double loss =
      expected > 0 ? static_cast<double>(expected - received) / static_cast<double>(expected) : 0.0;
  const double lateP50 = Percentile(lateMs_, 0.5);
  const double lateP99 = Percentile(lateMs_, 0.99);
  const double lateMax = lateMs_.empty() ? 0.0 : *std::max_element(lateMs_.begin(), lateMs_.end());
  const long long peakKb = config_.relayPid > 0 ? StatusKb(config_.relayPid, "VmHWM:") : -1;
  // Open files the end has beyond what the start had per client.
  long long fdsExtra = -1;
  if (fdsBase_ >= 0 && fdsStart_ >= 0 && fdsEnd_ >= 0 && loggedInAtStart_ > 0) {
    const double perClient =
        static_cast<double>(fdsStart_ - fdsBase_) / static_cast<double>(loggedInAtStart_);
    fdsExtra = fdsEnd_ - fdsBase_ -
               static_cast<long long>(std::llround(perClient * static_cast<double>(stayed)));
  }
  const long long dropsNow = HostBacklogDrops();
  const long long hostDrops =
      hostDropsAtStart_ >= 0 && dropsNow >= 0 ? dropsNow - hostDropsAtStart_ : -1;
  std::vector<std::string> errorSamples;
  long long sendsToGone = 0;
  const int relayErrors =
      launched_.Launched() ? launched_.CountErrors(errorSamples, &sendsToGone) : -1;
  if (!launched_.Launched()) sendsToGone = -1;

  std::printf("clients: %lld logged in at start (%lld stable), %lld stayed to the end, "
              "%lld login failures, %lld dropped\n",
              loggedInAtStart_, stableCount_, stayed, failed_, dropped_);
  if (!firstFailure_.empty()) std::printf("first client failure: %s\n", firstFailure_.c_str());
  std::printf("churn: %lld joins, %lld leaves (%lld exit, %lld close, %lld reset), "
              "%lld exits the relay did not close\n",
              joins_, leaves_, leavesByWay_[0], leavesByWay_[1], leavesByWay_[2], exitUnanswered_);
  std::printf("stable clients: %lld datagrams expected, %lld received, loss %.3f%%, %lld corrupt; "
              "packages %lld of %lld\n",
              expected, received, 100.0 * loss, corrupt_, packages, packagesSent_ * stayed);
  std::printf("lateness: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", lateP50, lateP99, lateMax);
  std::printf("relay: rss %lld kB at start, %lld kB at end, peak %lld kB; open files %lld before "
              "the clients, %lld at start, %lld at end (%lld beyond the clients left); "
              "%lld clients counted at end, %.0f ms after the last leave; cpu %.1f%%\n",
              rssStartKb_, rssEndKb_, peakKb, fdsBase_, fdsStart_, fdsEnd_, fdsExtra,
              relayClients_, endLeaveMs_, cpuPct_);
  std::printf("relay log: %d errors, %lld failed sends to clients that had closed or reset "
              "and were not yet removed\n", relayErrors, sendsToGone);
  for (const std::string& line : errorSamples) std::printf("relay said: %s\n", line.c_str());
  if (hostDrops > 0) {
    std::printf("host: the kernel dropped %lld packets of full receive backlogs during the run "
                "(any process's, loopback included)\n", hostDrops);
  }
  std::printf("%s\n",
              Concat("summary mode=soak clients=", config_.clients,
                     " logged_in=", loggedInAtStart_, " stable=", stableCount_,
                     " stayed=", stayed, " churn_per_s=", Fixed(config_.churnPerSecond, 1),
                     " fps=", Fixed(config_.fps, 0), " size=", config_.size,
                     " delay=", config_.delay, " seconds=", Fixed(config_.seconds, 0),
                     " frames=", framesSent_, " joins=", joins_, " leaves=", leaves_,
                     " leaves_exit=", leavesByWay_[0], " leaves_close=", leavesByWay_[1],
                     " leaves_reset=", leavesByWay_[2], " exit_unanswered=", exitUnanswered_,
                     " login_failed=", failed_, " dropped=", dropped_,
                     " relay_clients_end=", relayClients_,
                     " end_leave_ms=", Fixed(endLeaveMs_, 0),
                     " rss_start_kb=", rssStartKb_, " rss_end_kb=", rssEndKb_,
                     " rss_peak_kb=", peakKb, " fds_base=", fdsBase_,
                     " fds_start=", fdsStart_, " fds_end=", fdsEnd_, " fds_extra=", fdsExtra,
                     " expected=", expected, " received=", received,
                     " loss=", Fixed(loss, 5), " corrupt=", corrupt_,
                     " late_p50_ms=", Fixed(lateP50, 1), " late_p99_ms=", Fixed(lateP99, 1),
                     " late_max_ms=", Fixed(lateMax, 1),
                     " packages_expected=", packagesSent_ * stayed,
                     " packages_received=", packages, " cpu_pct=", Fixed(cpuPct_, 1),
                     " relay_errors=", relayErrors, " relay_sends_to_gone=", sendsToGone,
                     " host_drops=", hostDrops)
                  .c_str());
}

int LoadGenerator::Run() {
  platform::RaiseOpenFileLimit();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const long long room = (static_cast<long long>(limit.rlim_cur) - 64) / 2;
  if (config_.clients > room) {
    std::printf("lumbra-loadgen: %lld clients need two descriptors each; the open files limit "
                "allows %lld\n", config_.clients, room);
    return 2;
  }
  if (!config_.serverPath.empty()) {
    std::string problem;
    if (!launched_.Start(config_, problem)) {
      std::printf("lumbra-loadgen: %s\n", problem.c_str());
      return 1;
    }
    std::printf("relay started: pid %d, feeder port %u, client port %u\n", config_.relayPid,
                config_.feederPort, config_.clientPort);
  }
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  hostDropsAtStart_ = HostBacklogDrops();
  if (!StartFeeder()) return 1;
  if (config_.relayPid > 0) {
    rssBeforeKb_ = StatusKb(config_.relayPid, "VmRSS:");
    fdsBase_ = OpenFiles(config_.relayPid);
  }
  clients_.reserve(static_cast<std::size_t>(config_.clients));
  // Soak: the first clients stay; the others churn.
  stableCount_ = config_.mode == Mode::kSoak ? config_.stable : config_.clients;
  for (long long i = 0; i < config_.clients; ++i) {
    clients_.push_back(std::make_unique<Client>());
    clients_.back()->index = static_cast<std::size_t>(i);
    clients_.back()->stable = i < stableCount_;
  }

  const bool loggedIn = RunLogins();
  if (config_.relayPid > 0) rssAfterLoginKb_ = StatusKb(config_.relayPid, "VmRSS:");
  if (loggedIn && !StopRequested()) {
    if (config_.mode == Mode::kStream) {
      RunStream();
    } else if (config_.mode == Mode::kSoak) {
      RunSoak();
    } else {
      RunIdle();
    }
  }
  if (config_.mode == Mode::kSoak) {
    ReportSoak();
  } else {
    Report();
  }
  // The relay goes first, so that the clients' sockets close without
  // lingering in TIME_WAIT.
  launched_.Stop();
  return loggedIn ? 0 : 1;
}

int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options(argc, argv);
  if (options.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  options.AllowOnly({"server", "relay", "feeder-port", "client-port", "server-password",
                     "client-password", "relay-pid", "keep-dir", "mode", "clients", "fps", "size",
                     "delay", "seconds", "init-strings", "window", "stable", "churn-per-s",
                     "help"});
  Config config;
  config.serverPath = options.Text("server");
  const std::string relay = options.Text("relay");
  config.feederPort = static_cast<std::uint16_t>(options.Integer("feeder-port", 23810));
  config.clientPort = static_cast<std::uint16_t>(options.Integer("client-port", 23812));
  config.serverPassword = options.Text("server-password");
  config.clientPassword = options.Text("client-password");
  config.relayPid = static_cast<pid_t>(options.Integer("relay-pid", -1));
  config.keepDir = options.Has("keep-dir");
  const std::string mode = options.Text("mode", "stream");
  config.clients = options.Integer("clients", 100);
  // A soak runs long: a lighter stream by default.
  config.fps = options.Real("fps", mode == "soak" ? 10 : 30);
  config.size = options.Integer("size", mode == "soak" ? 500 : 1000);
  config.delay = options.Integer("delay", 1);
  config.seconds = options.Real("seconds", 10);
  config.initStrings = options.Integer("init-strings", 0);
  config.window = options.Integer("window", 4);
  config.stable = options.Integer("stable", std::max(1LL, config.clients / 2));
  config.churnPerSecond = options.Real("churn-per-s", 10);
  std::string problem = options.Error();
  if (problem.empty() && config.serverPath.empty() == relay.empty()) {
    problem = "give either --server PATH or --relay ADDR";
  }
  if (problem.empty() && !relay.empty()) {
    const auto address = ParseIpv4(relay);
    // A load generator aimed at another host would be a flood; refuse it.
    if (!address || !IsLoopback(*address)) {
      problem = "--relay must be a loopback address (127.x.x.x)";
    } else {
      config.relayAddress = *address;
    }
  }
  if (problem.empty() && mode != "stream" && mode != "idle" && mode != "soak") {
    problem = "--mode is stream, idle or soak";
  }
  config.mode = mode == "idle" ? Mode::kIdle : mode == "soak" ? Mode::kSoak : Mode::kStream;
  if (problem.empty() && (config.clients < 1 || config.clients > 100000)) {
    problem = "--clients must be 1..100000";
  }
  if (problem.empty() && !(config.fps > 0 && config.fps <= 1000)) problem = "--fps must be 0..1000";
  if (problem.empty() && (config.size < 16 || config.size > 10000)) problem = "--size must be 16..10000";
  if (problem.empty() && (config.delay < 0 || config.delay > 60)) problem = "--delay must be 0..60";
  if (problem.empty() && !(config.seconds > 0 && config.seconds <= 3600)) {
    problem = "--seconds must be above 0 and at most 3600";
  }
  if (problem.empty() && (config.initStrings < 0 || config.initStrings > 500)) {
    problem = "--init-strings must be 0..500";
  }
  if (problem.empty() && (config.stable < 1 || config.stable > config.clients)) {
    problem = "--stable must be 1..N (the number of clients)";
  }
  // Joins go through the relay's accept, one per 20 ms pass.
  if (problem.empty() && !(config.churnPerSecond >= 0 && config.churnPerSecond <= 40)) {
    problem = "--churn-per-s must be 0..40";
  }
  if (problem.empty() && (config.window < 1 || config.window > 5)) {
    // More than the relay's listen backlog would overflow it.
    problem = "--window must be 1..5";
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "lumbra-loadgen: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  InstallStopHandler();
  LoadGenerator generator(config);
  return generator.Run();
}

}  // namespace
}  // namespace lumbra::tools

int main(int argc, char** argv) { return lumbra::tools::Run(argc, argv); }
