// Integer text, boolean text and the ASCII helpers.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wendlock::platform {
namespace {

// Checks the text helpers mostly through tables: each row holds an input and the expected answer,
// and a failing row prints its text because one loop serves them all. ParseIntegerText sets the
// strict rule for integers, and the IntegerOr and BooleanOr tests show when a fallback replaces
// text that does not parse. The last tests cover trimming and case folding, with UTF-8 bytes that
// must pass through unchanged.
struct IntegerCase {
  std::string text;
  std::optional<std::int32_t> value;
};

// Hexadecimal digits give a 32-bit pattern and the sign applies afterwards: $FFFFFFFF is -1, so
// -$FFFFFFFF is 1, while negating $80000000 wraps back to itself. Leading zeros do not count
// against the eight digits.
TEST(IntegerText, ReadsDecimalAndHexadecimalForms) {
  const std::vector<IntegerCase> cases = {
      {"0", 0},
      {"80", 80},
      {"080", 80},
      {"007", 7},
      {"+007", 7},
      {"+80", 80},
      {"-80", -80},
      {"-0", 0},
      {"  80", 80},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$50", 80},
      {"0x50", 80},
      {"0X50", 80},
      {"x1F90", 8080},
      {"X1f90", 8080},
      {"$aBcD", 0xABCD},
      {"-$50", -80},
      {"+0x50", 80},
      {"  -x10", -16},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$80000000", -2147483647 - 1},
      {"-$80000000", -2147483647 - 1},
      {"$000000000FF", 255},
  };
  for (const IntegerCase& c : cases) {
    EXPECT_EQ(ParseIntegerText(c.text), c.value) << "text: \"" << c.text << "\"";
  }
}

// Leading spaces are allowed but no tab and nothing after the digits. 4294967297 is 2^32 + 1,
// which would pass as 1 if the value were cut to 32 bits.
TEST(IntegerText, RefusesEverythingElse) {
  const std::vector<std::string> refused = {
      "",           " ",           "+",           "-",     "80 ",  "8o",
      "2147483648", "-2147483649", "99999999999", "$",     "0x",   "x",
      "$100000000", "0x1G",        "- 5",         "+-5",   "\t80", "1e3",
      "1.5",        "0x-5",        "$ 5",         "00x50", "80\n", std::string("8\0", 2),
      "4294967297", "++1",         "1-2",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(ParseIntegerText(text), std::nullopt) << "text: \"" << text << "\"";
  }
}

TEST(IntegerText, FallsBackOnlyWhenTheTextBreaksTheRule) {
  EXPECT_EQ(IntegerOr("12", -1), 12);
  EXPECT_EQ(IntegerOr("-1", 7), -1);
  EXPECT_EQ(IntegerOr("twelve", 7), 7);
  EXPECT_EQ(IntegerOr("", 7), 7);
}

struct BooleanCase {
  std::string text;
  bool fallback;
  bool value;
};

// Where the text should be understood, the fallback is the opposite of the expected value, so a
// row cannot pass by falling back. A leading space is accepted before a number but not before a
// word.
TEST(BooleanText, ReadsNumbersAndWordsAndFallsBackOtherwise) {
  const std::vector<BooleanCase> cases = {
      {"1", false, true},     {"0", true, false},    {"-1", false, true},
      {"$10", false, true},   {" 0", true, false},   {"true", false, true},
      {"TRUE", false, true},  {"tRuE", false, true}, {"false", true, false},
      {"False", true, false}, {"yes", false, false}, {"yes", true, true},
      {"", true, true},       {"", false, false},    {" true", false, false},
      {"true ", true, true},  {"on", false, false},  {"0 ", true, true},
  };
  for (const BooleanCase& c : cases) {
    EXPECT_EQ(BooleanOr(c.text, c.fallback), c.value)
        << "text: \"" << c.text << "\" fallback " << c.fallback;
  }
}

TEST(TextHelpers, TrimRemovesControlCharactersAndBlanksAtBothEnds) {
  EXPECT_EQ(Trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(Trim(std::string("\0x\x1f", 3)), "x");
  EXPECT_EQ(Trim(" \t "), "");
  // Bytes above 0x7F are negative in a signed char and must not be taken for control characters.
  EXPECT_EQ(Trim("\xC3\xA9 "), "\xC3\xA9");
}

TEST(TextHelpers, LowerCaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(LowerCase("Wendlock-ABC.Z09"), "wendlock-abc.z09");
  EXPECT_EQ(LowerCase("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
}

TEST(TextHelpers, ContainsCaselessIgnoresTheCaseOfAsciiLetters) {
  EXPECT_TRUE(ContainsCaseless("Proxy-Authorization: x", "proxy-AUTHORIZATION"));
  EXPECT_TRUE(ContainsCaseless("abc", ""));
  EXPECT_FALSE(ContainsCaseless("abc", "abcd"));
  EXPECT_FALSE(ContainsCaseless("", "a"));
  EXPECT_FALSE(ContainsCaseless("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace wendlock::platform
