// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: HTTPS with a certificate from a test
// authority, or plain HTTP; canned replies per path, a reply that never comes, and a record
// of every request head. One server thread handles connections one after another.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_certificate_authority.h"

namespace wendlock::test {

struct TestReply {
  int status = 200;
  // Extra header lines, each "Name: value".
  std::vector<std::string> headers;
  std::string body;
  // Leave out Content-Length: the end of the connection ends the body.
  bool close_delimited = false;
  // Read the request, then send nothing until the client gives up or the server stops.
  bool silent = false;
};

// Closes its descriptor when it goes.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : FFd(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  [[nodiscard]] int Get() const { return FFd; }

 private:
  int FFd = -1;
};

// A TCP socket bound to an ephemeral port of 127.0.0.1, listening when asked; `port` receives
// the port. Nobody accepts on it: a listening one leaves a client hanging after its connect,
// a bound one that does not listen refuses at once. Throws std::runtime_error on failure.
[[nodiscard]] UniqueFd BindLoopback(bool listening, int& port);

class HttpsTestServer final {
 public:
  // HTTPS with a fresh loopback certificate from `issuer`; plain HTTP when `issuer` is null.
  // Listens on an ephemeral port at once. Throws std::runtime_error when set-up fails.
  explicit HttpsTestServer(const TestCertificateAuthority* issuer);
  // Stops the server thread (bounded: it is woken through a pipe and every socket it waits
  // on is shut down) and waits for it.
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // The reply for `path`; paths without one get a 404. Test thread.
  void Route(const std::string& path, TestReply reply);

  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>".
  [[nodiscard]] std::string BaseUrl() const;
  [[nodiscard]] int Port() const { return FPort; }
  // The request heads received so far, in order, each up to and without its blank line.
  [[nodiscard]] std::vector<std::string> Requests() const;
  // Connections accepted so far.
  [[nodiscard]] int Connections() const { return FConnections.load(); }

 private:
  struct Tls;
  void Run();
  void Serve(int fd);
  [[nodiscard]] TestReply ReplyFor(const std::string& head);

  std::unique_ptr<Tls> FTls;
  UniqueFd FListen;
  UniqueFd FWakeRead;
  UniqueFd FWakeWrite;
  int FPort = 0;
  std::atomic<int> FConnections{0};
  std::atomic<bool> FStopping{false};
  mutable std::mutex FLock;
  std::map<std::string, TestReply> FRoutes;
  std::vector<std::string> FRequests;
  int FActiveFd = -1;
  // Last, so it is joined before anything it uses goes away.
  std::thread FThread;
};

}  // namespace wendlock::test
