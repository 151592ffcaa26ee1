// TLS detection by the first two bytes of a client.
#include "platform/tls_detection.h"

#include <cstdint>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

// Decides by a peek that consumes nothing, so a TLS handshake or a plain protocol still starts at
// the client's first byte.
constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kMajorVersion = 3;

}  // namespace

bool OffersTls(Connection& client, std::chrono::milliseconds wait) {
  try {
    if (!client.WaitForInputCount(2, DeadlineAfter(wait))) {
      return false;
    }
  } catch (const EError&) {
    return false;
  }
  // The successful wait guarantees two buffered bytes, so both indexes are valid.
  const auto first = client.PeekInput();
  return first[0] == kHandshakeRecord && first[1] == kMajorVersion;
}

bool AcceptTlsIfOffered(Connection& client, const TlsServerContext& context,
                        std::chrono::milliseconds wait,
                        std::chrono::milliseconds handshake_timeout) {
  if (!OffersTls(client, wait)) {
    return false;
  }
  // The deadline starts here, so time spent peeking does not shorten the handshake.
  client.StartTls(context, DeadlineAfter(handshake_timeout));
  return true;
}

}  // namespace wendlock::platform
