// The proxy benchmark's own origins on 127.0.0.1: an echo server (ping-pong and idle tunnels), a
// once server (echoes one 32-byte request, then closes: the connection-rate test), a bulk source
// (sends as many bytes as the client's 8-byte request asks for) and a minimal HTTP/1.1 server for
// wrk, and a mux port that serves any of the four by the first byte a client sends ('e', 'o', 's'
// or 'h'), so that one port mapper in front of it reaches them all. Prints "<service> <port>"
// for each, then serves until its standard input closes, SIGTERM
// or SIGINT arrives, or its lifetime ends.
#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/proxy_bench_net.h"
#include "bench/proxy_bench_stop.h"

namespace wendlock::bench {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kSourceChunk = 256 * 1024;
constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Replies queued for one HTTP client before its further pipelined requests are left unread.
constexpr std::size_t kMaxQueuedReplies = 64 * 1024;
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{64} << 30;
constexpr int kMaxEvents = 256;
constexpr int kListenBacklog = 4096;
constexpr int kDefaultWorkers = 4;
constexpr int kDefaultLifetimeSeconds = 1800;

constexpr std::string_view kHttpBody = "Hello, world\n";
// The once server closes first, so the TIME_WAIT of every short connection stays on the origin's
// listening port: a relay that binds its outgoing sockets before connecting (Dante does) would
// otherwise hold an ephemeral port per connection for a minute and soon run out of them.
constexpr std::size_t kOnceRequestSize = 32;

enum class EService { kEcho, kOnce, kSource, kHttp, kMux };

constexpr std::array kServices = {EService::kEcho, EService::kOnce, EService::kSource,
                                  EService::kHttp, EService::kMux};
// The first byte of a mux client picks the service of the same place in kServices.
constexpr std::array kMuxSelectors = {'e', 'o', 's', 'h'};

[[nodiscard]] const char* ServiceName(EService service) {
  switch (service) {
    case EService::kEcho:
      return "echo";
    case EService::kOnce:
      return "once";
    case EService::kSource:
      return "source";
    case EService::kHttp:
      return "http";
    case EService::kMux:
      return "mux";
  }
  return "?";
}

// One accepted client of a worker. Only its worker thread touches it.
struct Client {
  UniqueFd FFd;
  EService FService = EService::kEcho;
  std::string FInput;   // request bytes not handled yet: the source's header, HTTP heads
  std::string FOutput;  // reply bytes not written yet
  std::size_t FOutputSent = 0;
  std::uint64_t FSourceLeft = 0;
  bool FHeaderDone = false;
  bool FCloseAfterOutput = false;
  bool FWriteShut = false;
  std::uint32_t FInterest = 0;

  [[nodiscard]] bool HasOutput() const { return FOutputSent < FOutput.size() || FSourceLeft > 0; }
};

[[nodiscard]] std::string Lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Keep-alive by the request's version and its Connection header, as HTTP/1.1 defines it.
[[nodiscard]] bool WantsKeepAlive(std::string_view head) {
  const std::string lowered = Lowered(head);
  const auto line_end = lowered.find("\r\n");
  const bool is_http11 = lowered.substr(0, line_end).ends_with("http/1.1");
  const auto header = lowered.find("\r\nconnection:");
  if (header == std::string::npos) {
    return is_http11;
  }
  const auto value_end = lowered.find("\r\n", header + 2);
  const std::string_view value = std::string_view(lowered).substr(header, value_end - header);
  if (value.find("close") != std::string_view::npos) {
    return false;
  }
  return is_http11 || value.find("keep-alive") != std::string_view::npos;
}

[[nodiscard]] std::string HttpReply(bool keep_alive) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
  reply += std::to_string(kHttpBody.size());
  reply += keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  reply += kHttpBody;
  return reply;
}

[[nodiscard]] UniqueFd Listen(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) {
    ThrowErrno("socket");
  }
  SetIntOption(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  SetIntOption(fd.Get(), SOL_SOCKET, SO_REUSEPORT, 1);
  Endpoint endpoint;
  endpoint.FAddress.s_addr = htonl(INADDR_LOOPBACK);
  endpoint.FPort = port;
  const sockaddr_in address = ToSockaddr(endpoint);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
    ThrowErrno("bind");
  }
  if (::listen(fd.Get(), kListenBacklog) == -1) {
    ThrowErrno("listen");
  }
  return fd;
}

[[nodiscard]] std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == -1) {
    ThrowErrno("getsockname");
  }
  return ntohs(address.sin_port);
}

// One epoll loop with its own listener per service; the kernel spreads new connections over the
// workers' listeners (SO_REUSEPORT). Constructed on the main thread, run on its own thread.
class Worker final {
 public:
  Worker(const std::array<std::uint16_t, kServices.size()>& ports, int stop_fd) : FStopFd(stop_fd) {
    FEpoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!FEpoll.IsOpen()) {
      ThrowErrno("epoll_create1");
    }
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      FListeners[i] = Listen(ports[i]);
      Watch(FListeners[i].Get(), EPOLLIN);
    }
    Watch(FStopFd, EPOLLIN);
    FSpare = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  [[nodiscard]] std::uint16_t Port(std::size_t service_index) const {
    return LocalPort(FListeners[service_index].Get());
  }

  // Worker thread: serves until the stop descriptor becomes readable.
  void Run() {
    std::array<epoll_event, kMaxEvents> events{};
    for (;;) {
      const int count = ::epoll_wait(FEpoll.Get(), events.data(), kMaxEvents, -1);
      if (count == -1) {
        if (errno == EINTR) {
          continue;
        }
        ThrowErrno("epoll_wait");
      }
      for (int i = 0; i < count; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == FStopFd) {
          return;
        }
        if (const auto service = ListenerService(fd)) {
          AcceptAll(fd, *service);
          continue;
        }
        const auto found = FClients.find(fd);
        if (found != FClients.end()) {
          Serve(*found->second, events[static_cast<std::size_t>(i)].events);
        }
      }
    }
  }

 private:
  void Watch(int fd, std::uint32_t interest) {
    epoll_event event{};
    event.events = interest;
    event.data.fd = fd;
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, fd, &event) == -1) {
      ThrowErrno("epoll_ctl add");
    }
  }

  [[nodiscard]] const EService* ListenerService(int fd) const {
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      if (FListeners[i].Get() == fd) {
        return &kServices[i];
      }
    }
    return nullptr;
  }

  void AcceptAll(int listener, EService service) {
    for (;;) {
      UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.IsOpen()) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: take the spare to accept and drop one client, so the listener
          // does not stay readable and spin.
          FSpare.Reset();
          UniqueFd dropped(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
          FSpare = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          continue;
        }
        return;  // EAGAIN, or a client that went away before we took it
      }
      SetIntOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
      auto client = std::make_unique<Client>();
      client->FService = service;
      client->FInterest = EPOLLIN;
      const int raw = fd.Get();
      client->FFd = std::move(fd);
      Watch(raw, EPOLLIN);
      FClients.emplace(raw, std::move(client));
    }
  }

  void Serve(Client& client, std::uint32_t events) {
    const int fd = client.FFd.Get();
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && (client.FInterest & EPOLLIN) != 0) {
      if (!ReadFrom(client)) {
        FClients.erase(fd);
        return;
      }
    }
    if (!WriteTo(client)) {
      FClients.erase(fd);
      return;
    }
    // Pipelined requests held back while replies were queued are answered once those are out.
    if (client.FService == EService::kHttp && !client.HasOutput() && !client.FInput.empty()) {
      if (!TakeHttpRequests(client, {}) || !WriteTo(client)) {
        FClients.erase(fd);
        return;
      }
    }
    const std::uint32_t interest = client.HasOutput() ? EPOLLOUT : EPOLLIN;
    if (interest != client.FInterest) {
      epoll_event event{};
      event.events = interest;
      event.data.fd = fd;
      if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_MOD, fd, &event) == -1) {
        FClients.erase(fd);
        return;
      }
      client.FInterest = interest;
    }
  }

  // Returns false when the client is finished with (end of stream or an error).
  [[nodiscard]] bool ReadFrom(Client& client) {
    const ssize_t got = ::recv(client.FFd.Get(), FBuffer.data(), FBuffer.size(), 0);
    if (got == 0) {
      return false;
    }
    if (got == -1) {
      return errno == EAGAIN || errno == EINTR;
    }
    std::string_view data(FBuffer.data(), static_cast<std::size_t>(got));
    if (client.FWriteShut) {
      return true;  // draining until the client closes its side
    }
    if (client.FService == EService::kMux) {
      const auto* chosen = std::find(kMuxSelectors.begin(), kMuxSelectors.end(), data.front());
      if (chosen == kMuxSelectors.end()) {
        return false;
      }
      client.FService = kServices[static_cast<std::size_t>(chosen - kMuxSelectors.begin())];
      data.remove_prefix(1);
      if (data.empty()) {
        return true;
      }
    }
    switch (client.FService) {
      case EService::kEcho:
        client.FOutput.append(data);
        return true;
      case EService::kOnce:
        TakeOnceRequest(client, data);
        return true;
      case EService::kSource:
        return TakeSourceRequest(client, data);
      case EService::kHttp:
        return TakeHttpRequests(client, data);
      case EService::kMux:
        return false;
    }
    return false;
  }

  static void TakeOnceRequest(Client& client, std::string_view data) {
    if (client.FCloseAfterOutput) {
      return;  // answered already
    }
    client.FInput.append(data.substr(0, kOnceRequestSize - client.FInput.size()));
    if (client.FInput.size() == kOnceRequestSize) {
      client.FOutput = std::move(client.FInput);
      client.FInput.clear();
      client.FCloseAfterOutput = true;
    }
  }

  [[nodiscard]] static bool TakeSourceRequest(Client& client, std::string_view data) {
    if (client.FHeaderDone) {
      return true;  // anything after the request is ignored
    }
    client.FInput.append(data.substr(0, sizeof(std::uint64_t) - client.FInput.size()));
    if (client.FInput.size() < sizeof(std::uint64_t)) {
      return true;
    }
    std::uint64_t wanted = 0;
    std::memcpy(&wanted, client.FInput.data(), sizeof(wanted));
    client.FSourceLeft = std::min(le64toh(wanted), kMaxSourceBytes);
    client.FHeaderDone = true;
    return true;
  }

  [[nodiscard]] static bool TakeHttpRequests(Client& client, std::string_view data) {
    client.FInput.append(data);
    for (;;) {
      const auto end = client.FInput.find("\r\n\r\n");
      if (end == std::string::npos) {
        return client.FInput.size() <= kMaxRequestHead;
      }
      const bool keep_alive = WantsKeepAlive(std::string_view(client.FInput).substr(0, end));
      client.FInput.erase(0, end + 4);
      client.FOutput += HttpReply(keep_alive);
      if (!keep_alive) {
        client.FCloseAfterOutput = true;
        client.FInput.clear();
        return true;
      }
      if (client.FOutput.size() > kMaxQueuedReplies) {
        return true;  // the rest waits in FInput until the replies have gone out
      }
    }
  }

  // Returns false when the client is finished with (an error on write).
  [[nodiscard]] bool WriteTo(Client& client) {
    const int fd = client.FFd.Get();
    while (client.FOutputSent < client.FOutput.size()) {
      const ssize_t sent = ::send(fd, client.FOutput.data() + client.FOutputSent,
                                  client.FOutput.size() - client.FOutputSent, MSG_NOSIGNAL);
      if (sent == -1) {
        return errno == EAGAIN || errno == EINTR;
      }
      client.FOutputSent += static_cast<std::size_t>(sent);
    }
    client.FOutput.clear();
    client.FOutputSent = 0;
    while (client.FSourceLeft > 0) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(client.FSourceLeft, kSourceChunk));
      const ssize_t sent = ::send(fd, FSourceData.data(), size, MSG_NOSIGNAL);
      if (sent == -1) {
        return errno == EAGAIN || errno == EINTR;
      }
      client.FSourceLeft -= static_cast<std::uint64_t>(sent);
    }
    if (client.FCloseAfterOutput && !client.FWriteShut) {
      ::shutdown(fd, SHUT_WR);
      client.FWriteShut = true;
    }
    return true;
  }

  int FStopFd;
  UniqueFd FEpoll;
  UniqueFd FSpare;
  std::array<UniqueFd, kServices.size()> FListeners;
  std::unordered_map<int, std::unique_ptr<Client>> FClients;
  std::array<char, kReadChunk> FBuffer{};
  std::array<char, kSourceChunk> FSourceData{};
};

struct Options {
  int FWorkers = kDefaultWorkers;
  int FLifetimeSeconds = kDefaultLifetimeSeconds;
};

[[nodiscard]] Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (name == "--workers") {
      options.FWorkers = std::clamp(value, 1, 64);
    } else if (name == "--lifetime") {
      options.FLifetimeSeconds = std::clamp(value, 1, 24 * 3600);
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  return options;
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  BlockStopSignals();

  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd.IsOpen()) {
    ThrowErrno("eventfd");
  }
  std::vector<std::unique_ptr<Worker>> workers;
  std::array<std::uint16_t, kServices.size()> ports{};
  workers.push_back(std::make_unique<Worker>(ports, stop_fd.Get()));
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    ports[i] = workers.front()->Port(i);
  }
  for (int i = 1; i < options.FWorkers; ++i) {
    workers.push_back(std::make_unique<Worker>(ports, stop_fd.Get()));
  }
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    std::printf("%s %u\n", ServiceName(kServices[i]), static_cast<unsigned>(ports[i]));
  }
  std::fflush(stdout);
  {
    std::vector<std::jthread> threads;
    for (auto& worker : workers) {
      threads.emplace_back([&worker] {
        try {
          worker->Run();
        } catch (const std::exception& error) {
          std::fprintf(stderr, "origin worker stopped: %s\n", error.what());
        }
      });
    }
    WaitForStop(options.FLifetimeSeconds);
    const std::uint64_t one = 1;
    if (::write(stop_fd.Get(), &one, sizeof(one)) == -1) {
      ThrowErrno("eventfd write");
    }
  }  // every worker thread is joined here, before the workers are destroyed
  return 0;
}

}  // namespace
}  // namespace wendlock::bench

int main(int argc, char** argv) {
  try {
    return wendlock::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "proxy_bench_origin: %s\n", error.what());
    return 1;
  }
}
