// Integer text, boolean text and the small ASCII text helpers of text.h.
#include "platform/text.h"

#include <algorithm>

#include "platform/ascii_case.h"
#include "platform/decimal.h"

namespace wendlock::platform {
namespace {

constexpr bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
constexpr int HexDigitValue(char c) {
  if (IsDecimalDigit(c)) {
    return c - '0';
  }
  const char lower = AsciiLower(c);
  if (lower >= 'a' && lower <= 'f') {
    return lower - 'a' + 10;
  }
  return -1;
}

// Removes the hexadecimal prefix ("$", "x", "X", "0x", "0X") and returns true when there is one.
bool ConsumeHexPrefix(std::string_view& text) {
  if (!text.empty() && (text.front() == '$' || text.front() == 'x' || text.front() == 'X')) {
    text.remove_prefix(1);
    return true;
  }
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    return true;
  }
  return false;
}

// Digits of a hexadecimal number up to FFFFFFFF (leading zeros allowed), as a bit pattern.
std::optional<std::uint32_t> ReadHexDigits(std::string_view digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFu) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::int32_t> ParseIntegerText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  std::string_view number = text;
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (!ConsumeHexPrefix(number)) {
    return ParseDecimal<std::int32_t>(text, {.FSign = DecimalSign::kPlusOrMinus});
  }
  const auto pattern = ReadHexDigits(number);
  if (!pattern) {
    return std::nullopt;
  }
  // Two's complement: FFFFFFFF is -1, and a "-" in front negates the pattern modulo 2^32, so
  // "-$80000000" stays the lowest value instead of overflowing.
  const std::uint32_t bits = negative ? 0u - *pattern : *pattern;
  return static_cast<std::int32_t>(bits);
}

std::int32_t IntegerOr(std::string_view text, std::int32_t fallback) {
  return ParseIntegerText(text).value_or(fallback);
}

bool BooleanOr(std::string_view text, bool fallback) {
  if (const auto number = ParseIntegerText(text)) {
    return *number != 0;
  }
  if (EqualsCaseless(text, "true")) {
    return true;
  }
  if (EqualsCaseless(text, "false")) {
    return false;
  }
  return fallback;
}

std::string Trim(std::string_view text) {
  const auto is_blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

std::string BlankControls(std::string_view text) {
  std::string result(text);
  std::replace_if(
      result.begin(), result.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }, ' ');
  return result;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), AsciiLower);
  return result;
}

bool ContainsCaseless(std::string_view haystack, std::string_view needle) {
  const auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                                 [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
  return found != haystack.end() || needle.empty();
}

}  // namespace wendlock::platform
