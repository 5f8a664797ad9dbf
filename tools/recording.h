// A recording of what a spectator received, which a feeder can play back:
// frames (unescaped, as the feeder sent them) and package lines, each with
// its arrival time in milliseconds since the recording started.
//
// File layout: the line "lumbra-recording 1\n", then records of
//   kind   1 byte, 'F' for a frame or 'P' for a package line
//   time   4 bytes little-endian, ms since the recording started
//   length 4 bytes little-endian
//   bytes  `length` bytes
// A record cut off at the end of the file (a recorder that was killed) ends
// the recording there.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace lumbra::tools {

struct RecordedItem {
  enum Kind : char { kFrame = 'F', kPackage = 'P' };
  Kind kind = kFrame;
  std::uint32_t timeMs = 0;
  std::vector<unsigned char> bytes;
};

class RecordingWriter {
 public:
  // Creates or truncates the file and writes the header; check Ok().
  explicit RecordingWriter(const std::string& path);
  bool Ok() const { return static_cast<bool>(file_); }
  void Add(RecordedItem::Kind kind, std::uint32_t timeMs, const unsigned char* bytes,
           std::size_t length);
  void Flush() { file_.flush(); }

 private:
  std::ofstream file_;
};

class RecordingReader {
 public:
  // Opens the file and checks the header; check Ok().
  explicit RecordingReader(const std::string& path);
  bool Ok() const { return ok_; }
  // The next record, or false at the end.
  bool Next(RecordedItem& item);

 private:
  std::ifstream file_;
  bool ok_ = false;
};

}  // namespace lumbra::tools
