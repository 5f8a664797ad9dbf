// The line transport over a real loopback TCP pair, made once per process.
//
// Receiving: the input is cut into chunks of at most the chunk size, each
// sent and then received on its own, so every socket read returns exactly
// one chunk. The lines taken out plus the unfinished line must then equal
// the chunks joined, each cut at its first zero byte; every line ends with
// its only line feed.
//
// Sending: packages of fuzzed sizes go out while the peer reads some or
// nothing; the peer must get exactly the accepted packages, in order, and
// the outgoing buffer may refuse a package only when it would pass its bound.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/package_transport.h"
#include "support/fuzz_support.h"

namespace {

using lumbra::PackageTransport;
using lumbra::fuzz::FuzzInput;

// The pair lives as long as the process; it is opened again only after an
// input left bytes in flight that cannot be told apart from the next one's.
std::unique_ptr<lumbra::fuzz::LoopbackPair>& Pair() {
  static std::unique_ptr<lumbra::fuzz::LoopbackPair> pair;
  if (!pair) {
    pair = std::make_unique<lumbra::fuzz::LoopbackPair>();
    if (!pair->Open() || !pair->writer.SetNonBlocking()) {
      lumbra::fuzz::Fail(__FILE__, __LINE__, "no loopback pair");
    }
  }
  return pair;
}

// Takes the complete lines out of the transport into `taken`, checking each.
void TakeLines(PackageTransport& transport, std::string& taken) {
  while (!transport.lines.empty()) {
    const std::string line = transport.lines.PopFront();
    FUZZ_CHECK(!line.empty() && line.back() == '\n', "a line without its line feed");
    FUZZ_CHECK(line.find('\n') == line.size() - 1, "a line with two line feeds");
    FUZZ_CHECK(line.find('\0') == std::string::npos, "a zero byte inside a line");
    taken += line;
  }
  FUZZ_CHECK(transport.partialLine.find('\n') == std::string::npos,
             "a line feed left in the unfinished line");
}

void FuzzReceive(FuzzInput& in, lumbra::fuzz::LoopbackPair& pair, std::size_t chunkSize) {
  PackageTransport transport(chunkSize);
  std::string expected;
  std::string taken;
  int chunks = 0;
  while (!in.Empty() && chunks < 4000) {
    const std::size_t length = in.U16() % (chunkSize + 1);
    const std::uint8_t repeatCode = in.Byte();
    // A few long runs, to reach the bound on the unfinished line.
    const int repeats = repeatCode >= 0xf0 ? 40 * (repeatCode - 0xef) : 1;
    const std::string chunk(in.Bytes(length));
    if (chunk.empty()) continue;
    for (int r = 0; r < repeats && chunks < 4000; ++r, ++chunks) {
      FUZZ_CHECK(pair.writer.Send(chunk.data(), chunk.size()) ==
                     static_cast<long>(chunk.size()),
                 "loopback send");
      FUZZ_CHECK(lumbra::platform::WaitReadable(pair.reader, 5000), "loopback delivery");
      expected.append(chunk.data(), strnlen(chunk.data(), chunk.size()));
      int error = 0;
      const auto result = transport.Receive(pair.reader, error);
      TakeLines(transport, taken);
      FUZZ_CHECK(result != PackageTransport::ReceiveResult::kFailed,
                 "receive failed on a healthy connection: " + std::to_string(error));
      FUZZ_CHECK(taken + transport.partialLine == expected,
                 "lines and unfinished line differ from the bytes sent");
      if (result == PackageTransport::ReceiveResult::kInputTooLong) {
        FUZZ_CHECK(transport.partialLine.size() > lumbra::kMaxPartialLine,
                   "input too long below the bound");
        return;  // the owner closes the connection here
      }
      FUZZ_CHECK(transport.partialLine.size() <= lumbra::kMaxPartialLine,
                 "unfinished line past its bound without a report");
    }
  }
}

// Returns false when the connection was given up with bytes still in flight.
bool FuzzSend(FuzzInput& in, lumbra::fuzz::LoopbackPair& pair) {
  PackageTransport transport(lumbra::kClientChunkSize);
  std::string accepted;  // every byte the transport took, in order
  std::size_t arrived = 0;
  std::string chunk(1 << 16, '\0');
  auto readPeer = [&](std::size_t limit) {
    while (limit > 0) {
      const long got = pair.reader.Receive(chunk.data(), std::min(limit, chunk.size()));
      if (got <= 0) break;
      const auto count = static_cast<std::size_t>(got);
      FUZZ_CHECK(arrived + count <= accepted.size(), "the peer got bytes never sent");
      FUZZ_CHECK(std::memcmp(chunk.data(), accepted.data() + arrived, count) == 0,
                 "the peer got bytes out of order or changed");
      arrived += count;
      limit -= count;
    }
  };
  std::uint32_t serial = 0;
  int operations = 0;
  // Enough to fill the socket's buffers and the outgoing bound several times.
  while (!in.Empty() && operations++ < 200 && accepted.size() < (std::size_t{8} << 20)) {
    const std::uint8_t op = in.Byte();
    const std::uint8_t amount = in.Byte();
    int error = 0;
    switch (op % 4) {
      case 0:
      case 1: {
        // A package of this many bytes, large ones in steps of 4 KiB.
        const std::size_t length = op % 4 == 0 ? amount + 1u : (amount + 1u) * 4096u;
        std::string package(length, 'a');
        for (std::size_t i = 0; i < length; ++i) {
          package[i] = static_cast<char>('a' + (serial + i) % 26);
        }
        package.back() = '\n';
        ++serial;
        const std::size_t pendingBefore = transport.PendingOutputBytes();
        const auto result = transport.Send(pair.writer, package.data(), package.size(), error);
        FUZZ_CHECK(result != PackageTransport::SendResult::kFailed,
                   "send failed on a healthy connection: " + std::to_string(error));
        if (result == PackageTransport::SendResult::kOverflow) {
          FUZZ_CHECK(pendingBefore + length > lumbra::kMaxOutgoingBytes,
                     "refused a package that fits the outgoing buffer");
          return false;  // the owner closes the connection here
        }
        accepted += package;
        FUZZ_CHECK(transport.PendingOutputBytes() <= lumbra::kMaxOutgoingBytes,
                   "outgoing buffer past its bound");
        break;
      }
      case 2:
        readPeer((amount + 1u) * 4096u);
        break;
      case 3:
        FUZZ_CHECK(transport.Flush(pair.writer, error) == PackageTransport::SendResult::kOk,
                   "flush failed on a healthy connection");
        break;
    }
  }
  // Everything taken must arrive once the peer reads.
  for (int round = 0; round < 10000 && arrived < accepted.size(); ++round) {
    int error = 0;
    FUZZ_CHECK(transport.Flush(pair.writer, error) == PackageTransport::SendResult::kOk,
               "flush failed while draining");
    lumbra::platform::WaitReadable(pair.reader, 100);
    readPeer(std::size_t{1} << 24);
  }
  FUZZ_CHECK(arrived == accepted.size() && !transport.HasPendingOutput(),
             "accepted bytes never arrived");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& pair = *Pair();
  FuzzInput in(data, size);
  const std::uint8_t mode = in.Byte();
  switch (mode % 3) {
    case 0:
      FuzzReceive(in, pair, lumbra::kClientChunkSize);
      break;
    case 1:
      FuzzReceive(in, pair, lumbra::kFeederChunkSize);
      break;
    case 2:
      if (!FuzzSend(in, pair)) {
        lumbra::fuzz::CloseWithReset(pair.writer);
        lumbra::fuzz::CloseWithReset(pair.reader);
        Pair().reset();
      }
      break;
  }
  return 0;
}
