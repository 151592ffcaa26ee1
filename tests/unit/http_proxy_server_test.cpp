// TIdHTTPProxyServer over loopback with small origin servers: forwarding as HTTP/1.0, the
// keep-alive decision, bodies (exact, chunked, streamed beyond the memory bound), the replies
// to what cannot be served, the before-command event, CONNECT tunnels, the head deadline and
// stopping with busy connections.
#include "proxy/http_proxy_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "platform/connection.h"
#include "platform/tcp_server.h"
#include "proxy/http_replies.h"

namespace wendlock::proxy {
namespace {

using platform::Connection;
using platform::ServerContext;
using platform::SocketAddress;
using std::chrono::milliseconds;
using test::EventRecorder;
using test::kTestTimeout;
using test::Loopback;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A blocking client socket with TCP_NODELAY, so the test's own writes never wait for an
// acknowledgement, and a buffer for what it read beyond what a call asked for.
class TestClient final {
 public:
  explicit TestClient(const SocketAddress& server) : FSocket(server) { FSocket.SetNoDelay(); }

  void Send(std::string_view bytes) const { FSocket.Send(bytes); }
  // Sends every byte with a send of its own.
  void SendByteByByte(std::string_view bytes) const {
    // Nothing holds small writes back on this socket, so the server may find a line, a CR LF pair
    // or a body broken at any byte.
    for (const char byte : bytes) {
      Send(std::string_view(&byte, 1));
    }
  }
  void ShutdownWrite() const { FSocket.ShutdownWrite(); }
  void Close() { FSocket.Close(); }
  // Any thread: every byte received so far, for a sender that waits on the client's progress.
  [[nodiscard]] std::size_t Received() const { return FReceived; }

  // `count` bytes, or fewer when the connection closed or the time ran out first.
  std::string Read(std::size_t count) {
    // The deadline is set once for the whole call, so a peer that trickles bytes cannot stretch
    // the wait with each receive.
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    while (FBuffered.size() < count && Fill(deadline)) {
    }
    return Take(std::min(count, FBuffered.size()));
  }
  // Up to and including the empty line that ends a head; what came when it did not.
  std::string ReadHead() {
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    while (FBuffered.find("\r\n\r\n") == std::string::npos && Fill(deadline)) {
    }
    // The 4 takes in the CR LF CR LF itself. Bytes behind it stay in the buffer for the next call,
    // which lets a test read two responses that arrived together.
    const std::size_t end = FBuffered.find("\r\n\r\n");
    return Take(end == std::string::npos ? FBuffered.size() : end + 4);
  }
  // A response head and its Content-Length body.
  std::string ReadResponse() {
    std::string response = ReadHead();
    // The search is case-sensitive, which suits the replies the test origins write. The name with
    // colon and blank has 16 characters, and stoul stops at the CR after the digits.
    const std::size_t length = response.find("Content-Length: ");
    if (length != std::string::npos) {
      response += Read(std::stoul(response.substr(length + 16)));
    }
    return response;
  }
  // Everything until the peer closes (or the time runs out).
  std::string ReadUntilClose(milliseconds timeout = kTestTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return Take(FBuffered.size());
  }
  // True when the peer closed (or reset) within `timeout`; bytes that come first are kept.
  bool SeesClose(milliseconds timeout = kTestTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Waiting for a close means reading on, as the close shows only after the bytes before it.
    // When no close is expected, the call lasts the whole timeout.
    while (Fill(deadline)) {
    }
    return FClosed;
  }

 private:
  // One receive into the buffer; false on close or when the deadline passed.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    // Once the peer has closed, no further receive is tried; later calls serve what is left in the
    // buffer.
    if (FClosed) {
      return false;
    }
    const int got = FSocket.ReceiveSome(deadline, FBuffered);
    // A result of 0 marks the connection closed for good. A negative one ends only this call, so a
    // later call with a new deadline can go on reading.
    if (got == 0) {
      FClosed = true;
    }
    if (got <= 0) {
      return false;
    }
    FReceived += static_cast<std::size_t>(got);
    return true;
  }
  std::string Take(std::size_t count) {
    std::string taken = FBuffered.substr(0, count);
    FBuffered.erase(0, count);
    return taken;
  }

  test::RawClient FSocket;
  std::string FBuffered;
  bool FClosed = false;
  // It counts what was received and does not shrink when bytes are taken. It is atomic because an
  // origin's handler reads it on its own thread while the test thread is receiving.
  std::atomic<std::size_t> FReceived{0};
};

// Reads one request head from a target's side of a connection, lines ending CR LF.
std::string ReadHeadLines(Connection& connection) {
  std::string head;
  while (true) {
    // The CR LF is put back, as the loop recognises the end of the head by an empty line. The
    // returned text thus ends with the empty line, just as it came over the wire.
    const std::string line = connection.ReadLine();
    head += line + "\r\n";
    if (line.empty()) {
      return head;
    }
  }
}

// The Content-Length of a head the proxy forwarded, 0 without one.
std::size_t ContentLengthOf(const std::string& head) {
  const std::size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// A target of the proxy: a TcpServer whose every connection runs `handler` once, then closes.
class Origin final {
 public:
  using Handler = std::function<void(Connection& connection)>;

  // Port 0 lets the system pick a free port, which Port reports afterwards. The callbacks are set
  // before Activate, so the first connection already finds them. They capture this, which is why
  // the class cannot be copied.
  Origin(const Loopback& loopback, Handler handler) : FHandler(std::move(handler)) {
    FServer.AddBinding({loopback.FIp, 0, loopback.FFamily});
    // Connections are counted as they arrive, before any byte is read, so a test can show that the
    // proxy did not even connect.
    FServer.SetOnConnect([this](ServerContext&) { ++FConnections; });
    FServer.SetOnExecute([this](ServerContext& context) {
      FHandler(context.Client());
      context.Client().Close();
      return false;
    });
    FServer.Activate();
  }
  // The server stops before the members go away, since its callbacks use FHandler and
  // FConnections. Handlers often refer to locals of the test, so those must be declared before the
  // Origin.
  ~Origin() { FServer.Deactivate(); }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return FServer.BoundAddress(0).Port(); }
  [[nodiscard]] int Connections() const { return FConnections; }

 private:
  Handler FHandler;
  std::atomic<int> FConnections{0};
  platform::TcpServer FServer;
};

// An origin handler: records the request (head and Content-Length body) and answers `reply`.
Origin::Handler Answer(EventRecorder& requests, std::string reply) {
  // The recorder is held by reference and must outlive the origin, while the reply is copied. The
  // request is recorded before the reply is written, so it is already there when the client has
  // its answer.
  return [&requests, reply](Connection& connection) {
    std::string request = ReadHeadLines(connection);
    request += connection.ReadText(ContentLengthOf(request));
    requests.Add(request);
    connection.Write(reply);
  };
}

// An origin that echoes everything back until the proxy closes, recording what came.
Origin::Handler Echo(EventRecorder& received) {
  return [&received](Connection& connection) {
    std::uint8_t buffer[4096];
    // The wait has no deadline and ends the loop when the proxy closes. Each read takes what has
    // arrived, so how the bytes are divided among the recorded events is not fixed.
    while (connection.WaitForInputCount(1, std::nullopt)) {
      const std::size_t count = connection.ReadAvailable(buffer);
      const std::string_view bytes(reinterpret_cast<const char*>(buffer), count);
      received.Add(std::string(bytes));
      connection.Write(bytes);
    }
  };
}

// The length lets ReadResponse find the end of the reply, and lets the proxy keep its client
// connection open afterwards.
constexpr std::string_view kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class HttpProxyServerThreaded : public testing::Test {
 protected:
  // Virtual, so that the parameterised fixture can run the same helpers over each address family.
  virtual const Loopback& Family() const { return test::kLoopbacks[0]; }

  // The callbacks are set before Activate. Tests that need other timeouts or further events set
  // them before calling this.
  void StartProxy() {
    FProxy.AddBinding({Family().FIp, 0, Family().FFamily});
    FProxy.SetOnException([this](ServerContext&, const std::exception& failure) {
      FEvents.Add(std::string("exception: ") + failure.what());
    });
    FProxy.SetOnDisconnect([this](ServerContext&) { FEvents.Add("disconnect"); });
    FProxy.Activate();
  }
  std::unique_ptr<TestClient> Connect() {
    return std::make_unique<TestClient>(FProxy.BoundAddress(0));
  }
  // "http://<loopback>:<port>" of an origin, IPv6 in brackets.
  std::string Url(const Origin& origin, std::string_view path = "") const {
    // Without brackets the colons of an IPv6 address could not be told from the one before the
    // port.
    const std::string host = Family().FFamily == platform::IpVersion::kIPv6
                                 ? std::string("[") + Family().FIp + "]"
                                 : std::string(Family().FIp);
    return "http://" + host + ":" + std::to_string(origin.Port()) + std::string(path);
  }
  std::string HostPort(std::uint16_t port) const {
    return (Family().FFamily == platform::IpVersion::kIPv6 ? std::string("[::1]")
                                                           : std::string("127.0.0.1")) +
           ":" + std::to_string(port);
  }
  // The events of a connection once it has ended: "disconnect", then any exception.
  std::vector<std::string> EndEvents(std::size_t count) {
    // The count is the total since the proxy started, not that of one connection. Tests with
    // several connections add what was recorded before. A wait that fails prints the events seen
    // so far.
    EXPECT_TRUE(FEvents.WaitForCount(count)) << testing::PrintToString(FEvents.Events());
    return FEvents.Events();
  }

  // The recorders are declared before the proxy and so destroyed after it, because the proxy's
  // callbacks write to them.
  EventRecorder FRequests;
  EventRecorder FEvents;
  TIdHTTPProxyServer FProxy;
};

class HttpProxyServerFamilyThreaded : public HttpProxyServerThreaded,
                                      public testing::WithParamInterface<Loopback> {
 protected:
  const Loopback& Family() const override { return GetParam(); }
};

// Each TEST_P of the fixture runs once for every entry of kLoopbacks.
INSTANTIATE_TEST_SUITE_P(HttpProxyServer, HttpProxyServerFamilyThreaded,
                         testing::ValuesIn(test::kLoopbacks), test::LoopbackName);

// ---- Forwarding GET, POST and HEAD.

TEST_P(HttpProxyServerFamilyThreaded, ForwardsAnAbsoluteUriAsHttp10) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  struct Case {
    std::string FRequestLine;
    std::string FForwardedLine;
  };
  // The path and the query go on while the fragment is dropped, an empty path becomes a slash, and
  // a command in small letters is sent on in capitals. The version is HTTP/1.0 whatever the client
  // used.
  const std::vector<Case> cases = {
      {"GET " + Url(origin, "/a?b=1#frag") + " HTTP/1.1", "GET /a?b=1 HTTP/1.0"},
      {"GET " + Url(origin) + " HTTP/1.0", "GET / HTTP/1.0"},
      {"get " + Url(origin, "/lower") + " HTTP/1.0", "GET /lower HTTP/1.0"},
      {"HEAD " + Url(origin, "/dir/doc.html") + " HTTP/1.0", "HEAD /dir/doc.html HTTP/1.0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].FRequestLine);
    auto client = Connect();
    client->Send(cases[i].FRequestLine + "\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
    // Events()[i] exists only after i + 1 requests have been recorded, so a failed wait must stop
    // the test here.
    ASSERT_TRUE(FRequests.WaitForCount(i + 1));
    EXPECT_EQ(FRequests.Events()[i],
              cases[i].FForwardedLine + "\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(HttpProxyServerThreaded, ReachesATargetNamedByTheSystemResolverOverIPv4) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  Origin echo(Family(), Echo(FRequests));
  StartProxy();
  auto client = Connect();
  client->Send("GET http://localhost:" + std::to_string(origin.Port()) + "/n HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  // The GET left the connection open, so the CONNECT follows on the same socket. Its two extra
  // bytes come back through the echo, which shows that they were not lost with the head.
  client->Send("CONNECT localhost:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\nhi");
  EXPECT_EQ(client->ReadHead(), kConnectEstablishedReply);
  EXPECT_EQ(client->Read(2), "hi");
}

TEST_F(HttpProxyServerThreaded, RewritesTheHeadersForTheTarget) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  struct Case {
    const char* FLabel;
    std::string FHeaders;
    std::string FForwarded;
  };
  // The middle column is sent and the last one expected. A Connection header keeps its place and
  // changes its value; without one it is added at the end. The credentials are meant for the proxy
  // and are removed in any case of the name.
  const std::vector<Case> cases = {
      {"Connection replaced in place", "Host: h\r\nConnection: keep-alive\r\nAccept: */*\r\n",
       "Host: h\r\nConnection: close\r\nAccept: */*\r\n"},
      {"Connection appended after the last header", "Host: h\r\nAccept: */*\r\n",
       "Host: h\r\nAccept: */*\r\nConnection: close\r\n"},
      {"Proxy-Authorization consumed, Proxy-Connection kept",
       "Host: h\r\nproxy-authorization: Basic dTpw\r\nProxy-Connection: close\r\n",
       "Host: h\r\nProxy-Connection: close\r\nConnection: close\r\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].FLabel);
    auto client = Connect();
    client->Send("GET " + Url(origin, "/") + " HTTP/1.0\r\n" + cases[i].FHeaders + "\r\n");
    EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_TRUE(FRequests.WaitForCount(i + 1));
    EXPECT_EQ(FRequests.Events()[i], "GET / HTTP/1.0\r\n" + cases[i].FForwarded + "\r\n");
  }
}

TEST_F(HttpProxyServerThreaded, DecidesKeepAliveAndSaysSoInProxyConnection) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  struct Case {
    const char* FLabel;
    const char* FVersion;
    const char* FHeaders;
    bool FKeepsOpen;
  };
  // Proxy-Connection decides first, then Connection, and the version only when neither is there.
  // HTTP/1.1 then keeps the connection and HTTP/1.0 closes it. The value is compared without
  // regard to case, as the Close entry shows.
  const Case cases[] = {
      {"HTTP/1.1 without either header", "HTTP/1.1", "", true},
      {"HTTP/1.0 without either header", "HTTP/1.0", "", false},
      {"HTTP/1.0 with Connection keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", true},
      {"HTTP/1.1 with Connection close", "HTTP/1.1", "Connection: Close\r\n", false},
      {"Proxy-Connection close wins over Connection", "HTTP/1.1",
       "Proxy-Connection: close\r\nConnection: keep-alive\r\n", false},
      {"Proxy-Connection keep-alive wins over the version", "HTTP/1.0",
       "Proxy-Connection: keep-alive\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FLabel);
    auto client = Connect();
    const std::string request =
        "GET " + Url(origin, "/") + " " + c.FVersion + "\r\nHost: h\r\n" + c.FHeaders + "\r\n";
    client->Send(request);
    const std::string response = client->ReadResponse();
    // The CR LF on both sides makes this a match of one whole header line.
    EXPECT_NE(response.find(c.FKeepsOpen ? "\r\nProxy-Connection: keep-alive\r\n"
                                         : "\r\nProxy-Connection: close\r\n"),
              std::string::npos)
        << response;
    // The header alone would prove little, so the connection itself is tested: here by its close,
    // below by a second request.
    if (!c.FKeepsOpen) {
      EXPECT_TRUE(client->SeesClose());
      continue;
    }
    // The same connection serves the next request.
    client->Send(request);
    EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  }
}

TEST_F(HttpProxyServerThreaded, ForwardsExactlyTheContentLengthOfABody) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  auto client = Connect();
  // Five body bytes, then the next request on the same connection, in one write.
  client->Send("POST " + Url(origin, "/p") +
               " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
               "POST " +
               Url(origin, "/q") + " HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  // If the proxy took more than five bytes as the body, the start of the second request would be
  // missing and its reply would not come.
  ASSERT_TRUE(FRequests.WaitForCount(2));
  EXPECT_EQ(FRequests.Events()[0],
            "POST /p HTTP/1.0\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  // Without Content-Length the request carries no body.
  EXPECT_EQ(FRequests.Events()[1], "POST /q HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n");
}

// Regression: a client that asked for 100 Continue waited for it (curl a full second on
// every upload over 1 MB), and the Expect header went on to an HTTP/1.0 target.
TEST_F(HttpProxyServerThreaded, AnswersExpect100ContinueBeforeReadingTheBody) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  struct Case {
    const char* FLabel;
    std::string FHeaders;
    std::string FBody;
    std::string FForwarded;
  };
  // The Expect header is answered by the proxy and not sent on. The chunked body goes on unchunked
  // with a length, because an HTTP/1.0 target does not know chunks; that length comes after the
  // Connection header.
  const std::vector<Case> cases = {
      {"a body of known length", "Expect: 100-Continue\r\nContent-Length: 5\r\n", "hello",
       "POST /e HTTP/1.0\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"a chunked body", "Host: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n",
       "POST /e HTTP/1.0\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].FLabel);
    auto client = Connect();
    client->Send("POST " + Url(origin, "/e") + " HTTP/1.1\r\n" + cases[i].FHeaders + "\r\n");
    // The body is still held back here, so a proxy that read it before answering would leave both
    // sides waiting. ReadHead takes only the interim reply and leaves the real response for later.
    EXPECT_EQ(client->ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    client->Send(cases[i].FBody);
    EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_TRUE(FRequests.WaitForCount(i + 1));
    EXPECT_EQ(FRequests.Events()[i], cases[i].FForwarded);
  }
  // Without a body, or from an HTTP/1.0 client, the expectation is no concern of the proxy's.
  for (const std::string& request :
       {"POST " + Url(origin, "/n") + " HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
        "POST " + Url(origin, "/n") +
            " HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"}) {
    SCOPED_TRACE(request);
    auto client = Connect();
    client->Send(request);
    EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  }
  // The two requests above add to the ones recorded in the table loop, hence the 2.
  ASSERT_TRUE(FRequests.WaitForCount(cases.size() + 2));
  // The last request came from the HTTP/1.0 client, and its Expect header goes on to the target
  // untouched.
  EXPECT_NE(FRequests.Events().back().find("\r\nExpect: 100-continue\r\n"), std::string::npos);
}

TEST_F(HttpProxyServerThreaded, RelaysTheHeadOfAHeadResponseWithoutWaitingForABody) {
  // Atomic, because the test thread sets it while the origin's handler polls it on its own thread.
  std::atomic<bool> release{false};
  Origin origin(Family(), [&](Connection& connection) {
    static_cast<void>(ReadHeadLines(connection));
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // Stays open until the test has seen the head.
    ASSERT_TRUE(test::Eventually([&] { return release.load(); }));
  });
  StartProxy();
  auto client = Connect();
  client->Send("HEAD " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  // The head announces 100 bytes that do not come while the origin stays open, so a proxy waiting
  // for them would not deliver this head in time.
  EXPECT_EQ(client->ReadHead(),
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nProxy-Connection: keep-alive\r\n\r\n");
  release = true;
  // The second request on the same connection shows that the proxy does not count the announced
  // bytes as still due. The flag is already set, so this handler ends at once.
  client->Send("HEAD " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadHead().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpProxyServerThreaded, RelaysABodyWithoutLengthUntilTheTargetClosesThenCloses) {
  // The origin closes when its handler returns, and that close is the only mark of the end of this
  // body.
  Origin origin(Family(), [](Connection& connection) {
    static_cast<void>(ReadHeadLines(connection));
    connection.Write("HTTP/1.1 200 OK\r\n\r\nfirst ");
    connection.Write("second");
  });
  StartProxy();
  auto client = Connect();
  // HTTP/1.1 would keep the connection, but the client could not tell where the body ends.
  client->Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadUntilClose(),
            "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\n\r\nfirst second");
  // A single disconnect without an exception: the target's close is the regular end here, not an
  // error.
  EXPECT_EQ(EndEvents(1), std::vector<std::string>{"disconnect"});
}

TEST_F(HttpProxyServerThreaded, AnswersUnknownCommandsLineByLineAndGoesOn) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  auto client = Connect();
  client->Send("PUT http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
  // PUT is not among the commands served, so each line that comes is answered as a command of its
  // own. The empty line gets no reply. The replies carry no length, so exactly their bytes are
  // read.
  const std::string replies = "400 PUT http://h/ HTTP/1.1\r\n400 Host: h\r\n";
  EXPECT_EQ(client->Read(replies.size()), replies);
  client->Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpProxyServerThreaded, ReadsARequestSentOneByteAtATime) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  auto client = Connect();
  // The empty line sent before the request line is skipped. The head and the body then arrive one
  // byte at a time and must give the same request as one write.
  client->SendByteByByte("\r\nPOST " + Url(origin, "/slow") +
                         " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(client->ReadResponse(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok");
  ASSERT_TRUE(FRequests.WaitForCount(1));
  EXPECT_EQ(FRequests.Events()[0],
            "POST /slow HTTP/1.0\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
}

// ---- Bodies beyond the memory bound, and chunked bodies.

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The letters a to w repeat every 23 bytes. A buffer size that is a power of two is no
    // multiple of 23, so a lost, doubled or swapped buffer shifts the pattern and shows.
    bytes[i] = static_cast<char>('a' + i % 23);
  }
  return bytes;
}

TEST_F(HttpProxyServerThreaded, StreamsARequestBodyLongerThanTheBound) {
  constexpr std::size_t kSize = 8 * kMiB;
  std::atomic<std::size_t> origin_received{0};
  Origin origin(Family(), [&](Connection& connection) {
    static_cast<void>(ReadHeadLines(connection));
    std::string received_body;
    while (received_body.size() < kSize) {
      // The reads are at most 64 KiB each, so the progress in origin_received grows while the
      // upload is running instead of jumping at its end.
      const std::size_t chunk = std::min<std::size_t>(65536, kSize - received_body.size());
      received_body += connection.ReadText(chunk);
      origin_received = received_body.size();
    }
    FRequests.Add(std::move(received_body));
    connection.Write(kOkReply);
  });
  StartProxy();
  auto client = Connect();
  const std::string body = Pattern(kSize);
  client->Send("POST " + Url(origin, "/up") +
               " HTTP/1.1\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  client->Send(std::string_view(body).substr(0, 3 * kMiB));
  // The target sees more than the bound of the body while the client still holds the rest
  // back: the proxy streams it and never holds the whole body.
  ASSERT_TRUE(test::Eventually([&] { return origin_received > 2 * kMiB; }));
  // The rest is sent only after the target has reported more than 2 MiB. A proxy that collected
  // the whole body first would have made the wait above fail.
  client->Send(std::string_view(body).substr(3 * kMiB));
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_TRUE(FRequests.WaitForCount(1));
  // A plain comparison keeps a failure from printing two texts of 8 MiB.
  EXPECT_TRUE(FRequests.Events()[0] == body);
}

TEST_F(HttpProxyServerThreaded, StreamsAResponseBodyLongerThanTheBound) {
  constexpr std::size_t kSize = 8 * kMiB;
  const std::string body = Pattern(kSize);
  // The origin is built before the client exists, so its handler gets the client through this
  // pointer. It is set before the request is sent, so the handler does not find it null.
  std::atomic<TestClient*> client_seen{nullptr};
  Origin origin(Family(), [&](Connection& connection) {
    static_cast<void>(ReadHeadLines(connection));
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    connection.Write(std::string_view(body).substr(0, 3 * kMiB));
    // The rest goes only once the client has more than the bound.
    ASSERT_TRUE(test::Eventually([&] { return client_seen.load()->Received() > 2 * kMiB; }));
    connection.Write(std::string_view(body).substr(3 * kMiB));
  });
  StartProxy();
  auto client = Connect();
  client_seen = client.get();
  client->Send("GET " + Url(origin, "/down") + " HTTP/1.0\r\n\r\n");
  const std::string head = client->ReadHead();
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                      "\r\nProxy-Connection: close\r\n\r\n");
  // This read drives the client's byte count, which the origin waits on before it sends the last 5
  // MiB. Reading and sending thus depend on each other, and a proxy that held back the body would
  // stall both.
  EXPECT_TRUE(client->Read(kSize) == body);
  EXPECT_TRUE(client->SeesClose());
}

TEST_F(HttpProxyServerThreaded, ForwardsADechunkedBodyWithItsLength) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  auto client = Connect();
  // The chunk sizes are hexadecimal: 5 and 7 give the Content-Length of 12. The chunk extension
  // and the trailer are read but not forwarded, and Transfer-Encoding is dropped from the head.
  client->Send("POST " + Url(origin, "/c") +
               " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n"
               "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_TRUE(FRequests.WaitForCount(1));
  EXPECT_EQ(FRequests.Events()[0],
            "POST /c HTTP/1.0\r\nHost: h\r\nConnection: close\r\nContent-Length: 12\r\n\r\n"
            "hello, world");
}

TEST_F(HttpProxyServerThreaded, RefusesBodiesItCannotForwardBeforeConnecting) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  struct Case {
    const char* FLabel;
    std::string FRequestTail;
    std::string_view FReply;
  };
  // Each tail follows directly behind the request line. The size 100001 is hexadecimal for
  // 1048577, one byte more than 1 MiB, and no data follows it, so the 413 comes from the size line
  // alone. Transfer-Encoding together with Content-Length is refused because the two can disagree
  // about where the body ends.
  const Case cases[] = {
      {"Content-Length not a number", "Content-Length: abc\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"Content-Length negative", "Content-Length: -1\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"Transfer-Encoding and Content-Length",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"a coding other than chunked", "Transfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.0 501 Not Implemented\r\n\r\n"},
      {"a chunked body beyond the bound", "Transfer-Encoding: chunked\r\n\r\n100001\r\n",
       "HTTP/1.0 413 Content Too Large\r\n\r\n"},
      {"a broken chunk", "Transfer-Encoding: chunked\r\n\r\nxyz\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FLabel);
    auto client = Connect();
    client->Send("POST " + Url(origin, "/") + " HTTP/1.1\r\n" + c.FRequestTail);
    EXPECT_EQ(client->ReadUntilClose(), c.FReply);
  }
  // No case reached the target: the body is judged before the proxy connects.
  EXPECT_EQ(origin.Connections(), 0);
  EXPECT_TRUE(FEvents.WaitForCount(std::size(cases)));
  // Comparing the count with the total means that no exception was recorded among the events.
  EXPECT_EQ(FEvents.CountOf("disconnect"), FEvents.Events().size()) << "closed quietly";
}

TEST_F(HttpProxyServerThreaded, RefusesControlCharactersBeforeConnecting) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  // A CR inside the target could pass for a line end further on and start a header of its own. The
  // second request has a control character in a header value.
  const std::string requests[] = {
      "GET " + Url(origin, "/a") + "\rX-Evil: injected HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET " + Url(origin, "/a") + " HTTP/1.1\r\nX-A: a\x01b\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    auto client = Connect();
    client->Send(request);
    EXPECT_EQ(client->ReadUntilClose(), "HTTP/1.0 400 Bad Request\r\n\r\n");
  }
  EXPECT_TRUE(FEvents.WaitForCount(std::size(requests)));
  EXPECT_EQ(FEvents.CountOf("disconnect"), FEvents.Events().size()) << "closed quietly";
  EXPECT_EQ(origin.Connections(), 0);
}

TEST_F(HttpProxyServerThreaded, AnswersABrokenResponseWith502) {
  Origin origin(Family(), [](Connection& connection) {
    static_cast<void>(ReadHeadLines(connection));
    // The length is not a number, so the proxy cannot tell where the body ends. It sends its own
    // 502 instead of any part of this response, which works only because it checks the head before
    // passing it on.
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nbody");
  });
  StartProxy();
  auto client = Connect();
  client->Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadUntilClose(), "HTTP/1.0 502 Bad Gateway\r\n\r\n");
}

// ---- Requests that end the connection with an error.

TEST_F(HttpProxyServerThreaded, EndsTheConnectionOnRequestsItCannotServe) {
  // The object stays in scope for the whole test, so that its port goes on refusing.
  const test::RefusingPort refusing(Family());
  const std::uint16_t closed_port = refusing.Port();
  StartProxy();
  struct Case {
    const char* FLabel;
    std::string FRequest;
    std::string_view FReply;
    std::string FError;
  };
  // A case has either a reply or an error text. Too many header lines get a 431 and end quietly;
  // the others close without a reply and raise. The overlong line has no line end, so the error
  // must come while the line is still being read.
  const std::vector<Case> cases = {
      {"a protocol other than http or https", "GET ftp://h/ HTTP/1.1\r\n\r\n", "",
       "Unknown Protocol"},
      {"a relative target", "GET /x HTTP/1.1\r\n\r\n", "", "Unknown Protocol"},
      {"no target", "GET\r\n\r\n", "", "Request line without a target"},
      {"no version", "GET http://h/ \r\n\r\n", "", "Request line without an HTTP version"},
      {"a line beyond the bound", "GET http://h/" + std::string(16384, 'x'), "", "Line too long"},
      {"too many header lines",
       "GET http://h/ HTTP/1.1\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 300; ++i) {
               lines += "X-" + std::to_string(i) + ": v\r\n";
             }
             return lines;
           }(),
       "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n", ""},
      {"a target that refuses", "GET http://" + HostPort(closed_port) + "/ HTTP/1.1\r\n\r\n", "",
       "Connection refused"},
      {"a client closing in the head", "GET http://h/ HTTP/1.1\r\nHost: h\r\n", "",
       "Connection Closed Gracefully."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FLabel);
    // The recorder keeps the events of the earlier cases. Each case waits for all of its own, so
    // what comes after this count belongs to the current one.
    const std::size_t before = FEvents.Events().size();
    auto client = Connect();
    client->Send(c.FRequest);
    // Only this case ends its sending side. Its head lacks the empty line, so without that the
    // proxy would wait for more instead of seeing the close.
    if (c.FError == "Connection Closed Gracefully.") {
      client->ShutdownWrite();
    }
    EXPECT_EQ(client->ReadUntilClose(), c.FReply);
    // A quiet end gives one event, a failure two: the disconnect first, then the exception.
    const std::vector<std::string> seen = EndEvents(before + (c.FError.empty() ? 1 : 2));
    std::vector<std::string> expected = {"disconnect"};
    if (!c.FError.empty()) {
      expected.push_back("exception: " + c.FError);
    }
    EXPECT_EQ(
        std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
        expected);
  }
}

TEST_F(HttpProxyServerThreaded, EndsQuietlyWhenTheClientClosesBetweenRequests) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  auto client = Connect();
  client->Send("GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  // No byte of a new request has been sent, so the end of the stream is a normal end and not a
  // broken head.
  client->ShutdownWrite();
  EXPECT_TRUE(client->SeesClose());
  EXPECT_EQ(EndEvents(1), std::vector<std::string>{"disconnect"});
}

TEST_F(HttpProxyServerThreaded, ReportsAClientThatClosesInTheMiddleOfABody) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  StartProxy();
  auto client = Connect();
  // Five of the ten announced bytes are sent. A body this short is collected before anything goes
  // to the target, so the origin sees no part of the request.
  client->Send("POST " + Url(origin, "/") + " HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf!");
  client->ShutdownWrite();
  EXPECT_EQ(client->ReadUntilClose(), "");
  EXPECT_EQ(EndEvents(2),
            (std::vector<std::string>{"disconnect", "exception: Connection Closed Gracefully."}));
  EXPECT_EQ(FRequests.Events().size(), 0U) << "nothing of the message reaches the target";
}

TEST_F(HttpProxyServerThreaded, ClosesAClientThatDoesNotFinishItsHeadInTime) {
  // The first value, 200 ms, is the limit for the head and the one that strikes here. One client
  // sends nothing and the other stops after its request line; both run into it.
  FProxy.SetTimeouts({milliseconds(200), milliseconds(10000)});
  StartProxy();
  auto idle = Connect();
  auto slow = Connect();
  slow->Send("GET http://h/ HTTP/1.1\r\n");
  EXPECT_TRUE(idle->SeesClose());
  EXPECT_TRUE(slow->SeesClose());
  // Two connections with a disconnect and an exception each make four events.
  EXPECT_EQ(EndEvents(4).back(), "exception: Request head timed out.");
}

// Regression: after the head there was no time limit, so a body that never came, a chunked
// body never finished or a target that never answered kept the thread and its descriptors.
TEST_F(HttpProxyServerThreaded, EndsAStalledBodyOrASilentTarget) {
  // The limits not named here keep their defaults, so only the idle times for the body and for the
  // target are short.
  FProxy.SetTimeouts({.FBodyIdle = milliseconds(150), .FTargetIdle = milliseconds(150)});
  // It waits for 64 MiB, more than any case sends, and without a deadline. It therefore takes in
  // what comes, does not answer and stays until the proxy closes.
  Origin silent(Family(), [](Connection& connection) {
    static_cast<void>(connection.WaitForInputCount(std::size_t{64} << 20, std::nullopt));
  });
  // Five of ten body bytes are sent, then the connection stays open, so only a time limit can end
  // the wait.
  Origin stalls_in_body(Family(), [](Connection& connection) {
    static_cast<void>(ReadHeadLines(connection));
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf!");
    static_cast<void>(connection.WaitForInputCount(1, std::nullopt));
  });
  StartProxy();
  struct Case {
    const char* FLabel;
    std::string FRequest;
    std::string FReply;
    std::string FError;
  };
  const std::string post = "POST " + Url(silent, "/") + " HTTP/1.1\r\n";
  // The three stalled bodies cover the ways a body is read: short and collected, long and
  // streamed, and chunked. The reply stays empty even when the target stopped inside its body,
  // because a short response is collected before its head goes to the client.
  const std::vector<Case> cases = {
      {"a body held in memory", post + "Content-Length: 10\r\n\r\nhalf!", "",
       "Request body timed out."},
      {"a streamed body", post + "Content-Length: 8000000\r\n\r\n" + Pattern(100000), "",
       "Request body timed out."},
      {"a chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "",
       "Request body timed out."},
      {"a target that never answers", "GET " + Url(silent, "/") + " HTTP/1.1\r\n\r\n", "",
       "Target response timed out."},
      {"a target that stops in its body", "GET " + Url(stalls_in_body, "/") + " HTTP/1.1\r\n\r\n",
       "", "Target response timed out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.FLabel);
    const std::size_t before = FEvents.Events().size();
    auto client = Connect();
    client->Send(c.FRequest);
    EXPECT_EQ(client->ReadUntilClose(), c.FReply);
    const std::vector<std::string> seen = EndEvents(before + 2);
    EXPECT_EQ(
        std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
        (std::vector<std::string>{"disconnect", "exception: " + c.FError}));
  }
}

TEST_F(HttpProxyServerThreaded, EndsARequestBodyThatATargetDoesNotRead) {
  FProxy.SetTimeouts({.FTargetIdle = milliseconds(150)});
  // A target that never accepts: the system completes the connection and takes in what its
  // small receive buffer holds, and then nothing more.
  const platform::Socket never_reads =
      platform::Socket::OpenBound({Family().FIp, 0, Family().FFamily}, SOCK_STREAM);
  // Set before Listen, because accepted connections take their buffer size from the listening
  // socket.
  never_reads.SetOption(SOL_SOCKET, SO_RCVBUF, 4096);
  never_reads.Listen(1);
  StartProxy();
  // The size is chosen to exceed what the socket buffers between client and target take in, so the
  // proxy's write to the target must block.
  constexpr std::size_t kSize = 16 * kMiB;
  auto client = Connect();
  client->Send("POST http://" + HostPort(never_reads.LocalAddress().Port()) +
               "/ HTTP/1.1\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  // The body fills every buffer on the way and then blocks, until the proxy gives up.
  std::thread sender([&client] {
    // Send raises when the proxy closes the connection. An exception that left the thread function
    // would end the whole test program.
    try {
      client->Send(Pattern(kSize));
    } catch (const std::runtime_error&) {
      // The proxy closed the connection.
    }
  });
  // The test thread watches for the close while the other thread is still sending. The join
  // follows before the client goes out of scope, as the sender holds a reference to it.
  EXPECT_TRUE(client->SeesClose());
  sender.join();
  EXPECT_EQ(EndEvents(2),
            (std::vector<std::string>{"disconnect", "exception: Write timed out."}));
}

// ---- The before-command event.

TEST_F(HttpProxyServerThreaded, ShowsTheRequestToTheBeforeCommandEvent) {
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  EventRecorder seen;
  // The event sees the command in capitals, the target as sent and the path taken from it. The
  // Proxy-Authorization header is still there, although it is removed before the request goes on,
  // so a handler can check the credentials.
  FProxy.SetOnHTTPBeforeCommand([&](TIdHTTPProxyServerContext& context) {
    seen.Add(std::string(context.Command()) + " " + context.Target() + " " + context.Document() +
             " " + context.Headers().Value("Proxy-Authorization") + " " +
             (context.ClientText().empty() ? "?" : "client"));
  });
  StartProxy();
  auto client = Connect();
  const std::string url = Url(origin, "/d?q=1");
  client->Send("get " + url + " HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(client->ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");
  client->Send("CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->ReadHead(), kConnectEstablishedReply);
  client->ShutdownWrite();
  EXPECT_TRUE(client->SeesClose());
  EXPECT_TRUE(FEvents.WaitForCount(1));
  // A CONNECT has no document, and this one has no credentials, so two empty fields leave three
  // blanks in a row.
  EXPECT_EQ(seen.Events(), (std::vector<std::string>{
                               "GET " + url + " /d?q=1 Basic dTpw client",
                               "CONNECT " + HostPort(origin.Port()) + "   client",
                           }));
}

TEST_F(HttpProxyServerThreaded, ARefusalInTheBeforeCommandEventConnectsNothing) {
  // The event's own answer (the proxy item's 407 is checked through the item).
  static constexpr std::string_view kRefusal = "refused by the event\r\n";
  Origin origin(Family(), Answer(FRequests, std::string(kOkReply)));
  FProxy.SetOnHTTPBeforeCommand([](TIdHTTPProxyServerContext& context) {
    // The handler writes its own answer and then closes the socket. The close is what stops the
    // proxy from connecting and from adding a reply of its own.
    context.Client().Write(kRefusal);
    context.CloseSocket();
  });
  StartProxy();
  // The refusal must hold for both ways through the proxy. The bytes sent early behind the CONNECT
  // head are not answered and reach no target.
  for (const std::string& request :
       {"GET " + Url(origin, "/") + " HTTP/1.1\r\n\r\n",
        "CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\n\r\nearly bytes"}) {
    SCOPED_TRACE(request);
    auto client = Connect();
    client->Send(request);
    EXPECT_EQ(client->ReadUntilClose(), kRefusal) << "the event's bytes, then the close";
  }
  // A refusal by the event is a normal end, so only the two disconnects are recorded.
  EXPECT_EQ(EndEvents(2), (std::vector<std::string>{"disconnect", "disconnect"}));
  EXPECT_EQ(origin.Connections(), 0);
}

// ---- CONNECT.

TEST_P(HttpProxyServerFamilyThreaded, TunnelsBytesBehindTheExactEstablishedReply) {
  Origin origin(Family(), Echo(FRequests));
  std::atomic<int> in_data_counts{0};
  // The counter is atomic because the callback may run on a connection's thread while the test
  // thread reads it.
  FProxy.SetOnInDataCount([&](std::int64_t) { ++in_data_counts; });
  StartProxy();
  auto client = Connect();
  // Bytes right behind the head reach the target before any reply.
  client->Send("CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly");
  EXPECT_EQ(client->ReadHead(),
            "HTTP/1.0 200 Connection established\r\nProxy-Agent: Wendlock/0.0.5.0\r\n\r\n");
  EXPECT_EQ(client->Read(5), "early");
  // Inside the tunnel a request is plain data. It comes back with its 18 bytes unchanged: the
  // version is not lowered and no Connection header is added.
  client->Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client->Read(18), "GET / HTTP/1.1\r\n\r\n");
  // A client that closes while both sides are idle and the tunnel waits ends it with the
  // graceful-close error; no byte forwarded by the tunnel is counted. (A close that comes
  // right behind data ends the tunnel quietly, so the test lets the tunnel fall idle first.)
  EXPECT_FALSE(client->SeesClose(milliseconds(100)));
  client->ShutdownWrite();
  EXPECT_TRUE(client->SeesClose());
  EXPECT_EQ(EndEvents(2),
            (std::vector<std::string>{"disconnect", "exception: Connection Closed Gracefully."}));
  EXPECT_EQ(in_data_counts, 0);
}

// A client that ends its sending side after its request still gets the whole reply through
// the tunnel; the tunnel ends when the target closes too.
TEST_F(HttpProxyServerThreaded, AClientThatEndsItsStreamAfterItsRequestGetsTheReply) {
  Origin origin(Family(), [](Connection& connection) {
    // The read below ends only with the end of the stream. The deadline keeps the origin from
    // waiting forever should that end not be passed on.
    connection.SetDeadline(platform::DeadlineAfter(test::kTestTimeout));
    connection.Write("reply to " + connection.ReadUntilClose(1024));
  });
  StartProxy();
  auto client = Connect();
  client->Send("CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client->ReadHead(), kConnectEstablishedReply);
  client->Send("request");
  client->ShutdownWrite();
  // The origin answers only after it has seen the end of the request, so this text proves that the
  // client's half close went through to the target while the way back stayed open.
  EXPECT_EQ(client->ReadUntilClose(), "reply to request");
  EXPECT_TRUE(FEvents.WaitForCount(1));
}

TEST_F(HttpProxyServerThreaded, ATunnelEndsWhenTheTargetCloses) {
  Origin origin(Family(), [](Connection& connection) { connection.Write("bye"); });
  StartProxy();
  auto client = Connect();
  client->Send("CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\n\r\n");
  // The read ends only because the proxy passes the target's close on to the client, after the
  // last bytes.
  EXPECT_EQ(client->ReadUntilClose(), std::string(kConnectEstablishedReply) + "bye");
  // The target's end is passed on; the tunnel ends once the client has closed too.
  client->Close();
  EXPECT_TRUE(FEvents.WaitForCount(1));
}

TEST_F(HttpProxyServerThreaded, ATargetThatRefusesGetsTheClientNoStatusLine) {
  const test::RefusingPort refusing(Family());
  const std::uint16_t closed_port = refusing.Port();
  StartProxy();
  auto client = Connect();
  client->Send("CONNECT " + HostPort(closed_port) + " HTTP/1.1\r\n\r\n");
  // A failed CONNECT shows the client nothing but the close; the reason appears only in the
  // exception event.
  EXPECT_EQ(client->ReadUntilClose(), "");
  EXPECT_EQ(EndEvents(2),
            (std::vector<std::string>{"disconnect", "exception: Connection refused"}));
}

TEST_F(HttpProxyServerThreaded, ReadsACONNECTSentOneByteAtATime) {
  Origin origin(Family(), Echo(FRequests));
  StartProxy();
  auto client = Connect();
  client->SendByteByByte("CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\nHost: x\r\n\r\nhi");
  EXPECT_EQ(client->ReadHead(), kConnectEstablishedReply);
  EXPECT_EQ(client->Read(2), "hi");
}

// Regression: a message written in two parts must not wait for a delayed acknowledgement
// (some 40 ms a round) on either side of the tunnel.
TEST_F(HttpProxyServerThreaded, MessagesInTwoPartsCrossATunnelWithoutDelay) {
  Origin origin(Family(), [](Connection& connection) {
    while (true) {
      // The loop has no exit of its own: it runs until a read or a write raises because the
      // connection has ended.
      const std::string request = connection.ReadText(8);
      connection.Write(request.substr(0, 4));
      connection.Write(request.substr(4));
    }
  });
  StartProxy();
  auto client = Connect();
  client->Send("CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client->ReadHead(), kConnectEstablishedReply);
  constexpr int kRounds = 100;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Two small writes followed by a wait for the answer are the pattern that stalls when a sender
    // holds back the second part until the first is acknowledged. The origin answers in two parts
    // too, so both directions are tested.
    client->Send("ping");
    client->Send("pong");
    ASSERT_EQ(client->Read(8), "pingpong");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // 100 stalls would take 4 s at least; without them the rounds take milliseconds.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST_F(HttpProxyServerThreaded, AnEstablishedTunnelHasNoDeadline) {
  // The limit for the head is 100 ms. The tunnel then stays silent for 500 ms, five times as long,
  // and must still carry data, so the limit has to be lifted once the tunnel stands.
  FProxy.SetTimeouts({milliseconds(100), milliseconds(10000)});
  Origin origin(Family(), Echo(FRequests));
  StartProxy();
  auto client = Connect();
  client->Send("CONNECT " + HostPort(origin.Port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client->ReadHead(), kConnectEstablishedReply);
  EXPECT_FALSE(client->SeesClose(milliseconds(500)));
  client->Send("still");
  EXPECT_EQ(client->Read(5), "still");
}

// ---- Stopping.

TEST_F(HttpProxyServerThreaded, DeactivateEndsBusyConnectionsAndWaitsForThem) {
  // It counts the requests that have reached the silent origin, which tells the test when the
  // proxy is really waiting for an answer.
  std::atomic<int> waiting{0};
  Origin silent(Family(), [&](Connection& connection) {
    ++waiting;
    static_cast<void>(connection.WaitForInputCount(1 << 20, std::nullopt));
  });
  Origin echo(Family(), Echo(FRequests));
  StartProxy();
  // The three clients leave the proxy in different states: waiting for a target's response,
  // relaying a tunnel, and waiting for the first request line.
  auto requesting = Connect();
  requesting->Send("GET " + Url(silent, "/") + " HTTP/1.1\r\n\r\n");
  auto tunnelling = Connect();
  tunnelling->Send("CONNECT " + HostPort(echo.Port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(tunnelling->ReadHead(), kConnectEstablishedReply);
  auto idle = Connect();
  // Without this wait Deactivate might come before the GET has reached its target, and the case of
  // a blocked response would go untested.
  ASSERT_TRUE(test::Eventually([&] { return waiting == 1; }));
  // Both targets are still open and no client has closed, so nothing but Deactivate itself can end
  // these connections. When it returns, none may be left.
  FProxy.Deactivate();
  EXPECT_EQ(FProxy.ConnectionCount(), 0U);
  EXPECT_TRUE(requesting->SeesClose());
  EXPECT_TRUE(tunnelling->SeesClose());
  EXPECT_TRUE(idle->SeesClose());
}

}  // namespace
}  // namespace wendlock::proxy
