// TProxyServer over loopback: start and stop with their lines, listening failures, the access
// check, SOCKS and HTTP Basic authentication with their lines and counters, traffic counts,
// and TLS beside plain clients on one secure port. Every suite runs item threads.
#include "proxy/proxy_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/password_hash.h"
#include "core_runtime_fixture.h"
#include "item_fixture.h"
#include "net_test_support.h"
#include "platform/base64.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "platform/tcp_client.h"
#include "platform/tls.h"
#include "socks_test_bytes.h"

namespace wendlock::proxy {
namespace {

using test::Bytes;
using test::SocksCredentials;

using platform::SocketAddress;
using test::Eventually;
using test::kTestTimeout;
using test::LogCapture;
using test::RawClient;

// The item lists and the core's settings reset, a temporary application directory (for the
// certificate), every log line shown, and one item on 127.0.0.2 with a port of the system's
// choosing. Clients connect from 127.0.0.1, so the access rules apply to them.
class ProxyItemThreaded : public test::ThreadedItemTest<TProxyServer> {
 protected:
  void SetUp() override {
    ThreadedItemTest::SetUp();
    FItem.FName.Set("p");
    FItem.FHost.Set("127.0.0.2");
    FItem.FPort.Set(0);
    FItem.FQueue.Set(15);
    FItem.FBuffer.Set(64);
    FItem.FIsFive.Set(true);
    FItem.FIsFour.Set(true);
  }

  void StartItem() {
    ASSERT_TRUE(FItem.DoStart());
    FAddress = FItem.BoundAddress();
  }
  void RequireLogin(const std::string& user, const std::string& password) {
    FItem.FUser.Set(user);
    FItem.FPass.Set(core::MakePasswordHash(password));
  }
  [[nodiscard]] std::string Client(const RawClient& client) const {
    return client.LocalAddress().Text();
  }
  // A port on 127.0.0.1 that refuses every connect.
  [[nodiscard]] std::uint16_t ClosedPort() const { return FRefusing.Port(); }

  test::RefusingPort FRefusing{test::kLoopbacks[0]};
  SocketAddress FAddress;
};

// ---- Life cycle.

TEST_F(ProxyItemThreaded, StartsOnceAndStopsWithItsCountersReset) {
  for (const bool is_http : {false, true}) {
    SCOPED_TRACE(is_http ? "HTTP" : "SOCKS");
    FItem.FIsHTTP.Set(is_http);
    const std::size_t before = FLog.Lines().size();
    FItem.DoStop();
    EXPECT_EQ(FLog.Lines().size(), before) << "a stopped item's stop logs nothing";
    StartItem();
    EXPECT_TRUE(FItem.DoStart()) << "a second start answers true";
    EXPECT_EQ(FItem.BoundAddress().Port(), FAddress.Port()) << "and binds nothing new";
    GiveCountersValues();
    FItem.DoStop();
    EXPECT_FALSE(FItem.FRunning.Get());
    EXPECT_EQ(FItem.FCounters.FOnTot.Get() + FItem.FCounters.FDropTot.Get() +
                  FItem.FCounters.FTrafNow.Get() + FItem.FCounters.FTrafTot.Get(),
              0);
    EXPECT_TRUE(FItem.FDeny.IsEmpty());
    const std::vector<std::string> lines = FLog.Lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "[p] Started");
    EXPECT_EQ(lines[before + 1], "[p] Stopped");
  }
}

TEST_F(ProxyItemThreaded, AnAddressInUseLeavesTheItemStoppedWithoutABinding) {
  platform::Socket holder = platform::Socket::OpenBound({"127.0.0.2", 0}, SOCK_STREAM);
  holder.Listen(1);
  FItem.FPort.Set(holder.LocalAddress().Port());
  for (const bool is_http : {false, true}) {
    SCOPED_TRACE(is_http ? "HTTP" : "SOCKS");
    FItem.FIsHTTP.Set(is_http);
    EXPECT_FALSE(FItem.DoStart());
    EXPECT_FALSE(FItem.FRunning.Get());
    EXPECT_EQ(FLog.Lines().back(), "[p] Listening failed: Address already in use");
  }
  holder.Close();
  // A binding left behind by the failure would make this start bind twice and fail again.
  EXPECT_TRUE(FItem.DoStart());
}

TEST_F(ProxyItemThreaded, ListensInTheFamilyOfItsHost) {
  for (const auto& loopback : test::kLoopbacks) {
    SCOPED_TRACE(loopback.FName);
    FItem.FHost.Set(loopback.FIp);
    StartItem();
    EXPECT_EQ(FAddress.Family(), loopback.FFamily);
    EXPECT_EQ(FAddress.IpText(), loopback.FIp);
    FItem.DoStop();
  }
}

// ---- Access check.

TEST_F(ProxyItemThreaded, ARefusedClientIsDeniedClosedAndCountedWithoutFurtherLines) {
  ASSERT_GE(AddAccess("deny", "0.0.0.0", "0", "127.0.0.1", "0", "0"), 0);
  for (const bool is_http : {false, true}) {
    SCOPED_TRACE(is_http ? "HTTP" : "SOCKS");
    FItem.FIsHTTP.Set(is_http);
    StartItem();
    const std::size_t before = FLog.Lines().size();
    RawClient client(FAddress);
    EXPECT_TRUE(client.SeesClose()) << "the client is closed without a byte";
    ASSERT_TRUE(WaitUntilIdle());
    const std::string who = Client(client);
    EXPECT_EQ(FItem.FDeny.Get(), who);
    EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 1) << "its thread still ran the connect event";
    EXPECT_EQ(FItem.FCounters.FDropTot.Get(), 1);
    const std::vector<std::string> lines = FLog.Lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        (std::vector<std::string>{"[p] Denied: " + who, "[p] Connected: " + who}))
        << "no Disconnected or Exception line for the refused client";
    FItem.DoStop();
  }
}

// ---- SOCKS.

struct SocksLoginCase {
  const char* FName;
  std::string FSent;
  std::string FReply;
  const char* FLine;  // after "[p] "; % stands for the client text
  std::int64_t FDropped;
};

TEST_F(ProxyItemThreaded, ChecksSocksCredentialsAndLogsTheGivenUserEscaped) {
  RequireLogin("alice", "s3cret");
  StartItem();
  const std::string greeting = Bytes({5, 1, 2});
  const std::vector<SocksLoginCase> cases = {
      {"right", greeting + SocksCredentials(1, "alice", "s3cret"), Bytes({5, 2, 1, 0}),
       "Authenticated: %", 0},
      {"wrong password", greeting + SocksCredentials(1, "alice", "wrong"), Bytes({5, 2, 1, 1}),
       "Authentication failed: % @ alice", 1},
      {"user in another case", greeting + SocksCredentials(1, "Alice", "s3cret"),
       Bytes({5, 2, 1, 1}), "Authentication failed: % @ Alice", 1},
      {"escape in the user name", greeting + SocksCredentials(1, "a\x1b[2Jz", "s3cret"),
       Bytes({5, 2, 1, 1}), "Authentication failed: % @ a\\x1B[2Jz", 1},
      {"SOCKS4 gives no password", Bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "alice" + Bytes({0}),
       Bytes({0, 93, 0, 0, 0, 0, 0, 0}), "Authentication failed: % @ alice", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    const std::int64_t dropped = FItem.FCounters.FDropTot.Get();
    RawClient client(FAddress);
    client.Send(c.FSent);
    EXPECT_EQ(client.Receive(c.FReply.size()), c.FReply);
    std::string expected = std::string("[p] ") + c.FLine;
    expected.replace(expected.find('%'), 1, Client(client));
    EXPECT_TRUE(FLog.WaitFor(expected)) << expected;
    // The refusal is counted right after its line is logged.
    EXPECT_TRUE(Eventually([&] { return FItem.FCounters.FDropTot.Get() - dropped == c.FDropped; }))
        << FItem.FCounters.FDropTot.Get() - dropped << " refusals counted";
  }
  for (const std::string& line : FLog.Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << "no password in " << line;
  }
}

TEST_F(ProxyItemThreaded, ASocksItemWithAUserButNoPasswordAsksNothing) {
  FItem.FUser.Set("alice");
  StartItem();
  RawClient client(FAddress);
  client.Send(Bytes({5, 1, 2}));
  EXPECT_EQ(client.Receive(2), Bytes({5, 0}));
}

TEST_F(ProxyItemThreaded, ASecondSocksLoginWithTheSamePasswordRunsNoKeyDerivation) {
  RequireLogin("alice", "s3cret");
  core::ClearPasswordCache();
  StartItem();
  const std::uint64_t runs = core::PasswordKdfRuns();
  for (int round = 0; round < 2; ++round) {
    RawClient client(FAddress);
    client.Send(Bytes({5, 1, 2}) + SocksCredentials(1, "alice", "s3cret"));
    EXPECT_EQ(client.Receive(4), Bytes({5, 2, 1, 0}));
  }
  EXPECT_EQ(core::PasswordKdfRuns() - runs, 1u);
}

TEST_F(ProxyItemThreaded, CountsEveryByteWrittenToASocksClientAndNothingItSends) {
  StartItem();
  RawClient client(FAddress);
  client.Send(Bytes({5, 1, 0}));
  ASSERT_EQ(client.Receive(2), Bytes({5, 0}));
  // The count follows each write, so the client may read a reply before it is counted; the
  // totals are checked once the connection has ended.
  const std::uint16_t port = ClosedPort();
  client.Send(Bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF}));
  EXPECT_EQ(client.Receive(10).size(), 10u) << "the failure reply";
  EXPECT_TRUE(client.SeesClose());
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(FItem.FCounters.FTrafTot.Get(), 12);
  EXPECT_EQ(FItem.FCounters.FTrafNow.Get(), 12);
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 1);
  const std::string who = Client(client);
  EXPECT_TRUE(FLog.Contains("[p] Connected: " + who));
  EXPECT_TRUE(FLog.Contains("[p] Disconnected: " + who));
}

// ---- HTTP.

std::string BasicHeader(const std::string& scheme, const std::string& credentials) {
  return "Proxy-Authorization: " + scheme + " " + platform::EncodeBase64(credentials) + "\r\n";
}

struct HttpLoginCase {
  const char* FName;
  std::string FHeader;
  const char* FGiven;
};

TEST_F(ProxyItemThreaded, RefusesHttpRequestsWithout407AndTheChallenge) {
  FItem.FIsHTTP.Set(true);
  RequireLogin("alice", "s3:cret");
  StartItem();
  const std::string request =
      "GET http://127.0.0.1:" + std::to_string(ClosedPort()) + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<HttpLoginCase> cases = {
      {"no header", "", "<none>"},
      {"another scheme", BasicHeader("Digest", "alice:s3:cret"), "<none>"},
      {"wrong password", BasicHeader("Basic", "alice:s3"), "alice"},
      {"no colon", BasicHeader("Basic", "alice"), "alice"},
      {"user in another case", BasicHeader("basic", "Alice:s3:cret"), "Alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FName);
    const std::int64_t dropped = FItem.FCounters.FDropTot.Get();
    RawClient client(FAddress);
    client.Send(request + c.FHeader + "\r\n");
    EXPECT_EQ(client.Receive(1000),
              "HTTP/1.0 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"Wendlock\"\r\n\r\n")
        << "the reply, then the close";
    EXPECT_TRUE(FLog.WaitFor("[p] Authentication failed: " + Client(client) + " @ " + c.FGiven));
    // The refusal is counted right after its line is logged.
    EXPECT_TRUE(Eventually([&] { return FItem.FCounters.FDropTot.Get() - dropped == 1; }))
        << FItem.FCounters.FDropTot.Get() - dropped << " refusals counted";
  }
  for (const std::string& line : FLog.Lines()) {
    EXPECT_EQ(line.find("s3"), std::string::npos) << "no password in " << line;
    EXPECT_EQ(line.find(platform::EncodeBase64("alice:s3")), std::string::npos) << line;
  }
}

// Regression: the 407 went out and the socket was closed while the client was still sending
// its body; the body's next bytes drew a reset, which could destroy the reply before the
// client read it, and cut the client's upload short with an error.
TEST_F(ProxyItemThreaded, AClientStillSendingItsBodyReadsTheWhole407) {
  FItem.FIsHTTP.Set(true);
  RequireLogin("alice", "s3:cret");
  StartItem();
  // Within what the proxy drains, far beyond what the buffers on the way hold, so most of
  // the body arrives after the refusal, as from a client that does not wait for 100 Continue.
  constexpr std::size_t kBody = std::size_t{768} << 10;
  RawClient client(FAddress);
  client.SetSendBuffer(16384);
  const std::string head = "POST http://127.0.0.1:" + std::to_string(ClosedPort()) +
                           "/ HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n" +
                           BasicHeader("Basic", "alice:wrong") + "\r\n";
  EXPECT_NO_THROW(client.Send(head + std::string(kBody, 'b'))) << "the upload was cut by a reset";
  client.ShutdownWrite();
  EXPECT_TRUE(FLog.WaitFor("[p] Authentication failed: " + Client(client) + " @ alice"));
  // The client reads only once the proxy is done with the connection.
  EXPECT_TRUE(Eventually([&] { return FItem.FCounters.FOnNow.Get() == 0; }));
  EXPECT_EQ(client.Receive(1000),
            "HTTP/1.0 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"Wendlock\"\r\n\r\n");
}

TEST_F(ProxyItemThreaded, LetsAnHttpRequestThroughWithTheRightCredentials) {
  FItem.FIsHTTP.Set(true);
  RequireLogin("alice", "s3:cret");
  StartItem();
  RawClient client(FAddress);
  client.Send("GET http://127.0.0.1:" + std::to_string(ClosedPort()) + "/ HTTP/1.0\r\n" +
              BasicHeader("BASIC", "alice:s3:cret") + "\r\n");
  EXPECT_TRUE(client.SeesClose()) << "the target refuses; the client gets no status line";
  EXPECT_TRUE(FLog.WaitFor("[p] Authenticated: " + Client(client)));
  EXPECT_EQ(FItem.FCounters.FDropTot.Get(), 0);
}

// ---- TLS on a secure port.

class SecureProxyItemThreaded : public ProxyItemThreaded {
 protected:
  // A TLS client of the item, its highest version capped at `max_version` (0: none).
  [[nodiscard]] platform::Connection ConnectTls(int max_version) const {
    platform::TlsClientContext context(1);
    if (max_version != 0) {
      SSL_CTX_set_max_proto_version(context.Raw(), max_version);
    }
    platform::Connection connection = platform::ConnectTcp(
        {FAddress.IpText(), FAddress.Port(), FAddress.Family(), kTestTimeout, "", nullptr});
    connection.SetDeadline(platform::DeadlineAfter(kTestTimeout));
    connection.StartTls(context, platform::DeadlineAfter(kTestTimeout));
    return connection;
  }
};

TEST_F(SecureProxyItemThreaded, ServesTlsAndPlainClientsOnOnePort) {
  FItem.FSecure.Set(3);
  StartItem();
  platform::Connection secure = ConnectTls(0);
  EXPECT_EQ(secure.TlsProtocol(), "TLSv1.3");
  secure.Write(Bytes({5, 1, 0}));
  EXPECT_EQ(secure.ReadText(2), Bytes({5, 0}));
  RawClient plain(FAddress);
  plain.Send(Bytes({5, 1, 0}));
  EXPECT_EQ(plain.Receive(2), Bytes({5, 0}));
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 2);
}

TEST_F(SecureProxyItemThreaded, RefusesAClientBelowTheMinimumWithoutALineOrACount) {
  FItem.FSecure.Set(4);
  StartItem();
  EXPECT_THROW(static_cast<void>(ConnectTls(TLS1_2_VERSION)), platform::EError);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(FItem.FCounters.FOnTot.Get(), 0);
  EXPECT_EQ(FLog.Lines().back(), "[p] Started") << "nothing logged after the start";
}

TEST_F(SecureProxyItemThreaded, APlainItemHandsATlsRecordHeaderToTheProtocol) {
  StartItem();
  RawClient client(FAddress);
  client.Send(Bytes({22, 3, 1}));
  EXPECT_TRUE(client.SeesClose());
  EXPECT_TRUE(FLog.WaitFor("[p] Exception: Wrong SOCKS-version"));
  EXPECT_FALSE(std::filesystem::exists(FDir + "/" + core::kCertFileName))
      << "a plain item makes no certificate";
}

}  // namespace
}  // namespace wendlock::proxy
