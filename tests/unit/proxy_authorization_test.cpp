// DecodeProxyAuthorization: which headers are usable, and the split of the credentials.
#include "proxy/proxy_authorization.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base64.h"

namespace {

using wendlock::platform::EncodeBase64;
using wendlock::platform::HeaderList;
using wendlock::proxy::DecodeProxyAuthorization;

// The Host line goes in first, so the header under test is not at the front of the list. The
// checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value; a rejected line is reported and the list is still returned.
HeaderList HeadersWith(const std::string& line) {
  HeaderList headers;
  EXPECT_EQ(headers.AddLine("Host: h"), HeaderList::AddResult::kAdded);
  EXPECT_EQ(headers.AddLine(line), HeaderList::AddResult::kAdded) << line;
  return headers;
}

TEST(DecodeProxyAuthorization, SplitsCredentialsAtTheFirstColon) {
  const struct {
    std::string credentials;
    std::string user;
    std::string password;
    // Tells "alice:" from "alice": both give the user alice and an empty password, and only this
    // flag differs.
    bool has_colon;
  } cases[] = {
      {"alice:secret", "alice", "secret", true},
      {"alice:se:cr:et", "alice", "se:cr:et", true},
      {"alice:", "alice", "", true},
      {":pw", "", "pw", true},
      {"alice", "alice", "", false},
      {"j\xc3\xb6rg:p\xc3\xa4ss", "j\xc3\xb6rg", "p\xc3\xa4ss", true},
      {std::string(3000, 'u') + ":" + std::string(5000, 'p'), std::string(3000, 'u'),
       std::string(5000, 'p'), true},
  };
  for (const auto& c : cases) {
    const auto credentials = DecodeProxyAuthorization(
        HeadersWith("Proxy-Authorization: Basic " + EncodeBase64(c.credentials)));
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(credentials) << c.credentials;
    EXPECT_EQ(credentials->FUser, c.user) << c.credentials;
    EXPECT_EQ(credentials->FPassword, c.password) << c.credentials;
    EXPECT_EQ(credentials->FHasColon, c.has_colon) << c.credentials;
  }
}

TEST(DecodeProxyAuthorization, TakesTheSchemeInAnyCaseAndTheTokenAfterTheLastBlank) {
  const std::string token = EncodeBase64("u:p");
  // The variants cover the header name and scheme in other cases, no blank after the header's
  // colon, extra blanks around the token, and a word between scheme and token, which is skipped.
  for (const std::string& line :
       {"Proxy-Authorization: Basic " + token, "proxy-authorization: basic " + token,
        "PROXY-AUTHORIZATION:BASIC " + token, "Proxy-Authorization: Basic   " + token + "  ",
        "Proxy-Authorization: Basic ignored " + token}) {
    const auto credentials = DecodeProxyAuthorization(HeadersWith(line));
    ASSERT_TRUE(credentials) << line;
    EXPECT_TRUE(credentials->NamesUser("u")) << line;
    EXPECT_EQ(credentials->FPassword, "p") << line;
  }
}

TEST(DecodeProxyAuthorization, FindsNoUsableHeader) {
  // Besides wrong names and schemes, the list holds a scheme with no blank before its token, a
  // token of five characters (not a multiple of four), and one with a character outside the Base64
  // alphabet. The last two are sound Base64 whose bytes are not valid UTF-8: FF never occurs in
  // it, and ED A0 80 would be a surrogate.
  for (const std::string& line : {
           std::string("Authorization: Basic ") + EncodeBase64("u:p"),
           std::string("Proxy-Authorization: Bearer ") + EncodeBase64("u:p"),
           std::string("Proxy-Authorization: Basic"),
           // Empty credentials encode to nothing, and the trimmed value is then just "Basic".
           std::string("Proxy-Authorization: Basic "),
           std::string("Proxy-Authorization: BasicdTpw"),
           std::string("Proxy-Authorization: Digest username=\"u\""),
           std::string("Proxy-Authorization: Basic dTpw="),
           std::string("Proxy-Authorization: Basic dTp!"),
           std::string("Proxy-Authorization: Basic ") + EncodeBase64("u:\xff\xfe"),
           std::string("Proxy-Authorization: Basic ") + EncodeBase64("u:\xed\xa0\x80"),
       }) {
    EXPECT_EQ(DecodeProxyAuthorization(HeadersWith(line)), std::nullopt) << line;
  }
}

TEST(DecodeProxyAuthorization, UsesOnlyTheFirstHeader) {
  HeaderList headers = HeadersWith("Proxy-Authorization: Bearer x");
  // This second header would be usable on its own, so the empty result shows that the search ends
  // at the Bearer one.
  ASSERT_EQ(headers.AddLine("Proxy-Authorization: Basic " + EncodeBase64("u:p")),
            HeaderList::AddResult::kAdded);
  EXPECT_EQ(DecodeProxyAuthorization(headers), std::nullopt);
}

TEST(BasicCredentials, NamesTheUserOnlyWithExactCaseAndAColon) {
  const auto with_colon =
      DecodeProxyAuthorization(HeadersWith("Proxy-Authorization: Basic " + EncodeBase64("Bob:")));
  ASSERT_TRUE(with_colon);
  EXPECT_TRUE(with_colon->NamesUser("Bob"));
  EXPECT_FALSE(with_colon->NamesUser("bob"));
  EXPECT_FALSE(with_colon->NamesUser("Bo"));
  // Credentials without a colon still decode, with Bob as the user, yet NamesUser refuses even the
  // exact name.
  const auto without_colon =
      DecodeProxyAuthorization(HeadersWith("Proxy-Authorization: Basic " + EncodeBase64("Bob")));
  ASSERT_TRUE(without_colon);
  EXPECT_FALSE(without_colon->NamesUser("Bob"));
}

}  // namespace
