// Standard Base64 (RFC 4648, section 4: the alphabet with "+" and "/", "=" padding).
// Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendlock::platform {

// The bytes that `text` encodes, or nullopt when it is not canonical padded Base64: a length
// that is not a multiple of four, a character outside the alphabet (line breaks and blanks
// included), "=" anywhere but in the last one or two places, or padding bits that are not
// zero. The empty text decodes to the empty result.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);

// The padded Base64 text of `bytes`.
[[nodiscard]] std::string EncodeBase64(std::string_view bytes);

}  // namespace wendlock::platform
