/*
 * Implements the helpers that operator tools share. It parses "--name value" options and dotted
 * IPv4 addresses, reads the wall and monotonic clocks, and keeps a stop flag that signals set. A
 * poll-based wait feeds a LineConnection, which wraps a socket in a PackageTransport and turns an
 * empty read into "peer closed". It also sums the kernel's backlog drop counters and picks
 * nearest-rank percentiles. Options keeps only the first error it meets, so the user sees one
 * message.
 */
#include "tools/tool_support.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace lumbra::tools {

Options::Options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    // A word without a leading "--", or a bare "--", is recorded as an error and skipped; parsing
    // carries on with the next word.
    if (word.rfind("--", 0) != 0 || word.size() == 2) {
      if (error_.empty()) error_ = "unexpected argument: " + std::string(word);
      continue;
    }
    std::string name(word.substr(2));
    std::string value;
    // A following word becomes the value unless it starts with "--", so "-5" can be a value; a
    // repeated option keeps its last value.
    if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
    values_[name] = value;
  }
}

bool Options::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

std::string Options::Text(std::string_view name, std::string_view fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string(fallback) : it->second;
}

long long Options::Integer(std::string_view name, long long fallback) {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  long long value = 0;
  const std::string& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The value must be one whole number with nothing after it; an empty value from a bare flag also
  // fails here.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    if (error_.empty()) error_ = "--" + it->first + " needs a whole number, not '" + text + "'";
    return fallback;
  }
  return value;
}

double Options::Real(std::string_view name, double fallback) {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const std::string& text = it->second;
  try {
    std::size_t used = 0;
    double value = std::stod(text, &used);
    // Trailing text such as "1.5x" leaves `used` short and falls through to the error.
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  if (error_.empty()) error_ = "--" + it->first + " needs a number, not '" + text + "'";
  return fallback;
}

void Options::AllowOnly(std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : values_) {
    // Only the first unknown name is recorded, and the map iterates in sorted name order.
    if (std::find(known.begin(), known.end(), name) == known.end() && error_.empty()) {
      error_ = "unknown option --" + name;
    }
  }
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  if (text == "localhost") return platform::MakeAddress(127, 0, 0, 1);
  std::uint8_t parts[4] = {};
  for (int i = 0; i < 4; ++i) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A part without digits, as when "1.2.3" runs out, or a part above 255 fails the whole parse.
    if (ec != std::errc() || end == text.data() || value > 255) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (i < 3) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  // Anything after the fourth part, for example ":80", makes the text invalid.
  if (!text.empty()) return std::nullopt;
  return platform::MakeAddress(parts[0], parts[1], parts[2], parts[3]);
}

bool IsLoopback(std::uint32_t networkOrderAddress) {
  // The first byte in network order is the lowest in memory.
  return reinterpret_cast<const unsigned char*>(&networkOrderAddress)[0] == 127;
}

std::int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMicros(std::int64_t micros) {
  if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

namespace {
// The handler sets this flag and StopRequested reads it; nothing clears it once it is set.
std::atomic<bool> stopRequested{false};
extern "C" void OnStopSignal(int) { stopRequested.store(true); }
}  // namespace

void InstallStopHandler() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  platform::IgnoreBrokenPipe();
}

bool StopRequested() { return stopRequested.load(); }

bool WaitReadable(const std::vector<platform::NativeHandle>& handles, int timeoutMs,
                  std::vector<bool>& readable) {
  std::vector<pollfd> entries;
  for (platform::NativeHandle handle : handles) {
    entries.push_back(pollfd{static_cast<int>(handle), POLLIN, 0});
  }
  // A negative timeout becomes zero, so this call never blocks without limit.
  int ready = ::poll(entries.data(), entries.size(), timeoutMs < 0 ? 0 : timeoutMs);
  readable.assign(handles.size(), false);
  // A poll error, such as an interrupted call, returns false just as a timeout does.
  if (ready <= 0) return false;  // a signal counts as a timeout: the caller checks the stop flag
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An error or hang-up counts as readable, so the following Receive can notice the closed
    // connection.
    readable[i] = (entries[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  }
  return true;
}

bool LineConnection::Connect(const platform::Ipv4Endpoint& to) {
  socket_ = platform::Socket::OpenTcp();
  if (!socket_.Valid() || !socket_.Connect(to)) {
    socket_.Close();
    return false;
  }
  socket_.SetNonBlocking();
  closed_ = false;
  return true;
}

bool LineConnection::Send(std::string_view text) {
  if (!Connected()) return false;
  int error = 0;
  if (transport_.Send(socket_, text.data(), text.size(), error) !=
      PackageTransport::SendResult::kOk) {
    closed_ = true;
    return false;
  }
  return true;
}

bool LineConnection::Receive() {
  if (!Connected()) return false;
  int error = 0;
  // The flush's error is ignored and reset, so the check below judges only the receive.
  transport_.Flush(socket_, error);
  error = 0;
  // These sizes are taken before the read, so the code below can tell whether the read brought
  // anything.
  const std::size_t linesBefore = transport_.lines.size();
  const std::size_t partialBefore = transport_.partialLine.size();
  if (transport_.Receive(socket_, error) != PackageTransport::ReceiveResult::kOk) {
    closed_ = true;
    return false;
  }
  // The transport keeps a connection whose peer closed in an orderly way
  // open, as the relay must. A tool wants to know: the read loop ended
  // without a would-block and brought nothing, so the peer has closed.
  if (error == 0 && transport_.lines.size() == linesBefore &&
      transport_.partialLine.size() == partialBefore) {
    closed_ = true;
    return false;
  }
  return true;
}

bool LineConnection::ReceiveWithin(int timeoutMs) {
  if (!Connected()) return false;
  std::vector<bool> readable;
  // On a timeout the connection still counts as alive, so the call returns true without reading.
  if (!tools::WaitReadable({socket_.Handle()}, timeoutMs, readable)) return true;
  return Receive();
}

std::optional<std::string> LineConnection::NextLine() {
  if (transport_.lines.empty()) return std::nullopt;
  return transport_.lines.PopFront();
}

void LineConnection::Close() {
  socket_.Close();
  // Resetting the transport discards lines that were buffered and not yet taken.
  transport_.Reset();
  closed_ = true;
}

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

long long HostBacklogDrops() {
  std::ifstream file("/proc/net/softnet_stat");
  if (!file) return -1;
  long long total = 0;
  std::string processed;
  std::string dropped;
  std::string rest;
  // Each line gives one CPU; its second field is hexadecimal and is added to the total.
  while (file >> processed >> dropped && std::getline(file, rest)) {
    total += std::stoll(dropped, nullptr, 16);
  }
  return total;
}

double Percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0.0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // The rank is fraction times (n-1), rounded: with 5 samples, 0.5 gives 2.5 and so index 2 (the
  // median), and 0.9 gives 4.1 and so index 4 (the largest).
  auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return samples[rank];
}

}  // namespace lumbra::tools
