// fanout-baseline: what fanning a datagram out costs without the relay. One
// UDP socket sends the same datagram to N local receivers with plain sendto,
// as fast as it can; a second thread empties the receivers. Reports the
// sending thread's CPU per datagram, which bench/run sets against the relay's
// CPU at the same number of datagrams per second.
#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "tools/tool_support.h"

namespace lumbra::tools {
namespace {

// Printed to stdout for --help, and to stderr after the complaint when an option is bad, in which
// case Run returns 2.
constexpr const char* kUsage = R"(Usage: fanout-baseline [options]

Sends one datagram to each of N loopback receivers, round after round, with
plain sendto from one socket, and reports the sender's CPU per datagram.

  --receivers N   receivers (default 1000)
  --size S        datagram bytes (default 1000)
  --datagrams M   stop after M datagrams (default 2000000)
  --seconds T     or after T seconds (default 5)
  --help          this text
)";

// Counts only the calling thread's CPU, so the drainer's receiving work stays out of the figure;
// for example, tv_sec 2 and tv_nsec 500000000 give 2.5 seconds.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Run(int argc, char** argv) {
  Options options(argc, argv);
  if (options.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  options.AllowOnly({"receivers", "size", "datagrams", "seconds", "help"});
  const long long receivers = options.Integer("receivers", 1000);
  const long long size = options.Integer("size", 1000);
  const long long datagrams = options.Integer("datagrams", 2'000'000);
  const double seconds = options.Real("seconds", 5);
  // Each range check runs only while problem is still empty, so the parser's own error, or else
  // the first broken rule, is the one reported.
  std::string problem = options.Error();
  if (problem.empty() && (receivers < 1 || receivers > 50000)) problem = "--receivers must be 1..50000";
  if (problem.empty() && (size < 1 || size > 20000)) problem = "--size must be 1..20000";
  if (problem.empty() && datagrams < 1) problem = "--datagrams must be positive";
  if (problem.empty() && !(seconds > 0 && seconds <= 600)) problem = "--seconds must be 0..600";
  if (!problem.empty()) {
    std::fprintf(stderr, "fanout-baseline: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  // Every receiver holds a descriptor, up to 50000 of them, so the limit is raised before any
  // receiver is opened.
  platform::RaiseOpenFileLimit();

  const std::uint32_t loopback = platform::MakeAddress(127, 0, 0, 1);
  std::vector<platform::Socket> sinks;
  std::vector<platform::Ipv4Endpoint> targets;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (long long i = 0; i < receivers; ++i) {
    platform::Socket sink = platform::Socket::OpenUdp();
    platform::Ipv4Endpoint local;
    // Binding to port 0 lets the kernel pick a free port, and LocalAddress reads that port back to
    // use as the sender's target.
    if (!sink.Valid() || !sink.BindLoopback(0) || !sink.LocalAddress(local)) {
      std::fprintf(stderr, "fanout-baseline: cannot open receiver %lld (open files limit?)\n", i);
      return 1;
    }
    // Non-blocking, so the drainer's inner ReceiveFrom loop ends with a negative result once the
    // socket is empty instead of waiting.
    sink.SetNonBlocking();
    epoll_event event{};
    event.events = EPOLLIN;
    // The event carries the receiver's index; sinks grows in the same order, so the drainer finds
    // the socket at sinks[i].
    event.data.u64 = static_cast<std::uint64_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, static_cast<int>(sink.Handle()), &event);
    targets.push_back(platform::Ipv4Endpoint{loopback, local.port});
    sinks.push_back(std::move(sink));
  }

  // The receivers are emptied as the relay's clients would empty theirs.
  std::atomic<bool> done{false};
  std::atomic<long long> received{0};
  std::thread drainer([&] {
    std::vector<epoll_event> events(1024);
    std::vector<unsigned char> sink(65536);
    while (!done.load()) {
      // The 50 ms timeout lets the loop see done soon after it is set, even when nothing arrives.
      const int ready = ::epoll_wait(epoll, events.data(), 1024, 50);
      for (int i = 0; i < ready; ++i) {
        platform::Ipv4Endpoint from;
        auto& socket = sinks[static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64)];
        while (socket.ReceiveFrom(sink.data(), sink.size(), from) >= 0) received.fetch_add(1);
      }
    }
  });

  platform::Socket sender = platform::Socket::OpenUdp();
  // Non-blocking, so a full send buffer makes SendTo fail at once; such sends are counted in
  // wouldBlock instead of stalling the loop.
  sender.SetNonBlocking();
  const std::vector<unsigned char> datagram(static_cast<std::size_t>(size), 0x41);
  const std::int64_t start = SteadyMicros();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e6);
  const double cpuStart = ThreadCpuSeconds();
  long long sent = 0;
  long long wouldBlock = 0;
  // The limits are checked only between full rounds; with 1000 receivers and --datagrams 1500, the
  // second round starts at 1000 and the loop stops at 2000.
  while (sent < datagrams && SteadyMicros() < end) {
    for (const auto& target : targets) {
      if (sender.SendTo(datagram.data(), datagram.size(), target) >= 0) {
        ++sent;
      } else {
        ++wouldBlock;
      }
    }
  }
  // CPU and wall time are taken before the sleep and join, so the wait for draining is not
  // counted.
  const double cpu = ThreadCpuSeconds() - cpuStart;
  const double wall = static_cast<double>(SteadyMicros() - start) / 1e6;
  // Gives the drainer 100 ms to empty datagrams still queued before it is stopped, so received
  // covers what arrived.
  SleepMicros(100'000);
  done.store(true);
  drainer.join();

  // For example, 0.5 CPU seconds over 1000000 sends gives 0.5 us; with no sends it reports 0
  // instead of dividing by zero.
  const double perDatagramUs = sent > 0 ? cpu * 1e6 / static_cast<double>(sent) : 0.0;
  std::printf(
      "summary receivers=%lld size=%lld sent=%lld received=%lld failed_sends=%lld wall_s=%.2f "
      "cpu_s=%.3f cpu_us_per_datagram=%.3f\n",
      receivers, size, sent, received.load(), wouldBlock, wall, cpu, perDatagramUs);
  return 0;
}

}  // namespace
}  // namespace lumbra::tools

int main(int argc, char** argv) { return lumbra::tools::Run(argc, argv); }
