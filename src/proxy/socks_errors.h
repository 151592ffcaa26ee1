// The SOCKS server's error classes: one base and a class per refusal, each with its fixed
// message. The item's exception handler logs the message; the top-level report prints Kind().
#pragma once

#include "platform/errors.h"

namespace wendlock::proxy {

class EIdSocksSvrException : public platform::EError {
 public:
  using platform::EError::EError;
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrException"; }
};

// SOCKS5 with authentication required and the user name and password method not offered.
class EIdSocksSvrNotSupported : public EIdSocksSvrException {
 public:
  EIdSocksSvrNotSupported() : EIdSocksSvrException("Not supported") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrNotSupported"; }
};

// The authentication handler refused the client (SOCKS4 or SOCKS5).
class EIdSocksSvrInvalidLogin : public EIdSocksSvrException {
 public:
  EIdSocksSvrInvalidLogin() : EIdSocksSvrException("Invalid Login") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrInvalidLogin"; }
};

// A SOCKS5 request with an address type other than IPv4, domain name or IPv6.
class EIdSocksSvrSocks5WrongATYP : public EIdSocksSvrException {
 public:
  EIdSocksSvrSocks5WrongATYP() : EIdSocksSvrException("Wrong SOCKS5-ATYP") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrSocks5WrongATYP"; }
};

// The version byte names a version the server does not serve.
class EIdSocksSvrWrongSocksVer : public EIdSocksSvrException {
 public:
  EIdSocksSvrWrongSocksVer() : EIdSocksSvrException("Wrong SOCKS-version") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrWrongSocksVer"; }
};

// A command other than CONNECT or BIND (UDP ASSOCIATE included).
class EIdSocksSvrWrongSocksCmd : public EIdSocksSvrException {
 public:
  EIdSocksSvrWrongSocksCmd() : EIdSocksSvrException("Wrong SOCKS-Command") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrWrongSocksCmd"; }
};

// A veto hook refused the command.
class EIdSocksSvrAccessDenied : public EIdSocksSvrException {
 public:
  EIdSocksSvrAccessDenied() : EIdSocksSvrException("Access Denied") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrAccessDenied"; }
};

// Kept for completeness of the family; nothing raises it.
class EIdSocksSvrUnexpectedClose : public EIdSocksSvrException {
 public:
  EIdSocksSvrUnexpectedClose() : EIdSocksSvrException("Unexpected Close") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrUnexpectedClose"; }
};

// The peer that connected to a BIND port failed the peer check.
class EIdSocksSvrPeerMismatch : public EIdSocksSvrException {
 public:
  EIdSocksSvrPeerMismatch() : EIdSocksSvrException("Peer IP mismatch") {}
  [[nodiscard]] const char* Kind() const noexcept override { return "EIdSocksSvrPeerMismatch"; }
};

}  // namespace wendlock::proxy
