#include "core/ini_file.h"

#include <fstream>
#include <string_view>

namespace lumbra {

namespace {

// The word and line buffers of the format hold this much, terminator included.
constexpr std::size_t kBufferSize = 5000;
constexpr std::size_t kMaxText = kBufferSize - 1;

bool IsWordSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Control bytes, the space and bytes with the high bit set are trimmed.
bool IsBlank(unsigned char c) { return (c >= 0x01 && c <= 0x20) || c >= 0x80; }

// A cursor over the file's bytes that mirrors a stream's states: reaching the
// end while reading a word, or a line longer than the buffer, stops loading.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  enum class Word { kRead, kNone, kTooLong };

  // Skips white space, then takes bytes up to the next white space, which is
  // left unread. A word that runs into the end of the file counts as none.
  Word ReadWord(std::string& word) {
    while (pos_ < bytes_.size() && IsWordSpace(At(pos_))) ++pos_;
    std::size_t start = pos_;
    while (pos_ < bytes_.size() && !IsWordSpace(At(pos_))) ++pos_;
    if (pos_ == start || pos_ == bytes_.size()) return Word::kNone;
    if (pos_ - start > kMaxText) return Word::kTooLong;
    word.assign(bytes_.substr(start, pos_ - start));
    return Word::kRead;
  }

  // Takes the rest of the line without its line feed, which is consumed.
  // Returns false when the line was longer than the buffer: `line` then holds
  // its first kMaxText bytes and the reader is done.
  bool ReadLine(std::string& line) {
    std::size_t end = bytes_.find('\n', pos_);
    std::size_t lineEnd = end == std::string_view::npos ? bytes_.size() : end;
    if (lineEnd - pos_ > kMaxText) {
      line.assign(bytes_.substr(pos_, kMaxText));
      pos_ = bytes_.size();
      return false;
    }
    line.assign(bytes_.substr(pos_, lineEnd - pos_));
    pos_ = end == std::string_view::npos ? bytes_.size() : end + 1;
    return true;
  }

 private:
  unsigned char At(std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsBlank(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

IniFile::IniFile(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) return;
  // istream::read turns a read error (a folder, an I/O fault) into a failed
  // stream; iterating the buffer directly would throw instead. Reading then
  // simply ends, like at the end of the file.
  std::string contents;
  char block[4096];
  while (file.read(block, sizeof(block)) || file.gcount() > 0) {
    contents.append(block, static_cast<std::size_t>(file.gcount()));
  }
  Load(contents);
}

IniFile IniFile::FromText(const std::string& contents) {
  IniFile file;
  file.Load(contents);
  return file;
}

void IniFile::Load(const std::string& contents) {
  Reader reader(contents);
  std::string word;
  std::string value;
  for (;;) {
    if (reader.ReadWord(word) != Reader::Word::kRead) return;
    while (word.size() >= 2 && word[0] == '/' && word[1] == '/') {
      std::string discarded;
      if (!reader.ReadLine(discarded)) return;
      if (reader.ReadWord(word) != Reader::Word::kRead) return;
    }
    bool complete = reader.ReadLine(value);
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    entries_[word] = Trim(value);
    if (!complete) return;
  }
}

const std::string& IniFile::get(const std::string& key) { return entries_[key]; }

}  // namespace lumbra
