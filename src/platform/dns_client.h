// The DNS client: one standard query (RFC 1035) over UDP to one server, and the pure reader of
// its answer. Messages are built and read with the C library's resolver routines, never by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace wendlock::platform {

inline constexpr std::uint16_t kDnsPort = 53;

// The record types a lookup asks for, with their values on the wire.
enum class DnsType : std::uint16_t { kA = 1, kAAAA = 28 };

// One record of an answer's answer section.
struct DnsRecord {
  // The record type as on the wire (1 A, 5 CNAME, 28 AAAA, ...).
  std::uint16_t FType = 0;
  // The address in inet_ntop form (so IPv6 in lower case) for an A or AAAA record of class IN
  // whose data has the address's length; empty for every other record.
  std::string FAddress;
};

// The query: `id`, recursion desired, one question for `name` of `type`, class IN. Throws
// EDnsError when `name` cannot be asked for (a label over 63 bytes, a name over 255).
[[nodiscard]] std::vector<std::uint8_t> BuildDnsQuery(std::string_view name, DnsType type,
                                                      std::uint16_t id);

// Reads `message` as the answer to the query of BuildDnsQuery(name, type, id). Pure: no
// descriptor, any thread, any bytes.
// No value: the message is no answer to that query and must be ignored (shorter than a header,
// another id, not a response, not exactly one question, or another question; the name is
// compared without regard to ASCII letter case, as DNS names are).
// Otherwise the records of the answer section in message order. Throws EDnsError for an
// error reply (RCODE not 0), a truncated answer (TC) and an answer that is malformed past its
// question.
[[nodiscard]] std::optional<std::vector<DnsRecord>> ParseDnsAnswer(
    std::span<const std::uint8_t> message, std::uint16_t id, std::string_view name,
    DnsType type);

struct DnsQuery {
  // The server, an IPv4 or IPv6 literal of `FFamily`.
  std::string FServer;
  IpVersion FFamily = IpVersion::kIPv4;
  std::uint16_t FPort = kDnsPort;
  std::string FName;
  DnsType FType = DnsType::kA;
  // The longest wait for the answer; 0 or less: no wait beyond what has already arrived.
  std::chrono::milliseconds FWait{5000};
};

// Sends one query with a random id from an ephemeral port and waits up to FWait for its
// answer. Only a datagram from the server's address and port that ParseDnsAnswer takes for
// the answer counts; everything else is dropped and the wait goes on. Returns the answer's
// records in message order. Throws ETimeout when no answer came in time, EDnsError as
// ParseDnsAnswer and for a server text that is no literal of FFamily, ESocketError when the
// network fails. Any thread; blocks the caller for up to FWait.
[[nodiscard]] std::vector<DnsRecord> QueryDns(const DnsQuery& query);

}  // namespace wendlock::platform
