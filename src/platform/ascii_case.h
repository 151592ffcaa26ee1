// Caseless comparison of protocol words (header names, methods, tokens such as "close"): only
// the letters A to Z fold, so no locale and no multi-byte text can change what matches.
#pragma once

#include <cstddef>
#include <string_view>

namespace wendlock::platform {

[[nodiscard]] constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when both texts are equal, ignoring the case of the letters A to Z.
[[nodiscard]] constexpr bool EqualsCaseless(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

// True when `text` begins with `prefix`, ignoring the case of the letters A to Z.
[[nodiscard]] constexpr bool StartsWithCaseless(std::string_view text,
                                                std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsCaseless(text.substr(0, prefix.size()), prefix);
}

}  // namespace wendlock::platform
