// The configuration file: one key word and its value per line, "//" comments
// in key position, no sections, no "=" and no quoting. Read once at start.
//
// Limits: a key word, a value line and a comment's remainder hold at most
// 4999 bytes each. A longer value is cut to its first 4999 bytes and a longer
// comment is discarded; either way nothing after it in the file is read. A key
// word longer than 4999 bytes is not entered and likewise ends the reading:
// it cannot be one of the relay's keys, and whatever follows it on the line
// could only be misread as further entries.
#pragma once

#include <map>
#include <string>

namespace lumbra {

class IniFile {
 public:
  // Loads every entry; a file that cannot be opened gives an empty table.
  explicit IniFile(const std::string& fileName);
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;
  IniFile(IniFile&&) = default;
  virtual ~IniFile() = default;

  // The value of `key` (compared byte for byte; callers pass lower case).
  // A missing key is entered with an empty value, so this never fails.
  const std::string& get(const std::string& key);

  // Parses file contents as the constructor does; for tests and fuzzing.
  static IniFile FromText(const std::string& contents);

 private:
  IniFile() = default;
  void Load(const std::string& contents);

  std::map<std::string, std::string> entries_;
};

}  // namespace lumbra
