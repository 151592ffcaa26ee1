// The -new and -edit actions: test the operator's options, call the kind's administration,
// print the result and save; and the value words that turn -prot and -secure into the
// administration's argument texts. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendlock::core {

// The fifteen normalised option texts of the command line.
struct OptionTexts {
  std::string name, host, port, prot, remhost, remport, user, pass, secure, buffer, queue, limit,
      wait, enable, allow;
};

// `type` is the trimmed, lower-cased type word.
void RunNewAction(const std::string& type, OptionTexts options);
void RunEditAction(const std::string& type, OptionTexts options);

// A proxy server's protocol word as the texts of AFive, AFour and AHTTP ("1" or "0").
struct ProxyProtocolTexts {
  std::string five, four, http;
};
[[nodiscard]] ProxyProtocolTexts ProxyProtocolArguments(std::string_view prot);

// A port mapper's protocol word as the texts of ATCP and AUDP.
struct MapperProtocolTexts {
  std::string tcp, udp;
};
[[nodiscard]] MapperProtocolTexts MapperProtocolArguments(std::string_view prot);

// A domain resolver's protocol word as the text of AFour.
[[nodiscard]] std::string DomainProtocolArgument(std::string_view prot);

// The TLS word as the text of ASecure: "1" to "4" for "tls10" to "tls13", else "0".
[[nodiscard]] std::string SecureArgument(std::string_view secure);

// The TLS word that stands for a stored level: "none" for 0, else "tls1" + (level - 1).
[[nodiscard]] std::string SecureWord(std::int32_t level);

}  // namespace wendlock::core
