// Byte builders of the SOCKS and proxy tests: a string from a list of byte values, and the
// username/password sub-negotiation a client sends after choosing that method.
#pragma once

#include <initializer_list>
#include <string>

namespace wendlock::test {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

inline std::string SocksCredentials(int version, const std::string& user,
                                    const std::string& password) {
  return Bytes({version, static_cast<int>(user.size())}) + user +
         Bytes({static_cast<int>(password.size())}) + password;
}

}  // namespace wendlock::test
