// libFuzzer target for the reader of DNS answers, whose bytes any host on the path can forge.
// Any message must be ignored, read or refused with EDnsError and nothing else; what is read
// holds only addresses of the record's own type; an answer ignores another id; and an answer
// built from a real query with records of the input's addresses reads back to those records.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/dns_client.h"
#include "platform/errors.h"

namespace {

using wendlock::fuzz::FuzzInput;
using wendlock::fuzz::Require;
using wendlock::platform::DnsRecord;
using wendlock::platform::DnsType;
namespace platform = wendlock::platform;

using Answer = std::optional<std::vector<DnsRecord>>;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

// ParseDnsAnswer, with its one documented exception taken as a refusal.
bool Parse(std::span<const std::uint8_t> message, std::uint16_t id, std::string_view name,
           DnsType type, Answer& answer) {
  try {
    answer = platform::ParseDnsAnswer(message, id, name, type);
    return true;
  } catch (const platform::EDnsError&) {
    return false;
  }
}

bool IsAddressText(int family, const std::string& text) {
  unsigned char wire[16];
  char back[INET6_ADDRSTRLEN];
  return ::inet_pton(family, text.c_str(), wire) == 1 &&
         ::inet_ntop(family, wire, back, sizeof back) != nullptr && text == back;
}

void CheckRecords(const std::vector<DnsRecord>& records) {
  for (const DnsRecord& record : records) {
    if (record.FAddress.empty()) {
      continue;
    }
    Require(record.FType == kTypeA || record.FType == kTypeAAAA);
    Require(IsAddressText(record.FType == kTypeA ? AF_INET : AF_INET6, record.FAddress));
  }
}

void AppendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The answer a server would send to `query`: the query's header as a response with
// `addresses` (4 or 16 bytes each) as records of `type` named by a pointer to the question.
std::vector<std::uint8_t> BuildAnswer(std::vector<std::uint8_t> query, DnsType type,
                                      std::string_view addresses, std::size_t count) {
  const std::size_t length = type == DnsType::kA ? 4 : 16;
  query[2] |= 0x80;  // QR: a response
  query[3] = 0x80;   // RA, RCODE 0
  query[6] = static_cast<std::uint8_t>(count >> 8);
  query[7] = static_cast<std::uint8_t>(count & 0xFF);
  for (std::size_t i = 0; i < count; ++i) {
    AppendU16(query, 0xC00C);
    AppendU16(query, static_cast<std::uint16_t>(type));
    AppendU16(query, 1);
    AppendU16(query, 0);
    AppendU16(query, 60);
    AppendU16(query, static_cast<std::uint16_t>(length));
    for (std::size_t k = 0; k < length; ++k) {
      query.push_back(static_cast<std::uint8_t>(addresses[i * length + k]));
    }
  }
  return query;
}

void CheckBuiltAnswer(std::string_view name, DnsType type, std::uint16_t id,
                      std::string_view addresses) {
  std::vector<std::uint8_t> query;
  try {
    query = platform::BuildDnsQuery(name, type, id);
  } catch (const platform::EDnsError&) {
    return;
  }
  const std::size_t length = type == DnsType::kA ? 4 : 16;
  const std::size_t count = std::min<std::size_t>(addresses.size() / length, 8);
  const std::vector<std::uint8_t> message = BuildAnswer(query, type, addresses, count);
  Answer answer;
  Require(Parse(message, id, name, type, answer) && answer.has_value());
  Require(answer->size() == count);
  for (std::size_t i = 0; i < count; ++i) {
    char text[INET6_ADDRSTRLEN];
    Require(::inet_ntop(type == DnsType::kA ? AF_INET : AF_INET6, addresses.data() + i * length,
                        text, sizeof text) != nullptr);
    Require((*answer)[i].FType == static_cast<std::uint16_t>(type) &&
            (*answer)[i].FAddress == text);
  }
  // The same answer under another id is no answer to this query.
  Require(Parse(message, static_cast<std::uint16_t>(id + 1), name, type, answer) &&
          !answer.has_value());
}

}  // namespace

// Input: two bytes of id, one control byte (bit 0: AAAA, else A; bits 1-7: the length of the
// name), the name, then the message. The message's bytes also serve as the addresses of the
// answer built for the name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const auto id = static_cast<std::uint16_t>(input.TakeNumber(2));
  const std::uint8_t control = input.TakeByte();
  const DnsType type = (control & 1) != 0 ? DnsType::kAAAA : DnsType::kA;
  const std::string_view rest = input.Rest();
  const std::string_view name = rest.substr(0, control >> 1);
  const std::string_view message_bytes = rest.substr(name.size());
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(message_bytes.data()), message_bytes.size());

  Answer answer;
  if (Parse(message, id, name, type, answer) && answer) {
    CheckRecords(*answer);
  }
  CheckBuiltAnswer(name, type, id, message_bytes);
  return 0;
}
