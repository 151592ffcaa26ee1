// The one exception hierarchy of the system. The top-level report prints Kind(), a short
// readable name, so every class says its own.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wendlock::platform {

class EError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  [[nodiscard]] virtual const char* Kind() const noexcept { return "EError"; }
};

// A file could not be opened, read, written, flushed or closed.
class EInOutError : public EError {
 public:
  using EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "EInOutError"; }
};

// The form of every file failure: "<what>: <the system's reason for `error`> - <path>".
[[noreturn]] inline void ThrowFileError(std::string_view what, int error, std::string_view path) {
  throw EInOutError(std::string(what) + ": " + std::strerror(error) + " - " + std::string(path));
}

// A system call of the network layer failed.
class ESocketError : public EError {
 public:
  using EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "ESocketError"; }
};

// The peer closed its side of the connection.
class EConnClosedGracefully : public EError {
 public:
  EConnClosedGracefully() : EError("Connection Closed Gracefully.") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EConnClosedGracefully"; }
};

// A wait for the network ran out of time.
class ETimeout : public EError {
 public:
  using EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "ETimeout"; }
};

// A DNS lookup failed: an error reply, a truncated or malformed answer, a name that cannot be
// asked for.
class EDnsError : public EError {
 public:
  using EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "EDnsError"; }
};

// TLS set-up or handshake failed.
class ETlsError : public EError {
 public:
  using EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "ETlsError"; }
};

// The certificate or key could not be loaded or made.
class ECertError : public EError {
 public:
  using EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "ECertError"; }
};

// A peer broke the protocol of a server component.
class EProtocolError : public EError {
 public:
  using EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "EProtocolError"; }
};

}  // namespace wendlock::platform
