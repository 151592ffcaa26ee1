// The DNS client: the query built by res_mkquery, the answer read by ns_initparse and
// ns_parserr, and the wait for the one datagram that answers the query.
#include "platform/dns_client.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "platform/ascii_case.h"
#include "platform/errors.h"

namespace wendlock::platform {
namespace {

// A UDP datagram is never longer, so every answer is read whole.
constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kHeaderSize = NS_HFIXEDSZ;
// The fixed part of a question after its name: type and class.
constexpr std::size_t kQuestionTail = 2 * NS_INT16SZ;
constexpr std::size_t kIPv4Length = 4;
constexpr std::size_t kIPv6Length = 16;

HEADER ReadHeader(std::span<const std::uint8_t> message) {
  HEADER header;
  std::memcpy(&header, message.data(), sizeof header);
  return header;
}

// The name as ns_name_ntop writes it after a round trip through the wire form, so that it
// compares with what ns_parserr expands from a message; no value for a name that has no
// wire form.
std::optional<std::string> CanonicalName(std::string_view name) {
  const std::string text(name);
  std::array<unsigned char, NS_MAXCDNAME> wire{};
  if (::ns_name_pton(text.c_str(), wire.data(), wire.size()) == -1) {
    return std::nullopt;
  }
  std::array<char, NS_MAXDNAME> canonical{};
  if (::ns_name_ntop(wire.data(), canonical.data(), canonical.size()) == -1) {
    return std::nullopt;
  }
  return std::string(canonical.data());
}

// ns_parserr expands the root name to "", ns_name_ntop writes it "."; no other name has a
// trailing dot in either.
std::string_view RootAsEmpty(std::string_view name) { return name == "." ? "" : name; }

// True when the one question of `message` (whose header said so) is `name`, `type`, class IN.
// Only the header and the question are read, so an answer whose later sections are broken
// still shows whether it belongs to the query.
bool HasQuestion(std::span<const std::uint8_t> message, std::string_view name, DnsType type) {
  const unsigned char* start = message.data();
  const unsigned char* end = start + message.size();
  const int name_length = ::dn_skipname(start + kHeaderSize, end);
  if (name_length < 0) {
    return false;
  }
  const std::size_t question_end = kHeaderSize + static_cast<std::size_t>(name_length) + kQuestionTail;
  if (question_end > message.size()) {
    return false;
  }
  // The header and the question alone, with the other sections' counts set to 0.
  std::vector<unsigned char> head(start, start + question_end);
  HEADER header = ReadHeader(message);
  header.ancount = 0;
  header.nscount = 0;
  header.arcount = 0;
  std::memcpy(head.data(), &header, sizeof header);
  ns_msg handle{};
  ns_rr question{};
  if (::ns_initparse(head.data(), static_cast<int>(head.size()), &handle) == -1 ||
      ::ns_parserr(&handle, ns_s_qd, 0, &question) == -1) {
    return false;
  }
  const std::optional<std::string> expected = CanonicalName(name);
  return expected && question.type == static_cast<std::uint16_t>(type) &&
         question.rr_class == ns_c_in &&
         EqualsCaseless(RootAsEmpty(question.name), RootAsEmpty(*expected));
}

std::string RcodeText(int rcode) {
  switch (rcode) {
    case ns_r_formerr:
      return "format error";
    case ns_r_servfail:
      return "server failure";
    case ns_r_nxdomain:
      return "name does not exist";
    case ns_r_notimpl:
      return "not implemented";
    case ns_r_refused:
      return "query refused";
    default:
      return "error " + std::to_string(rcode);
  }
}

std::string AddressText(const ns_rr& record) {
  if (record.rr_class != ns_c_in) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (record.type == ns_t_a && record.rdlength == kIPv4Length) {
    ::inet_ntop(AF_INET, record.rdata, text, sizeof text);
    return text;
  }
  if (record.type == ns_t_aaaa && record.rdlength == kIPv6Length) {
    ::inet_ntop(AF_INET6, record.rdata, text, sizeof text);
    return text;
  }
  return "";
}

// A query id no off-path sender can predict.
std::uint16_t RandomQueryId() {
  std::random_device source;
  return static_cast<std::uint16_t>(source());
}

bool IsFromServer(const SocketAddress& sender, const SocketAddress& server) {
  return sender.Family() == server.Family() && sender.Port() == server.Port() &&
         sender.IpText() == server.IpText();
}

}  // namespace

std::vector<std::uint8_t> BuildDnsQuery(std::string_view name, DnsType type, std::uint16_t id) {
  const std::string text(name);
  std::array<unsigned char, NS_PACKETSZ> buffer{};
  const int length = ::res_mkquery(ns_o_query, text.c_str(), ns_c_in, static_cast<int>(type),
                                   nullptr, 0, nullptr, buffer.data(),
                                   static_cast<int>(buffer.size()));
  if (length < static_cast<int>(kHeaderSize)) {
    throw EDnsError("Invalid domain name for a DNS query: " + text);
  }
  // The id is ours, and the flags are fixed whatever the system's resolver options say.
  HEADER header = ReadHeader({buffer.data(), kHeaderSize});
  header.id = htons(id);
  header.rd = 1;
  header.ad = 0;
  header.cd = 0;
  std::memcpy(buffer.data(), &header, sizeof header);
  return {buffer.begin(), buffer.begin() + length};
}

std::optional<std::vector<DnsRecord>> ParseDnsAnswer(std::span<const std::uint8_t> message,
                                                     std::uint16_t id, std::string_view name,
                                                     DnsType type) {
  if (message.size() < kHeaderSize) {
    return std::nullopt;
  }
  const HEADER header = ReadHeader(message);
  if (ntohs(header.id) != id || header.qr != 1 || header.opcode != ns_o_query ||
      ntohs(header.qdcount) != 1 || !HasQuestion(message, name, type)) {
    return std::nullopt;
  }
  if (header.rcode != ns_r_noerror) {
    throw EDnsError("DNS server replied with an error: " + RcodeText(header.rcode));
  }
  if (header.tc != 0) {
    throw EDnsError("DNS answer truncated");
  }
  ns_msg handle{};
  if (::ns_initparse(message.data(), static_cast<int>(message.size()), &handle) == -1) {
    throw EDnsError("Malformed DNS answer");
  }
  std::vector<DnsRecord> records;
  const int count = handle._counts[ns_s_an];
  for (int i = 0; i < count; ++i) {
    ns_rr record{};
    if (::ns_parserr(&handle, ns_s_an, i, &record) == -1) {
      throw EDnsError("Malformed DNS answer");
    }
    records.push_back({.FType = record.type, .FAddress = AddressText(record)});
  }
  return records;
}

std::vector<DnsRecord> QueryDns(const DnsQuery& query) {
  const std::optional<SocketAddress> server =
      SocketAddress::Parse(query.FServer, query.FPort, query.FFamily);
  if (!server) {
    throw EDnsError("Invalid DNS server address: " + query.FServer);
  }
  const std::uint16_t id = RandomQueryId();
  const std::vector<std::uint8_t> message = BuildDnsQuery(query.FName, query.FType, id);
  const Socket socket = Socket::Open(query.FFamily, SOCK_DGRAM);
  const auto wait = std::max(query.FWait, std::chrono::milliseconds::zero());
  const Deadline deadline = DeadlineAfter(wait);
  socket.SendTo(message, *server);
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  // The deadline is tested before every datagram, so a stream of stray datagrams cannot
  // stretch the wait.
  while (Clock::now() < *deadline) {
    if (PollOne(socket.Descriptor(), POLLIN, deadline) == 0) {
      break;
    }
    SocketAddress sender;
    const std::optional<std::size_t> received = socket.ReceiveFrom(buffer, sender);
    if (!received || !IsFromServer(sender, *server)) {
      continue;
    }
    std::optional<std::vector<DnsRecord>> records =
        ParseDnsAnswer({buffer.data(), *received}, id, query.FName, query.FType);
    if (records) {
      return std::move(*records);
    }
  }
  throw ETimeout("No answer from DNS server " + query.FServer + " within " +
                 std::to_string(wait.count()) + " ms");
}

}  // namespace wendlock::platform
