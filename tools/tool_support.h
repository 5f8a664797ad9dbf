// What the operator tools share: command-line options, addresses, clocks, the
// stop flag for Ctrl-C, a package-line connection to the relay built on the
// relay's own line transport, and percentiles.
//
// The tools are small POSIX programs; they never run inside the relay, so
// they may wait (poll) where the relay itself never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/package_transport.h"
#include "platform/net.h"

namespace lumbra::tools {

// "--name value" pairs and bare "--flag"s. A word that follows "--name" and
// does not itself start with "--" is that option's value.
class Options {
 public:
  Options(int argc, char** argv);

  bool Has(std::string_view name) const;
  std::string Text(std::string_view name, std::string_view fallback = {}) const;
  // The option as a number, or `fallback` when absent. A value that is not a
  // whole number is reported through Error().
  long long Integer(std::string_view name, long long fallback);
  double Real(std::string_view name, double fallback);

  // Records every option not in `known` as an error.
  void AllowOnly(std::initializer_list<std::string_view> known);
  // Empty while everything parsed; else the first problem, for the user.
  const std::string& Error() const { return error_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::string error_;
};

// "a.b.c.d" or "localhost" as a network-order address. No name lookup.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
bool IsLoopback(std::uint32_t networkOrderAddress);

// Microseconds since the Unix epoch (comparable between processes on one
// host) and on a monotonic clock (for intervals inside one process).
std::int64_t WallMicros();
std::int64_t SteadyMicros();
void SleepMicros(std::int64_t micros);

// Ctrl-C and SIGTERM set a flag instead of ending the process, so a tool can
// say goodbye to the relay and print its summary.
void InstallStopHandler();
bool StopRequested();

// Waits until one of `handles` is readable or `timeoutMs` passes; fills
// `readable` with one flag per handle. Returns false on timeout.
bool WaitReadable(const std::vector<platform::NativeHandle>& handles, int timeoutMs,
                  std::vector<bool>& readable);

// A TCP connection that exchanges package lines with the relay. Lines are
// split by the relay's own PackageTransport, so the tools see exactly the
// lines a relay component would.
class LineConnection {
 public:
  // Blocking connect, then non-blocking for the rest of its life.
  bool Connect(const platform::Ipv4Endpoint& to);
  bool Connected() const { return socket_.Valid() && !closed_; }
  // Queues and sends a whole line; false once the connection is broken.
  bool Send(std::string_view text);
  // Reads what has arrived. Returns false once the peer has closed or the
  // connection failed.
  bool Receive();
  // Receive, after waiting up to `timeoutMs` for something to arrive.
  bool ReceiveWithin(int timeoutMs);
  // The next complete line (line end included), or nothing.
  std::optional<std::string> NextLine();
  platform::Socket& Socket() { return socket_; }
  void Close();

 private:
  platform::Socket socket_;
  PackageTransport transport_{kFeederChunkSize};
  bool closed_ = false;
};

// The line without its trailing carriage return and line feed, for printing.
std::string_view Trimmed(std::string_view line);

// Packets the kernel dropped host-wide because a CPU's receive backlog was
// full (the second column of /proc/net/softnet_stat), or -1. Loopback
// traffic passes that backlog too: a burst larger than the backlog, on a busy
// host, loses packets before any socket sees them, which is no fault of the
// relay's.
long long HostBacklogDrops();

// Percentile of unsorted samples by nearest rank; 0 for no samples.
// Reorders `samples`.
double Percentile(std::vector<double>& samples, double fraction);

}  // namespace lumbra::tools
