// libFuzzer target for the integer and boolean text of the command line and the settings
// file: ParseIntegerText, IntegerOr and BooleanOr are checked against a plain model of the
// rule, a parsed value must read back from its decimal and its hexadecimal text, ParseDecimal
// agrees with a model in each of its forms and result types, and Trim, BlankControls,
// LowerCase and ContainsCaseless keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/decimal.h"
#include "platform/text.h"

namespace {

using wendlock::fuzz::FuzzInput;
using wendlock::fuzz::Require;
namespace platform = wendlock::platform;

// Runs the platform's text functions against slow, literal models of the same rules and requires
// equal answers. The entry point cuts the input into a needle length, a fallback and a text;
// CheckInteger and CheckDecimal see the whole text, while CheckHelpers gets its first few bytes as
// the needle and the remainder as the text to search. The models compute in __int128 and test the
// range at the end, so they share no overflow tricks with the code under test. When a parsing rule
// changes, its model has to change with it.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The placeholder 99 lies above both bases in use, so one comparison rejects foreign characters
// and digits too large for the base: 'b' gives 11 in base 16 but -1 in base 10, and 'g' gives -1
// in both.
int DigitValue(char c, int base) {
  const char lower = Lower(c);
  int value = 99;
  if (lower >= '0' && lower <= '9') {
    value = lower - '0';
  } else if (lower >= 'a' && lower <= 'f') {
    value = lower - 'a' + 10;
  }
  return value < base ? value : -1;
}

// The integer rule, written out again with wide arithmetic and no shortcuts.
std::optional<std::int32_t> ModelInteger(std::string_view text) {
  std::size_t i = 0;
  // Only leading spaces are skipped. A tab or a trailing space reaches the digit loop and makes
  // the text invalid.
  while (i < text.size() && text[i] == ' ') {
    ++i;
  }
  bool negative = false;
  // The sign comes before the base prefix: "-$10" is -16, while "$-10" fails at the '-'.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    // "$" and a bare "x" are one character long, "0x" is two. A lone "0" fails the length test of
    // the second branch and stays decimal.
    i += 1;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches empty text, spaces alone, and a sign or prefix with no digits after it.
  if (i == text.size()) {
    return std::nullopt;
  }
  __int128 magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) {
      return std::nullopt;
    }
    magnitude = magnitude * base + digit;
    // Keeps a long run of digits from overflowing the wide type. 2^33 is beyond both accepted
    // ranges and the magnitude never shrinks, so stopping here rejects nothing that the later
    // tests would accept.
    if (magnitude > (static_cast<__int128>(1) << 33)) {
      return std::nullopt;
    }
  }
  // Hexadecimal text is a 32-bit pattern, not a signed magnitude: "$FFFFFFFF" is -1, and a minus
  // negates modulo 2^32, so "-$FFFFFFFF" is 1.
  if (base == 16) {
    if (magnitude > 0xFFFFFFFF) {
      return std::nullopt;
    }
    auto bits = static_cast<std::uint32_t>(magnitude);
    if (negative) {
      bits = 0u - bits;
    }
    return static_cast<std::int32_t>(bits);
  }
  // Negated before the range test, so "-2147483648" is accepted while "2147483648" is not.
  const __int128 value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The decimal reader's rule for one form and the range [low, high].
std::optional<__int128> ModelDecimal(std::string_view text, platform::DecimalForm form,
                                     __int128 low, __int128 high) {
  bool negative = false;
  // When the form allows no sign, a '+' or '-' stays in the text and fails as a non-digit below.
  if (form.FSign == platform::DecimalSign::kPlusOrMinus && !text.empty() &&
      (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so without leading zeros "-07" is refused just like "07", while a
  // single "0" passes.
  if (text.empty() || (!form.FLeadingZeros && text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  __int128 magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + (c - '0');
    // 2^70 exceeds the 64-bit results compared here and leaves ample room for the next
    // multiplication by ten.
    if (magnitude > (static_cast<__int128>(1) << 70)) {
      return std::nullopt;
    }
  }
  const __int128 value = negative ? -magnitude : magnitude;
  // The last condition refuses "-0" for unsigned types, although its value 0 is in range; for
  // signed types it reads as 0.
  if (value < low || value > high || (negative && low == 0)) {
    return std::nullopt;
  }
  return value;
}

template <typename Int>
void CheckDecimalAs(std::string_view text, platform::DecimalForm form) {
  const std::optional<Int> parsed = platform::ParseDecimal<Int>(text, form);
  const std::optional<__int128> model =
      ModelDecimal(text, form, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
  Require(parsed.has_value() == model.has_value());
  // Compared in the wide type, so that no narrowing can hide a difference.
  Require(!parsed || static_cast<__int128>(*parsed) == *model);
}

// Sixteen comparisons for each text: two sign rules, two leading-zero rules and four result types.
// "-1", for instance, can succeed only with signs allowed and a signed type.
void CheckDecimal(std::string_view text) {
  for (const platform::DecimalSign sign :
       {platform::DecimalSign::kNone, platform::DecimalSign::kPlusOrMinus}) {
    for (const bool leading_zeros : {true, false}) {
      const platform::DecimalForm form{.FSign = sign, .FLeadingZeros = leading_zeros};
      CheckDecimalAs<std::int32_t>(text, form);
      CheckDecimalAs<std::uint16_t>(text, form);
      CheckDecimalAs<std::int64_t>(text, form);
      CheckDecimalAs<std::uint32_t>(text, form);
    }
  }
}

// Numbers take precedence over words: "2" and "$1" are true, "0" is false. The words must match
// whole, so " true" with its leading space yields the fallback.
bool ModelBoolean(std::string_view text, bool fallback) {
  if (const auto number = ModelInteger(text)) {
    return *number != 0;
  }
  std::string lower;
  for (const char c : text) {
    lower += Lower(c);
  }
  if (lower == "true") {
    return true;
  }
  if (lower == "false") {
    return false;
  }
  return fallback;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and wrongly count as
// blanks.
bool IsTrimmedAway(char c) { return static_cast<unsigned char>(c) <= 32; }

void CheckInteger(std::string_view text, std::int32_t fallback) {
  const std::optional<std::int32_t> parsed = platform::ParseIntegerText(text);
  Require(parsed == ModelInteger(text));
  Require(platform::IntegerOr(text, fallback) == parsed.value_or(fallback));
  // Both fallbacks are tried, since with one alone a wrongly returned fallback could pass for a
  // parsed answer.
  Require(platform::BooleanOr(text, false) == ModelBoolean(text, false));
  Require(platform::BooleanOr(text, true) == ModelBoolean(text, true));
  if (parsed) {
    Require(platform::ParseIntegerText(std::to_string(*parsed)) == parsed);
    char hex[16];
    // Printed as unsigned, so -1 becomes "$FFFFFFFF" and must read back as -1. The longest text
    // needs 10 bytes with its terminator.
    std::snprintf(hex, sizeof hex, "$%X", static_cast<unsigned>(*parsed));
    Require(platform::ParseIntegerText(hex) == parsed);
  }
}

void CheckHelpers(std::string_view text, std::string_view needle) {
  const std::string trimmed = platform::Trim(text);
  // The result must be one unbroken stretch of the original; an empty result passes, as it is
  // found at position 0.
  Require(text.find(trimmed) != std::string_view::npos);
  Require(trimmed.empty() || (!IsTrimmedAway(trimmed.front()) && !IsTrimmedAway(trimmed.back())));
  Require(platform::Trim(trimmed) == trimmed);

  const std::string blanked = platform::BlankControls(text);
  // Equal length comes first because the loop indexes both strings with the same i.
  Require(blanked.size() == text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only bytes below 32 turn into spaces; 127 and the bytes from 128 up must come through
    // unchanged.
    Require(blanked[i] == (static_cast<unsigned char>(text[i]) < 32 ? ' ' : text[i]));
  }

  const std::string lower = platform::LowerCase(text);
  Require(lower.size() == text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    Require(lower[i] == Lower(text[i]));
  }
  // An empty needle is found in any text, even an empty one, so ContainsCaseless must return true
  // for it.
  const bool contains = lower.find(platform::LowerCase(needle)) != std::string::npos;
  Require(platform::ContainsCaseless(text, needle) == contains);
}

}  // namespace

// Input: one byte that places the cut between needle and text, four bytes of fallback, then
// the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t cut = input.TakeByte();
  const auto fallback = static_cast<std::int32_t>(input.TakeNumber(4));
  const std::string_view text = input.Rest();
  CheckInteger(text, fallback);
  CheckDecimal(text);
  // The needle is 0 to 7 bytes, shorter if the text is. With cut 11 and "abcabcd" it is "abc",
  // searched for in "abcd".
  const std::string_view needle = text.substr(0, cut % 8);
  CheckHelpers(text.substr(needle.size()), needle);
  return 0;
}
