// lumbra-spectator: a spectator client for checking a relay by hand. Logs
// in, registers its UDP port, prints the packages it gets and, once a second,
// the frame rate, the byte rate, the loss and (for lumbra-feeder frames) the
// lateness against the due time. Can record what it gets for lumbra-feeder
// --replay, and send one chat line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clients/frame_escape.h"
#include "core/text.h"
#include "platform/net.h"
#include "tools/recording.h"
#include "tools/stream_payload.h"
#include "tools/tool_support.h"

namespace lumbra::tools {
namespace {

// Printed for --help on stdout, and on stderr after any usage error.
constexpr const char* kUsage = R"(Usage: lumbra-spectator [options]

Plays a spectator against a relay: logs in on the client port, registers a
UDP port on the client port + 1, prints every package it receives and once a
second what the frames look like. Frames sent by lumbra-feeder carry a
sequence number and their send time, which gives loss and (with --delay)
lateness against the moment the relay was due to send them.

  --host ADDR       relay address (default 127.0.0.1)
  --port N          relay client port (default 23812)
  --password TEXT   client password (default empty)
  --delay S         the feeder's delay in seconds, for lateness (default: none)
  --seconds T       stop after T seconds, 0 to run until Ctrl-C (default 10)
  --record FILE     record frames and packages for lumbra-feeder --replay
  --chat TEXT       send this chat line once logged in
  --help            this text

Exit status: 0 done, 1 the relay refused or dropped the client, 2 bad usage.
)";

// The escaped form of a frame of four zero bytes: the relay's answer to a
// registration taken while the client is streaming.
constexpr unsigned char kAcknowledgement[8] = {0x21, 0x01, 0x21, 0x01, 0x21, 0x01, 0x21, 0x01};
// The largest escaped frame: twice the largest frame.
constexpr std::size_t kDatagramBytes = 20000;
// At most twelve registrations 250 ms apart, so the last goes out 2.75 s after the first.
constexpr int kRegistrationTries = 12;
constexpr std::int64_t kRegistrationRetryMicros = 250'000;
// Init strings arrive one per relay pass (20 ms); a quiet spell longer than a
// few passes means the replay is over and the client is streaming, so that
// the relay can acknowledge the registration.
constexpr std::int64_t kQuietBeforeRegistrationMicros = 100'000;
// If init strings never fall quiet, the first registration still goes out 3 s after login.
constexpr std::int64_t kLongestWaitBeforeRegistrationMicros = 3'000'000;

// Counts sequence numbers to tell how many frames went missing. A sequence
// that jumps back (a new feeder stream) starts the count afresh.
class LossCounter {
 public:
  // A restart happens before the first sequence, on a sequence below base_, or on one more than
  // kWindow past it. It first folds the old stream's Lost into lostBefore_. seen_ is a bitmap
  // indexed by sequence minus base_.
  void Add(std::uint32_t sequence) {
    if (!started_ || sequence < base_ || sequence - base_ > kWindow) {
      lostBefore_ += Lost();
      started_ = true;
      base_ = sequence;
      highest_ = sequence;
      seen_.assign(1, false);
      distinct_ = 0;
    }
    const std::uint32_t offset = sequence - base_;
    // seen_ grows to at most kWindow + 1 entries, because larger offsets restart above.
    if (offset >= seen_.size()) seen_.resize(offset + 1, false);
    if (seen_[offset]) {
      ++duplicates_;
      return;
    }
    seen_[offset] = true;
    ++distinct_;
    highest_ = std::max(highest_, sequence);
  }
  // Only gaps below the highest sequence count, so frames missing after the last one seen are not
  // lost yet. For example, sequences 5, 6 and 8 give 8 - 5 + 1 - 3 = 1 lost; a repeated 6 counts
  // as a duplicate, not a distinct frame.
  long long Lost() const {
    return started_ ? static_cast<long long>(highest_ - base_) + 1 - distinct_ : 0;
  }
  long long TotalLost() const { return lostBefore_ + Lost(); }
  long long Duplicates() const { return duplicates_; }

 private:
  // Bounds the bitmap; a forward jump larger than this is taken as a new stream.
  static constexpr std::uint32_t kWindow = 10'000'000;
  bool started_ = false;
  std::uint32_t base_ = 0;
  std::uint32_t highest_ = 0;
  std::vector<bool> seen_;
  long long distinct_ = 0;
  long long lostBefore_ = 0;
  long long duplicates_ = 0;
};

// Run keeps one of these per report second and one for the whole run.
struct Counters {
  long long frames = 0;
  long long bytes = 0;
  std::vector<double> lateMs;
};

class Spectator {
 public:
  Spectator(platform::Ipv4Endpoint tcp, platform::Ipv4Endpoint udp, std::string password,
            std::optional<long long> delay, double seconds, std::string record,
            std::string chat)
      : tcpAddress_(tcp),
        udpAddress_(udp),
        password_(std::move(password)),
        delay_(delay),
        seconds_(seconds),
        recordPath_(std::move(record)),
        chat_(std::move(chat)) {}

  int Run();

 private:
  bool Login();
  bool HandleTcp(int waitMs);
  void HandleDatagrams();
  void HandleFrame(const unsigned char* datagram, std::size_t length);
  void Register(std::int64_t now);
  void Report(std::int64_t now);
  // Counts milliseconds from start_, which is set just before login, truncated to 32 bits, so it
  // wraps after about 49.7 days.
  std::uint32_t RecordTime() const {
    return static_cast<std::uint32_t>((SteadyMicros() - start_) / 1000);
  }

  platform::Ipv4Endpoint tcpAddress_;
  platform::Ipv4Endpoint udpAddress_;
  std::string password_;
  std::optional<long long> delay_;
  double seconds_;
  std::string recordPath_;
  std::string chat_;

  LineConnection relay_;
  platform::Socket udp_;
  std::unique_ptr<RecordingWriter> recording_;
  // Taken from the login reply and sent back in every registration datagram.
  std::int32_t id_ = 0;
  std::int64_t start_ = 0;
  std::int64_t loginTime_ = 0;
  // Refreshed by every package line; the first registration waits for this to go quiet.
  std::int64_t lastTcpActivity_ = 0;
  std::int64_t nextRegistration_ = 0;
  int registrationsSent_ = 0;
  // "ack", "frame", or empty while the relay has not confirmed the port.
  std::string confirmedBy_;

  LossCounter loss_;
  Counters interval_;
  Counters total_;
  long long packages_ = 0;
  // Frames not written by lumbra-feeder; they count as frames but not toward loss.
  long long foreign_ = 0;
  // Corrupt frames still feed their sequence to loss and lateness.
  long long corrupt_ = 0;
  // Datagrams that fail to unescape; they count as neither frames nor confirmation.
  long long badEscape_ = 0;
  std::vector<unsigned char> frame_;
};

// Sends the login line and waits up to 5 s. The first whole line decides: a leading 8 means
// success, and the number after that first character is the client id; any other line is a
// refusal. When ReceiveWithin returns false, the wait ends as no reply.
bool Spectator::Login() {
  relay_.Send(Concat("1 ", password_, "\r\n"));
  const std::int64_t deadline = SteadyMicros() + 5'000'000;
  while (SteadyMicros() < deadline && !StopRequested()) {
    if (!relay_.ReceiveWithin(100)) break;
    if (auto line = relay_.NextLine()) {
      std::string_view text = Trimmed(*line);
      if (LeadingInt(text) == 8) {
        id_ = LeadingInt(text.substr(1));
        std::printf("lumbra-spectator: logged in as client %d\n", id_);
        return true;
      }
      std::printf("lumbra-spectator: login refused: %.*s\n", static_cast<int>(text.size()),
                  text.data());
      return false;
    }
  }
  std::printf("lumbra-spectator: no login reply from the relay\n");
  return false;
}

// Run passes 0 once WaitReadable has found the socket readable. Every complete line is counted,
// recorded as NextLine returned it, then printed trimmed. Lines already buffered are handled
// before a closed connection is reported.
bool Spectator::HandleTcp(int waitMs) {
  const bool open = waitMs > 0 ? relay_.ReceiveWithin(waitMs) : relay_.Receive();
  while (auto line = relay_.NextLine()) {
    lastTcpActivity_ = SteadyMicros();
    ++packages_;
    if (recording_) {
      recording_->Add(RecordedItem::kPackage, RecordTime(),
                      reinterpret_cast<const unsigned char*>(line->data()), line->size());
    }
    std::string_view text = Trimmed(*line);
    std::printf("package: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  return open;
}

// The datagram is four zero bytes, then the id little-endian; id 5 gives 00 00 00 00 05 00 00 00.
// Each call also schedules the next retry.
void Spectator::Register(std::int64_t now) {
  unsigned char datagram[8] = {0, 0, 0, 0};
  const auto id = static_cast<std::uint32_t>(id_);
  for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<unsigned char>(id >> (8 * i));
  udp_.SendTo(datagram, sizeof(datagram), udpAddress_);
  ++registrationsSent_;
  nextRegistration_ = now + kRegistrationRetryMicros;
  // Printed once, on the last try; Run sends no more after this.
  if (registrationsSent_ == kRegistrationTries) {
    // The relay records a port that arrives during the init string replay
    // without answering, and ignores every later registration.
    std::printf("lumbra-spectator: registration not acknowledged; waiting for frames\n");
  }
}

// The socket is non-blocking, so this drains datagrams until ReceiveFrom returns a negative value.
// An exact match with the 8-byte acknowledgement confirms the port and is not counted as a frame.
void Spectator::HandleDatagrams() {
  unsigned char datagram[kDatagramBytes];
  // Bounded, so that a flood of frames cannot starve the TCP side.
  for (int i = 0; i < 10000; ++i) {
    platform::Ipv4Endpoint from;
    const long got = udp_.ReceiveFrom(datagram, sizeof(datagram), from);
    if (got < 0) return;
    const auto length = static_cast<std::size_t>(got);
    if (length == sizeof(kAcknowledgement) &&
        std::equal(datagram, datagram + length, kAcknowledgement)) {
      if (confirmedBy_.empty()) {
        confirmedBy_ = "ack";
        std::printf("lumbra-spectator: UDP port registered (acknowledged)\n");
      }
      continue;
    }
    HandleFrame(datagram, length);
  }
}

// Any frame that unescapes confirms the port, is recorded unescaped, and adds to the frame and
// byte counts before its stamp is checked. Arrival is read from the wall clock first, because it
// is compared with the sender's wall-clock send time.
void Spectator::HandleFrame(const unsigned char* datagram, std::size_t length) {
  const std::int64_t arrival = WallMicros();
  if (!UnescapeFrame(datagram, length, frame_)) {
    ++badEscape_;
    return;
  }
  if (confirmedBy_.empty()) {
    confirmedBy_ = "frame";
    std::printf("lumbra-spectator: UDP port registered (frames arriving)\n");
  }
  if (recording_) {
    recording_->Add(RecordedItem::kFrame, RecordTime(), frame_.data(), frame_.size());
  }
  for (Counters* counters : {&interval_, &total_}) {
    ++counters->frames;
    counters->bytes += static_cast<long long>(frame_.size());
  }
  StreamStamp stamp;
  switch (ReadStreamFrame(frame_.data(), frame_.size(), arrival, stamp)) {
    case StreamCheck::kForeign:
      ++foreign_;
      return;
    case StreamCheck::kCorrupt:
      ++corrupt_;
      break;
    case StreamCheck::kValid:
      break;
  }
  loss_.Add(stamp.sequence);
  if (delay_) {
    // For example, a frame sent at 0, with delay 2 s, arriving at 2.015 s gives (2'015'000 - 0 -
    // 2'000'000) / 1000 = 15.0 ms; negative values mean it came early.
    const double late =
        static_cast<double>(arrival - stamp.sentWallMicros - *delay_ * 1'000'000) / 1000.0;
    interval_.lateMs.push_back(late);
    total_.lateMs.push_back(late);
  }
}

// known is false when --delay was not given; empty samples print a dash instead of percentiles.
std::string LatenessText(std::vector<double>& samples, bool known) {
  if (!known) return "late n/a (give --delay)";
  if (samples.empty()) return "late -";
  char text[128];
  const double p50 = Percentile(samples, 0.5);
  const double p99 = Percentile(samples, 0.99);
  const double worst = *std::max_element(samples.begin(), samples.end());
  std::snprintf(text, sizeof(text), "late p50 %.1f p99 %.1f max %.1f ms", p50, p99, worst);
  return text;
}

// Loss is cumulative, while frames and bytes are for the last second. The percentage is lost over
// lost plus feeder frames received: 10 lost with 990 received and no foreign frames gives 10 /
// 1000 = 1.00%. Adding 500'000 rounds t to the nearest second. Flushing here keeps a killed run
// from losing more than about a second of recording.
void Spectator::Report(std::int64_t now) {
  const long long lost = loss_.TotalLost();
  const long long all = lost + total_.frames - foreign_;
  std::printf("t=%llds frames %lld/s bytes %lld/s lost %lld (%.2f%%) %s\n",
              static_cast<long long>((now - start_ + 500'000) / 1'000'000), interval_.frames,
              interval_.bytes, lost, all > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(all) : 0.0,
              LatenessText(interval_.lateMs, delay_.has_value()).c_str());
  interval_ = Counters{};
  if (recording_) recording_->Flush();
}

// The recording file is opened before connecting, so a bad path exits with 2 without touching the
// relay. The UDP socket is opened only after a successful login, and the chat line is sent right
// after it.
int Spectator::Run() {
  if (!recordPath_.empty()) {
    recording_ = std::make_unique<RecordingWriter>(recordPath_);
    if (!recording_->Ok()) {
      std::printf("lumbra-spectator: cannot write %s\n", recordPath_.c_str());
      return 2;
    }
  }
  if (!relay_.Connect(tcpAddress_)) {
    std::printf("lumbra-spectator: cannot connect to %s:%u\n",
                platform::DottedAddress(tcpAddress_.address).c_str(), tcpAddress_.port);
    return 1;
  }
  std::printf("lumbra-spectator: connected to %s:%u\n",
              platform::DottedAddress(tcpAddress_.address).c_str(), tcpAddress_.port);
  start_ = SteadyMicros();
  if (!Login()) return 1;
  loginTime_ = lastTcpActivity_ = SteadyMicros();
  udp_ = platform::Socket::OpenUdp();
  // Frames come back to the address the TCP connection comes from.
  const bool bound = IsLoopback(tcpAddress_.address) ? udp_.BindLoopback(0) : udp_.Bind(0);
  if (!udp_.Valid() || !bound) {
    std::printf("lumbra-spectator: cannot open a UDP socket\n");
    return 1;
  }
  udp_.SetNonBlocking();
  if (!chat_.empty()) relay_.Send(Concat("7 ", chat_, "\r\n"));

  // A --seconds of 0 or below runs until a stop is requested.
  const std::int64_t end = seconds_ > 0 ? start_ + static_cast<std::int64_t>(seconds_ * 1e6)
                                        : INT64_MAX;
  std::int64_t nextReport = SteadyMicros() + 1'000'000;
  int result = 0;
  std::vector<bool> readable;
  while (!StopRequested()) {
    const std::int64_t now = SteadyMicros();
    if (now >= end) break;
    // The first registration waits for 100 ms of TCP quiet or 3 s since login. Later ones go every
    // 250 ms until the port is confirmed or twelve have been sent.
    if (confirmedBy_.empty() && registrationsSent_ < kRegistrationTries) {
      const bool quiet = now - lastTcpActivity_ >= kQuietBeforeRegistrationMicros;
      const bool waitedLongEnough = now - loginTime_ >= kLongestWaitBeforeRegistrationMicros;
      if ((registrationsSent_ == 0 && (quiet || waitedLongEnough)) ||
          (registrationsSent_ > 0 && now >= nextRegistration_)) {
        Register(now);
      }
    }
    if (now >= nextReport) {
      Report(now);
      nextReport += 1'000'000;
    }
    // Waking at least every 20 ms keeps registration retries and reports close to their times;
    // waitMs truncates to 0 once something is due.
    const std::int64_t wake = std::min({end, nextReport, now + 20'000});
    const int waitMs = static_cast<int>(std::max<std::int64_t>(0, (wake - now) / 1000));
    WaitReadable({relay_.Socket().Handle(), udp_.Handle()}, waitMs, readable);
    // Index 0 is the TCP socket and 1 the UDP socket, matching the order passed to WaitReadable;
    // datagrams are drained first.
    if (readable[1]) HandleDatagrams();
    if (readable[0] && !HandleTcp(0)) {
      std::printf("lumbra-spectator: the relay closed the connection\n");
      result = 1;
      break;
    }
  }
  // The goodbye line is sent whenever the connection is still up, including after Ctrl-C or the
  // time limit.
  if (relay_.Connected()) relay_.Send("6 lumbra-spectator finished\r\n");

  std::vector<double>& late = total_.lateMs;
  const double p50 = Percentile(late, 0.5);
  const double p99 = Percentile(late, 0.99);
  // With no lateness samples, the worst case is reported as 0.
  const double worst = late.empty() ? 0.0 : *std::max_element(late.begin(), late.end());
  const long long lost = loss_.TotalLost();
  const long long all = lost + total_.frames - foreign_;
  std::printf(
      "summary id=%d frames=%lld bytes=%lld lost=%lld loss_pct=%.2f duplicates=%lld "
      "corrupt=%lld foreign=%lld bad_escape=%lld late_p50_ms=%.1f late_p99_ms=%.1f "
      "late_max_ms=%.1f packages=%lld registered=%s\n",
      id_, total_.frames, total_.bytes, lost,
      all > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(all) : 0.0,
      loss_.Duplicates(), corrupt_, foreign_, badEscape_, p50, p99, worst, packages_,
      confirmedBy_.empty() ? "no" : confirmedBy_.c_str());
  return result;
}

// Line buffering makes each printed line appear at once even when stdout is a pipe. --help is
// checked before AllowOnly, so it works even next to unknown options.
int Run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options(argc, argv);
  if (options.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  options.AllowOnly({"host", "port", "password", "delay", "seconds", "record", "chat", "help"});
  const auto address = ParseIpv4(options.Text("host", "127.0.0.1"));
  const long long port = options.Integer("port", 23812);
  const std::string password = options.Text("password");
  std::optional<long long> delay;
  // --delay is whole seconds; HandleFrame scales it to microseconds.
  if (options.Has("delay")) delay = options.Integer("delay", 0);
  const double seconds = options.Real("seconds", 10);
  std::string problem = options.Error();
  if (problem.empty() && !address) problem = "--host needs an address like 127.0.0.1";
  // The upper bound leaves room for the UDP port at port + 1.
  if (problem.empty() && (port < 1 || port > 65534)) problem = "--port must be 1..65534";
  // The password is sent after "1 " on a single line, so a blank or line end would change that
  // line.
  if (problem.empty() && password.find_first_of(" \r\n") != std::string::npos) {
    problem = "--password cannot hold blanks or line ends";
  }
  if (problem.empty() && options.Text("chat").find_first_of("\r\n") != std::string::npos) {
    problem = "--chat cannot hold line ends";
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "lumbra-spectator: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  // The stop handler is installed only after the options are valid; the loops then poll
  // StopRequested.
  InstallStopHandler();
  Spectator spectator(platform::Ipv4Endpoint{*address, static_cast<std::uint16_t>(port)},
                      platform::Ipv4Endpoint{*address, static_cast<std::uint16_t>(port + 1)},
                      password, delay, seconds, options.Text("record"), options.Text("chat"));
  return spectator.Run();
}

}  // namespace
}  // namespace lumbra::tools

int main(int argc, char** argv) { return lumbra::tools::Run(argc, argv); }
