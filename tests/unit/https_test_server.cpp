// The test HTTP(S) server: listening, the TLS handshake, reading one request head with bounds
// on size and time, and writing the canned reply.
#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string_view>

namespace wendlock::test {

namespace {

// Checked before each read, not after it, so a head can reach 16383 + 2048 = 18431 bytes before it
// is given up.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Every blocking read and write of the server gives up after this long.
constexpr int kIoTimeoutSeconds = 5;

void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test server: ") + what + " failed");
  }
}

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

[[nodiscard]] std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Either a TLS session or the bare socket.
class Stream {
 public:
  // Borrows both handles and closes neither. A null session selects the bare socket.
  Stream(int fd, SSL* ssl) : FFd(fd), FSsl(ssl) {}
  [[nodiscard]] long Read(char* data, int size) {
    if (FSsl != nullptr) {
      return SSL_read(FSsl, data, size);
    }
    return static_cast<long>(recv(FFd, data, static_cast<std::size_t>(size), 0));
  }
  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(bytes.size());
      // MSG_NOSIGNAL covers only the bare socket; SSL_write has no such flag and depends on
      // SIGPIPE being ignored for the process.
      const long written =
          FSsl != nullptr ? SSL_write(FSsl, bytes.data(), chunk)
                          : static_cast<long>(send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      // A failed write ends the reply quietly, because a client that refuses a large body hangs up
      // while it is still being sent.
      if (written <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int FFd;
  SSL* FSsl;
};

// The head up to its blank line, or empty when the client stopped early or sent too much.
[[nodiscard]] std::string ReadHead(Stream& stream) {
  std::string head;
  char buffer[2048];
  while (head.size() < kMaxHeadBytes) {
    const long got = stream.Read(buffer, sizeof buffer);
    if (got <= 0) {
      return {};
    }
    head.append(buffer, static_cast<std::size_t>(got));
    // Searches all that was gathered, not just the newest bytes, so a blank line split between two
    // reads is still found.
    const std::size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Drops the blank line and anything after it, so the last header line is left without its
      // line end.
      head.resize(end);
      return head;
    }
  }
  return {};
}

[[nodiscard]] std::string RequestPath(const std::string& head) {
  const std::size_t first = head.find(' ');
  if (first == std::string::npos) {
    return {};
  }
  const std::size_t second = head.find(' ', first + 1);
  if (second == std::string::npos) {
    return {};
  }
  // For "GET /file HTTP/1.1" the spaces are at 3 and 9, so this takes 9 - 3 - 1 = 5 characters
  // from 4: "/file".
  return head.substr(first + 1, second - first - 1);
}

[[nodiscard]] std::string ReplyBytes(const TestReply& reply) {
  std::string bytes =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
  // Without a length, the closing of the connection is what marks the end of the body.
  if (!reply.close_delimited) {
    bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  bytes += "Connection: close\r\n";
  for (const std::string& line : reply.headers) {
    bytes += line + "\r\n";
  }
  bytes += "\r\n";
  bytes += reply.body;
  return bytes;
}

// The server has a single thread, so a client that connects and then stalls would otherwise block
// it for good, in the handshake as well as in later reads.
void SetIoTimeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = kIoTimeoutSeconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (FFd != -1) {
    close(FFd);
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (FFd != -1) {
      close(FFd);
    }
    // The source is left with -1, so exactly one owner closes the descriptor.
    FFd = std::exchange(other.FFd, -1);
  }
  return *this;
}

UniqueFd BindLoopback(bool listening, int& port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Check(fd.Get() != -1, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back after the bind.
  address.sin_port = 0;
  Check(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  // When not listening, the port stays reserved while the descriptor lives, but connections to it
  // are refused.
  if (listening) {
    Check(listen(fd.Get(), 16) == 0, "listen");
  }
  socklen_t length = sizeof address;
  Check(getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  port = ntohs(address.sin_port);
  return fd;
}

struct HttpsTestServer::Tls {
  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, CtxDeleter> FContext;
};

HttpsTestServer::HttpsTestServer(const TestCertificateAuthority* issuer) {
  // SSL_write sends with write(2), so a client that hangs up early (the body-limit tests do)
  // would kill the test process with SIGPIPE; the program itself ignores it the same way.
  std::signal(SIGPIPE, SIG_IGN);
  if (issuer != nullptr) {
    FTls = std::make_unique<Tls>();
    FTls->FContext.reset(SSL_CTX_new(TLS_server_method()));
    Check(FTls->FContext != nullptr, "TLS context");
    IssuedCertificate issued = issuer->IssueForLoopback();
    SSL_CTX* ctx = FTls->FContext.get();
    // The context takes its own references to the certificate and key, so the issued pair may go
    // at the end of this block.
    Check(SSL_CTX_use_certificate(ctx, issued.certificate.get()) == 1, "certificate");
    Check(SSL_CTX_use_PrivateKey(ctx, issued.key.get()) == 1, "key");
  }
  int wake[2];
  Check(pipe(wake) == 0, "wake pipe");
  FWakeRead = UniqueFd(wake[0]);
  FWakeWrite = UniqueFd(wake[1]);

  FListen = BindLoopback(true, FPort);
  // Started last, since Run polls the listener and the wake pipe as soon as it begins.
  FThread = std::thread([this] { Run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Set before looking at FActiveFd, while Run stores FActiveFd before it reads the flag.
  // Whichever side comes second sees the other, so a client accepted during the stop is still shut
  // down.
  FStopping.store(true);
  {
    std::lock_guard lock(FLock);
    if (FActiveFd != -1) {
      // Shut down and not closed: this wakes a blocked read or write, while the descriptor still
      // belongs to Run.
      shutdown(FActiveFd, SHUT_RDWR);
    }
  }
  const char wake = 'x';
  // Nobody reads this byte, so the pipe stays readable and wakes both the poll in Run and the one
  // for a silent reply.
  static_cast<void>(write(FWakeWrite.Get(), &wake, 1));
  if (FThread.joinable()) {
    FThread.join();
  }
}

void HttpsTestServer::Route(const std::string& path, TestReply reply) {
  std::lock_guard lock(FLock);
  FRoutes[path] = std::move(reply);
}

std::string HttpsTestServer::BaseUrl() const {
  return std::string(FTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort);
}

std::vector<std::string> HttpsTestServer::Requests() const {
  std::lock_guard lock(FLock);
  return FRequests;
}

// Records the head even if no route matches. The reply is returned as a copy, so it can be sent
// without holding the lock while Route replaces the entry.
TestReply HttpsTestServer::ReplyFor(const std::string& head) {
  std::lock_guard lock(FLock);
  FRequests.push_back(head);
  const auto route = FRoutes.find(RequestPath(head));
  if (route == FRoutes.end()) {
    return TestReply{404, {"Content-Type: text/html"}, "<html><body>Not Found</body></html>"};
  }
  return route->second;
}

void HttpsTestServer::Run() {
  while (!FStopping.load()) {
    pollfd waits[2] = {{FListen.Get(), POLLIN, 0}, {FWakeRead.Get(), POLLIN, 0}};
    if (poll(waits, 2, -1) == -1) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Looked at before the listener, so a stop wins over a connection that is already waiting.
    if ((waits[1].revents & POLLIN) != 0) {
      return;
    }
    const UniqueFd client(accept4(FListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int fd = client.Get();
    if (fd == -1) {
      continue;
    }
    // Counted before the handshake, so a connection whose TLS setup fails is included.
    FConnections.fetch_add(1);
    {
      std::lock_guard lock(FLock);
      FActiveFd = fd;
    }
    if (FStopping.load()) {
      shutdown(fd, SHUT_RDWR);
    }
    Serve(fd);
    {
      std::lock_guard lock(FLock);
      // Cleared while the client is still open, since its owner closes it only at the end of the
      // loop body. The destructor therefore cannot shut down a number that has been reused.
      FActiveFd = -1;
    }
  }
}

void HttpsTestServer::Serve(int fd) {
  SetIoTimeouts(fd);
  // SSL_set_fd leaves the socket to its owner, so freeing the session here does not close it; Run
  // does that afterwards.
  SslPtr ssl;
  if (FTls) {
    ssl.reset(SSL_new(FTls->FContext.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      return;
    }
  }
  Stream stream(fd, ssl.get());
  const std::string head = ReadHead(stream);
  if (head.empty()) {
    return;
  }
  const TestReply reply = ReplyFor(head);
  if (reply.silent) {
    // Until the client closes (readable at end of stream) or the server stops.
    pollfd waits[2] = {{fd, POLLIN, 0}, {FWakeRead.Get(), POLLIN, 0}};
    while (poll(waits, 2, -1) == -1 && errno == EINTR) {
    }
    return;
  }
  stream.WriteAll(ReplyBytes(reply));
  if (ssl) {
    // Sends the TLS close notice, which lets a client tell the end of a body without a length from
    // a connection cut short.
    SSL_shutdown(ssl.get());
  }
}

}  // namespace wendlock::test
