// The configuration reader on arbitrary file contents, against a plain
// reading of the format written here from its rules: keys are stored
// lower-cased, values trimmed of blank bytes, the last occurrence wins, and a
// line or comment longer than the buffer ends the reading.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/ini_file.h"
#include "support/fuzz_support.h"

namespace {

constexpr std::size_t kMaxText = 4999;

bool IsWordSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsBlank(unsigned char c) { return (c >= 0x01 && c <= 0x20) || c >= 0x80; }

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}

// The expected table, and every word seen in key position.
struct Reading {
  std::map<std::string, std::string> entries;
  std::set<std::string> words;
};

Reading Read(const std::string& text) {
  Reading out;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // A word that runs into the end of the file counts as none.
  auto readWord = [&](std::string& word) {
    while (pos < n && IsWordSpace(at(pos))) ++pos;
    const std::size_t start = pos;
    while (pos < n && !IsWordSpace(at(pos))) ++pos;
    if (pos == start || pos == n || pos - start > kMaxText) return false;
    word = text.substr(start, pos - start);
    out.words.insert(word);
    return true;
  };
  std::string word;
  while (readWord(word)) {
    bool stop = false;
    while (word.rfind("//", 0) == 0) {
      const std::size_t feed = text.find('\n', pos);
      const std::size_t end = feed == std::string::npos ? n : feed;
      if (end - pos > kMaxText) return out;
      pos = feed == std::string::npos ? n : feed + 1;
      if (!readWord(word)) return out;
    }
    const std::size_t feed = text.find('\n', pos);
    const std::size_t end = feed == std::string::npos ? n : feed;
    std::string value;
    if (end - pos > kMaxText) {
      value = text.substr(pos, kMaxText);
      stop = true;
    } else {
      value = text.substr(pos, end - pos);
      pos = feed == std::string::npos ? n : feed + 1;
    }
    std::size_t first = 0;
    std::size_t last = value.size();
    while (first < last && IsBlank(static_cast<unsigned char>(value[first]))) ++first;
    while (last > first && IsBlank(static_cast<unsigned char>(value[last - 1]))) --last;
    out.entries[Lower(word)] = value.substr(first, last - first);
    if (stop) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  lumbra::IniFile file = lumbra::IniFile::FromText(text);
  const Reading expected = Read(text);

  for (const auto& [key, value] : expected.entries) {
    const std::string& got = file.get(key);
    FUZZ_CHECK(got == value, "value of key '" + key + "' is '" + got + "', expected '" + value + "'");
    if (!got.empty()) {
      FUZZ_CHECK(!IsBlank(static_cast<unsigned char>(got.front())) &&
                     !IsBlank(static_cast<unsigned char>(got.back())),
                 "value of '" + key + "' is not trimmed");
    }
  }
  for (const std::string& word : expected.words) {
    const std::string lower = Lower(word);
    // Keys are stored lower-cased: a word with capitals is found only in its
    // lower-case form.
    if (lower != word) {
      FUZZ_CHECK(file.get(word).empty(), "key '" + word + "' was stored with capitals");
    }
    if (expected.entries.count(lower) == 0) {
      FUZZ_CHECK(file.get(lower).empty(), "key '" + lower + "' has a value it should not");
    }
  }
  // Lookups of keys the file never held enter them empty.
  FUZZ_CHECK(file.get("serverpassword") == (expected.entries.count("serverpassword")
                                               ? expected.entries.at("serverpassword")
                                               : std::string()),
             "serverpassword");
  return 0;
}
