/*
 * Moves package text between a socket and this connection's buffers. Receive splits incoming
 * chunks into the lines queue and keeps an unfinished tail in partialLine. Send writes straight to
 * the socket when nothing is waiting, and otherwise queues the bytes in outgoing_. Flush drains
 * outgoing_ on later passes. outgoingStart_ marks how much of outgoing_ has already gone out, so
 * the buffer is compacted only now and then.
 */
#include "core/package_transport.h"

#include <cstring>

namespace lumbra {

PackageTransport::ReceiveResult PackageTransport::Receive(platform::Socket& socket,
                                                          int& error) {
  // The area has one byte more than the largest chunk, and the chunk is capped at kFeederChunkSize
  // so that it always fits in this stack area.
  char area[kFeederChunkSize + 1];
  const std::size_t chunk = chunkSize_ < kFeederChunkSize ? chunkSize_ : kFeederChunkSize;
  std::size_t total = 0;
  for (;;) {
    long got = socket.Receive(area, chunk);
    if (got == 0) return ReceiveResult::kOk;  // orderly close keeps the connection
    if (got < 0) {
      error = platform::LastError();
      return platform::IsWouldBlock(error) ? ReceiveResult::kOk : ReceiveResult::kFailed;
    }
    // The chunk is text up to its first zero byte; the rest of it is dropped.
    std::size_t used = static_cast<std::size_t>(got);
    if (const void* zero = std::memchr(area, 0, used)) {
      used = static_cast<std::size_t>(static_cast<const char*>(zero) - area);
    }
    // Only the newly appended bytes can hold a new line feed, so the search starts where the old
    // partial line ended.
    std::size_t scanFrom = partialLine.size();
    partialLine.append(area, used);
    std::size_t lineStart = 0;
    for (;;) {
      std::size_t feed = partialLine.find('\n', scanFrom);
      if (feed == std::string::npos) break;
      lines.push_back(partialLine.substr(lineStart, feed + 1 - lineStart));
      lineStart = feed + 1;
      scanFrom = lineStart;
    }
    partialLine.erase(0, lineStart);
    if (partialLine.size() > kMaxPartialLine) return ReceiveResult::kInputTooLong;
    // The per-call limit counts every byte received, including any that were dropped after a zero
    // byte.
    total += static_cast<std::size_t>(got);
    if (total >= kMaxReceivePerCall) return ReceiveResult::kOk;
  }
}

PackageTransport::SendResult PackageTransport::Send(platform::Socket& socket,
                                                    const char* data,
                                                    std::size_t length, int& error) {
  if (HasPendingOutput()) {
    // Keep the order: new bytes queue behind those still waiting.
    if (PendingOutputBytes() + length > kMaxOutgoingBytes) return SendResult::kOverflow;
    outgoing_.append(data, length);
    return Flush(socket, error);
  }
  if (length == 0) return SendResult::kOk;
  long sent = socket.Send(data, length);
  if (sent < 0) {
    error = platform::LastError();
    if (!platform::IsWouldBlock(error)) return SendResult::kFailed;
    // Would-block means the socket took nothing, so the whole text is kept.
    sent = 0;
  }
  std::size_t taken = static_cast<std::size_t>(sent);
  if (taken < length) {
    // Only the part the socket did not take is kept; for example, 3000 bytes with 1000 sent leaves
    // 2000 bytes in outgoing_.
    if (length - taken > kMaxOutgoingBytes) return SendResult::kOverflow;
    outgoing_.assign(data + taken, length - taken);
    outgoingStart_ = 0;
  }
  return SendResult::kOk;
}

PackageTransport::SendResult PackageTransport::Flush(platform::Socket& socket, int& error) {
  while (HasPendingOutput()) {
    long sent = socket.Send(outgoing_.data() + outgoingStart_, PendingOutputBytes());
    if (sent < 0) {
      error = platform::LastError();
      if (platform::IsWouldBlock(error)) break;
      // The connection is broken; what waited can never arrive.
      outgoing_.clear();
      outgoing_.shrink_to_fit();
      outgoingStart_ = 0;
      return SendResult::kFailed;
    }
    outgoingStart_ += static_cast<std::size_t>(sent);
  }
  if (!HasPendingOutput()) {
    outgoing_.clear();
    outgoing_.shrink_to_fit();
    outgoingStart_ = 0;
  } else if (outgoingStart_ > outgoing_.size() / 2) {
    outgoing_.erase(0, outgoingStart_);
    outgoingStart_ = 0;
  }
  return SendResult::kOk;
}

void PackageTransport::Reset() {
  partialLine.clear();
  partialLine.shrink_to_fit();
  lines.clear();
  outgoing_.clear();
  outgoing_.shrink_to_fit();
  outgoingStart_ = 0;
}

}  // namespace lumbra
