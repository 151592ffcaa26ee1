// libFuzzer target for the time-stamp patterns of the event log, which the operator sets in
// the settings file. Any pattern must format any moment of the years 1 to 9999 within a
// bound of its own length; text without pattern items and quoted text come out as written;
// and the clock distance stays exact and symmetric for any two moments.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/date_time.h"

namespace {

using wendlock::fuzz::FuzzInput;
using wendlock::fuzz::Require;
using wendlock::platform::DateTime;
using wendlock::platform::FormatDateTime;

// 0001-01-01 and 9999-12-31 23:59:59.999, in milliseconds of the system clock.
constexpr std::int64_t kFirstMoment = -62135596800000;
constexpr std::int64_t kLastMoment = 253402300799999;
// The longest expansion of one pattern character: a long date for "dddddd" is about 30
// bytes, a date and time for "c" 17, a padded number one byte per letter.
constexpr std::size_t kBytesPerPatternByte = 40;

DateTime Moment(std::uint64_t number) {
  const auto span = static_cast<std::uint64_t>(kLastMoment - kFirstMoment) + 1;
  return DateTime(
      std::chrono::milliseconds(kFirstMoment + static_cast<std::int64_t>(number % span)));
}

bool IsPatternByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '"' || c == '\'' || c == '/' ||
         c == ':';
}

void CheckDistance(std::int64_t x, std::int64_t y) {
  const DateTime a{std::chrono::milliseconds(x)};
  const DateTime b{std::chrono::milliseconds(y)};
  const __int128 exact = static_cast<__int128>(x) - y;
  const __int128 magnitude = exact < 0 ? -exact : exact;
  const __int128 expected = magnitude > std::numeric_limits<std::int64_t>::max()
                                ? std::numeric_limits<std::int64_t>::max()
                                : magnitude;
  Require(wendlock::platform::AbsMillisecondsBetween(a, b) == expected);
  Require(wendlock::platform::AbsMillisecondsBetween(b, a) == expected);
}

}  // namespace

// Input: eight bytes that pick the moment, eight more for the clock distance, then the pattern.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint64_t first = input.TakeNumber(8);
  const std::uint64_t second = input.TakeNumber(8);
  const std::string_view pattern = input.Rest();
  const DateTime moment = Moment(first);

  const std::string text = FormatDateTime(pattern, moment);
  Require(text.size() <= kBytesPerPatternByte * (pattern.empty() ? 1 : pattern.size()));
  Require(FormatDateTime(pattern, moment) == text);
  bool plain = !pattern.empty();
  for (const char c : pattern) {
    plain = plain && !IsPatternByte(c);
  }
  if (plain) {
    Require(text == pattern);
  }
  if (pattern.find('\'') == std::string_view::npos) {
    Require(FormatDateTime("'" + std::string(pattern) + "'", moment) == pattern);
  }
  CheckDistance(static_cast<std::int64_t>(first), static_cast<std::int64_t>(second));
  return 0;
}
