/*
 * Table tests for the text helpers. LeadingInt reads an optional sign and digits after ASCII white
 * space and clamps the result to the int32 range. FieldAt and FieldEnd read a field that ends at a
 * blank, a carriage return or the line's end. SecretEquals accepts only identical bytes.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace lumbra {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

struct IntCase {
  std::string text;
  std::int32_t expected;
};

TEST(LeadingInt, ReadsLikeAtoiAndSaturates) {
  // Leading zeros never count toward overflow: the 32-character -000…42 still reads -42. Any value
  // past the range clamps, so 2147483648 gives kMax.
  const IntCase cases[] = {
      {"", 0},
      {"abc", 0},
      {"8000x", 8000},
      {"-3", -3},
      {"  +7", 7},
      {"\t12", 12},
      {"\n\v\f\r 9", 9},
      {"12 34", 12},
      {"007", 7},
      {"1\r\n", 1},
      {"+", 0},
      {"-", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"x5", 0},
      {"\xA0" "5", 0},  // only ASCII white space is skipped
      {"-0", 0},
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"-2147483648", kMin},
      {"-2147483649", kMin},
      {"-99999999999", kMin},
      {"99999999999999999999999999999999", kMax},
      {"-00000000000000000000000000000042", -42},
  };
  for (const IntCase& c : cases) {
    // PrintToString shows the input with its escapes, so a failing white-space case names its
    // bytes.
    EXPECT_EQ(LeadingInt(c.text), c.expected) << ::testing::PrintToString(c.text);
  }
}

TEST(LeadingInt, StopsAtTheViewsEnd) {
  const std::string text = "12345";
  // The view holds "12" of "12345"; reading past its end would give 12345.
  EXPECT_EQ(LeadingInt(std::string_view(text).substr(0, 2)), 12);
}

struct FieldCase {
  std::string line;
  std::size_t start;
  std::string field;
  std::size_t end;
};

TEST(Field, RunsToBlankCarriageReturnOrEndOfLine) {
  // FieldEnd is the index just past the field: in "1 pass x 10\r\n" from 2, "pass" ends at 6. A
  // start past the line's end returns the line's length.
  const FieldCase cases[] = {
      {"1 pass x 10\r\n", 2, "pass", 6},
      {"1 pass x 10\r\n", 7, "x", 8},
      {"1 pass x 10\r\n", 9, "10", 11},
      {"1 pass\r\n", 2, "pass", 6},
      {"1 pass", 2, "pass", 6},
      {"1 pass\n", 2, "pass\n", 7},  // a line feed ends no field
      {"1 a\tb c", 2, "a\tb", 5},     // nor does a tab
      {"1  pass", 2, "", 2},          // a field that starts on a blank is empty
      {"1 \r\n", 2, "", 2},
      {"1 ", 2, "", 2},   // start at the end
      {"1", 5, "", 1},    // start past the end
      {"", 0, "", 0},
  };
  for (const FieldCase& c : cases) {
    // SCOPED_TRACE tags both expectations below with the line and the start.
    SCOPED_TRACE(::testing::PrintToString(c.line) + " at " + std::to_string(c.start));
    EXPECT_EQ(FieldAt(c.line, c.start), c.field);
    EXPECT_EQ(FieldEnd(c.line, c.start), c.end);
  }
}

TEST(SecretEquals, MatchesOnlyTheExactText) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view given;
    std::string_view expected;
    bool equal;
  };
  // The sv literals keep embedded NULs, so "\0" is one byte and unequal to the empty string.
  const Case cases[] = {
      {"abc", "abc", true},
      {"", "", true},
      {"abd", "abc", false},
      {"xbc", "abc", false},
      {"ABC", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {"abcabc", "abc", false},  // a repeat of the secret is not the secret
      {"", "abc", false},
      {"abc", "", false},
      {"\0"sv, ""sv, false},
      {"a\0b"sv, "a\0b"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
      {"pass\r\n", "pass", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretEquals(c.given, c.expected), c.equal)
        << ::testing::PrintToString(std::string(c.given)) << " vs "
        << ::testing::PrintToString(std::string(c.expected));
  }
}

}  // namespace
}  // namespace lumbra
