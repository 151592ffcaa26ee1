// TLS on OpenSSL 3: the server context of a secure proxy item, the client context of a secure
// port mapper, and TlsStream, the ByteStream that Connection switches to. Certificates of a
// target are never verified; the server asks no certificate of its clients.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/openssl_ptr.h"

namespace wendlock::platform {

// The lowest protocol version a secure level allows, as an OpenSSL version constant:
// 1 to 4 give TLS 1.0, 1.1, 1.2, 1.3; above 4 TLS 1.2; 0 or less 0 (no TLS).
[[nodiscard]] int MinimumTlsVersion(int secure_level);

// The server side of TLS with one certificate and key. Made on the main thread when an item
// starts; afterwards shared read-only by every connection thread of the item (OpenSSL allows
// this), and it may be destroyed while sessions made from it still run.
class TlsServerContext final {
 public:
  // Loads the PEM certificate (chain) and private key; the minimum version follows
  // MinimumTlsVersion(secure_level), with secure levels above 0 only. Throws ETlsError with
  // OpenSSL's reason and the file's name when a file cannot be loaded or they do not match.
  TlsServerContext(const std::string& certificate_file, const std::string& key_file,
                   int secure_level);
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  [[nodiscard]] SSL_CTX* Raw() const { return FContext.get(); }

 private:
  OpenSslPtr<SSL_CTX, SSL_CTX_free> FContext;
};

// The client side of TLS: the minimum version of a secure level, no verification of the
// target, and, when files are given, the process's own certificate, sent when the target asks
// for one. Thread rules as TlsServerContext.
class TlsClientContext final {
 public:
  // Throws ETlsError with OpenSSL's reason when a given file cannot be loaded.
  explicit TlsClientContext(int secure_level, const std::string& certificate_file = "",
                            const std::string& key_file = "");
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  [[nodiscard]] SSL_CTX* Raw() const { return FContext.get(); }

 private:
  OpenSslPtr<SSL_CTX, SSL_CTX_free> FContext;
};

enum class TlsRole { kServer, kClient };

// One TLS session over a non-blocking socket that the caller owns and keeps open for the
// stream's lifetime. Bytes already read from the socket before the switch (a peeked client
// hello) are handed in and read first. Sends use MSG_NOSIGNAL. Connection thread only.
class TlsStream final : public ByteStream {
 public:
  TlsStream(SSL_CTX* context, TlsRole role, int descriptor, std::vector<std::uint8_t> first_bytes);
  ~TlsStream() override;

  // One step of the handshake: kNone when it is complete, else what to wait for before the
  // next step. Throws ETlsError with OpenSSL's reason, or ESocketError for a socket failure.
  [[nodiscard]] StreamWait Handshake();

  [[nodiscard]] StreamResult ReadSome(std::span<std::uint8_t> buffer) override;
  [[nodiscard]] StreamResult WriteSome(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::size_t BufferedCount() const override;
  // Sends close_notify once, without waiting for the peer's.
  void SendClose() noexcept override;

  // The negotiated protocol, for example "TLSv1.3".
  [[nodiscard]] std::string ProtocolName() const;

  struct SocketState;

 private:
  [[nodiscard]] StreamWait Classify(int result);

  std::unique_ptr<SocketState> FSocket;
  OpenSslPtr<SSL, SSL_free> FSession;
  bool FFailed = false;
  bool FClosing = false;
};

}  // namespace wendlock::platform
