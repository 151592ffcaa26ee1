// The one reader of decimal numbers in protocol and settings text, on std::from_chars: the
// whole text is the number, and each caller chooses the sign and leading zeros it allows.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace wendlock::platform {

// Which signs may stand before the digits.
enum class DecimalSign {
  kNone,         // digits only
  kPlusOrMinus,  // one optional "+" or "-"
};

struct DecimalForm {
  DecimalSign FSign = DecimalSign::kNone;
  // False: no "0" before another digit ("007"); "0" alone still reads.
  bool FLeadingZeros = true;
};

// Reads `text` as a decimal number of type Int: the sign the form allows, then at least one
// ASCII digit, nothing before or after (not even a blank), and a value within Int's range.
// Empty on any other text, an overflow and a "-" before an unsigned type included.
template <std::integral Int>
[[nodiscard]] std::optional<Int> ParseDecimal(std::string_view text, DecimalForm form = {}) {
  std::string_view digits = text;
  const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
  if (signed_text && form.FSign == DecimalSign::kPlusOrMinus) {
    digits.remove_prefix(1);
  }
  // from_chars would take a "-" of its own, so the first byte it sees must be the form's.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return std::nullopt;
  }
  if (!form.FLeadingZeros && digits.size() > 1 && digits.front() == '0') {
    return std::nullopt;
  }
  // A "+" is ours to skip; a "-" goes to from_chars, so the lowest value of Int reads too.
  const char* first = text.front() == '-' ? text.data() : digits.data();
  const char* last = text.data() + text.size();
  Int value{};
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc{} || end != last) {
    return std::nullopt;
  }
  return value;
}

}  // namespace wendlock::platform
