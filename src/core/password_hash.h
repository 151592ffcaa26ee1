// Proxy passwords are kept only as a salted PBKDF2-HMAC-SHA256 hash in a text form with a
// fixed prefix. A successful check is remembered for a few minutes in a bounded cache keyed by
// an HMAC, so repeated logins with the same credentials cost one HMAC, not a KDF run.
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendlock::core {

// The stored form of `password` with a fresh random salt:
// "$pbkdf2-sha256$" + iterations + "$" + base64(16-byte salt) + "$" + base64(32-byte hash).
// Throws platform::EError when the random generator fails.
[[nodiscard]] std::string MakePasswordHash(std::string_view password);

// True when `text` has the form of a stored hash, exactly: the prefix, an iteration count of
// 1 to 10000000 without leading zeros, and canonical padded base64 of a 16-byte salt and a
// 32-byte hash. Nothing may precede or follow.
[[nodiscard]] bool IsPasswordHash(std::string_view text);

// True when `password` hashes to `stored` with its salt; constant-time comparison. A text that
// is not a stored hash matches no password, and neither does a password holding a NUL byte.
// A success is remembered for the credentials (user, password, stored hash) for a few
// minutes; failures are never remembered.
[[nodiscard]] bool CheckPassword(std::string_view user, std::string_view password,
                                 std::string_view stored);

// CheckPassword as seen at the moment `now` of the steady clock, which decides whether a
// remembered success is still fresh. Lets tests move time without waiting.
[[nodiscard]] bool CheckPasswordAt(std::string_view user, std::string_view password,
                                   std::string_view stored,
                                   std::chrono::steady_clock::time_point now);

// How many times the key derivation has run in this process: a remembered success spares one.
[[nodiscard]] std::uint64_t PasswordKdfRuns();

// How many key derivations may run at once: half the cores, at least one. A flood of wrong
// passwords then waits its turn instead of taking every core.
[[nodiscard]] std::uint32_t PasswordKdfSlots();

// The most key derivations that have run at the same moment in this process.
[[nodiscard]] std::uint32_t PasswordKdfPeak();

// Forgets every remembered success.
void ClearPasswordCache();

}  // namespace wendlock::core
