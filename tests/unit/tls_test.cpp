// TLS through Connection on a socketpair: contexts and their files, the handshake, minimum
// versions, bytes TLS holds decrypted, closes, and the detection of a TLS client hello.
#include "platform/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <string>
#include <thread>

#include "net_test_support.h"
#include "platform/connection.h"
#include "platform/errors.h"
#include "platform/tcp_client.h"
#include "platform/tcp_server.h"
#include "platform/tls_detection.h"
#include "tls_test_files.h"

namespace wendlock::platform {
namespace {

using std::chrono::milliseconds;

// Runs both ends of TLS in one process. The TlsPair tests join two Connections by a socketpair and
// mostly shake hands through HandshakeBoth, which needs a second thread because StartTls on one
// side waits for the other. The SecurePort tests go through a TcpServer that peeks at a new
// client's first bytes, chooses TLS or plain, records the choice in FEvents and then echoes lines.
// The remaining tests check the version table, the loading of context files and the detection on
// their own.
TEST(TlsVersions, FollowTheSecureLevel) {
  // Levels 1 to 4 step from TLS 1.0 to TLS 1.3. The levels below 1 give 0, and 5 and 7 give TLS
  // 1.2, the same as level 3, rather than the highest version.
  const std::pair<int, int> cases[] = {
      {-1, 0},
      {0, 0},
      {1, TLS1_VERSION},
      {2, TLS1_1_VERSION},
      {3, TLS1_2_VERSION},
      {4, TLS1_3_VERSION},
      {5, TLS1_2_VERSION},
      {7, TLS1_2_VERSION},
  };
  for (const auto& [level, version] : cases) {
    EXPECT_EQ(MinimumTlsVersion(level), version) << "level " << level;
  }
}

TEST(TlsContexts, NameTheFileThatCannotBeLoaded) {
  const test::TlsTestFiles files;
  try {
    TlsServerContext context("/nonexistent/server.crt", files.KeyFile(), 3);
    FAIL() << "no exception";
  } catch (const ETlsError& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/server.crt"), std::string::npos)
        << error.what();
  }
  const test::TlsTestFiles other;
  // Both files load, but each TlsTestFiles makes its own key, so this key does not belong to the
  // certificate and the constructor must notice.
  EXPECT_THROW(TlsServerContext(files.CertificateFile(), other.KeyFile(), 3), ETlsError);
  EXPECT_THROW(TlsClientContext(3, "/nonexistent/client.crt", ""), ETlsError);
  EXPECT_NO_THROW(TlsClientContext(3));
}

// Handshakes both sides at once; rethrows the first side's failure (the client's first).
void HandshakeBoth(Connection& server, Connection& client, const TlsServerContext& server_context,
                   const TlsClientContext& client_context) {
  // An exception on the server's thread is kept in the future until get() rethrows it on the test
  // thread.
  auto server_side = std::async(std::launch::async, [&] {
    server.StartTls(server_context, DeadlineAfter(test::kTestTimeout));
  });
  std::exception_ptr client_failure;
  try {
    client.StartTls(client_context, DeadlineAfter(test::kTestTimeout));
  } catch (...) {
    client_failure = std::current_exception();
    // Let the server see the end of the attempt instead of waiting for its deadline.
    client.Close();
  }
  if (client_failure) {
    // get() also waits for the server's thread, which still uses the connection and context passed
    // in by reference.
    try {
      server_side.get();
    } catch (...) {
      // The client's failure is the one reported.
    }
    std::rethrow_exception(client_failure);
  }
  server_side.get();
}

// A server and a client Connection on a socketpair, with contexts the test can adjust.
class TlsPair : public testing::Test {
 protected:
  // Level 3 on both sides leaves TLS 1.2 and 1.3 open. The contexts load the PEM files while being
  // constructed, so FFiles must stay declared before them.
  TlsPair() : FServerContext(FFiles.CertificateFile(), FFiles.KeyFile(), 3), FClientContext(3) {}

  void Handshake(const TlsServerContext& server_context, const TlsClientContext& client_context) {
    HandshakeBoth(FServer, FClient, server_context, client_context);
  }
  void Handshake() { Handshake(FServerContext, FClientContext); }

  test::TlsTestFiles FFiles;
  TlsServerContext FServerContext;
  TlsClientContext FClientContext;
  std::pair<Connection, Connection> FPair = test::ConnectionPair();
  // These refer into FPair and so must be declared after it.
  Connection& FServer = FPair.first;
  Connection& FClient = FPair.second;
};

TEST_F(TlsPair, CarriesDataBothWaysEncrypted) {
  Handshake();
  EXPECT_TRUE(FServer.IsTls());
  // Both sides allow TLS 1.3, and the handshake settles on the highest version they share.
  EXPECT_EQ(FClient.TlsProtocol(), "TLSv1.3");
  FClient.WriteLine("hello server");
  EXPECT_EQ(FServer.ReadLine(), "hello server");
  FServer.Write("hello client");
  EXPECT_EQ(FClient.ReadText(12), "hello client");
}

TEST_F(TlsPair, ServerRefusesAClientBelowItsMinimum) {
  struct Case {
    int FServerLevel;
    int FClientMaximum;
  };
  // Each client stops one version short of the server's minimum: level 4 needs TLS 1.3 and its
  // client ends at 1.2, level 3 needs 1.2 and gets 1.1, level 2 needs 1.1 and gets 1.0.
  const Case cases[] = {{4, TLS1_2_VERSION}, {3, TLS1_1_VERSION}, {2, TLS1_VERSION}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.FServerLevel);
    auto [server, client] = test::ConnectionPair();
    const TlsServerContext server_context(FFiles.CertificateFile(), FFiles.KeyFile(),
                                          test.FServerLevel);
    // Level 1 drops the client's own minimum to TLS 1.0. With a higher one its range could be
    // empty, and the refusal would not be the server's.
    const TlsClientContext client_context(1);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(client_context.Raw(), test.FClientMaximum), 1);
    auto server_side = std::async(std::launch::async, [&] {
      server.StartTls(server_context, DeadlineAfter(test::kTestTimeout));
    });
    EXPECT_THROW(client.StartTls(client_context, DeadlineAfter(test::kTestTimeout)), ETlsError);
    // Closing first means the server cannot be left waiting for more handshake bytes while get()
    // blocks.
    client.Close();
    EXPECT_THROW(server_side.get(), ETlsError);
  }
}

TEST_F(TlsPair, SecureLevelOneStillServesTlsOnePointZero) {
  TlsServerContext server_context(FFiles.CertificateFile(), FFiles.KeyFile(), 1);
  TlsClientContext client_context(1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(client_context.Raw(), TLS1_VERSION), 1);
  Handshake(server_context, client_context);
  EXPECT_EQ(FServer.TlsProtocol(), "TLSv1");
}

TEST_F(TlsPair, ClientRefusesAServerBelowItsMinimum) {
  TlsServerContext server_context(FFiles.CertificateFile(), FFiles.KeyFile(), 1);
  // The server now speaks only TLS 1.0 and 1.1, while the client's level 3 starts at 1.2, so no
  // version is shared.
  ASSERT_EQ(SSL_CTX_set_max_proto_version(server_context.Raw(), TLS1_1_VERSION), 1);
  TlsClientContext client_context(3);
  EXPECT_THROW(Handshake(server_context, client_context), ETlsError);
}

TEST_F(TlsPair, ClientOffersItsCertificateWhenTheServerAsks) {
  // The server demands a certificate but, like the targets of a mapper, trusts any.
  SSL_CTX_set_verify(FServerContext.Raw(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  const TlsClientContext with_certificate(3, FFiles.CertificateFile(), FFiles.KeyFile());
  Handshake(FServerContext, with_certificate);
  EXPECT_TRUE(FServer.IsTls());

  // A new pair is needed because the fixture's connections already run TLS. In TLS 1.3 a client
  // can finish its side before the server rejects the missing certificate, so the failure may come
  // from either end; HandshakeBoth passes on both kinds.
  auto [server, client] = test::ConnectionPair();
  EXPECT_THROW(HandshakeBoth(server, client, FServerContext, FClientContext), ETlsError);
}

TEST_F(TlsPair, BytesHeldDecryptedCountAsPendingWithoutTheSocket) {
  Handshake();
  FServer.SetReceiveChunk(16);
  FClient.Write(std::string(1000, 'r'));  // one record, far longer than the chunk
  ASSERT_TRUE(FServer.WaitForData(test::kTestTimeout));
  std::uint8_t chunk[16];
  ASSERT_EQ(FServer.ReadAvailable(chunk), 16U);
  // The rest sits decrypted inside TLS; the socket has nothing more to wake a wait.
  EXPECT_EQ(FServer.PendingCount(), 984U);
  // A wait of zero leaves no time for new data, so it succeeds only if the 984 bytes left of 1000
  // count as ready.
  EXPECT_TRUE(FServer.WaitForData(milliseconds(0)));
  EXPECT_EQ(FServer.ReadText(984), std::string(984, 'r'));
}

TEST_F(TlsPair, CloseNotifyEndsReadsGracefullyAfterTheLastData) {
  Handshake();
  FClient.Write("last");
  // The close travels behind the data, so the four bytes must still be readable before the end is
  // reported.
  FClient.Close();
  EXPECT_EQ(FServer.ReadText(4), "last");
  EXPECT_THROW(static_cast<void>(FServer.ReadByte()), EConnClosedGracefully);
}

TEST_F(TlsPair, APeerThatVanishesWithoutCloseNotifyEndsReadsGracefully) {
  Handshake();
  // The client's socket goes without TLS saying goodbye.
  FClient.Group().ShutdownAll();
  EXPECT_THROW(static_cast<void>(FServer.ReadByte()), EConnClosedGracefully);
}

TEST_F(TlsPair, HandshakeGivesUpAtItsDeadline) {
  try {
    // The client never starts its side, so only the deadline can end this call.
    FServer.StartTls(FServerContext, DeadlineAfter(milliseconds(30)));
    FAIL() << "no exception";
  } catch (const ETimeout& error) {
    EXPECT_STREQ(error.what(), "TLS handshake timed out.");
  }
}

TEST(TlsDetection, LooksAtTheFirstTwoBytesOnly) {
  struct Case {
    std::string FFirstBytes;
    bool FOffered;
  };
  const Case cases[] = {
      {"\x16\x03\x01", true},
      {"\x16\x03", true},
      {"\x16", false},  // the second byte never comes
      {"\x16\x02", false},
      {"\x05\x01\x00", false},
      {"GET / HTTP/1.1\r\n", false},
      {"", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.FFirstBytes));
    auto [server, client] = test::ConnectionPair();
    client.Write(test.FFirstBytes);
    // A lone 0x16 leaves the answer open, so the wait has to run out before it becomes no. The
    // short limit keeps those rows quick.
    EXPECT_EQ(OffersTls(server, milliseconds(50)), test.FOffered);
    // Whatever came stays queued for the protocol.
    EXPECT_EQ(server.PendingCount(), test.FFirstBytes.size());
  }
}

TEST(TlsDetection, AClosedClientIsNotTls) {
  auto [server, client] = test::ConnectionPair();
  client.Close();
  // The long timeout is only an upper bound; the closed connection already settles the answer.
  EXPECT_FALSE(OffersTls(server, test::kTestTimeout));
}

// A TcpServer that serves plain and TLS clients on one port and echoes lines.
class SecurePort : public testing::TestWithParam<test::Loopback> {
 protected:
  SecurePort() : FContext(FFiles.CertificateFile(), FFiles.KeyFile(), 3) {
    FServer.AddBinding({GetParam().FIp, 0, GetParam().FFamily});
    // The tests rely on this running before the connect event, which makes "tls" or "plain" the
    // first entry. If the handshake throws, Add is not reached and neither is recorded.
    FServer.SetOnSecure([this](ServerContext& context) {
      const bool tls =
          AcceptTlsIfOffered(context.Client(), FContext, kTlsPeekWait, FHandshakeTimeout);
      FEvents.Add(tls ? "tls" : "plain");
    });
    FServer.SetOnConnect([this](ServerContext&) { FEvents.Add("connect"); });
    FServer.SetOnExecute([](ServerContext& context) {
      context.Client().WriteLine(context.Client().ReadLine());
      return true;
    });
  }
  // Stops the server while the context, the timeout and the recorder that its handlers use still
  // exist.
  ~SecurePort() override { FServer.Deactivate(); }

  Connection Connect() {
    return ConnectTcp(test::LoopbackRequest(GetParam(), FServer.BoundAddress(0).Port()));
  }

  test::TlsTestFiles FFiles;
  TlsServerContext FContext;
  // The handler reads this for each connection, so a test that changes it does so before Activate.
  std::chrono::milliseconds FHandshakeTimeout = kTlsHandshakeTimeout;
  test::EventRecorder FEvents;
  TcpServer FServer;
};

TEST_P(SecurePort, ServesAPlainClientAsPlainWithItsBytesIntact) {
  FServer.Activate();
  Connection client = Connect();
  client.WriteLine("plain hello");
  EXPECT_EQ(client.ReadLine(), "plain hello");
  EXPECT_EQ(FEvents.Events().front(), "plain");
}

TEST_P(SecurePort, ServesAClientThatWaitsForTheServerAsPlainAfterThePeek) {
  FServer.Activate();
  Connection client = Connect();
  // The client has sent nothing, so "connect" can come only after the peek has given up waiting.
  ASSERT_TRUE(FEvents.WaitForCountOf("connect", 1));
  EXPECT_EQ(FEvents.Events().front(), "plain");
  client.WriteLine("late");
  EXPECT_EQ(client.ReadLine(), "late");
}

TEST_P(SecurePort, SwitchesAClientThatOpensWithTls) {
  FServer.Activate();
  Connection client = Connect();
  const TlsClientContext client_context(3);
  client.StartTls(client_context, DeadlineAfter(test::kTestTimeout));
  client.WriteLine("secret hello");
  EXPECT_EQ(client.ReadLine(), "secret hello");
  EXPECT_EQ(FEvents.Events().front(), "tls");
}

TEST_P(SecurePort, AClientStallingInItsHandshakeDoesNotHoldUpOthers) {
  FServer.Activate();
  Connection stalled = Connect();
  // These bytes look like the start of a TLS record, so the server enters the handshake and then
  // waits for a rest that does not come.
  stalled.Write(std::string("\x16\x03\x01", 3));
  Connection other = Connect();
  // Half the handshake timeout: if the stalled handshake held up this client, its read would
  // expire before the server gave up on the other one.
  other.SetDeadline(DeadlineAfter(milliseconds(kTlsHandshakeTimeout.count() / 2)));
  other.WriteLine("not blocked");
  EXPECT_EQ(other.ReadLine(), "not blocked");
  // The stalled client is still inside its handshake, so its event has not been recorded.
  EXPECT_EQ(FEvents.CountOf("tls"), 0U);
}

TEST_P(SecurePort, AHandshakePastItsDeadlineEndsTheConnectionSilently) {
  FHandshakeTimeout = milliseconds(50);
  FServer.Activate();
  Connection stalled = Connect();
  stalled.Write(std::string("\x16\x03\x01", 3));
  stalled.SetDeadline(DeadlineAfter(test::kTestTimeout));
  EXPECT_THROW(static_cast<void>(stalled.ReadByte()), EConnClosedGracefully);
  // Waiting until the connection is gone means that any event it caused would already be in the
  // list checked next.
  ASSERT_TRUE(test::Eventually([&] { return FServer.ConnectionCount() == 0; }));
  EXPECT_EQ(FEvents.Events(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Loopback, SecurePort, testing::ValuesIn(test::kLoopbacks),
                         test::LoopbackName);

}  // namespace
}  // namespace wendlock::platform
