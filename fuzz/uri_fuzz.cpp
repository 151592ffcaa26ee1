// libFuzzer target for the URI split the HTTP proxy forwards by. Every part must be bytes of
// the text as written, in the places the split promises: a path text reassembles exactly, and
// no part of an absolute URI holds the separators that end it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/uri.h"

namespace {

using wendlock::fuzz::Require;
using wendlock::platform::ParseUri;
using wendlock::platform::Uri;

bool Holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool HoldsAny(std::string_view part, std::string_view characters) {
  return part.find_first_of(characters) != std::string_view::npos;
}

// The text again from its parts, in the order they were cut off.
std::string Reassembled(const Uri& uri, std::string_view text) {
  std::string whole = uri.FPath + uri.FDocument;
  if (Holds(text.substr(0, text.find('#')), "?")) {
    whole += "?" + uri.FParams;
  }
  if (Holds(text, "#")) {
    whole += "#" + uri.FBookmark;
  }
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Uri uri = ParseUri(text);

  Require(!HoldsAny(uri.FParams, "#"));
  Require(!HoldsAny(uri.FPath + uri.FDocument, "?#"));
  Require(!HoldsAny(uri.FDocument, "/"));
  Require(uri.FPath.empty() || uri.FPath.back() == '/');
  for (const std::string* part : {&uri.FProtocol, &uri.FUsername, &uri.FPassword, &uri.FHost,
                                  &uri.FPort, &uri.FDocument, &uri.FParams, &uri.FBookmark}) {
    Require(Holds(text, *part));
  }

  if (uri.FProtocol.empty()) {
    // A path text: nothing but the path, the query and the fragment.
    Require(uri.FUsername.empty() && uri.FPassword.empty() && uri.FHost.empty() &&
            uri.FPort.empty() && !uri.FIsIPv6);
    Require(Reassembled(uri, text) == text);
    return 0;
  }
  Require(text.starts_with(uri.FProtocol + "://"));
  Require(!uri.FPath.empty() && uri.FPath.front() == '/');
  Require(uri.FPath == "/" || Holds(text, uri.FPath));
  for (const std::string* part : {&uri.FUsername, &uri.FPassword, &uri.FHost, &uri.FPort}) {
    Require(!HoldsAny(*part, "/?#"));
  }
  Require(!HoldsAny(uri.FUsername, ":"));
  Require(!HoldsAny(uri.FHost + uri.FPort, "@"));
  if (!uri.FIsIPv6) {
    Require(!HoldsAny(uri.FHost, ":"));
  }
  return 0;
}
