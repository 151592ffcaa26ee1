// DecodeProxyAuthorization: the Basic scheme's token to user name and password.
#include "proxy/proxy_authorization.h"

#include "platform/ascii_case.h"
#include "platform/base64.h"

namespace wendlock::proxy {
namespace {

// The length of the UTF-8 sequence that starts with `lead`, or 0 when no sequence may.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms of
  // ASCII, so these leads fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  // Leads above 0xF4 would encode values beyond U+10FFFF.
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = SequenceLength(lead);
    // Must come before the loop below, which reads up to text[i + length - 1]. A text ending in E2
    // 82 has length 3 with 2 bytes left and fails here.
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    // Two-byte forms need no such check, as their lead range already excludes overlong ones.
    // Refused here are, for example, ED A0 80 (U+D800) and F4 90 80 80 (U+110000).
    if (length > 2) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const bool overlong = (lead == 0xE0 && second < 0xA0) || (lead == 0xF0 && second < 0x90);
      const bool surrogate = lead == 0xED && second >= 0xA0;
      const bool too_high = lead == 0xF4 && second >= 0x90;
      if (overlong || surrogate || too_high) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace

std::optional<BasicCredentials> DecodeProxyAuthorization(const platform::HeaderList& headers) {
  const std::optional<std::string_view> value = headers.Find("Proxy-Authorization");
  if (!value || !platform::StartsWithCaseless(*value, "Basic ")) {
    return std::nullopt;
  }
  // The matched prefix holds a blank, so rfind finds one, and extra blanks before the token do no
  // harm.
  const std::string_view token = value->substr(value->rfind(' ') + 1);
  std::optional<std::string> decoded = platform::DecodeBase64(token);
  if (!decoded || !IsValidUtf8(*decoded)) {
    return std::nullopt;
  }
  BasicCredentials credentials;
  const std::size_t colon = decoded->find(':');
  credentials.FHasColon = colon != std::string::npos;
  // Without a colon the count is npos and takes the whole text. "bob:a:b" gives the user "bob" and
  // the password "a:b".
  credentials.FUser = decoded->substr(0, colon);
  if (credentials.FHasColon) {
    credentials.FPassword = decoded->substr(colon + 1);
  }
  return credentials;
}

}  // namespace wendlock::proxy
