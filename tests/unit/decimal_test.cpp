// The decimal reader: its forms and the range of each result type.
#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendlock::platform {
namespace {

// The default form takes no sign but accepts leading zeros.
constexpr DecimalForm kDigitsOnly{};
// Signs are optional here, and leading zeros stay allowed by default.
constexpr DecimalForm kSigned{.FSign = DecimalSign::kPlusOrMinus};
// A lone "0" still passes in this form, but "00" and "007" do not.
constexpr DecimalForm kCanonical{.FLeadingZeros = false};

// An empty value means that the text must be refused.
struct Case {
  std::string text;
  DecimalForm form;
  std::optional<std::int64_t> value;
};

// Names the form in failure messages, since the same text can be right in one form and wrong in
// another: "007" reads as 7 or is refused.
std::string FormName(DecimalForm form) {
  return std::string(form.FSign == DecimalSign::kNone ? "digits" : "signed") +
         (form.FLeadingZeros ? "" : ", no leading zero");
}

TEST(ParseDecimal, ReadsTheWholeTextInTheFormAsked) {
  const std::vector<Case> cases = {
      {"0", kDigitsOnly, 0},
      {"42", kDigitsOnly, 42},
      {"007", kDigitsOnly, 7},
      {"", kDigitsOnly, std::nullopt},
      {"+1", kDigitsOnly, std::nullopt},
      {"-0", kDigitsOnly, std::nullopt},
      {" 1", kDigitsOnly, std::nullopt},
      {"1 ", kDigitsOnly, std::nullopt},
      {"1a", kDigitsOnly, std::nullopt},
      {"1-2", kDigitsOnly, std::nullopt},
      {"\xd9\xa1", kDigitsOnly, std::nullopt},
      {"+1", kSigned, 1},
      {"-1", kSigned, -1},
      {"-0", kSigned, 0},
      {"+007", kSigned, 7},
      {"+", kSigned, std::nullopt},
      {"-", kSigned, std::nullopt},
      {"+-1", kSigned, std::nullopt},
      {"-+1", kSigned, std::nullopt},
      {"--1", kSigned, std::nullopt},
      {"- 1", kSigned, std::nullopt},
      {"0", kCanonical, 0},
      {"10", kCanonical, 10},
      {"007", kCanonical, std::nullopt},
      {"00", kCanonical, std::nullopt},
  };
  // Reading all cases as 64-bit values keeps the range of the type out of this test, so a refusal
  // comes from the form alone.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimal<std::int64_t>(c.text, c.form), c.value)
        << "\"" << c.text << "\" as " << FormName(c.form);
  }
}

// Each limit is tried together with the first value beyond it.
TEST(ParseDecimal, RefusesValuesOutsideTheResultType) {
  EXPECT_EQ(ParseDecimal<std::int32_t>("2147483647"), 2147483647);
  EXPECT_EQ(ParseDecimal<std::int32_t>("2147483648"), std::nullopt);
  // The smallest value is written as a subtraction because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(ParseDecimal<std::int32_t>("-2147483648", kSigned), -2147483647 - 1);
  EXPECT_EQ(ParseDecimal<std::int32_t>("-2147483649", kSigned), std::nullopt);
  // This is 2 to the power 32 plus 1, whose low 32 bits alone would read as 1.
  EXPECT_EQ(ParseDecimal<std::int32_t>("4294967297"), std::nullopt) << "no wrap to 1";
  EXPECT_EQ(ParseDecimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(ParseDecimal<std::uint16_t>("65536"), std::nullopt);
  // Zero would fit, yet the minus is refused although the form allows signs.
  EXPECT_EQ(ParseDecimal<std::uint16_t>("-0", kSigned), std::nullopt) << "no sign on unsigned";
  EXPECT_EQ(ParseDecimal<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimal<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::uint64_t>("18446744073709551616"), std::nullopt);
  // The text is far longer than the ten digits of the largest 32-bit value, so its length must not
  // decide the range.
  EXPECT_EQ(ParseDecimal<std::int32_t>("00000000000000000000042"), 42)
      << "leading zeros count for nothing";
}

}  // namespace
}  // namespace wendlock::platform
