// Password hashing (PBKDF2-HMAC-SHA256 through OpenSSL), the strict reader of the stored form,
// and the bounded cache of recent successful checks.
#include "core/password_hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/base64.h"
#include "platform/decimal.h"
#include "platform/errors.h"

namespace wendlock::core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "$pbkdf2-sha256$";
// Every failed login costs one full derivation on a connection thread (failures are never
// cached), so the count stays at the floor that still makes offline guessing expensive.
constexpr std::uint32_t kIterations = 100000;
// A hand-edited stored form may name another count; above this a single check would pin a
// thread for minutes.
constexpr std::uint32_t kMaxIterations = 10000000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kCacheKeyBytes = 32;
constexpr std::size_t kCacheCapacity = 1024;
constexpr auto kCacheLifetime = std::chrono::minutes(5);

constinit std::atomic<std::uint64_t> FKdfRuns{0};

struct StoredHash {
  std::uint32_t FIterations = 0;
  std::array<unsigned char, kSaltBytes> FSalt{};
  std::array<unsigned char, kHashBytes> FHash{};
};

[[nodiscard]] const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

[[nodiscard]] std::string EncodeBase64(const unsigned char* data, std::size_t size) {
  return platform::EncodeBase64(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Decodes canonical padded base64 of exactly `N` bytes; any other text gives false.
template <std::size_t N>
[[nodiscard]] bool DecodeBase64(std::string_view text, std::array<unsigned char, N>& out) {
  const auto decoded = platform::DecodeBase64(text);
  if (!decoded || decoded->size() != N) {
    return false;
  }
  std::copy_n(decoded->begin(), N, out.begin());
  return true;
}

// The iteration count: digits without a leading zero, from 1 to kMaxIterations.
[[nodiscard]] std::optional<std::uint32_t> ReadIterations(std::string_view text) {
  const auto value = platform::ParseDecimal<std::uint32_t>(text, {.FLeadingZeros = false});
  if (!value || *value == 0 || *value > kMaxIterations) {
    return std::nullopt;
  }
  return value;
}

[[nodiscard]] std::optional<StoredHash> ParseStoredHash(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    return std::nullopt;
  }
  text.remove_prefix(kPrefix.size());
  const std::size_t first = text.find('$');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t second = text.find('$', first + 1);
  if (second == std::string_view::npos) {
    return std::nullopt;
  }
  StoredHash parsed;
  const auto iterations = ReadIterations(text.substr(0, first));
  if (!iterations || !DecodeBase64(text.substr(first + 1, second - first - 1), parsed.FSalt) ||
      !DecodeBase64(text.substr(second + 1), parsed.FHash)) {
    return std::nullopt;
  }
  parsed.FIterations = *iterations;
  return parsed;
}

// Admits at most a fixed number of derivations at once, in the order they asked, so a
// waiting check is never overtaken for good by a stream of later ones. Any thread.
class DerivationSlots final {
 public:
  explicit DerivationSlots(std::uint32_t limit) : FLimit(limit) {}
  DerivationSlots(const DerivationSlots&) = delete;
  DerivationSlots& operator=(const DerivationSlots&) = delete;

  // Blocks until this caller's turn has come and a slot is free.
  void Enter() {
    std::unique_lock lock(FLock);
    const std::uint64_t ticket = FNextTicket++;
    // Tickets run in order: ticket t may start once all but FLimit - 1 of those before it
    // have finished.
    FTurn.wait(lock, [&] { return ticket < FFinished + FLimit; });
    ++FRunning;
    FPeak = std::max(FPeak, FRunning);
  }

  void Leave() {
    {
      std::lock_guard lock(FLock);
      --FRunning;
      ++FFinished;
    }
    FTurn.notify_all();
  }

  [[nodiscard]] std::uint32_t Limit() const { return FLimit; }
  [[nodiscard]] std::uint32_t Peak() {
    std::lock_guard lock(FLock);
    return FPeak;
  }

 private:
  const std::uint32_t FLimit;
  std::mutex FLock;
  std::condition_variable FTurn;
  std::uint64_t FNextTicket = 0;
  std::uint64_t FFinished = 0;
  std::uint32_t FRunning = 0;
  std::uint32_t FPeak = 0;
};

DerivationSlots& Slots() {
  static DerivationSlots slots(std::max(1u, std::thread::hardware_concurrency() / 2));
  return slots;
}

// Holds one slot of Slots() for its lifetime.
class SlotGuard final {
 public:
  SlotGuard() { Slots().Enter(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { Slots().Leave(); }
};

// Runs the key derivation; false when OpenSSL refuses (then nothing matches).
[[nodiscard]] bool Derive(std::string_view password, const unsigned char* salt,
                          std::uint32_t iterations, std::array<unsigned char, kHashBytes>& out) {
  static_assert(kMaxIterations <= INT_MAX);
  if (password.size() > static_cast<std::size_t>(INT_MAX) || iterations > kMaxIterations) {
    return false;
  }
  FKdfRuns.fetch_add(1, std::memory_order_relaxed);
  const SlotGuard slot;
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(kSaltBytes), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1;
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, MacDeleter>;

// The per-process HMAC key of the cache and the fetched HMAC implementation, made once.
struct CacheKeying {
  std::array<unsigned char, 32> FKey{};
  MacPtr FMac;
  bool FUsable = false;

  CacheKeying() : FMac(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    FUsable = FMac != nullptr && RAND_bytes(FKey.data(), static_cast<int>(FKey.size())) == 1;
  }
  ~CacheKeying() { OPENSSL_cleanse(FKey.data(), FKey.size()); }
  CacheKeying(const CacheKeying&) = delete;
  CacheKeying& operator=(const CacheKeying&) = delete;
};

CacheKeying& Keying() {
  static CacheKeying keying;
  return keying;
}

// HMAC-SHA256 over the three texts, each framed by its length, so no two different triples
// give the same input. Empty when the MAC cannot be computed; the caller then skips the cache.
[[nodiscard]] std::optional<std::string> CacheKey(std::string_view user, std::string_view password,
                                                  std::string_view stored) {
  CacheKeying& keying = Keying();
  if (!keying.FUsable) {
    return std::nullopt;
  }
  MacContextPtr context(EVP_MAC_CTX_new(keying.FMac.get()));
  if (!context) {
    return std::nullopt;
  }
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context.get(), keying.FKey.data(), keying.FKey.size(), params) != 1) {
    return std::nullopt;
  }
  for (const std::string_view part : {user, password, stored}) {
    std::array<unsigned char, 8> length{};
    std::uint64_t size = part.size();
    for (std::size_t i = length.size(); i-- > 0;) {
      length[i] = static_cast<unsigned char>(size & 0xFF);
      size >>= 8;
    }
    if (EVP_MAC_update(context.get(), length.data(), length.size()) != 1 ||
        EVP_MAC_update(context.get(), Bytes(part), part.size()) != 1) {
      return std::nullopt;
    }
  }
  std::string out(kCacheKeyBytes, '\0');
  std::size_t written = 0;
  if (EVP_MAC_final(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                    out.size()) != 1 ||
      written != kCacheKeyBytes) {
    return std::nullopt;
  }
  return out;
}

// Recent successes by cache key, each with the moment it stops counting. Any thread.
class SuccessCache final {
 public:
  [[nodiscard]] bool Contains(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(FLock);
    const auto found = FExpiry.find(key);
    if (found == FExpiry.end()) {
      return false;
    }
    if (found->second <= now) {
      FExpiry.erase(found);
      return false;
    }
    return true;
  }

  void Remember(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(FLock);
    if (FExpiry.size() >= kCacheCapacity && !FExpiry.contains(key)) {
      std::erase_if(FExpiry, [now](const auto& entry) { return entry.second <= now; });
    }
    if (FExpiry.size() >= kCacheCapacity && !FExpiry.contains(key)) {
      const auto oldest =
          std::min_element(FExpiry.begin(), FExpiry.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      FExpiry.erase(oldest);
    }
    FExpiry[key] = now + kCacheLifetime;
  }

  void Clear() {
    std::lock_guard lock(FLock);
    FExpiry.clear();
  }

 private:
  std::mutex FLock;
  std::unordered_map<std::string, Clock::time_point> FExpiry;
};

SuccessCache& Cache() {
  static SuccessCache cache;
  return cache;
}

}  // namespace

std::string MakePasswordHash(std::string_view password) {
  StoredHash made;
  made.FIterations = kIterations;
  if (RAND_bytes(made.FSalt.data(), static_cast<int>(made.FSalt.size())) != 1) {
    throw platform::EError("Random number generator failed");
  }
  if (!Derive(password, made.FSalt.data(), made.FIterations, made.FHash)) {
    throw platform::EError("Password hashing failed");
  }
  std::string text(kPrefix);
  text += std::to_string(made.FIterations);
  text += '$';
  text += EncodeBase64(made.FSalt.data(), made.FSalt.size());
  text += '$';
  text += EncodeBase64(made.FHash.data(), made.FHash.size());
  OPENSSL_cleanse(made.FHash.data(), made.FHash.size());
  return text;
}

bool IsPasswordHash(std::string_view text) { return ParseStoredHash(text).has_value(); }

bool CheckPassword(std::string_view user, std::string_view password, std::string_view stored) {
  return CheckPasswordAt(user, password, stored, Clock::now());
}

bool CheckPasswordAt(std::string_view user, std::string_view password, std::string_view stored,
                     Clock::time_point now) {
  // PBKDF2 pads a short HMAC key with zero bytes, so "secret\0" would derive the hash of
  // "secret". A stored password came from the command line, which cannot carry a NUL byte,
  // so a presented one that holds one is never the right one.
  const auto parsed = ParseStoredHash(stored);
  if (!parsed || password.find('\0') != std::string_view::npos) {
    return false;
  }
  const auto key = CacheKey(user, password, stored);
  if (key && Cache().Contains(*key, now)) {
    return true;
  }
  std::array<unsigned char, kHashBytes> derived{};
  const bool matches = Derive(password, parsed->FSalt.data(), parsed->FIterations, derived) &&
                       CRYPTO_memcmp(derived.data(), parsed->FHash.data(), derived.size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  if (matches && key) {
    Cache().Remember(*key, now);
  }
  return matches;
}

std::uint64_t PasswordKdfRuns() { return FKdfRuns.load(std::memory_order_relaxed); }

std::uint32_t PasswordKdfSlots() { return Slots().Limit(); }

std::uint32_t PasswordKdfPeak() { return Slots().Peak(); }

void ClearPasswordCache() { Cache().Clear(); }

}  // namespace wendlock::core
