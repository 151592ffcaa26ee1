// Proxy passwords are kept only as a salted PBKDF2-HMAC-SHA256 hash in a text form with a
// fixed prefix. A successful check is remembered for a few minutes in a bounded cache keyed by
// an HMAC, so repeated logins with the same credentials cost one HMAC, not a KDF run.
// Any thread.
#pragma once

#include <string>
#include <string_view>

namespace wendlock::core {

// The stored form of `password` with a fresh random salt.
[[nodiscard]] std::string MakePasswordHash(std::string_view password);

// True when `text` has the form of a stored hash.
[[nodiscard]] bool IsPasswordHash(std::string_view text);

// True when `password` hashes to `stored` with its salt; constant-time comparison.
[[nodiscard]] bool CheckPassword(std::string_view user, std::string_view password,
                                 std::string_view stored);

}  // namespace wendlock::core
