// lumbra-feeder: a stand-in for the game server's plug-in, so that an
// operator can check a relay without a match running. Logs in with the
// server password and a delay, sends init strings, then streams frames whose
// payload lets lumbra-spectator measure loss and lateness, with a delayed
// package now and then. Can also play back a lumbra-spectator recording.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/net.h"
#include "tools/recording.h"
#include "tools/stream_payload.h"
#include "tools/tool_support.h"

namespace lumbra::tools {
namespace {

// Printed on --help to stdout, and after any bad option to stderr; the exit statuses it lists are
// the values Run returns.
constexpr const char* kUsage = R"(Usage: lumbra-feeder [options]

Plays a feeder against a relay: logs in on the feeder port, sends init
strings, then streams data frames to the feeder port + 1 and now and then a
delayed package. Prints every package the relay sends back (status "5 f n").

  --host ADDR          relay address (default 127.0.0.1)
  --port N             relay feeder port (default 23810)
  --password TEXT      server password (default empty)
  --delay S            delay to announce, whole seconds (default 1)
  --init-strings N     init strings to send, slots 0..N-1 (default 3)
  --fps F              frames per second (default 30)
  --size S             bytes per frame, at least 16 (default 200)
  --package-every S    seconds between delayed packages, 0 for none (default 1)
  --seconds T          stop after T seconds, 0 to run until Ctrl-C (default 10)
  --replay FILE        play back a lumbra-spectator recording instead
  --help               this text

Exit status: 0 done, 1 the relay refused or dropped the feeder, 2 bad usage.
)";

// Filled by Run from the options; tcp and udp share the host address, with udp on the feeder port
// + 1.
struct Settings {
  platform::Ipv4Endpoint tcp;
  platform::Ipv4Endpoint udp;
  std::string password;
  long long delay = 1;
  long long initStrings = 3;
  double fps = 30;
  long long size = 200;
  double packageEvery = 1;
  double seconds = 10;
  std::string replay;
};

// Prints what the relay sent; false once the connection is gone.
bool PrintPackages(LineConnection& relay, int waitMs, bool closeExpected = false) {
  // Buffered lines are still printed after the connection is gone, so nothing already received is
  // lost before the false return.
  const bool open = relay.ReceiveWithin(waitMs);
  while (auto line = relay.NextLine()) {
    std::string_view text = Trimmed(*line);
    // A leading 5 marks a status package ("5 f n"); every other line is printed as a package.
    if (LeadingInt(text) == 5) {
      std::printf("status: %.*s\n", static_cast<int>(text.size()), text.data());
    } else {
      std::printf("package: %.*s\n", static_cast<int>(text.size()), text.data());
    }
  }
  // closeExpected is set only after the exit package, when the relay closing the connection is the
  // normal answer.
  if (!open && !closeExpected) std::printf("lumbra-feeder: the relay closed the connection\n");
  return open;
}

// Waits until `target` on the steady clock, printing packages meanwhile.
bool WaitUntil(LineConnection& relay, std::int64_t target) {
  for (;;) {
    // Microseconds still to wait; a negative value means the target has already passed.
    const std::int64_t left = target - SteadyMicros();
    if (left <= 0 || StopRequested()) return true;
    // Below 1 ms, left / 1000 would be a zero-millisecond receive, so the rest is slept instead;
    // for example, 700 µs left sleeps 700 µs.
    if (left < 1000) {
      SleepMicros(left);
      return true;
    }
    // With 2500 µs left this waits up to 2 ms, then loops to cover the remaining 500 µs or so.
    if (!PrintPackages(relay, static_cast<int>(left / 1000))) return false;
  }
}

bool Login(LineConnection& relay, const Settings& settings) {
  // The word between password and delay is required and not looked at.
  relay.Send(Concat("1 ", settings.password, " feeder ", settings.delay, "\r\n"));
  // The whole exchange has five seconds, checked in 100 ms receives.
  const std::int64_t deadline = SteadyMicros() + 5'000'000;
  while (SteadyMicros() < deadline && !StopRequested()) {
    // A closed connection ends the wait early and is reported as no reply.
    if (!relay.ReceiveWithin(100)) break;
    if (auto line = relay.NextLine()) {
      std::string_view text = Trimmed(*line);
      // Only a first line starting with 8 counts as a login; any other first line is taken as the
      // refusal text.
      if (LeadingInt(text) == 8) {
        std::printf("lumbra-feeder: logged in, delay %lld s (relay's reply: %.*s)\n",
                    settings.delay, static_cast<int>(text.size()), text.data());
        return true;
      }
      std::printf("lumbra-feeder: login refused: %.*s\n", static_cast<int>(text.size()),
                  text.data());
      return false;
    }
  }
  std::printf("lumbra-feeder: no login reply from the relay\n");
  return false;
}

int Stream(LineConnection& relay, platform::Socket& udp, const Settings& settings) {
  // Init strings fill slots 0..N-1 and all go out before the first frame.
  for (long long slot = 0; slot < settings.initStrings; ++slot) {
    relay.Send(Concat("2 ", slot, " lumbra-feeder init string ", slot, "\r\n"));
  }
  const std::int64_t start = SteadyMicros();
  // With --seconds 0 the end is never reached, and only a stop request ends the loop.
  const std::int64_t end = settings.seconds > 0
                               ? start + static_cast<std::int64_t>(settings.seconds * 1e6)
                               : INT64_MAX;
  // fps is checked to be above 0 in Run; 30 fps gives 33333 µs between frames.
  const auto interval = static_cast<std::int64_t>(1e6 / settings.fps);
  // A zero or negative --package-every gives no positive interval, so nextPackage stays at
  // INT64_MAX and no package is ever sent.
  const auto packageInterval = static_cast<std::int64_t>(settings.packageEvery * 1e6);
  std::int64_t nextFrame = start;
  std::int64_t nextPackage = packageInterval > 0 ? start + packageInterval : INT64_MAX;
  std::int64_t nextReport = start + 1'000'000;
  std::uint32_t sequence = 0;
  long long packages = 0;
  long long sendErrors = 0;
  long long bytes = 0;
  long long framesAtReport = 0;
  long long bytesAtReport = 0;
  std::vector<unsigned char> frame;
  while (!StopRequested()) {
    const std::int64_t now = SteadyMicros();
    if (now >= end) break;
    if (now >= nextFrame) {
      StreamStamp stamp;
      // Milliseconds since the stream began.
      stamp.frameTime = static_cast<std::int32_t>((now - start) / 1000);
      stamp.sequence = sequence++;
      stamp.sentWallMicros = WallMicros();
      BuildStreamFrame(stamp, static_cast<std::size_t>(settings.size), frame);
      // A failed send counts as an error and adds no bytes, but its sequence number is still used
      // up.
      if (udp.SendTo(frame.data(), frame.size(), settings.udp) < 0) {
        ++sendErrors;
      } else {
        bytes += static_cast<long long>(frame.size());
      }
      nextFrame += interval;
      // After a stall, carry on at the rate instead of sending a burst.
      if (now - nextFrame > 1'000'000) nextFrame = now + interval;
      if (now >= nextPackage) {
        // Sent right after a frame, so it travels with that frame.
        relay.Send(Concat("4 lumbra-feeder package ", packages++, " after frame ",
                          stamp.sequence, "\r\n"));
        nextPackage += packageInterval;
      }
      // Goes straight back to the top, so a frame that is already due is sent without waiting.
      continue;
    }
    // Rates are the differences since the previous report, one report per second.
    if (now >= nextReport) {
      std::printf("sent: %lld frames/s, %lld bytes/s, %u frames in all\n",
                  static_cast<long long>(sequence) - framesAtReport, bytes - bytesAtReport,
                  sequence);
      framesAtReport = sequence;
      bytesAtReport = bytes;
      nextReport += 1'000'000;
    }
    // Packages need no wake-up of their own, because they only go out right after a frame.
    const std::int64_t wake = std::min({nextFrame, nextReport, end});
    // False only when the relay closed the connection; the run then ends with status 1.
    if (!WaitUntil(relay, wake)) return 1;
  }
  std::printf("summary frames=%u bytes=%lld packages=%lld send_errors=%lld\n", sequence, bytes,
              packages, sendErrors);
  return 0;
}

int Replay(LineConnection& relay, platform::Socket& udp, const Settings& settings) {
  RecordingReader reader(settings.replay);
  if (!reader.Ok()) {
    std::printf("lumbra-feeder: %s is not a recording\n", settings.replay.c_str());
    // An unreadable recording gives the same exit status as bad usage.
    return 2;
  }
  const std::int64_t start = SteadyMicros();
  const std::int64_t end = settings.seconds > 0
                               ? start + static_cast<std::int64_t>(settings.seconds * 1e6)
                               : INT64_MAX;
  RecordedItem item;
  bool first = true;
  std::uint32_t firstTime = 0;
  long long frames = 0;
  long long packages = 0;
  long long skipped = 0;
  long long restamped = 0;
  while (!StopRequested() && reader.Next(item)) {
    std::int32_t type = 0;
    if (item.kind == RecordedItem::kPackage) {
      type = LeadingInt(std::string_view(reinterpret_cast<const char*>(item.bytes.data()),
                                         item.bytes.size()));
      // Only init strings, clears and delayed packages come from a feeder;
      // status, login replies and chat were the relay's and the clients' own.
      if (type != 2 && type != 3 && type != 4) {
        ++skipped;
        continue;
      }
    }
    // firstTime comes from the first item that is played, so skipped relay and client packages do
    // not shift the schedule.
    if (first) {
      firstTime = item.timeMs;
      first = false;
    }
    // Keep the recorded spacing, from the first item that is played.
    const std::int64_t target = start + static_cast<std::int64_t>(item.timeMs - firstTime) * 1000;
    // --seconds also cuts a replay short; with 0, every item in the recording is played.
    if (target >= end) break;
    if (!WaitUntil(relay, target)) return 1;
    // A stop may arrive during the wait; nothing more is sent after it.
    if (StopRequested()) break;
    if (item.kind == RecordedItem::kPackage) {
      relay.Send(std::string_view(reinterpret_cast<const char*>(item.bytes.data()),
                                  item.bytes.size()));
      ++packages;
      continue;
    }
    // A frame that lumbra-feeder made gets today's send time, so that a
    // spectator's lateness still means something; everything else in it,
    // the time stamp included, stays as recorded.
    StreamStamp stamp;
    const std::int64_t now = WallMicros();
    // Recordings may be old: any send time will do, the filler decides.
    if (ReadStreamFrame(item.bytes.data(), item.bytes.size(), now, stamp, INT64_MAX) ==
        StreamCheck::kValid) {
      stamp.sentWallMicros = now;
      std::vector<unsigned char> fresh;
      // Rebuilt at the recorded length, so the frame size on the wire does not change.
      BuildStreamFrame(stamp, item.bytes.size(), fresh);
      item.bytes.swap(fresh);
      ++restamped;
    }
    // The send result is not checked; the frame counts as replayed either way.
    udp.SendTo(item.bytes.data(), item.bytes.size(), settings.udp);
    ++frames;
  }
  // A zero wait prints only what has already arrived.
  PrintPackages(relay, 0);
  std::printf(
      "summary replayed_frames=%lld restamped_frames=%lld replayed_packages=%lld "
      "skipped_packages=%lld\n",
      frames, restamped, packages, skipped);
  return 0;
}

int Run(int argc, char** argv) {
  // Line buffering makes each report line appear at once, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options(argc, argv);
  // --help is checked before AllowOnly, so it prints the usage even when other options are
  // unknown.
  if (options.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  options.AllowOnly({"host", "port", "password", "delay", "init-strings", "fps", "size",
                     "package-every", "seconds", "replay", "help"});
  Settings settings;
  const auto address = ParseIpv4(options.Text("host", "127.0.0.1"));
  const long long port = options.Integer("port", 23810);
  settings.password = options.Text("password");
  settings.delay = options.Integer("delay", 1);
  settings.initStrings = options.Integer("init-strings", 3);
  settings.fps = options.Real("fps", 30);
  settings.size = options.Integer("size", 200);
  settings.packageEvery = options.Real("package-every", 1);
  settings.seconds = options.Real("seconds", 10);
  settings.replay = options.Text("replay");
  // Only the first problem is reported: each later check runs only while problem is still empty.
  std::string problem = options.Error();
  if (problem.empty() && !address) problem = "--host needs an address like 127.0.0.1";
  // The top is 65534 so that the UDP port, port + 1, still fits in 16 bits.
  if (problem.empty() && (port < 1 || port > 65534)) problem = "--port must be 1..65534";
  if (problem.empty() && !(settings.fps > 0 && settings.fps <= 1000)) {
    problem = "--fps must be above 0 and at most 1000";
  }
  if (problem.empty() && (settings.size < 16 || settings.size > 10000)) {
    problem = "--size must be 16..10000";
  }
  if (problem.empty() && (settings.initStrings < 0 || settings.initStrings > 500)) {
    problem = "--init-strings must be 0..500";
  }
  // The login line is split on blanks, so a blank in the password would shift the word after it
  // into the delay's place.
  if (problem.empty() && settings.password.find_first_of(" \r\n") != std::string::npos) {
    problem = "--password cannot hold blanks or line ends";
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "lumbra-feeder: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  settings.tcp = platform::Ipv4Endpoint{*address, static_cast<std::uint16_t>(port)};
  settings.udp = platform::Ipv4Endpoint{*address, static_cast<std::uint16_t>(port + 1)};

  // Installed before connecting, so Ctrl-C during Stream or Replay ends their loops through
  // StopRequested, and the exit package still goes out.
  InstallStopHandler();
  LineConnection relay;
  if (!relay.Connect(settings.tcp)) {
    std::printf("lumbra-feeder: cannot connect to %s:%lld\n",
                platform::DottedAddress(*address).c_str(), port);
    return 1;
  }
  std::printf("lumbra-feeder: connected to %s:%lld\n", platform::DottedAddress(*address).c_str(),
              port);
  // The UDP socket is opened only after a successful login.
  if (!Login(relay, settings)) return 1;
  platform::Socket udp = platform::Socket::OpenUdp();
  if (!udp.Valid()) {
    std::printf("lumbra-feeder: cannot open a UDP socket\n");
    return 1;
  }
  const int result = settings.replay.empty() ? Stream(relay, udp, settings)
                                             : Replay(relay, udp, settings);
  // Skipped when the relay has already closed the connection, because the exit package would have
  // nowhere to go.
  if (relay.Connected()) {
    // Without the exit package the relay would count the feeder as present
    // until its socket fails.
    relay.Send("6 lumbra-feeder finished\r\n");
    PrintPackages(relay, 100, true);
  }
  return result;
}

}  // namespace
}  // namespace lumbra::tools

// Exit status comes straight from Run: 0, 1 or 2.
int main(int argc, char** argv) { return lumbra::tools::Run(argc, argv); }
