/*
 * Feeds text or a file on disk to IniFile and checks what get returns. A line splits into a
 * lower-cased key word and its trimmed rest, "//" lines are skipped, later duplicates win, and a
 * 4999-byte buffer whose overflow stops reading. A table of one-lookup cases runs through a
 * parameterised test named after each case. Separate tests cover the buffer limits, missing keys
 * and the constructor that reads a real file.
 */
#include "core/ini_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumbra {
namespace {

// One file's contents and what a single lookup must give for it.
struct Lookup {
  // Becomes the generated test name through the lambda given to INSTANTIATE_TEST_SUITE_P, so every
  // entry needs a unique name of letters, digits or underscores.
  const char* name;
  std::string contents;
  std::string key;
  // An expected "" cannot tell an empty stored value from a key that was never stored, since get
  // returns "" for both.
  std::string expected;
};

class IniLookupTest : public ::testing::TestWithParam<Lookup> {};

TEST_P(IniLookupTest, GivesValue) {
  const Lookup& c = GetParam();
  IniFile ini = IniFile::FromText(c.contents);
  // PrintToString shows control and high bytes as escapes, so a failing case with raw bytes still
  // prints readably.
  EXPECT_EQ(ini.get(c.key), c.expected) << "file: " << ::testing::PrintToString(c.contents);
}

// A lookup of a key that is not in the file is written as an expected "", as in
// CommentLineSkipped.
const Lookup kLookups[] = {
    // The format as the relay's own files use it.
    {"SpacedValueKeepsInnerBlanks", "serverpassword my secret pw\n", "serverpassword",
     "my secret pw"},
    {"TabThenTrailingSpaces", "ClientPort\t23900  \n", "clientport", "23900"},
    {"SeveralSpacesBeforeValue", "maxclients   16\n", "maxclients", "16"},
    {"KeyAloneOnLineIsEmptyAndReplaces", "adminpassword old\nadminpassword\n", "adminpassword",
     ""},
    {"KeyAloneDoesNotTakeNextLine", "adminpassword\nmaxclients 3\n", "maxclients", "3"},
    {"CommentLineSkipped", "// feederport 1\n", "feederport", ""},
    {"CommentWordNotAKey", "//feederport 1\n", "//feederport", ""},
    {"LineAfterCommentRead", "// note\nmaxclients 3\n", "maxclients", "3"},
    {"CommentAfterValueBelongsToValue", "clientport 5 // old port\n", "clientport",
     "5 // old port"},
    {"SingleSlashIsOrdinaryKey", "/maxclients 3\n", "/maxclients", "3"},
    {"LaterDuplicateWins", "maxclients 16\nmaxclients 32\n", "maxclients", "32"},
    {"SectionHeaderIsEmptyKey", "[relay]\nmaxclients 4\n", "[relay]", ""},
    {"LineAfterSectionHeaderRead", "[relay]\nmaxclients 4\n", "maxclients", "4"},
    {"BlankLinesAndIndentSkipped", "\n\n  \t\n   maxclients 7\n", "maxclients", "7"},
    {"OtherWhiteSpaceEndsWord", "maxclients\v9\n", "maxclients", "9"},

    // End of file.
    {"EmptyFile", "", "serverpassword", ""},
    {"LastLineWithoutLineFeed", "maxclients 1\nclientport 16", "clientport", "16"},
    {"KeyAtEndOfFileNotStored", "maxclients 16\nclientport", "clientport", ""},
    {"EntryBeforeBareKeyKept", "maxclients 16\nclientport", "maxclients", "16"},
    {"CommentAtEndOfFile", "maxclients 3\n// trailing comment", "maxclients", "3"},
    {"CommentWordAtEndOfFile", "maxclients 3\n//", "maxclients", "3"},

    // Case: keys are stored lower-cased, lookups are exact.
    {"MixedCaseKeyFoundLowerCase", "MaxClients 16\n", "maxclients", "16"},
    {"UpperCaseLookupFindsNothing", "MaxClients 16\n", "MaxClients", ""},
    {"ValueCaseKept", "serverpassword PassWord\n", "serverpassword", "PassWord"},
    {"OnlyAsciiLettersLowered", "M\xC4X 1\n", "m\xC4x", "1"},

    // Trimming: control bytes, the space and bytes 0x80 to 0xFF.
    {"BlanksBothSides", "serverpassword \t  pass word \t \n", "serverpassword", "pass word"},
    {"TrailingHighByteTrimmed", "serverpassword secret\xA0\n", "serverpassword", "secret"},
    {"TrailingFFTrimmed", "serverpassword secret\xFF\n", "serverpassword", "secret"},
    {"Trailing80Trimmed", "serverpassword secret\x80\n", "serverpassword", "secret"},
    {"LeadingHighByteTrimmed", "serverpassword \xE9secret\n", "serverpassword", "secret"},
    {"InnerHighByteKept", "serverpassword se\x80" "cret\n", "serverpassword", "se\x80" "cret"},
    {"ControlBytesTrimmed", "serverpassword \x01secret\x1F\n", "serverpassword", "secret"},
    {"Byte7FIsNotBlank", "serverpassword secret\x7F\n", "serverpassword", "secret\x7F"},

    // CR LF reads like LF.
    {"CrLfValue", "serverpassword secret\r\nmaxclients 5\r\n", "serverpassword", "secret"},
    {"CrLfNextLine", "serverpassword secret\r\nmaxclients 5\r\n", "maxclients", "5"},
    {"CrLfKeyAloneHasNoCarriageReturn", "adminpassword old\r\nadminpassword\r\n",
     "adminpassword", ""},
    {"CrLfCommentThenEntry", "// comment\r\nclientport 9\r\n", "clientport", "9"},
};

// Produces names such as Format/IniLookupTest.GivesValue/EmptyFile.
INSTANTIATE_TEST_SUITE_P(Format, IniLookupTest, ::testing::ValuesIn(kLookups),
                         [](const ::testing::TestParamInfo<Lookup>& param) {
                           return std::string(param.param.name);
                         });

// The second lookup shows that asking for a missing key does not leave a non-empty entry behind.
TEST(IniFile, MissingKeyReadsEmptyAndStaysEmpty) {
  IniFile ini = IniFile::FromText("maxclients 5\n");
  EXPECT_EQ(ini.get("clientport"), "");
  EXPECT_EQ(ini.get("clientport"), "");
  EXPECT_EQ(ini.get("maxclients"), "5");
}

// The word and line buffers hold 4999 bytes. A value's line is taken from the
// blank that ended the key word, so "key " plus 4998 bytes is exactly full.
TEST(IniFile, ValueLineOfExactlyBufferSizeIsWholeAndReadingGoesOn) {
  std::string value;
  // Letters cycle a to z, so a cut one byte early or late shows up as a different value.
  for (int i = 0; i < 4998; ++i) value += static_cast<char>('a' + i % 26);
  IniFile ini = IniFile::FromText("serverpassword " + value + "\nmaxclients 5\n");
  EXPECT_EQ(ini.get("serverpassword"), value);
  EXPECT_EQ(ini.get("maxclients"), "5");
}

// A 6000-byte value overflows the line buffer, and the key read before the overflow is kept.
TEST(IniFile, OverlongValueIsCutAndEndsReading) {
  std::string value;
  for (int i = 0; i < 6000; ++i) value += static_cast<char>('a' + i % 26);
  IniFile ini =
      IniFile::FromText("clientport 7\nserverpassword " + value + "\nmaxclients 5\n");
  // The 4999 bytes after the key word are its blank and 4998 bytes of value.
  EXPECT_EQ(ini.get("serverpassword"), value.substr(0, 4998));
  EXPECT_EQ(ini.get("clientport"), "7");
  // The line after the overflow is never read, because reading ends at the cut.
  EXPECT_EQ(ini.get("maxclients"), "");
}

TEST(IniFile, OverlongValueIsTrimmedAfterTheCut) {
  // The cut falls inside a run of blanks: they go like any trailing blanks.
  const std::string value = "x" + std::string(5000, ' ') + "y";
  IniFile ini = IniFile::FromText("serverpassword " + value + "\nmaxclients 5\n");
  // The kept 4998 bytes are "x" and 4997 spaces, which trim to "x". The "y" lies past the cut and
  // is never read.
  EXPECT_EQ(ini.get("serverpassword"), "x");
  EXPECT_EQ(ini.get("maxclients"), "");
}

TEST(IniFile, CommentRemainderAtBufferSizeIsSkippedAndReadingGoesOn) {
  // "//" then a remainder of exactly 4999 bytes.
  IniFile ini = IniFile::FromText("// " + std::string(4998, 'c') + "\nmaxclients 5\n");
  // A remainder that exactly fills the buffer still counts as a whole line, so the next line is
  // read.
  EXPECT_EQ(ini.get("maxclients"), "5");
}

TEST(IniFile, OverlongCommentEndsReading) {
  // A 6000-byte comment remainder overflows the buffer and stops reading, like an overlong value.
  IniFile ini = IniFile::FromText("clientport 7\n// " + std::string(6000, 'c') +
                                  "\nmaxclients 5\n");
  EXPECT_EQ(ini.get("clientport"), "7");
  EXPECT_EQ(ini.get("maxclients"), "");
}

TEST(IniFile, KeyWordOfBufferSizeIsStored) {
  // A key word of 4999 bytes exactly fills the word buffer and is stored whole.
  const std::string key(4999, 'k');
  IniFile ini = IniFile::FromText(key + " value\nmaxclients 5\n");
  EXPECT_EQ(ini.get(key), "value");
  EXPECT_EQ(ini.get("maxclients"), "5");
}

TEST(IniFile, OverlongKeyWordIsNotEnteredAndEndsReading) {
  const std::string key(5000, 'k');
  // The tail of the line could pass for entries if reading went on there.
  IniFile ini = IniFile::FromText("clientport 7\n" + key +
                                  " maxclients 9\nserverpassword secret\n");
  EXPECT_EQ(ini.get("clientport"), "7");
  EXPECT_EQ(ini.get(key), "");
  // Neither the whole key nor its first 4999 bytes are entered.
  EXPECT_EQ(ini.get(key.substr(0, 4999)), "");
  // The text after the overlong key word is not read as entries.
  EXPECT_EQ(ini.get("maxclients"), "");
  EXPECT_EQ(ini.get("serverpassword"), "");
}

// The constructor reads a real file the same way.
class IniFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char folderTemplate[] = "/tmp/lumbra-ini-XXXXXX";
    const char* made = ::mkdtemp(folderTemplate);
    // If this fails, folder_ stays empty and TearDown removes nothing.
    ASSERT_NE(made, nullptr);
    folder_ = made;
  }
  void TearDown() override {
    // The error_code overload of remove_all reports failure there instead of throwing during
    // teardown.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = folder_ + "/" + name;
    // Binary mode writes CR LF and high bytes exactly as given, with no newline translation on
    // Windows.
    std::ofstream file(path, std::ios::binary);
    file << contents;
    return path;
  }

  std::string folder_;
};

TEST_F(IniFileOnDisk, ReadsEntries) {
  // One file mixes a comment, CR LF endings, a trailing 0xA0, a blank line, a tab separator, a
  // duplicate key and a last line without a line feed.
  const std::string path =
      Write("relay.ini",
            "// relay settings\r\n"
            "ServerPassword  feed pass\xA0\r\n"
            "\n"
            "clientport\t23900\r\n"
            "maxclients 16\n"
            "maxclients 32\n"
            "adminpassword boss");
  IniFile ini(path);
  EXPECT_EQ(ini.get("serverpassword"), "feed pass");
  EXPECT_EQ(ini.get("clientport"), "23900");
  EXPECT_EQ(ini.get("maxclients"), "32");
  EXPECT_EQ(ini.get("adminpassword"), "boss");
  EXPECT_EQ(ini.get("clientpassword"), "");
}

TEST_F(IniFileOnDisk, MissingOrUnreadableFileGivesEmptyTable) {
  // The second path is the folder itself, a directory that cannot be read as a file.
  const std::vector<std::string> paths = {folder_ + "/absent.ini", folder_};
  for (const std::string& path : paths) {
    IniFile ini(path);
    // All the relay's setting names are tried, so no key gets a value from a file that failed to
    // open.
    for (const char* key : {"serverpassword", "clientpassword", "maxclients", "feederport",
                            "clientport", "maxmsgrate", "adminpassword"}) {
      EXPECT_EQ(ini.get(key), "") << path << " " << key;
    }
  }
}

TEST_F(IniFileOnDisk, EmptyFileGivesEmptyTable) {
  // Write returns the path, so the empty file is read straight from where it was written.
  IniFile ini(Write("empty.ini", ""));
  EXPECT_EQ(ini.get("serverpassword"), "");
  EXPECT_EQ(ini.get("maxclients"), "");
}

}  // namespace
}  // namespace lumbra
