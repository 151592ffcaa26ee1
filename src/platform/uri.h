// Splitting a URI into the parts an HTTP proxy forwards by: protocol, user, host, port text,
// path, document, parameters (query) and fragment. Pure; nothing is decoded or normalised.
#pragma once

#include <string>
#include <string_view>

namespace wendlock::platform {

// The parts of one URI, each a copy of the bytes as written.
//
// An absolute URI (scheme "://" authority [path] ["?" query] ["#" fragment]) gives every part;
// its path is "/" when it has none. A text without a scheme is taken as a path with optional
// query and fragment: protocol, user, password, host and port stay empty, and the path stays
// empty when the text has no "/".
//
// The path ends with the last "/" of the path part and the document is what follows it, so
// FPath + FDocument is the whole path ("/a/b" gives "/a/" and "b"). The query begins at the
// first "?" and the fragment at the first "#", whichever part they seem to belong to, so
// "http://h?x" has host "h" and query "x". A host in brackets is an IPv6 literal: FHost holds
// it without the brackets and FIsIPv6 is set. A user name and password before an "@" of the
// authority are split off and kept, never part of FHost.
struct Uri {
  std::string FProtocol;
  std::string FUsername;
  std::string FPassword;
  std::string FHost;
  // The text after the host's ":", as written; empty when there is none.
  std::string FPort;
  std::string FPath;
  std::string FDocument;
  // The query without its "?".
  std::string FParams;
  // The fragment without its "#".
  std::string FBookmark;
  bool FIsIPv6 = false;
};

// Any text parses; a caller tells a usable URI by its parts (a protocol, a host).
[[nodiscard]] Uri ParseUri(std::string_view text);

}  // namespace wendlock::platform
