// The update check: reading version-file bodies, and the whole check against local HTTPS
// servers (redirects, certificates, time-outs, the once-a-day gate). Nothing leaves loopback.
#include "core/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/maker.h"
#include "https_test_server.h"
#include "platform/date_time.h"
#include "platform/regex.h"
#include "test_certificate_authority.h"

namespace wendlock::core {
namespace {

using namespace std::chrono_literals;
using test::HttpsTestServer;
using test::TestCertificateAuthority;
using test::TestReply;
using test::UniqueFd;

// Each call compiles a fresh Regex, so the table test owns its copy while the fixture moves
// another into Core().FVerRex. Both use the same pattern and options and so read bodies alike.
// With dot_all a dot in the pattern matches a line feed too, which counts for bodies that hold
// line breaks.
[[nodiscard]] std::unique_ptr<platform::Regex> CompileVersionPattern() {
  return std::make_unique<platform::Regex>(kVersionPattern,
                                           platform::Regex::Options{.dot_all = true});
}

[[nodiscard]] std::string NoticeFor(const std::string& body) {
  return "[Main] New version " + body +
         " is available, please contact developer for update request: " + kContactEmail;
}

// The label only names the row in a failure message; notifies says whether UpdateNotice must
// return a text or nothing.
struct BodyCase {
  const char* label;
  std::string body;
  bool notifies;
};

TEST(UpdateNotice, ReadsVersionFileBodies) {
  const auto ver_rex = CompileVersionPattern();
  const std::vector<BodyCase> cases = {
      {"next build", "0.0.5.2", true},
      {"next minor", "0.1.0.0", true},
      {"next major", "1.0.0.0", true},
      {"leading zeros count by value", "0.0.05.02", true},
      {"many leading zeros", "000000000000000.0.5.2", true},
      {"largest number allowed", "0.0.5.2147483647", true},
      {"largest number after leading zeros", "0.0.5.0002147483647", true},
      {"one closing line feed", "0.0.6.0\n", true},
      {"one closing CR LF", "0.0.6.0\r\n", true},
      {"our own version", "0.0.5.1", false},
      {"older build", "0.0.5.0", false},
      {"older minor", "0.0.4.9", false},
      {"older with a larger last part", "0.0.1.99", false},
      {"our version with leading zeros", "00.0.5.01", false},
      {"five parts", "0.0.6.0.1", false},
      {"suffix", "0.0.6.0-beta", false},
      {"too short", "1.2.3", false},
      {"empty", "", false},
      {"closing blank", "0.0.6.0 ", false},
      {"two closing line feeds", "0.0.6.0\n\n", false},
      {"leading line feed", "\n0.0.6.0", false},
      {"number past 2147483647", "0.0.99999999999.0", false},
      {"just past the limit", "0.0.5.2147483648", false},
      {"past 32 bits, a newer build modulo 2^32", "0.0.5.4294967298", false},
      {"non-ASCII digits", "0.0.\xd9\xa6.0", false},
      {"HTML page", "<html><body>404 Not Found</body></html>", false},
  };
  for (const BodyCase& c : cases) {
    const std::optional<std::string> notice = UpdateNotice(c.body, *ver_rex);
    if (c.notifies) {
      // ASSERT rather than EXPECT, because the next line dereferences the optional; a missing
      // notice ends the whole test here and the later rows do not run.
      ASSERT_TRUE(notice.has_value()) << c.label;
      EXPECT_EQ(*notice, NoticeFor(c.body)) << c.label;
    } else {
      EXPECT_FALSE(notice.has_value()) << c.label << ": " << notice.value_or("");
    }
  }
}

// Runs CheckUpdate against local servers whose certificates come from `FTrusted`, with short
// time-outs, and captures the notices it would log.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // FVerRex and FUpdate live in the object behind Core(), outside the fixture, so both are kept
  // for TearDown. The regex is moved out, not copied, which is why it must be saved before the
  // test's own pattern is put in its place.
  void SetUp() override {
    FSavedVerRex = std::move(Core().FVerRex);
    FSavedUpdate = Core().FUpdate;
    Core().FVerRex = CompileVersionPattern();
    Core().FUpdate = {};
  }
  // The log hook set by UseSource captures this fixture, so the source has to be reset before the
  // fixture is destroyed. The saved regex is moved back, which hands its ownership to Core()
  // again.
  void TearDown() override {
    ResetUpdateSourceForTests();
    Core().FVerRex = std::move(FSavedVerRex);
    Core().FUpdate = FSavedUpdate;
  }

  // Can be called again within a test to switch servers. It leaves FUpdate and FLines alone, so a
  // caller that needs a due check or an empty log must set those itself, as RunDueCheck does.
  void UseSource(const std::string& base_url) {
    UpdateCheckSeams seams;
    seams.base_url = base_url;
    seams.ca_file = FTrusted.CertificateFile();
    // The lower and upper bounds in GivesUpOnAServerThatDoesNotAnswer are chosen to fit these
    // limits; change them together.
    seams.timeouts = {.connect = 500ms, .send = 500ms, .response = 1000ms};
    // The line arrives as a view, so it is copied into a string that can outlive the call.
    seams.log = [this](std::string_view line) { FLines.emplace_back(line); };
    SetUpdateSourceForTests(std::move(seams));
  }

  // A due check (FUpdate far in the past) against `base_url`; the lines it logged.
  std::vector<std::string> RunDueCheck(const std::string& base_url) {
    UseSource(base_url);
    FLines.clear();
    // CheckUpdate moves FUpdate to the present even when the request fails. Without this reset,
    // the second pass of a loop over servers would be stopped by the daily gate and would send
    // nothing.
    Core().FUpdate = {};
    CheckUpdate();
    return FLines;
  }

  // Plays two parts: servers given its address use certificates from it, and UseSource passes its
  // certificate file as the one to trust. As a member it outlives the servers, which are locals of
  // the tests.
  TestCertificateAuthority FTrusted{"Wendlock test trusted CA"};
  std::vector<std::string> FLines;

 private:
  std::unique_ptr<platform::Regex> FSavedVerRex;
  platform::DateTime FSavedUpdate{};
};

// Status and headers stay at the defaults of TestReply.
[[nodiscard]] TestReply Body(std::string body) {
  TestReply reply;
  reply.body = std::move(body);
  return reply;
}

// The location may be a full URL or just a path; the tests use both. The cookie is there so that
// the request after the redirect can be checked for not sending it back.
[[nodiscard]] TestReply RedirectTo(std::string location) {
  TestReply reply;
  reply.status = 302;
  reply.headers = {"Location: " + location, "Set-Cookie: session=abc; Path=/"};
  return reply;
}

[[nodiscard]] bool HasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos || head.ends_with("\r\n" + line);
}

TEST_F(UpdateCheckTest, LogsANewerVersionAfterOneWellFormedRequest) {
  HttpsTestServer server(&FTrusted);
  server.Route("/version.ver", Body("0.0.5.2"));

  EXPECT_EQ(RunDueCheck(server.BaseUrl()), std::vector<std::string>{NoticeFor("0.0.5.2")});

  const std::vector<std::string> requests = server.Requests();
  // Guards front() below, which must not be called on an empty vector.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests.front();
  EXPECT_TRUE(head.starts_with("GET /version.ver HTTP/1.1\r\n")) << head;
  EXPECT_TRUE(HasLine(head, "User-Agent: WendlockTarn/0.0.5.1")) << head;
  EXPECT_TRUE(HasLine(head, "Accept: */*")) << head;
  // The port belongs in Host because a client may leave it out only when it is the default of the
  // scheme.
  EXPECT_TRUE(HasLine(head, "Host: 127.0.0.1:" + std::to_string(server.Port()))) << head;
}

TEST_F(UpdateCheckTest, TakesTheBodyOfAnyAnswerAsReceived) {
  struct Case {
    const char* label;
    TestReply reply;
    std::vector<std::string> lines;
  };
  TestReply html_404{404, {"Content-Type: text/html"}, "<html><body>Not Found</body></html>"};
  // Same status as html_404 but with a version as its body. One gives a notice and the other none,
  // so the text decides and not the 404.
  TestReply newer_404{404, {}, "0.0.9.0"};
  const std::vector<Case> cases = {
      {"closing line feed is kept", Body("0.0.6.0\n"), {NoticeFor("0.0.6.0\n")}},
      {"our own version", Body("0.0.5.1"), {}},
      {"older version", Body("0.0.4.9"), {}},
      {"two closing line feeds", Body("0.0.6.0\n\n"), {}},
      {"number past the limit", Body("0.0.99999999999.0"), {}},
      {"HTML 404 page", html_404, {}},
      {"status is not looked at", newer_404, {NoticeFor("0.0.9.0")}},
  };
  for (const Case& c : cases) {
    // A new server for each row starts the request count at zero.
    HttpsTestServer server(&FTrusted);
    server.Route("/version.ver", c.reply);
    EXPECT_EQ(RunDueCheck(server.BaseUrl()), c.lines) << c.label;
    // Shows that an empty log comes from reading the answer, not from a request that was never
    // sent.
    EXPECT_EQ(server.Requests().size(), 1u) << c.label;
  }
}

TEST_F(UpdateCheckTest, FollowsOneRedirectWithoutCookies) {
  HttpsTestServer server(&FTrusted);
  // The route is added after construction because the redirect needs the server's own base URL.
  server.Route("/version.ver", RedirectTo(server.BaseUrl() + "/moved.ver"));
  server.Route("/moved.ver", Body("0.0.5.2"));

  EXPECT_EQ(RunDueCheck(server.BaseUrl()), std::vector<std::string>{NoticeFor("0.0.5.2")});
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /moved.ver ")) << requests[1];
  EXPECT_EQ(requests[1].find("Cookie"), std::string::npos) << requests[1];
}

TEST_F(UpdateCheckTest, RefusesASecondRedirect) {
  HttpsTestServer server(&FTrusted);
  server.Route("/version.ver", RedirectTo("/first.ver"));
  server.Route("/first.ver", RedirectTo("/second.ver"));
  // Newer than our version, so following the second redirect would show up as a notice as well as
  // a third request.
  server.Route("/second.ver", Body("0.0.9.9"));

  EXPECT_TRUE(RunDueCheck(server.BaseUrl()).empty());
  EXPECT_EQ(server.Requests().size(), 2u) << "the second redirect is not followed";
}

TEST_F(UpdateCheckTest, RefusesARedirectToPlainHttp) {
  HttpsTestServer plain(nullptr);
  plain.Route("/version.ver", Body("0.0.9.9"));
  HttpsTestServer server(&FTrusted);
  server.Route("/version.ver", RedirectTo(plain.BaseUrl() + "/version.ver"));

  EXPECT_TRUE(RunDueCheck(server.BaseUrl()).empty());
  EXPECT_EQ(server.Requests().size(), 1u);
  // Counts connections rather than requests, so even one that was opened and left unused would
  // fail the test.
  EXPECT_EQ(plain.Connections(), 0) << "nothing is sent in the clear";
}

TEST_F(UpdateCheckTest, RefusesAnUntrustedCertificateSilently) {
  // UseSource names only the certificate file of FTrusted, so a certificate from this second
  // authority has no trusted issuer.
  TestCertificateAuthority stranger("Wendlock test stranger CA");
  HttpsTestServer server(&stranger);
  server.Route("/version.ver", Body("0.0.9.9"));

  EXPECT_TRUE(RunDueCheck(server.BaseUrl()).empty());
  // The server was reached, so the empty log is not merely the result of a failed connect.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(server.Requests().empty()) << "no request goes out before the peer is verified";
}

TEST_F(UpdateCheckTest, GivesUpOnAServerThatDoesNotAnswer) {
  // A listener nobody accepts from: the TLS handshake never gets an answer.
  int mute_port = 0;
  // The kernel completes TCP connects to a listening socket by itself, so the wait falls in the
  // TLS handshake. The descriptor must stay in scope while the check runs to keep the port open.
  const UniqueFd mute = test::BindLoopback(true, mute_port);
  const std::string mute_url = "https://127.0.0.1:" + std::to_string(mute_port);

  // A server that reads the request and never replies.
  HttpsTestServer silent(&FTrusted);
  TestReply never;
  never.silent = true;
  silent.Route("/version.ver", never);

  struct Case {
    std::string url;
    std::chrono::milliseconds at_least;
  };
  // The connect limit ends the first after 0.5 s, the stall limit the second after about 1 s;
  // both well before the hard cap of 4 s.
  for (const Case& c : {Case{mute_url, 450ms}, Case{silent.BaseUrl(), 900ms}}) {
    // A steady clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunDueCheck(c.url).empty()) << c.url;
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, c.at_least) << c.url;
    // Below the hard cap of 4 s, so a pass means one of the shorter limits ended the wait.
    EXPECT_LT(waited, 3000ms) << c.url;
  }
  // The silent server did get the request, and the check did not try again after the stall.
  EXPECT_EQ(silent.Requests().size(), 1u);
}

TEST_F(UpdateCheckTest, RunsAtMostOncePerDayEvenWhenTheRequestFails) {
  // A bound port that does not listen refuses connections at once.
  int closed_port = 0;
  // Holding the descriptor keeps the port taken, so no other process can start listening on it
  // during the test.
  const UniqueFd closed = test::BindLoopback(false, closed_port);
  UseSource("https://127.0.0.1:" + std::to_string(closed_port));

  // The exact time the check stores is unknown, so it is bracketed by readings taken before and
  // after.
  const platform::DateTime before = platform::Now();
  CheckUpdate();
  const platform::DateTime after = platform::Now();
  EXPECT_GE(Core().FUpdate, before) << "moved although the request failed";
  EXPECT_LE(Core().FUpdate, after);
  EXPECT_TRUE(FLines.empty());

  // The gate decides before any request: the working server below counts what reaches it.
  HttpsTestServer server(&FTrusted);
  server.Route("/version.ver", Body("0.0.5.2"));
  UseSource(server.BaseUrl());
  struct Case {
    const char* label;
    std::chrono::minutes last_check_from_now;
    bool checks;
  };
  // The gate measures the distance from now in both directions and opens at a full day, 1440
  // minutes. The last row uses 1441 because time passes between setting FUpdate and the check: a
  // value ahead of the clock comes closer, so exactly 1440 could already have dropped below a day.
  // A value in the past only moves further away.
  const std::vector<Case> cases = {
      {"just checked", 0min, false},
      {"1439 minutes ago", -1439min, false},
      {"1439 minutes ahead", 1439min, false},
      {"1440 minutes ago", -1440min, true},
      {"a clock set back by over a day", 1441min, true},
  };
  for (const Case& c : cases) {
    // The server is shared by the rows, so each row compares the count with what it was before.
    const std::size_t requests_before = server.Requests().size();
    FLines.clear();
    Core().FUpdate = platform::Now() + c.last_check_from_now;
    CheckUpdate();
    EXPECT_EQ(server.Requests().size() - requests_before, c.checks ? 1u : 0u) << c.label;
    EXPECT_EQ(FLines.size(), c.checks ? 1u : 0u) << c.label;
  }
}

}  // namespace
}  // namespace wendlock::core
