// The HTTPS client: the body bound and the kind of error each failure raises, against local
// servers only.
#include "platform/https_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "https_test_server.h"
#include "platform/errors.h"
#include "test_certificate_authority.h"

namespace wendlock::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpsTestServer;
using test::TestCertificateAuthority;
using test::TestReply;

// Requests trust only the fixture's own authority through its certificate file, so whether a
// handshake succeeds depends on which authority a test hands to its server.
class HttpsClientTest : public ::testing::Test {
 protected:
  [[nodiscard]] HttpsRequest RequestFor(const std::string& url) const {
    HttpsRequest request;
    request.url = url;
    request.user_agent = "wendlock-test";
    // The response limit of one second is what ends a request to a silent server, since that
    // server waits without a limit of its own.
    request.timeouts = {.connect = 500ms, .send = 500ms, .response = 1000ms};
    request.ca_file = FTrusted.CertificateFile();
    return request;
  }

  TestCertificateAuthority FTrusted{"Wendlock test trusted CA"};
};

TEST_F(HttpsClientTest, BoundsTheBody) {
  struct Case {
    const char* label;
    std::size_t size;
    bool close_delimited;
    bool accepted;
  };
  // With a Content-Length the client can refuse from the head alone; without one it has to count
  // bytes as they arrive. The bound is therefore tried on both paths, at the limit and one byte
  // past it.
  const std::vector<Case> cases = {
      {"at the bound", kHttpsMaxBodyBytes, false, true},
      {"announced past the bound", kHttpsMaxBodyBytes + 1, false, false},
      {"at the bound, unannounced", kHttpsMaxBodyBytes, true, true},
      {"past the bound, unannounced", kHttpsMaxBodyBytes + 1, true, false},
  };
  for (const Case& c : cases) {
    HttpsTestServer server(&FTrusted);
    TestReply reply;
    reply.body.assign(c.size, 'v');
    reply.close_delimited = c.close_delimited;
    server.Route("/file", reply);
    const HttpsRequest request = RequestFor(server.BaseUrl() + "/file");
    if (c.accepted) {
      const HttpsResponse response = HttpsGet(request);
      EXPECT_EQ(response.status, 200) << c.label;
      EXPECT_EQ(response.body.size(), c.size) << c.label;
    } else {
      EXPECT_THROW(static_cast<void>(HttpsGet(request)), EProtocolError) << c.label;
    }
  }
}

TEST_F(HttpsClientTest, ReturnsTheLastAnswerWhateverItsStatus) {
  HttpsTestServer server(&FTrusted);
  // No route is registered, so the server's built-in 404 answers. The client must return it as a
  // normal response and not throw.
  const HttpsResponse response = HttpsGet(RequestFor(server.BaseUrl() + "/missing"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "<html><body>Not Found</body></html>");
}

TEST_F(HttpsClientTest, SaysWhatKindOfFailureEndedTheRequest) {
  TestCertificateAuthority stranger("Wendlock test stranger CA");
  // Its certificate comes from an authority missing from the request's CA file, so the handshake
  // fails before any path is asked for and no route is needed.
  HttpsTestServer untrusted(&stranger);
  HttpsTestServer silent(&FTrusted);
  TestReply never;
  // The server reads the request and then sends nothing, so connecting and sending succeed and
  // only the wait for the response can run out.
  never.silent = true;
  silent.Route("/file", never);
  // Without an issuer the server speaks plain HTTP and its base URL starts with http.
  HttpsTestServer plain(nullptr);

  EXPECT_THROW(static_cast<void>(HttpsGet(RequestFor(untrusted.BaseUrl() + "/file"))), ETlsError);
  EXPECT_THROW(static_cast<void>(HttpsGet(RequestFor(silent.BaseUrl() + "/file"))), ETimeout);
  EXPECT_THROW(static_cast<void>(HttpsGet(RequestFor(plain.BaseUrl() + "/file"))), EProtocolError);
  EXPECT_EQ(plain.Connections(), 0) << "a plain URL is refused before connecting";
}

}  // namespace
}  // namespace wendlock::platform
