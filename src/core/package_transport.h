// The TCP side of a peer: turns a connection's byte stream into package lines
// and writes package texts to it. Shared by the feeder connection and every
// client connection, which add their own console lines and closing rules.
//
// The relay's own rules on top of plain line splitting:
// - Lines are split on the line feed alone; a carriage return before it stays
//   part of the line. Bytes after a zero byte in one read are dropped.
// - A send never cuts a package: what the socket does not take stays in this
//   connection's outgoing buffer, in order, and goes first on later passes.
//   The buffer is bounded; a peer that would overflow it is closed.
// - One Receive reads at most kMaxReceivePerCall bytes; the rest waits in the
//   socket for the next pass. An unfinished line longer than kMaxPartialLine
//   cannot be a package and closes the peer.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace lumbra {

inline constexpr std::size_t kMaxOutgoingBytes = 1024 * 1024;
inline constexpr std::size_t kMaxReceivePerCall = 1024 * 1024;
inline constexpr std::size_t kMaxPartialLine = 64 * 1024;

inline constexpr std::size_t kFeederChunkSize = 10000;
inline constexpr std::size_t kClientChunkSize = 400;

// Complete received lines, oldest first. Taking from the front is O(1), and
// an empty queue owns no memory, which keeps idle connections small.
class LineQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  void push_back(std::string line) { items_.push_back(std::move(line)); }
  std::string PopFront() {
    std::string line = std::move(items_[head_++]);
    if (head_ == items_.size()) clear();
    return line;
  }
  const std::string& front() const { return items_[head_]; }
  void clear() {
    items_.clear();
    items_.shrink_to_fit();
    head_ = 0;
  }

 private:
  std::vector<std::string> items_;
  std::size_t head_ = 0;
};

class PackageTransport {
 public:
  explicit PackageTransport(std::size_t chunkSize) : chunkSize_(chunkSize) {}

  enum class ReceiveResult {
    kOk,            // nothing more to read now, or the peer closed its side
    kFailed,        // the receive failed; `error` holds the error number
    kInputTooLong,  // an unfinished line grew past kMaxPartialLine
  };
  // Reads what is waiting, in chunks of the chunk size, and appends every
  // complete line to `lines`.
  ReceiveResult Receive(platform::Socket& socket, int& error);

  enum class SendResult {
    kOk,        // taken by the socket or kept in the outgoing buffer
    kFailed,    // the socket reported an error; `error` holds it
    kOverflow,  // the outgoing buffer would grow past kMaxOutgoingBytes
  };
  // Sends `length` bytes behind anything still waiting to go.
  SendResult Send(platform::Socket& socket, const char* data, std::size_t length,
                  int& error);
  // Sends what is waiting in the outgoing buffer, as far as the socket takes it.
  SendResult Flush(platform::Socket& socket, int& error);
  bool HasPendingOutput() const { return outgoingStart_ < outgoing_.size(); }
  std::size_t PendingOutputBytes() const { return outgoing_.size() - outgoingStart_; }

  // Forgets everything received and everything waiting to be sent.
  void Reset();

  std::string partialLine;
  LineQueue lines;

 private:
  std::size_t chunkSize_;
  std::string outgoing_;
  std::size_t outgoingStart_ = 0;
};

}  // namespace lumbra
