// TLS contexts and sessions on OpenSSL 3, with a socket BIO of our own: it reads the bytes
// taken in before the switch first, and sends with MSG_NOSIGNAL so a closed peer is an error,
// not a SIGPIPE.
#include "platform/tls.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/errors.h"
#include "platform/socket.h"

namespace wendlock::platform {

// Lives on the heap behind FSocket because the BIO keeps a plain pointer to it, so its address
// must not change while the session exists. It does not own the descriptor: nothing here closes
// it.
struct TlsStream::SocketState {
  int FDescriptor = -1;
  std::vector<std::uint8_t> FFirstBytes;
  // Bytes of FFirstBytes already handed to OpenSSL. It does not pass the vector's size, so the
  // subtraction in BioRead cannot wrap.
  std::size_t FFirstOffset = 0;
  // errno of the last failed socket call, 0 when the last failure was none.
  int FError = 0;
};

namespace {

// OpenSSL's reason for the oldest error of this thread's queue that has one, which names the
// cause; a failed system call gives the system's text. The queue is emptied so a later call
// starts clean.
std::string TakeOpenSslReason() {
  std::string reason;
  while (const unsigned long error = ERR_get_error()) {
    if (!reason.empty()) {
      continue;
    }
    if (ERR_SYSTEM_ERROR(error)) {
      reason = std::system_category().message(ERR_GET_REASON(error));
      continue;
    }
    // Null for a code without a registered text; the loop then tries the next error in the queue.
    if (const char* text = ERR_reason_error_string(error)) {
      reason = text;
    }
  }
  return reason.empty() ? "TLS failure" : reason;
}

// Reports whatever this thread's error queue holds, so callers clear the queue before the OpenSSL
// call whose failure they report.
[[noreturn]] void ThrowTlsError(const std::string& prefix) {
  throw ETlsError(prefix + TakeOpenSslReason());
}

using SocketState = TlsStream::SocketState;

// Returns a byte count, 0 at the end of the stream, or -1: with the retry flag when the socket has
// nothing yet, without it (and with FError set) on a real failure. With 5 first bytes, a request
// for 3 gets 3, a request for 16 gets the remaining 2, and only the next one reaches recv.
int BioRead(BIO* bio, char* data, int size) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make SSL_get_error report a wait where the stream
  // has ended or failed.
  BIO_clear_retry_flags(bio);
  if (size <= 0) {
    return 0;
  }
  const std::size_t first_left = state->FFirstBytes.size() - state->FFirstOffset;
  if (first_left > 0) {
    const std::size_t count = std::min(first_left, static_cast<std::size_t>(size));
    std::memcpy(data, state->FFirstBytes.data() + state->FFirstOffset, count);
    state->FFirstOffset += count;
    return static_cast<int>(count);
  }
  const auto length = static_cast<std::size_t>(size);
  const ssize_t received =
      RetryInterrupted([&] { return ::recv(state->FDescriptor, data, length, 0); });
  if (received >= 0) {
    return static_cast<int>(received);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // Kept at once, since errno may have been overwritten by the time Classify asks for the cause.
  state->FError = errno;
  return -1;
}

int BioWrite(BIO* bio, const char* data, int size) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto length = static_cast<std::size_t>(std::max(size, 0));
  const ssize_t sent =
      RetryInterrupted([&] { return ::send(state->FDescriptor, data, length, MSG_NOSIGNAL); });
  if (sent >= 0) {
    return static_cast<int>(sent);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(bio);
    return -1;
  }
  state->FError = errno;
  return -1;
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 as a failed write, so flush
// has to answer 1. Other commands get 0, "not supported".
long BioControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Writes go straight to the socket, so there is never anything to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Made once, on first use, and shared by all sessions; C++ makes the initialisation thread-safe.
  // If it throws, the next call tries again.
  static const OpenSslPtr<BIO_METHOD, BIO_meth_free> method = [] {
    OpenSslPtr<BIO_METHOD, BIO_meth_free> made(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wendlock socket"));
    if (!made) {
      ThrowTlsError("Cannot make the socket BIO: ");
    }
    BIO_meth_set_read(made.get(), BioRead);
    BIO_meth_set_write(made.get(), BioWrite);
    BIO_meth_set_ctrl(made.get(), BioControl);
    BIO_meth_set_create(made.get(), BioCreate);
    return made;
  }();
  return method.get();
}

// A context with the settings both sides share: the minimum version, security level 0 where
// TLS 1.0 or 1.1 must still work (OpenSSL 3 refuses them above it), a peer that closes
// without close_notify counting as a close, and writes that report partial progress.
OpenSslPtr<SSL_CTX, SSL_CTX_free> MakeContext(const SSL_METHOD* method, int secure_level) {
  ERR_clear_error();
  OpenSslPtr<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(method));
  if (!context) {
    ThrowTlsError("Cannot make a TLS context: ");
  }
  const int minimum = MinimumTlsVersion(secure_level);
  // 0 leaves OpenSSL's own minimum version in place.
  if (minimum != 0) {
    if (SSL_CTX_set_min_proto_version(context.get(), minimum) != 1) {
      ThrowTlsError("Cannot set the TLS version: ");
    }
    if (minimum < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(context.get(), 0);
    }
  }
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The second mode lets a caller repeat an unfinished write from another address, as long as the
  // bytes are the same; without it OpenSSL rejects the moved buffer.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

// An empty name skips its file, so a client without a certificate loads nothing. The pair is
// compared only when both were given.
void LoadCertificateAndKey(SSL_CTX* context, const std::string& certificate_file,
                           const std::string& key_file) {
  if (!certificate_file.empty() &&
      SSL_CTX_use_certificate_chain_file(context, certificate_file.c_str()) != 1) {
    ThrowTlsError("Cannot load certificate " + certificate_file + ": ");
  }
  if (!key_file.empty() &&
      SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    ThrowTlsError("Cannot load key " + key_file + ": ");
  }
  if (!certificate_file.empty() && !key_file.empty() && SSL_CTX_check_private_key(context) != 1) {
    ThrowTlsError("Key " + key_file + " does not match certificate " + certificate_file + ": ");
  }
}

}  // namespace

// Levels 1 to 4 rise from TLS 1.0 to 1.3, but the scale does not go on: 5 and above fall back to
// TLS 1.2, and 0 or a negative level sets no minimum.
int MinimumTlsVersion(int secure_level) {
  switch (secure_level) {
    case 1:
      return TLS1_VERSION;
    case 2:
      return TLS1_1_VERSION;
    case 3:
      return TLS1_2_VERSION;
    case 4:
      return TLS1_3_VERSION;
    default:
      return secure_level > 4 ? TLS1_2_VERSION : 0;
  }
}

TlsServerContext::TlsServerContext(const std::string& certificate_file, const std::string& key_file,
                                   int secure_level)
    : FContext(MakeContext(TLS_server_method(), secure_level)) {
  // Checked here because LoadCertificateAndKey accepts empty names, which suits only the client.
  if (certificate_file.empty() || key_file.empty()) {
    throw ETlsError("A TLS server needs a certificate and a key");
  }
  LoadCertificateAndKey(FContext.get(), certificate_file, key_file);
}

TlsClientContext::TlsClientContext(int secure_level, const std::string& certificate_file,
                                   const std::string& key_file)
    : FContext(MakeContext(TLS_client_method(), secure_level)) {
  LoadCertificateAndKey(FContext.get(), certificate_file, key_file);
}

// Sets up the session without touching the network; Handshake does the first exchange. The caller
// keeps the descriptor open for as long as the stream is used.
TlsStream::TlsStream(SSL_CTX* context, TlsRole role, int descriptor,
                     std::vector<std::uint8_t> first_bytes)
    : FSocket(std::make_unique<SocketState>()) {
  FSocket->FDescriptor = descriptor;
  FSocket->FFirstBytes = std::move(first_bytes);
  ERR_clear_error();
  FSession.reset(SSL_new(context));
  if (!FSession) {
    ThrowTlsError("Cannot make a TLS session: ");
  }
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) {
    ThrowTlsError("Cannot make a TLS session: ");
  }
  BIO_set_data(bio, FSocket.get());
  // The session owns the BIO from here on, for both directions.
  SSL_set_bio(FSession.get(), bio, bio);
  if (role == TlsRole::kServer) {
    SSL_set_accept_state(FSession.get());
  } else {
    SSL_set_connect_state(FSession.get());
  }
}

TlsStream::~TlsStream() = default;

// Turns a failed call's result into a wait or a close, or throws. Call it straight after that call
// on the same thread: SSL_get_error also looks at the thread's error queue, which is why callers
// empty it first.
StreamWait TlsStream::Classify(int result) {
  const int error = SSL_get_error(FSession.get(), result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      ERR_clear_error();
      return StreamWait::kReadable;
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return StreamWait::kWritable;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return StreamWait::kClosed;
    case SSL_ERROR_SYSCALL:
      // After a fatal error OpenSSL must not be asked for a shutdown; SendClose checks this flag.
      FFailed = true;
      if (FSocket->FError != 0) {
        ERR_clear_error();
        ThrowSocketError(FSocket->FError);
      }
      // No errno and no queued error: the stream simply ended, as when BioRead returned 0.
      if (ERR_peek_error() == 0) {
        return StreamWait::kClosed;
      }
      ThrowTlsError("");
    default:
      FFailed = true;
      ThrowTlsError("");
  }
}

// kNone means done. After kReadable or kWritable, wait for the socket and call again.
StreamWait TlsStream::Handshake() {
  ERR_clear_error();
  FSocket->FError = 0;
  const int result = SSL_do_handshake(FSession.get());
  if (result == 1) {
    return StreamWait::kNone;
  }
  const StreamWait wait = Classify(result);
  if (wait == StreamWait::kClosed) {
    FFailed = true;
    throw ETlsError("Connection closed during the TLS handshake");
  }
  return wait;
}

StreamResult TlsStream::ReadSome(std::span<std::uint8_t> buffer) {
  ERR_clear_error();
  FSocket->FError = 0;
  std::size_t count = 0;
  const int result = SSL_read_ex(FSession.get(), buffer.data(), buffer.size(), &count);
  if (result == 1) {
    return {count, StreamWait::kNone};
  }
  return {0, Classify(result)};
}

// May take only part of the bytes: of 40000, one call can accept a single record of 16384, and the
// caller sends the rest. After a wait, repeat the call with the same bytes. The wait can be
// kReadable too, when TLS itself must read first.
StreamResult TlsStream::WriteSome(std::span<const std::uint8_t> bytes) {
  ERR_clear_error();
  FSocket->FError = 0;
  std::size_t count = 0;
  const int result = SSL_write_ex(FSession.get(), bytes.data(), bytes.size(), &count);
  if (result == 1) {
    return {count, StreamWait::kNone};
  }
  const StreamWait wait = Classify(result);
  if (wait == StreamWait::kClosed) {
    // The peer's close_notify arrived while we still had data for it.
    ThrowSocketError(EPIPE);
  }
  return {0, wait};
}

// Decrypted bytes that polling the descriptor cannot show. Reading 4096 bytes of a 16384-byte
// record leaves 12288 here, so look before waiting on the socket.
std::size_t TlsStream::BufferedCount() const {
  return static_cast<std::size_t>(std::max(SSL_pending(FSession.get()), 0));
}

// Tries once to send close_notify and does not wait for the peer's. Before the handshake is
// finished SSL_shutdown would be an error, so nothing is sent.
void TlsStream::SendClose() noexcept {
  if (FFailed || FClosing || SSL_is_init_finished(FSession.get()) != 1) {
    return;
  }
  FClosing = true;
  ERR_clear_error();
  static_cast<void>(SSL_shutdown(FSession.get()));
  ERR_clear_error();
}

std::string TlsStream::ProtocolName() const { return SSL_get_version(FSession.get()); }

}  // namespace wendlock::platform
