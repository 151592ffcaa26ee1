// Reading the Basic credentials of a request's Proxy-Authorization header. Pure; the check of
// the password against the item's stored hash is the item's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/header_list.h"

namespace wendlock::proxy {

// The credentials "user:password" that a client sent.
struct BasicCredentials {
  // The credentials up to their first ":", all of them when they hold none: the user name
  // that a refusal logs (escaped first, since the client chose it).
  std::string FUser;
  // What follows the first ":", colons included; never to be logged.
  std::string FPassword;
  bool FHasColon = false;

  // True when the credentials begin with `user` followed by ":" (letter case significant);
  // only then is the password worth checking.
  [[nodiscard]] bool NamesUser(std::string_view user) const { return FHasColon && FUser == user; }
};

// The credentials of the first Proxy-Authorization header (name in any case), when it is
// usable: its trimmed value begins with "Basic " (any case), and the token after the value's
// last blank is standard padded Base64 that decodes into valid UTF-8. nullopt otherwise: no
// such header, another scheme, or a token that does not decode.
[[nodiscard]] std::optional<BasicCredentials> DecodeProxyAuthorization(
    const platform::HeaderList& headers);

}  // namespace wendlock::proxy
