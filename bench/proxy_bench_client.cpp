// The benchmarks' load client: opens tunnels to a loopback origin directly, through a SOCKS5
// proxy (optionally with user and password), through an HTTP CONNECT proxy or through a port
// mapper, and measures bulk throughput (one or several streams), ping-pong round trips,
// connection rate or idle tunnels held at once; or sends UDP datagrams through port mappers to
// a sink of its own and counts what arrives. Each run prints its figures as one JSON line;
// every loop is bounded in count and in time.
#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/proxy_bench_net.h"

namespace wendlock::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSocketTimeout{10};
constexpr std::size_t kBulkChunk = 1024 * 1024;
constexpr std::size_t kMaxReplyHead = 16 * 1024;
constexpr std::size_t kMaxPingSize = 64 * 1024;
constexpr int kWarmupRounds = 100;
// A client thread of the connection-rate run gives up after this many failures in a row, so a
// relay that refuses everything does not turn the run into a loop of instant failures.
constexpr int kMaxFailuresInARow = 50;
// UDP run: datagrams per sendmmsg, the first byte that ends the sink, its receive queue, and how
// long the sink must stay quiet (and may at most take) before the next route's turn.
constexpr std::size_t kUdpBatch = 32;
constexpr unsigned char kUdpStopTag = 255;
constexpr int kUdpSinkBuffer = 32 * 1024 * 1024;
constexpr std::chrono::milliseconds kUdpQuiet{50};
constexpr std::chrono::seconds kUdpDrainLimit{2};

enum class ERouteKind { kDirect, kSocks5, kHttpConnect, kMapped };

// How a tunnel reaches the origin.
struct Route {
  ERouteKind FKind = ERouteKind::kDirect;
  Endpoint FProxy;
  std::string FUser;
  std::string FPass;
};

// "none", "socks5://[user:pass@]127.0.0.1:1080", "http://127.0.0.1:8080", or a port mapper's
// listening port "tcp://127.0.0.1:2222" (TCP) or "udp://127.0.0.1:2222" (datagrams): a mapper
// leads to its own fixed target, whatever --target says.
[[nodiscard]] Route ParseRoute(std::string_view text) {
  Route route;
  if (text == "none") {
    return route;
  }
  std::string_view rest;
  if (text.starts_with("tcp://") || text.starts_with("udp://")) {
    route.FKind = ERouteKind::kMapped;
    route.FProxy = ParseEndpoint(text.substr(6));
    return route;
  }
  if (text.starts_with("socks5://")) {
    route.FKind = ERouteKind::kSocks5;
    rest = text.substr(9);
  } else if (text.starts_with("http://")) {
    route.FKind = ERouteKind::kHttpConnect;
    rest = text.substr(7);
  } else {
    throw std::invalid_argument("unknown route: " + std::string(text));
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    if (colon == std::string_view::npos) {
      throw std::invalid_argument("credentials need user:pass");
    }
    route.FUser = credentials.substr(0, colon);
    route.FPass = credentials.substr(colon + 1);
    if (route.FUser.empty() || route.FUser.size() > 255 || route.FPass.size() > 255) {
      throw std::invalid_argument("user and password must be 1 to 255 bytes");
    }
    rest = rest.substr(at + 1);
  }
  route.FProxy = ParseEndpoint(rest);
  return route;
}

void OpenSocks5(int fd, const Route& route, const Endpoint& target) {
  const bool with_password = !route.FUser.empty();
  const std::array<unsigned char, 3> greeting = {5, 1,
                                                 static_cast<unsigned char>(with_password ? 2 : 0)};
  WriteAll(fd, greeting.data(), greeting.size());
  std::array<unsigned char, 2> choice{};
  ReadExact(fd, choice.data(), choice.size());
  if (choice[0] != 5 || choice[1] != greeting[2]) {
    throw std::runtime_error("SOCKS5 method refused");
  }
  if (with_password) {
    std::string request(1, '\x01');
    request += static_cast<char>(route.FUser.size());
    request += route.FUser;
    request += static_cast<char>(route.FPass.size());
    request += route.FPass;
    WriteAll(fd, request);
    std::array<unsigned char, 2> status{};
    ReadExact(fd, status.data(), status.size());
    if (status[1] != 0) {
      throw std::runtime_error("SOCKS5 authentication refused");
    }
  }
  std::array<unsigned char, 10> request = {5, 1, 0, 1};
  std::memcpy(&request[4], &target.FAddress, 4);
  const std::uint16_t port = htons(target.FPort);
  std::memcpy(&request[8], &port, 2);
  WriteAll(fd, request.data(), request.size());
  std::array<unsigned char, 4> reply{};
  ReadExact(fd, reply.data(), reply.size());
  if (reply[0] != 5 || reply[1] != 0) {
    throw std::runtime_error("SOCKS5 connect refused with reply " + std::to_string(reply[1]));
  }
  std::size_t address_size = 0;
  switch (reply[3]) {
    case 1:
      address_size = 4;
      break;
    case 4:
      address_size = 16;
      break;
    case 3: {
      unsigned char length = 0;
      ReadExact(fd, &length, 1);
      address_size = length;
      break;
    }
    default:
      throw std::runtime_error("SOCKS5 reply with unknown address type");
  }
  std::array<unsigned char, 258> bound{};
  ReadExact(fd, bound.data(), address_size + 2);
}

void OpenHttpConnect(int fd, const Endpoint& target) {
  const std::string authority = ToText(target);
  WriteAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  // Read only up to the end of the reply head: the origins send nothing before the client asks,
  // so any byte past it would be the relay's own mistake.
  std::string head;
  std::array<char, 512> buffer{};
  for (;;) {
    const std::size_t got = ReadSome(fd, buffer.data(), buffer.size());
    if (got == 0) {
      throw std::runtime_error("HTTP proxy closed before its CONNECT reply");
    }
    head.append(buffer.data(), got);
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (!head.starts_with("HTTP/1.") || head.size() < 12 || head.substr(9, 3) != "200") {
        throw std::runtime_error("HTTP CONNECT refused: " + head.substr(0, head.find("\r\n")));
      }
      if (end + 4 != head.size()) {
        throw std::runtime_error("HTTP proxy sent bytes after its CONNECT reply");
      }
      return;
    }
    if (head.size() > kMaxReplyHead) {
      throw std::runtime_error("HTTP CONNECT reply head too long");
    }
  }
}

[[nodiscard]] UniqueFd OpenTunnel(const Route& route, const Endpoint& target) {
  switch (route.FKind) {
    case ERouteKind::kDirect:
      return ConnectTo(target, kSocketTimeout);
    case ERouteKind::kSocks5: {
      UniqueFd fd = ConnectTo(route.FProxy, kSocketTimeout);
      OpenSocks5(fd.Get(), route, target);
      return fd;
    }
    case ERouteKind::kHttpConnect: {
      UniqueFd fd = ConnectTo(route.FProxy, kSocketTimeout);
      OpenHttpConnect(fd.Get(), target);
      return fd;
    }
    case ERouteKind::kMapped:
      return ConnectTo(route.FProxy, kSocketTimeout);
  }
  throw std::logic_error("unknown route kind");
}

// One round trip of `size` bytes through an echo tunnel.
void PingPong(int fd, std::vector<char>& buffer) {
  WriteAll(fd, buffer.data(), buffer.size());
  ReadExact(fd, buffer.data(), buffer.size());
}

[[nodiscard]] double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[nodiscard]] std::string JsonText(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

struct Options {
  std::string FCommand;
  std::vector<Route> FRoutes;
  Endpoint FTarget;
  std::uint64_t FBytes = std::uint64_t{1} << 30;  // bulk: per route
  double FSeconds = 5.0;  // bulk, connrate: per route; pingpong: in all; idle: the hold
  int FCount = 2000;      // pingpong: rounds per route; connrate: connections per route; idle
  int FSize = 64;
  int FClients = 32;
  int FSlices = 1;  // bulk, connrate, udp: the routes take turns this many times
  int FStreams = 1;  // bulk: tunnels per route at once
  // A byte sent first on every tunnel: the origin's "mux" service picks its service by it, so
  // one port mapper in front of that one port serves every measurement.
  std::optional<char> FSelect;
};

[[nodiscard]] Options ParseOptions(int argc, char** argv) {
  if (argc < 2) {
    throw std::invalid_argument(
        "usage: proxy_bench_client bulk|pingpong|connrate|idle --route R [--route R ...] "
        "--target 127.0.0.1:P [--bytes N] [--seconds S] [--count N] [--size N] [--clients N] "
        "[--slices N] [--streams N] [--select C]\n"
        "       proxy_bench_client udp --route none|udp://127.0.0.1:P ... --target 127.0.0.1:SINK "
        "[--seconds S] [--count N] [--size N] [--slices N]");
  }
  Options options;
  options.FCommand = argv[1];
  std::map<std::string, std::string, std::less<>> values;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--route") {
      options.FRoutes.push_back(ParseRoute(argv[i + 1]));
    } else {
      values[argv[i]] = argv[i + 1];
    }
  }
  if (options.FRoutes.empty()) {
    options.FRoutes.push_back(Route{});
  }
  const auto take = [&values](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) {
      return std::nullopt;
    }
    std::string value = found->second;
    values.erase(found);
    return value;
  };
  options.FTarget = ParseEndpoint(take("--target").value_or(""));
  if (const auto value = take("--bytes")) {
    options.FBytes = std::stoull(*value);
  }
  if (const auto value = take("--seconds")) {
    options.FSeconds = std::clamp(std::stod(*value), 0.1, 600.0);
  }
  if (const auto value = take("--count")) {
    options.FCount = std::clamp(std::stoi(*value), 1, 1000000);
  }
  if (const auto value = take("--size")) {
    options.FSize = std::clamp(std::stoi(*value), 1, static_cast<int>(kMaxPingSize));
  }
  if (const auto value = take("--clients")) {
    options.FClients = std::clamp(std::stoi(*value), 1, 1024);
  }
  if (const auto value = take("--slices")) {
    options.FSlices = std::clamp(std::stoi(*value), 1, 100);
  }
  if (const auto value = take("--streams")) {
    options.FStreams = std::clamp(std::stoi(*value), 1, 64);
  }
  if (const auto value = take("--select")) {
    if (value->size() != 1) {
      throw std::invalid_argument("--select takes one character");
    }
    options.FSelect = value->front();
  }
  if (!values.empty()) {
    throw std::invalid_argument("unknown option " + values.begin()->first);
  }
  return options;
}

// A tunnel through `route` to the target, with the service byte sent first when one is given.
[[nodiscard]] UniqueFd OpenStream(const Options& options, const Route& route) {
  UniqueFd fd = OpenTunnel(route, options.FTarget);
  if (options.FSelect) {
    WriteAll(fd.Get(), &*options.FSelect, 1);
  }
  return fd;
}

// What one route gathered over all its turns. A route that fails is left out of later turns.
struct Tally {
  std::uint64_t FBytes = 0;
  std::uint64_t FDone = 0;
  std::uint64_t FFailed = 0;
  double FSeconds = 0;
  std::vector<double> FMicros;
  std::string FFirstFailure;  // of a route that still got through at times
  std::string FError;         // of a route left out
};

// Prints {"results":[...]} with one object per route, in the order the routes were given.
template <typename Describe>
void PrintResults(const std::vector<Tally>& tallies, Describe describe) {
  std::string line = "{\"results\":[";
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    line += i == 0 ? "" : ",";
    line += tallies[i].FError.empty() ? describe(tallies[i])
                                      : "{\"error\":" + JsonText(tallies[i].FError) + "}";
  }
  std::printf("%s]}\n", line.c_str());
}

// printf into a std::string; the attribute lets the compiler check every call's arguments.
[[nodiscard]] __attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  std::array<char, 512> text{};
  va_list values;
  va_start(values, format);
  std::vsnprintf(text.data(), text.size(), format, values);
  va_end(values);
  return text.data();
}

// Reads one bulk stream until `bytes` have arrived or `deadline` has passed; returns the bytes.
[[nodiscard]] std::uint64_t ReceiveBulk(int fd, std::uint64_t bytes, Clock::time_point deadline) {
  std::vector<char> buffer(kBulkChunk);
  const std::uint64_t request = htole64(bytes);
  WriteAll(fd, &request, sizeof(request));
  std::uint64_t received = 0;
  while (received < bytes && Clock::now() < deadline) {
    const std::size_t got = ReadSome(fd, buffer.data(), buffer.size());
    if (got == 0) {
      throw std::runtime_error("the stream ended early");
    }
    received += got;
  }
  return received;
}

// Bytes from the bulk source to the client: what arrived over the time it took, up to the byte
// budget or the time budget, whichever runs out first. With several routes, each turn gives
// every route fresh tunnels and its share of both budgets, so they see the same machine. With
// --streams N, N tunnels of a route run at once, each with 1/N of the bytes, and the figure is
// their sum over the turn's wall time.
void RunBulk(const Options& options) {
  std::vector<Tally> tallies(options.FRoutes.size());
  const auto streams = static_cast<std::uint64_t>(options.FStreams);
  const std::uint64_t slice_bytes =
      std::max<std::uint64_t>(options.FBytes / options.FSlices / streams, 1);
  const std::chrono::duration<double> slice_time(options.FSeconds / options.FSlices);
  for (int slice = 0; slice < options.FSlices; ++slice) {
    for (std::size_t i = 0; i < options.FRoutes.size(); ++i) {
      Tally& tally = tallies[i];
      if (!tally.FError.empty()) {
        continue;
      }
      try {
        std::vector<UniqueFd> tunnels;
        for (std::uint64_t n = 0; n < streams; ++n) {
          tunnels.push_back(OpenStream(options, options.FRoutes[i]));
        }
        std::vector<std::uint64_t> received(tunnels.size(), 0);
        std::vector<std::string> errors(tunnels.size());
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::duration_cast<Clock::duration>(slice_time);
        {
          std::vector<std::jthread> readers;
          for (std::size_t n = 0; n < tunnels.size(); ++n) {
            readers.emplace_back([&, n] {
              try {
                received[n] = ReceiveBulk(tunnels[n].Get(), slice_bytes, deadline);
              } catch (const std::exception& error) {
                errors[n] = error.what();
              }
            });
          }
        }  // all readers joined
        tally.FSeconds += SecondsSince(start);
        for (std::size_t n = 0; n < tunnels.size(); ++n) {
          if (!errors[n].empty()) {
            throw std::runtime_error(errors[n]);
          }
          tally.FBytes += received[n];
        }
      } catch (const std::exception& error) {
        tally.FError = error.what();
      }
    }
  }
  PrintResults(tallies, [](const Tally& tally) {
    return Format("{\"bytes\":%llu,\"seconds\":%.6f,\"mib_per_s\":%.2f}",
                  static_cast<unsigned long long>(tally.FBytes), tally.FSeconds,
                  static_cast<double>(tally.FBytes) / (1024.0 * 1024.0) / tally.FSeconds);
  });
}

// Round trips over one tunnel per route; the routes take turns ping by ping, so a slow moment
// of the machine falls on all of them alike.
void RunPingPong(const Options& options) {
  std::vector<Tally> tallies(options.FRoutes.size());
  std::vector<UniqueFd> tunnels(options.FRoutes.size());
  std::vector<char> buffer(static_cast<std::size_t>(options.FSize), 'p');
  for (std::size_t i = 0; i < options.FRoutes.size(); ++i) {
    try {
      tunnels[i] = OpenStream(options, options.FRoutes[i]);
      for (int round = 0; round < kWarmupRounds; ++round) {
        PingPong(tunnels[i].Get(), buffer);
      }
      tallies[i].FMicros.reserve(static_cast<std::size_t>(options.FCount));
    } catch (const std::exception& error) {
      tallies[i].FError = error.what();
    }
  }
  const auto deadline = Clock::now() + std::chrono::duration<double>(options.FSeconds);
  for (int round = 0; round < options.FCount && Clock::now() < deadline; ++round) {
    for (std::size_t i = 0; i < options.FRoutes.size(); ++i) {
      if (!tallies[i].FError.empty()) {
        continue;
      }
      try {
        const auto before = Clock::now();
        PingPong(tunnels[i].Get(), buffer);
        tallies[i].FMicros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      } catch (const std::exception& error) {
        tallies[i].FError = error.what();
      }
    }
  }
  PrintResults(tallies, [](Tally tally) {
    auto& micros = tally.FMicros;
    if (micros.empty()) {
      return std::string("{\"error\":\"no round trip in the time given\"}");
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&micros](double fraction) {
      return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
    };
    return Format("{\"rounds\":%zu,\"median_us\":%.2f,\"p10_us\":%.2f,\"p99_us\":%.2f}",
                  micros.size(), at(0.5), at(0.1), at(0.99));
  });
}

// One turn of the connection-rate run for one route: `--clients` threads each repeat connect,
// handshake, one 32-byte request and its reply, close, against the once server (which closes
// after replying), until the turn's time or the route's connection budget is spent.
void ConnectionTurn(const Options& options, const Route& route, std::chrono::duration<double> turn,
                    Tally& tally) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex first_error_mutex;
  std::string first_error;
  const std::uint64_t budget = static_cast<std::uint64_t>(options.FCount);
  const std::uint64_t limit =
      budget > tally.FDone + tally.FFailed ? budget - tally.FDone - tally.FFailed : 0;
  const auto start = Clock::now();
  const auto deadline = start + turn;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < options.FClients; ++i) {
      clients.emplace_back([&] {
        std::vector<char> buffer(32, 'c');
        int failures_in_a_row = 0;
        while (Clock::now() < deadline && failures_in_a_row < kMaxFailuresInARow &&
               done.load(std::memory_order_relaxed) + failed.load(std::memory_order_relaxed) <
                   limit) {
          try {
            UniqueFd fd = OpenStream(options, route);
            PingPong(fd.Get(), buffer);
            done.fetch_add(1, std::memory_order_relaxed);
            failures_in_a_row = 0;
          } catch (const std::exception& error) {
            failed.fetch_add(1, std::memory_order_relaxed);
            ++failures_in_a_row;
            const std::lock_guard lock(first_error_mutex);
            if (first_error.empty()) {
              first_error = error.what();
            }
          }
        }
      });
    }
  }  // all client threads joined
  tally.FSeconds += SecondsSince(start);
  tally.FDone += done.load();
  tally.FFailed += failed.load();
  if (tally.FFirstFailure.empty()) {
    tally.FFirstFailure = first_error;
  }
  if (done.load() == 0 && failed.load() > 0) {
    tally.FError = first_error;  // nothing gets through: leave this route out from now on
  }
}

void RunConnectionRate(const Options& options) {
  std::vector<Tally> tallies(options.FRoutes.size());
  const std::chrono::duration<double> turn(options.FSeconds / options.FSlices);
  for (int slice = 0; slice < options.FSlices; ++slice) {
    for (std::size_t i = 0; i < options.FRoutes.size(); ++i) {
      if (tallies[i].FError.empty()) {
        ConnectionTurn(options, options.FRoutes[i], turn, tallies[i]);
      }
    }
  }
  PrintResults(tallies, [](const Tally& tally) {
    return Format("{\"connections\":%llu,\"errors\":%llu,\"seconds\":%.3f,\"per_s\":%.1f,",
                  static_cast<unsigned long long>(tally.FDone),
                  static_cast<unsigned long long>(tally.FFailed), tally.FSeconds,
                  static_cast<double>(tally.FDone) / tally.FSeconds) +
           "\"first_error\":" + JsonText(tally.FFirstFailure) + "}";
  });
}

// Waits for a line or end of input on stdin, at most `seconds`.
void WaitForRelease(double seconds) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&input, 1, static_cast<int>(seconds * 1000));
  if (ready > 0) {
    std::array<char, 64> discard{};
    [[maybe_unused]] const ssize_t ignored = ::read(STDIN_FILENO, discard.data(), discard.size());
  }
}

// Opens `--count` tunnels through the first route one after another, each proven by a round
// trip, then proves every one of them again while all are held, reports, and holds them until
// released on stdin.
void RunIdle(const Options& options) {
  std::vector<UniqueFd> tunnels;
  tunnels.reserve(static_cast<std::size_t>(options.FCount));
  std::vector<char> buffer(16, 'i');
  std::string error;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.FSeconds);
  try {
    while (static_cast<int>(tunnels.size()) < options.FCount && Clock::now() < deadline) {
      UniqueFd fd = OpenStream(options, options.FRoutes.front());
      PingPong(fd.Get(), buffer);
      tunnels.push_back(std::move(fd));
    }
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  const double open_seconds = SecondsSince(start);
  std::size_t served = 0;
  for (const auto& tunnel : tunnels) {
    try {
      PingPong(tunnel.Get(), buffer);
      ++served;
    } catch (const std::exception& failure) {
      if (error.empty()) {
        error = failure.what();
      }
    }
  }
  std::printf("{\"opened\":%zu,\"served\":%zu,\"open_seconds\":%.3f,\"error\":%s}\n",
              tunnels.size(), served, open_seconds, JsonText(error).c_str());
  std::fflush(stdout);
  WaitForRelease(options.FSeconds);
}

// The UDP run's sink: a socket of the client's own at --target, counting the datagrams that
// reach it by the route named in their first byte, on a thread of its own.
class UdpSink final {
 public:
  UdpSink(const Endpoint& at, std::size_t routes) : FAt(at), FCounts(routes) {
    FFd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!FFd.IsOpen()) {
      ThrowErrno("socket");
    }
    // A deep queue, so that the sink is not where datagrams are lost (root may pass rmem_max).
    const int depth = kUdpSinkBuffer;
    if (::setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &depth, sizeof(depth)) == -1) {
      SetIntOption(FFd.Get(), SOL_SOCKET, SO_RCVBUF, depth);
    }
    const sockaddr_in address = ToSockaddr(at);
    if (::bind(FFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
      ThrowErrno("bind the UDP sink " + ToText(at));
    }
    FThread = std::jthread([this] { Run(); });
  }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  ~UdpSink() {
    // The stop datagram ends the receiving thread; the jthread joins it before FFd closes.
    try {
      UniqueFd stopper(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in address = ToSockaddr(FAt);
      const unsigned char stop = kUdpStopTag;
      ::sendto(stopper.Get(), &stop, 1, 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof(address));
    } catch (...) {
    }
    // Wakes the receiving thread as well, should the stop datagram not have got through.
    ::shutdown(FFd.Get(), SHUT_RD);
  }

  [[nodiscard]] std::uint64_t Count(std::size_t route) const {
    return FCounts[route].load(std::memory_order_relaxed);
  }

  // Returns once no datagram has arrived for kUdpQuiet, or after kUdpDrainLimit at most, so
  // that what a relay still held queued is counted before the next route's turn.
  void WaitQuiet() {
    const auto limit = Clock::now() + kUdpDrainLimit;
    std::unique_lock lock(FMutex);
    while (Clock::now() < limit) {
      const std::uint64_t seen = FArrivals.load();
      if (!FArrived.wait_for(lock, kUdpQuiet, [&] { return FArrivals.load() != seen; })) {
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kMaxDatagram = 2048;

  void Run() {
    std::vector<char> buffers(kBatch * kMaxDatagram);
    std::array<iovec, kBatch> parts{};
    std::array<mmsghdr, kBatch> messages{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      parts[i] = {buffers.data() + i * kMaxDatagram, kMaxDatagram};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int got = ::recvmmsg(FFd.Get(), messages.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (got == -1) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      for (int i = 0; i < got; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (messages[index].msg_len == 0) {
          continue;
        }
        const auto tag = static_cast<unsigned char>(buffers[index * kMaxDatagram]);
        if (tag == kUdpStopTag) {
          return;
        }
        if (tag < FCounts.size()) {
          FCounts[tag].fetch_add(1, std::memory_order_relaxed);
        }
      }
      FArrivals.fetch_add(static_cast<std::uint64_t>(got));
      FArrived.notify_all();
    }
  }

  Endpoint FAt;
  UniqueFd FFd;
  std::vector<std::atomic<std::uint64_t>> FCounts;
  std::atomic<std::uint64_t> FArrivals{0};
  std::mutex FMutex;
  std::condition_variable FArrived;
  std::jthread FThread;  // last: joined before the members it uses go away
};

// A connected UDP socket from which the datagrams of one route leave: straight to the sink, or
// to a port mapper's UDP port.
[[nodiscard]] UniqueFd OpenUdpSender(const Route& route, const Endpoint& sink) {
  if (route.FKind != ERouteKind::kDirect && route.FKind != ERouteKind::kMapped) {
    throw std::invalid_argument("a UDP route is none or udp://127.0.0.1:P");
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) {
    ThrowErrno("socket");
  }
  const sockaddr_in address =
      ToSockaddr(route.FKind == ERouteKind::kDirect ? sink : route.FProxy);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
    ThrowErrno("connect UDP");
  }
  return fd;
}

// Datagrams of --size bytes, sent as fast as the sender can for each route's turn (the routes
// take turns --slices times); per route, the datagrams that reached the sink over the time spent
// sending them, and the share of the sent ones that never arrived.
void RunUdp(const Options& options) {
  if (options.FRoutes.size() >= kUdpStopTag) {
    throw std::invalid_argument("too many UDP routes");
  }
  std::vector<Tally> tallies(options.FRoutes.size());
  UdpSink sink(options.FTarget, options.FRoutes.size());
  std::vector<UniqueFd> senders;
  for (const Route& route : options.FRoutes) {
    senders.push_back(OpenUdpSender(route, options.FTarget));
  }
  const auto size = static_cast<std::size_t>(std::max(options.FSize, 1));
  const std::chrono::duration<double> slice_time(options.FSeconds / options.FSlices);
  const auto slice_count = static_cast<std::uint64_t>(std::max(options.FCount / options.FSlices, 1));
  for (int slice = 0; slice < options.FSlices; ++slice) {
    for (std::size_t i = 0; i < options.FRoutes.size(); ++i) {
      Tally& tally = tallies[i];
      if (!tally.FError.empty()) {
        continue;
      }
      std::vector<char> payload(size, 'u');
      payload[0] = static_cast<char>(i);
      std::array<iovec, kUdpBatch> parts{};
      std::array<mmsghdr, kUdpBatch> messages{};
      for (std::size_t n = 0; n < kUdpBatch; ++n) {
        parts[n] = {payload.data(), payload.size()};
        messages[n].msg_hdr.msg_iov = &parts[n];
        messages[n].msg_hdr.msg_iovlen = 1;
      }
      std::uint64_t sent = 0;
      const auto start = Clock::now();
      while (sent < slice_count && Clock::now() - start < slice_time) {
        const unsigned batch =
            static_cast<unsigned>(std::min<std::uint64_t>(kUdpBatch, slice_count - sent));
        const int done = ::sendmmsg(senders[i].Get(), messages.data(), batch, 0);
        if (done > 0) {
          sent += static_cast<std::uint64_t>(done);
        } else if (done == -1 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
          tally.FError = std::string("sendmmsg: ") + std::strerror(errno);
          break;
        }
      }
      tally.FSeconds += SecondsSince(start);
      tally.FDone += sent;
      sink.WaitQuiet();
    }
  }
  PrintResults(tallies, [&sink, &tallies](const Tally& tally) {
    const auto index = static_cast<std::size_t>(&tally - tallies.data());
    const std::uint64_t received = sink.Count(index);
    const double loss =
        tally.FDone == 0 ? 0.0
                         : 1.0 - static_cast<double>(received) / static_cast<double>(tally.FDone);
    return Format("{\"sent\":%llu,\"received\":%llu,\"seconds\":%.3f,\"per_s\":%.1f,"
                  "\"loss\":%.4f}",
                  static_cast<unsigned long long>(tally.FDone),
                  static_cast<unsigned long long>(received), tally.FSeconds,
                  static_cast<double>(received) / tally.FSeconds, loss);
  });
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.FCommand == "bulk") {
    RunBulk(options);
  } else if (options.FCommand == "pingpong") {
    RunPingPong(options);
  } else if (options.FCommand == "connrate") {
    RunConnectionRate(options);
  } else if (options.FCommand == "idle") {
    RunIdle(options);
  } else if (options.FCommand == "udp") {
    RunUdp(options);
  } else {
    throw std::invalid_argument("unknown command " + options.FCommand);
  }
  return 0;
}

}  // namespace
}  // namespace wendlock::bench

int main(int argc, char** argv) {
  try {
    return wendlock::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    std::printf("{\"error\":%s}\n", wendlock::bench::JsonText(error.what()).c_str());
    return 1;
  }
}
