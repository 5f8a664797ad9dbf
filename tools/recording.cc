/*
 * Writes and reads recording files. The writer puts down the header once when constructed, then
 * appends one record per Add: a 9-byte head of kind, time and length, followed by the bytes. The
 * reader checks the header when constructed, then returns one record per Next until the file runs
 * out or a head fails its checks.
 */
#include "tools/recording.h"

#include "core/text.h"

namespace lumbra::tools {

namespace {

// sizeof minus one leaves out the terminating NUL, so exactly 19 characters are written and
// compared.
constexpr char kHeader[] = "lumbra-recording 1\n";
// Larger than any frame (and its escaped form) or package line the relay
// carries; a longer length means the file is not a recording.
constexpr std::uint32_t kMaxRecordBytes = 1024 * 1024;

// Lowest byte first, so 0x01020304 becomes 04 03 02 01.
void PutLe32(char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

RecordingWriter::RecordingWriter(const std::string& path)
    : file_(path, std::ios::binary | std::ios::trunc) {
  file_.write(kHeader, sizeof(kHeader) - 1);
}

void RecordingWriter::Add(RecordedItem::Kind kind, std::uint32_t timeMs,
                          const unsigned char* bytes, std::size_t length) {
  char head[9];
  head[0] = static_cast<char>(kind);
  PutLe32(head + 1, timeMs);
  PutLe32(head + 5, static_cast<std::uint32_t>(length));
  file_.write(head, sizeof(head));
  file_.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

RecordingReader::RecordingReader(const std::string& path) : file_(path, std::ios::binary) {
  std::string header(sizeof(kHeader) - 1, '\0');
  ok_ = file_.read(header.data(), static_cast<std::streamsize>(header.size())) &&
        header == kHeader;
}

bool RecordingReader::Next(RecordedItem& item) {
  if (!ok_) return false;
  unsigned char head[9];
  if (!file_.read(reinterpret_cast<char*>(head), sizeof(head))) return false;
  if (head[0] != RecordedItem::kFrame && head[0] != RecordedItem::kPackage) return false;
  const auto length = static_cast<std::uint32_t>(ReadInt32Le(head + 5));
  // This is checked before resize, so a garbage length cannot force a huge allocation.
  if (length > kMaxRecordBytes) return false;
  item.kind = static_cast<RecordedItem::Kind>(head[0]);
  item.timeMs = static_cast<std::uint32_t>(ReadInt32Le(head + 1));
  item.bytes.resize(length);
  // A record cut short leaves item.bytes already resized but returns false, which ends playback.
  return static_cast<bool>(
      file_.read(reinterpret_cast<char*>(item.bytes.data()), static_cast<std::streamsize>(length)));
}

}  // namespace lumbra::tools
