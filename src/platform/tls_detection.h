// TLS detection on a port that serves plain and TLS clients: a client whose first two bytes
// are 22 3 (the header of a TLS handshake record) is switched to TLS, any other is left plain.
#pragma once

#include <chrono>

#include "platform/connection.h"
#include "platform/tls.h"

namespace wendlock::platform {

inline constexpr std::chrono::milliseconds kTlsPeekWait{500};
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10000};

// Waits up to `wait` for the client's first two bytes and tells whether they open a TLS
// handshake record. The bytes stay in the input buffer for whoever reads next. Fewer bytes in
// time, other bytes, a closed or failed connection: false; never throws for the network.
// Connection's thread.
[[nodiscard]] bool OffersTls(Connection& client, std::chrono::milliseconds wait = kTlsPeekWait);

// OffersTls and, when it says so, the server handshake within `handshake_timeout`; true
// when the connection is TLS afterwards. Throws what Connection::StartTls throws when the
// handshake fails. Connection's thread, before anything else reads.
bool AcceptTlsIfOffered(Connection& client, const TlsServerContext& context,
                        std::chrono::milliseconds wait = kTlsPeekWait,
                        std::chrono::milliseconds handshake_timeout = kTlsHandshakeTimeout);

}  // namespace wendlock::platform
