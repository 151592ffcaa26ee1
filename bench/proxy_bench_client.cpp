// The proxy benchmark's load client: opens tunnels to a loopback origin directly, through a
// SOCKS5 proxy (optionally with user and password) or through an HTTP CONNECT proxy, and
// measures bulk throughput, ping-pong round trips, connection rate or idle tunnels held at once.
// Each run prints its figures as one JSON line; every loop is bounded in count and in time.
#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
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

enum class ERouteKind { kDirect, kSocks5, kHttpConnect };

// How a tunnel reaches the origin.
struct Route {
  ERouteKind FKind = ERouteKind::kDirect;
  Endpoint FProxy;
  std::string FUser;
  std::string FPass;
};

// "none", "socks5://[user:pass@]127.0.0.1:1080" or "http://127.0.0.1:8080".
[[nodiscard]] Route ParseRoute(std::string_view text) {
  Route route;
  if (text == "none") {
    return route;
  }
  std::string_view rest;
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
  Route FRoute;
  Endpoint FTarget;
  std::uint64_t FBytes = std::uint64_t{1} << 30;
  double FSeconds = 5.0;
  int FCount = 2000;
  int FSize = 64;
  int FClients = 32;
};

[[nodiscard]] Options ParseOptions(int argc, char** argv) {
  if (argc < 2) {
    throw std::invalid_argument(
        "usage: proxy_bench_client bulk|pingpong|connrate|idle --route R --target 127.0.0.1:P "
        "[--bytes N] [--seconds S] [--count N] [--size N] [--clients N]");
  }
  Options options;
  options.FCommand = argv[1];
  std::map<std::string, std::string, std::less<>> values;
  for (int i = 2; i + 1 < argc; i += 2) {
    values[argv[i]] = argv[i + 1];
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
  options.FRoute = ParseRoute(take("--route").value_or("none"));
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
  if (!values.empty()) {
    throw std::invalid_argument("unknown option " + values.begin()->first);
  }
  return options;
}

// Bytes from the bulk source to the client: the count that arrived over the time they took, up
// to the byte budget or the time budget, whichever runs out first.
void RunBulk(const Options& options) {
  UniqueFd fd = OpenTunnel(options.FRoute, options.FTarget);
  const std::uint64_t request = htole64(options.FBytes);
  std::vector<char> buffer(kBulkChunk);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.FSeconds);
  WriteAll(fd.Get(), &request, sizeof(request));
  std::uint64_t received = 0;
  while (received < options.FBytes && Clock::now() < deadline) {
    const std::size_t got = ReadSome(fd.Get(), buffer.data(), buffer.size());
    if (got == 0) {
      break;
    }
    received += got;
  }
  const double seconds = SecondsSince(start);
  std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"mib_per_s\":%.2f,\"complete\":%s}\n",
              static_cast<unsigned long long>(received), seconds,
              static_cast<double>(received) / (1024.0 * 1024.0) / seconds,
              received >= options.FBytes ? "true" : "false");
}

void RunPingPong(const Options& options) {
  UniqueFd fd = OpenTunnel(options.FRoute, options.FTarget);
  std::vector<char> buffer(static_cast<std::size_t>(options.FSize), 'p');
  for (int i = 0; i < kWarmupRounds; ++i) {
    PingPong(fd.Get(), buffer);
  }
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(options.FCount));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.FSeconds);
  while (static_cast<int>(micros.size()) < options.FCount && Clock::now() < deadline) {
    const auto before = Clock::now();
    PingPong(fd.Get(), buffer);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&micros](double fraction) {
    return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
  };
  std::printf("{\"rounds\":%zu,\"median_us\":%.2f,\"p10_us\":%.2f,\"p99_us\":%.2f}\n",
              micros.size(), at(0.5), at(0.1), at(0.99));
}

// Each of `--clients` threads repeats connect, handshake, one 32-byte request and its reply, close,
// against the once server (which closes after replying), until the time or count budget is spent.
void RunConnectionRate(const Options& options) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex first_error_mutex;
  std::string first_error;
  const auto limit = static_cast<std::uint64_t>(options.FCount);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.FSeconds);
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
            UniqueFd fd = OpenTunnel(options.FRoute, options.FTarget);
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
  const double seconds = SecondsSince(start);
  std::printf(
      "{\"connections\":%llu,\"errors\":%llu,\"seconds\":%.3f,\"per_s\":%.1f,\"first_error\":%s}\n",
      static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(failed.load()),
      seconds, static_cast<double>(done.load()) / seconds, JsonText(first_error).c_str());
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

// Opens `--count` tunnels one after another, each proven by a round trip, then proves every one
// of them again while all are held, reports, and holds them until released on stdin.
void RunIdle(const Options& options) {
  std::vector<UniqueFd> tunnels;
  tunnels.reserve(static_cast<std::size_t>(options.FCount));
  std::vector<char> buffer(16, 'i');
  std::string error;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.FSeconds);
  try {
    while (static_cast<int>(tunnels.size()) < options.FCount && Clock::now() < deadline) {
      UniqueFd fd = OpenTunnel(options.FRoute, options.FTarget);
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
