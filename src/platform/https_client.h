// A small HTTPS client on libcurl: one GET with a custom header list and user agent, bounded
// time-outs, at most a given number of HTTPS-only redirects, no cookies and a bounded body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace wendlock::platform {

// The three time-outs of one request. libcurl has no per-write time-out, so they map onto its
// options like this:
//  - `connect`: CURLOPT_CONNECTTIMEOUT_MS, for each connection (TCP and TLS handshake);
//  - `response`: the stall limit: a transfer that moves no byte for this long (rounded up to
//    whole seconds, CURLOPT_LOW_SPEED_LIMIT 1 / CURLOPT_LOW_SPEED_TIME) is abandoned;
//  - `send` is folded, with the other two, into the hard cap on the whole transfer
//    (CURLOPT_TIMEOUT_MS): (connect + send + response) for the first request and again for
//    every redirect followed, so a server that trickles a byte now and then cannot hold the
//    caller longer than that either.
struct HttpsTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds send{10000};
  std::chrono::milliseconds response{20000};
};

inline constexpr std::size_t kHttpsMaxBodyBytes = 64 * 1024;

struct HttpsRequest {
  // Must start with "https://"; any other scheme is refused without a connection.
  std::string url;
  // Extra request lines, each "Name: value".
  std::vector<std::string> headers;
  std::string user_agent;
  HttpsTimeouts timeouts;
  // Redirects followed; one more fails the request. Only HTTPS targets are followed.
  long max_redirects = 1;
  // A longer body fails the request.
  std::size_t max_body_bytes = kHttpsMaxBodyBytes;
  // PEM file of the certificate authorities to trust; empty: the system's store.
  std::string ca_file;
};

struct HttpsResponse {
  long status = 0;
  // The body's bytes as received (no decoding).
  std::string body;
};

// Sends one GET and returns the last response, whatever its status. The server's certificate
// and host name are always verified, no proxy from the environment is used and no cookie is
// kept or sent. Throws ETimeout when a time-out ran out, ETlsError when TLS or the
// certificate failed, EProtocolError for a refused redirect or an oversized body, and
// ESocketError for any other failure (name lookup, connection). Any thread; each call uses
// its own handle.
[[nodiscard]] HttpsResponse HttpsGet(const HttpsRequest& request);

}  // namespace wendlock::platform
