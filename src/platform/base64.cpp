// Base64 decoding and encoding by the standard alphabet with padding.
#include "platform/base64.h"

#include <algorithm>
#include <cstdint>

namespace wendlock::platform {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotInAlphabet = -1;

int SextetOf(char c) {
  // The position in the alphabet is the value itself: "A" gives 0 and "/" gives 63. "=" is not in
  // the alphabet, so padding in a wrong place is refused as well.
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? kNotInAlphabet : static_cast<int>(at);
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The size is at least four here, so the index is valid. In "A===" only two "=" count as
    // padding; the third is met as data and refused.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_chars = text.size() - padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int sextet = SextetOf(text[i]);
    if (sextet == kNotInAlphabet) {
      return std::nullopt;
    }
    // Old bits are never masked off; only the low bit_count bits still matter. "QQ==" gives 16 and
    // 16: twelve bits, of which eight make the byte 65 and four zeros remain.
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFFu));
    }
  }
  // What is left over must be padding bits, all zero.
  if ((bits & ((1u << bit_count) - 1u)) != 0) {
    return std::nullopt;
  }
  return bytes;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Missing bytes count as zero, which yields the zero padding bits DecodeBase64 insists on.
      const auto byte = k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u;
      group = (group << 8) | byte;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint32_t sextet = (group >> (18 - 6 * k)) & 63u;
      // A group of count bytes fills count + 1 characters: one byte gives two and "==".
      text.push_back(k <= count ? kAlphabet[sextet] : '=');
    }
  }
  return text;
}

}  // namespace wendlock::platform
