#include "core/text.h"

#include <limits>

namespace lumbra {

namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t LeadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude in 64 bits and stop growing it once it is past
  // any 32-bit value, so long digit runs saturate instead of overflowing.
  constexpr std::int64_t kCap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (magnitude <= kCap) magnitude = magnitude * 10 + (text[i] - '0');
    ++i;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

std::size_t FieldEnd(std::string_view line, std::size_t start) {
  if (start >= line.size()) return line.size();
  std::size_t end = line.find_first_of(" \r", start);
  return end == std::string_view::npos ? line.size() : end;
}

std::string_view FieldAt(std::string_view line, std::size_t start) {
  if (start >= line.size()) return {};
  return line.substr(start, FieldEnd(line, start) - start);
}

bool SecretEquals(std::string_view given, std::string_view expected) {
  // Walk the whole given text whatever happens, folding every difference
  // into one value, so timing says nothing about where a guess went wrong.
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i) {
    unsigned char want =
        expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
    difference |= static_cast<unsigned char>(given[i]) ^ want;
  }
  return difference == 0;
}

std::int32_t ReadInt32Le(const unsigned char* bytes) {
  std::uint32_t value = std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                        (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
  return static_cast<std::int32_t>(value);
}

std::string NumberPackage(int type, std::int32_t first, std::int32_t second) {
  std::string text = std::to_string(type);
  text += ' ';
  text += std::to_string(first);
  text += ' ';
  text += std::to_string(second);
  text += "\r\n";
  return text;
}

}  // namespace lumbra
