// ParseUri: the parts of absolute URIs, IPv6 literals and plain paths.
#include "platform/uri.h"

#include <gtest/gtest.h>

namespace {

using wendlock::platform::ParseUri;
using wendlock::platform::Uri;

// The expected parts come without their separators: no ":" before the port, no "?" before params,
// no "#" before bookmark. The path keeps its slashes. User and password have no column;
// KeepsUserAndPasswordOutOfTheHost checks them.
struct UriCase {
  const char* text;
  const char* protocol;
  const char* host;
  const char* port;
  const char* path;
  const char* document;
  const char* params;
  const char* bookmark;
  bool is_ipv6;
};

// GoogleTest prints parameters through this operator, so a failing row shows its URI text instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const UriCase& c) { return out << c.text; }

class ParseUriTable : public ::testing::TestWithParam<UriCase> {};

TEST_P(ParseUriTable, SplitsIntoItsParts) {
  const UriCase& c = GetParam();
  const Uri uri = ParseUri(c.text);
  // EXPECT throughout, so one run reports every part of a row that differs.
  EXPECT_EQ(uri.FProtocol, c.protocol);
  EXPECT_EQ(uri.FHost, c.host);
  EXPECT_EQ(uri.FPort, c.port);
  EXPECT_EQ(uri.FPath, c.path);
  EXPECT_EQ(uri.FDocument, c.document);
  EXPECT_EQ(uri.FParams, c.params);
  EXPECT_EQ(uri.FBookmark, c.bookmark);
  EXPECT_EQ(uri.FIsIPv6, c.is_ipv6);
}

// The path runs up to and including its last slash and the document is the rest: "/x/y/z.html"
// gives "/x/y/" and "z.html". An absolute URI with no path still gets "/". Protocol and host keep
// their letter case, and the port stays text, so "abc" comes back as it is. User info ends at the
// last "@", so "a@b@h" has the host "h". Without a scheme and "://" nothing is taken as host or
// port: "h:8080/x" is the path "h:8080/" and the document "x".
INSTANTIATE_TEST_SUITE_P(
    Uris, ParseUriTable,
    ::testing::Values(
        UriCase{"http://h/a?b=1#frag", "http", "h", "", "/", "a", "b=1", "frag", false},
        UriCase{"http://h", "http", "h", "", "/", "", "", "", false},
        UriCase{"http://h/", "http", "h", "", "/", "", "", "", false},
        UriCase{"HTTPS://Example.COM:8443/x/y/z.html", "HTTPS", "Example.COM", "8443", "/x/y/",
                "z.html", "", "", false},
        UriCase{"http://h/dir/", "http", "h", "", "/dir/", "", "", "", false},
        UriCase{"ftp://h:21/", "ftp", "h", "21", "/", "", "", "", false},
        UriCase{"http://h:abc/", "http", "h", "abc", "/", "", "", "", false},
        UriCase{"http://h:/", "http", "h", "", "/", "", "", "", false},
        UriCase{"http://h?x=1", "http", "h", "", "/", "", "x=1", "", false},
        UriCase{"http://h#top", "http", "h", "", "/", "", "", "top", false},
        // A fragment starts at the first "#", even before a "?".
        UriCase{"http://h/a#f?x", "http", "h", "", "/", "a", "", "f?x", false},
        // A "/" inside the query stays in the query.
        UriCase{"http://h/a?u=/b/c", "http", "h", "", "/", "a", "u=/b/c", "", false},
        UriCase{"http://h/a?", "http", "h", "", "/", "a", "", "", false},
        UriCase{"http://[::1]:8080/p", "http", "::1", "8080", "/", "p", "", "", true},
        UriCase{"http://[2001:db8::7]/", "http", "2001:db8::7", "", "/", "", "", "", true},
        UriCase{"http://user:pw@h:81/a", "http", "h", "81", "/", "a", "", "", false},
        UriCase{"http://a@b@h/", "http", "h", "", "/", "", "", "", false},
        UriCase{"http:///x", "http", "", "", "/", "x", "", "", false},
        UriCase{"/x", "", "", "", "/", "x", "", "", false},
        UriCase{"/a/b?q#f", "", "", "", "/a/", "b", "q", "f", false},
        UriCase{"*", "", "", "", "", "*", "", "", false},
        UriCase{"h:8080/x", "", "", "", "h:8080/", "x", "", "", false},
        // "://" after something that is no scheme does not make the text absolute.
        UriCase{"/go?to=http://h/", "", "", "", "/", "go", "to=http://h/", "", false},
        UriCase{"", "", "", "", "", "", "", "", false}));

// The first colon ends the user name and later ones belong to the password, so "john:se:cret"
// splits into "john" and "se:cret". None of these colons may be taken for the one before a port.
TEST(ParseUri, KeepsUserAndPasswordOutOfTheHost) {
  const Uri uri = ParseUri("http://john:se:cret@h/");
  EXPECT_EQ(uri.FUsername, "john");
  EXPECT_EQ(uri.FPassword, "se:cret");
  EXPECT_EQ(uri.FHost, "h");
}

}  // namespace
