// libFuzzer target for the Basic credentials of Proxy-Authorization. Header values of any
// shape must decode only into credentials whose parts rebuild the decoded token; and any
// credentials a client can send (valid UTF-8) must come back unchanged from their own header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/base64.h"
#include "platform/header_list.h"
#include "proxy/proxy_authorization.h"

namespace {

using wendlock::fuzz::FuzzInput;
using wendlock::fuzz::Require;
using wendlock::platform::DecodeBase64;
using wendlock::platform::EncodeBase64;
using wendlock::platform::HeaderList;
using wendlock::proxy::BasicCredentials;
using wendlock::proxy::DecodeProxyAuthorization;

std::optional<BasicCredentials> DecodeValue(std::string_view name, std::string_view value) {
  HeaderList headers;
  if (headers.AddLine(std::string(name) + ": " + std::string(value)) !=
      HeaderList::AddResult::kAdded) {
    return std::nullopt;
  }
  return DecodeProxyAuthorization(headers);
}

std::string Joined(const BasicCredentials& credentials) {
  return credentials.FHasColon ? credentials.FUser + ":" + credentials.FPassword
                               : credentials.FUser;
}

// Well-formed UTF-8 by the table of RFC 3629, section 4, as a second reading of the rule.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  const auto at = [&text](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0x100u;
  };
  const auto in = [](unsigned byte, unsigned low, unsigned high) {
    return byte >= low && byte <= high;
  };
  while (i < text.size()) {
    const unsigned lead = at(i);
    std::size_t length = 0;
    bool second_ok = false;
    if (lead < 0x80) {
      length = 1;
      second_ok = true;
    } else if (in(lead, 0xC2, 0xDF)) {
      length = 2;
      second_ok = in(at(i + 1), 0x80, 0xBF);
    } else if (lead == 0xE0) {
      length = 3;
      second_ok = in(at(i + 1), 0xA0, 0xBF);
    } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
      length = 3;
      second_ok = in(at(i + 1), 0x80, 0xBF);
    } else if (lead == 0xED) {
      length = 3;
      second_ok = in(at(i + 1), 0x80, 0x9F);
    } else if (lead == 0xF0) {
      length = 4;
      second_ok = in(at(i + 1), 0x90, 0xBF);
    } else if (in(lead, 0xF1, 0xF3)) {
      length = 4;
      second_ok = in(at(i + 1), 0x80, 0xBF);
    } else if (lead == 0xF4) {
      length = 4;
      second_ok = in(at(i + 1), 0x80, 0x8F);
    }
    if (!second_ok) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (!in(at(i + k), 0x80, 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

void CheckCredentials(const BasicCredentials& credentials) {
  Require(credentials.FUser.find(':') == std::string::npos);
  Require(credentials.FHasColon || credentials.FPassword.empty());
  Require(credentials.NamesUser(credentials.FUser) == credentials.FHasColon);
}

}  // namespace

// Input: a control byte (bit 0: the text is a whole header value, else the credentials; bit 1:
// the header name in lower case), then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t control = input.TakeByte();
  const std::string_view name = (control & 2) != 0 ? "proxy-authorization" : "Proxy-Authorization";
  const std::string_view text = input.Rest();

  if ((control & 1) != 0) {
    const auto credentials = DecodeValue(name, text);
    if (credentials) {
      CheckCredentials(*credentials);
      const std::size_t first = text.find_first_not_of(" \t");
      const std::string_view value = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
      const auto token = DecodeBase64(value.substr(value.find_last_of(' ') + 1));
      Require(token.has_value() && *token == Joined(*credentials));
    }
    return 0;
  }

  const auto credentials = DecodeValue(name, "Basic " + EncodeBase64(text));
  // The round trip of Base64 itself must hold whatever the bytes; they are usable
  // credentials exactly when they are valid UTF-8.
  Require(DecodeBase64(EncodeBase64(text)) == std::string(text));
  // An empty token leaves only "Basic", which names no credentials.
  Require(credentials.has_value() == (!text.empty() && IsUtf8(text)));
  if (credentials) {
    CheckCredentials(*credentials);
    Require(Joined(*credentials) == text);
  }
  return 0;
}
