// The mapper benchmark's TLS origin on 127.0.0.1: the bulk source of proxy_bench_origin (an
// 8-byte little-endian byte count in, that many bytes out) behind TLS 1.2, thread per connection,
// so that a relay's outbound TLS is measured against the same target for every subject. Prints
// "tls <port>", then one "cipher <version> <name>" line per connection, and serves until its
// standard input closes, SIGTERM or SIGINT arrives, or its lifetime ends.
#include <endian.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/proxy_bench_net.h"
#include "bench/proxy_bench_stop.h"

namespace wendlock::bench {
namespace {

constexpr std::size_t kChunk = 16 * 1024;  // one TLS record
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{64} << 30;
constexpr std::size_t kMaxConnections = 256;
constexpr int kListenBacklog = 1024;
constexpr int kSocketTimeoutSeconds = 10;
constexpr int kDefaultLifetimeSeconds = 1800;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

[[nodiscard]] std::string SslError() {
  const unsigned long code = ERR_get_error();
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// One accepted client: its descriptor (shut down from outside at stop, closed by its own thread's
// owner only after the thread has ended) and whether its thread is done.
struct Connection {
  UniqueFd FFd;
  std::atomic<bool> FDone{false};
  std::jthread FThread;  // last: joined before the descriptor closes
};

class TlsSource final {
 public:
  TlsSource(const std::string& cert, const std::string& key) {
    FCtx.reset(SSL_CTX_new(TLS_server_method()));
    // TLS 1.2 only, so that every subject talks the same protocol and cipher to this target
    // (a client that would take TLS 1.3 gets 1.2 here, as stunnel is told to ask for).
    if (!FCtx || SSL_CTX_set_min_proto_version(FCtx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(FCtx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(FCtx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FCtx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS set-up failed: " + SslError());
    }
    FListener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!FListener.IsOpen()) {
      ThrowErrno("socket");
    }
    SetIntOption(FListener.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
            -1 ||
        ::listen(FListener.Get(), kListenBacklog) == -1) {
      ThrowErrno("bind/listen");
    }
    socklen_t length = sizeof(address);
    if (::getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &length) == -1) {
      ThrowErrno("getsockname");
    }
    FPort = ntohs(address.sin_port);
    FStop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!FStop.IsOpen()) {
      ThrowErrno("eventfd");
    }
    FData.assign(kChunk, 's');
  }
  TlsSource(const TlsSource&) = delete;
  TlsSource& operator=(const TlsSource&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return FPort; }

  // Acceptor thread: serves until Stop().
  void Run() {
    for (;;) {
      std::array<pollfd, 2> watched{{{FListener.Get(), POLLIN, 0}, {FStop.Get(), POLLIN, 0}}};
      if (::poll(watched.data(), watched.size(), -1) == -1) {
        if (errno == EINTR) {
          continue;
        }
        ThrowErrno("poll");
      }
      if (watched[1].revents != 0) {
        break;
      }
      UniqueFd fd(::accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.IsOpen()) {
        continue;
      }
      const std::lock_guard lock(FMutex);
      FConnections.remove_if([](const std::unique_ptr<Connection>& c) { return c->FDone.load(); });
      if (FConnections.size() >= kMaxConnections) {
        continue;  // closes the client
      }
      auto& connection = FConnections.emplace_back(std::make_unique<Connection>());
      connection->FFd = std::move(fd);
      Connection* raw = connection.get();
      connection->FThread = std::jthread([this, raw] {
        Serve(raw->FFd.Get());
        raw->FDone = true;
      });
    }
    // Wakes every connection thread; the list's destruction then joins them.
    const std::lock_guard lock(FMutex);
    for (const auto& connection : FConnections) {
      ::shutdown(connection->FFd.Get(), SHUT_RDWR);
    }
  }

  void Stop() {
    const std::uint64_t one = 1;
    if (::write(FStop.Get(), &one, sizeof(one)) == -1) {
      ThrowErrno("eventfd write");
    }
  }

  ~TlsSource() {
    const std::lock_guard lock(FMutex);
    FConnections.clear();
  }

 private:
  void Serve(int fd) {
    timeval limit{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(FCtx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      return;
    }
    {
      const std::lock_guard lock(FOutputMutex);
      std::printf("cipher %s %s\n", SSL_get_version(ssl.get()), SSL_get_cipher_name(ssl.get()));
      std::fflush(stdout);
    }
    std::uint64_t wanted = 0;
    auto* into = reinterpret_cast<unsigned char*>(&wanted);
    std::size_t got = 0;
    while (got < sizeof(wanted)) {
      const int read = SSL_read(ssl.get(), into + got, static_cast<int>(sizeof(wanted) - got));
      if (read <= 0) {
        return;
      }
      got += static_cast<std::size_t>(read);
    }
    std::uint64_t left = std::min(le64toh(wanted), kMaxSourceBytes);
    while (left > 0) {
      const int size = static_cast<int>(std::min<std::uint64_t>(left, kChunk));
      const int written = SSL_write(ssl.get(), FData.data(), size);
      if (written <= 0) {
        return;
      }
      left -= static_cast<std::uint64_t>(written);
    }
    SSL_shutdown(ssl.get());
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> FCtx;
  UniqueFd FListener;
  UniqueFd FStop;
  std::uint16_t FPort = 0;
  std::vector<char> FData;
  std::mutex FOutputMutex;
  std::mutex FMutex;
  std::list<std::unique_ptr<Connection>> FConnections;
};

int Main(int argc, char** argv) {
  std::string cert;
  std::string key;
  int lifetime = kDefaultLifetimeSeconds;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--cert") {
      cert = argv[i + 1];
    } else if (name == "--key") {
      key = argv[i + 1];
    } else if (name == "--lifetime") {
      lifetime = std::clamp(std::stoi(argv[i + 1]), 1, 24 * 3600);
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  if (cert.empty() || key.empty()) {
    throw std::invalid_argument("usage: mapper_bench_tls_origin --cert F --key F [--lifetime S]");
  }
  BlockStopSignals();
  // A client that goes away mid-stream must end its connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  TlsSource source(cert, key);
  std::printf("tls %u\n", static_cast<unsigned>(source.Port()));
  std::fflush(stdout);
  std::jthread acceptor([&source] {
    try {
      source.Run();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "TLS origin stopped: %s\n", error.what());
    }
  });
  WaitForStop(lifetime);
  source.Stop();
  return 0;  // the acceptor is joined before the source goes away
}

}  // namespace
}  // namespace wendlock::bench

int main(int argc, char** argv) {
  try {
    return wendlock::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mapper_bench_tls_origin: %s\n", error.what());
    return 1;
  }
}
