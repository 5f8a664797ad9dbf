// Reading numbers and fields out of package lines and configuration values.
//
// Every number the relay takes from outside (configuration values, package
// types, slot indexes, delays, ids) goes through LeadingInt: leading white
// space, an optional sign, then digits up to the first non-digit, as the C
// library's atoi reads text, except that it saturates at the 32-bit limits
// instead of overflowing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumbra {

std::int32_t LeadingInt(std::string_view text);

// Package fields are found by position: a field runs from `start` up to, not
// including, the first blank or carriage return at or after it, or to the end
// of the line. A line feed ends no field. A start past the end gives an empty
// field that ends at the end of the line.
std::size_t FieldEnd(std::string_view line, std::size_t start);
std::string_view FieldAt(std::string_view line, std::size_t start);

// Compares a secret in time that does not depend on where the texts differ.
bool SecretEquals(std::string_view given, std::string_view expected);

// Little-endian signed 32-bit value at `bytes`.
std::int32_t ReadInt32Le(const unsigned char* bytes);

// Formats "5 %d %d\r\n"-style packages: the type, then each number after a
// blank, then "\r\n".
std::string NumberPackage(int type, std::int32_t first, std::int32_t second);

}  // namespace lumbra

namespace lumbra {

namespace detail {
inline void AppendPart(std::string& out, std::string_view text) { out.append(text); }
inline void AppendPart(std::string& out, const char* text) { out.append(text); }
inline void AppendPart(std::string& out, const std::string& text) { out.append(text); }
inline void AppendPart(std::string& out, char c) { out.push_back(c); }
template <typename Number>
void AppendPart(std::string& out, Number number) {
  static_assert(std::is_integral_v<Number>, "console parts are texts or integers");
  out.append(std::to_string(number));
}
}  // namespace detail

// Joins texts and decimal numbers into one console line or package.
template <typename... Parts>
std::string Concat(const Parts&... parts) {
  std::string out;
  (detail::AppendPart(out, parts), ...);
  return out;
}

}  // namespace lumbra
