// ParseUri: the split of absolute URIs and of paths.
#include "platform/uri.h"

namespace wendlock::platform {
namespace {

// Cuts a URI from the outside in, using views of the caller's text that are copied only when
// assigned to a Uri field. ParseUri takes off the fragment and the query, then looks for a scheme:
// without one the rest is a path, otherwise authority and path are split separately. CutAfter
// shortens the view passed to it, so the order of the cuts matters.
bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSchemeChar(char c) {
  return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the scheme when `text` starts with scheme "://", else 0.
std::size_t SchemeLength(std::string_view text) {
  const std::size_t marker = text.find("://");
  if (marker == std::string_view::npos || marker == 0 || !IsSchemeStart(text[0])) {
    return 0;
  }
  for (std::size_t i = 1; i < marker; ++i) {
    if (!IsSchemeChar(text[i])) {
      return 0;
    }
  }
  return marker;
}

// Cuts `text` at the first `separator`: returns what follows it and keeps what precedes it.
std::string_view CutAfter(std::string_view& text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view tail = text.substr(at + 1);
  text = text.substr(0, at);
  return tail;
}

void SplitAuthority(std::string_view authority, Uri& uri) {
  // The last "@" counts: "u:p@x@h" gives password "p@x" and host "h".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user_info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // This cut must precede the next line, as it leaves only the name in user_info.
    uri.FPassword = CutAfter(user_info, ':');
    uri.FUsername = user_info;
  }
  // Brackets are handled before the port because the literal has colons itself: "[::1]:80" gives
  // "::1" and "80".
  const std::size_t open = authority.find('[');
  const std::size_t close = authority.find(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    uri.FHost = authority.substr(open + 1, close - open - 1);
    uri.FIsIPv6 = true;
    std::string_view rest = authority.substr(close + 1);
    uri.FPort = CutAfter(rest, ':');
    return;
  }
  uri.FPort = CutAfter(authority, ':');
  uri.FHost = authority;
}

void SplitPath(std::string_view path, Uri& uri) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    uri.FDocument = path;
    return;
  }
  uri.FPath = path.substr(0, slash + 1);
  uri.FDocument = path.substr(slash + 1);
}

}  // namespace

Uri ParseUri(std::string_view text) {
  Uri uri;
  // Fragment before query, so "/a#b?c" gives fragment "b?c" and no query.
  uri.FBookmark = CutAfter(text, '#');
  uri.FParams = CutAfter(text, '?');

  const std::size_t scheme = SchemeLength(text);
  if (scheme == 0) {
    SplitPath(text, uri);
    return uri;
  }
  uri.FProtocol = text.substr(0, scheme);
  text.remove_prefix(scheme + 3);
  const std::size_t slash = text.find('/');
  // Without a slash, npos as the length takes the whole rest as authority.
  SplitAuthority(text.substr(0, slash), uri);
  if (slash == std::string_view::npos) {
    uri.FPath = "/";
    return uri;
  }
  SplitPath(text.substr(slash), uri);
  return uri;
}

}  // namespace wendlock::platform
