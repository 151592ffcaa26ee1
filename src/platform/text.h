// Text and number conversions shared by the command line, the settings file and the
// administration: integer text, boolean text, trimming, blanking and lower-casing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendlock::platform {

// Reads the integer text: optional leading spaces, optional sign, then decimal digits within
// the signed 32-bit range or a hexadecimal number after "$", "x", "X", "0x" or "0X" of at most
// FFFFFFFF taken as a two's-complement pattern; nothing may follow. Empty on any other text.
[[nodiscard]] std::optional<std::int32_t> ParseIntegerText(std::string_view text);

// The integer text's value, or `fallback` when the text breaks the rule.
[[nodiscard]] std::int32_t IntegerOr(std::string_view text, std::int32_t fallback);

// Boolean text: a text that reads as an integer is true when not zero; otherwise "true" and
// "false" in any letter case; anything else gives `fallback`.
[[nodiscard]] bool BooleanOr(std::string_view text, bool fallback);

// Removes every character of code 32 or below from both ends.
[[nodiscard]] std::string Trim(std::string_view text);

// Every character below code 32 (tabs, line ends and the other control characters) made a
// blank: the one form in which a settings value or an item name is printed, kept and matched.
[[nodiscard]] std::string BlankControls(std::string_view text);

// Lower-cases the letters A to Z (other bytes, UTF-8 sequences included, stay as they are).
[[nodiscard]] std::string LowerCase(std::string_view text);

// True when `haystack` contains `needle`, ignoring the case of the letters A to Z.
[[nodiscard]] bool ContainsCaseless(std::string_view haystack, std::string_view needle);

}  // namespace wendlock::platform
