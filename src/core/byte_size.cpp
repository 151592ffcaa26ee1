// ByteToSize: the unit is the largest power of 1024 that the count strictly exceeds; the number
// is the quotient in extended precision, taken to 18 significant digits and then cut to two
// decimals with a half going away from zero, trailing zeros dropped.
#include "core/byte_size.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "platform/decimal.h"

namespace wendlock::core {
namespace {

constexpr std::array<std::string_view, 9> kUnits = {"B",  "KB", "MB", "GB", "TB",
                                                    "PB", "EB", "ZB", "YB"};
constexpr int kSignificantDigits = 18;
constexpr int kDecimals = 2;

// The unit index: the largest i with value > 1024^i. 1024^7 = 2^70 is beyond every 64-bit
// count, so the test stops there without ever computing it.
std::size_t UnitIndex(std::int64_t value) {
  std::size_t index = 0;
  while (index + 1 < kUnits.size() && 10 * (index + 1) < 63 &&
         value > (std::int64_t{1} << (10 * (index + 1)))) {
    ++index;
  }
  return index;
}

// Adds one to a string of decimal digits.
void IncrementDigits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
}

// round(|x| * 100) half away from zero, as decimal digits, after rounding |x| to 18
// significant digits first.
std::string HundredthsDigits(long double magnitude) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*Le", kSignificantDigits - 1, magnitude);
  // "d.ddddddddddddddddde+XX": the 18 digits and the power of ten of the first one.
  const std::string_view text(buffer.data());
  const std::size_t exponent_at = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, exponent_at)) {
    if (c != '.') {
      digits += c;
    }
  }
  const int exponent = platform::ParseDecimal<int>(text.substr(exponent_at + 1),
                                                   {.FSign = platform::DecimalSign::kPlusOrMinus})
                           .value_or(0);
  // Digits before the rounding position: the integer digits and the two decimals.
  const int kept = exponent + 1 + kDecimals;
  if (kept <= 0) {
    return kept == 0 && digits[0] >= '5' ? "1" : "0";
  }
  if (static_cast<std::size_t>(kept) >= digits.size()) {
    return digits + std::string(static_cast<std::size_t>(kept) - digits.size(), '0');
  }
  const bool round_up = digits[static_cast<std::size_t>(kept)] >= '5';
  digits.resize(static_cast<std::size_t>(kept));
  if (round_up) {
    IncrementDigits(digits);
  }
  return digits;
}

std::string NumberText(long double x) {
  std::string hundredths = HundredthsDigits(std::fabs(x));
  if (hundredths.size() <= kDecimals) {
    hundredths.insert(0, kDecimals + 1 - hundredths.size(), '0');
  }
  const std::size_t integer_digits = hundredths.size() - kDecimals;
  std::string decimals = hundredths.substr(integer_digits);
  while (!decimals.empty() && decimals.back() == '0') {
    decimals.pop_back();
  }
  std::string result = x < 0 && hundredths.find_first_not_of('0') != std::string::npos ? "-" : "";
  result += hundredths.substr(0, integer_digits);
  if (!decimals.empty()) {
    result += std::localeconv()->decimal_point;
    result += decimals;
  }
  return result;
}

}  // namespace

std::string ByteToSize(std::int64_t value, bool per_sec) {
  const std::size_t index = UnitIndex(value);
  const long double x =
      static_cast<long double>(value) / std::ldexp(1.0L, static_cast<int>(10 * index));
  std::string result = NumberText(x) + " " + std::string(kUnits[index]);
  if (per_sec) {
    result += "/s";
  }
  return result;
}

std::int32_t BufferBytes(std::int32_t kilobytes) {
  const std::int64_t bytes = std::int64_t{kilobytes} * 1024;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      bytes, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace wendlock::core
