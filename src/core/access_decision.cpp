// Access decisions: the first enabled rule that matches the item's configured host and port
// and the client's address and source port decides; without a match the client is let in.
// Listener and UDP receiving threads; the lists are only read, each field through its holder.
#include "core/access_decision.h"

#include <utility>

#include "core/validators.h"

namespace wendlock::core {
namespace {

// Set at start-up, before any listener thread runs, and only read afterwards.
const AccessRules* gRules = nullptr;
DomainAddressLookup gDomainAddress;

[[nodiscard]] bool MatchesPort(std::int32_t rule_port, std::int32_t port) {
  return rule_port == 0 || rule_port == port;
}

[[nodiscard]] bool Matches(const TAccessRestriction& rule, const std::string& own_host,
                           const std::string& rem_host, std::int32_t own_port,
                           std::int32_t rem_port) {
  const std::string rule_own_host = rule.FOwnHost.Get();
  if (!IsZeroIPv46(rule_own_host) && rule_own_host != own_host) {
    return false;
  }
  if (!MatchesPort(rule.FOwnPort.Get(), own_port)) {
    return false;
  }
  const std::string rule_rem_host = rule.FRemHost.Get();
  if (!IsZeroIPv46(rule_rem_host) && !AccessDomainHost(rule_rem_host, rem_host)) {
    return false;
  }
  return MatchesPort(rule.FRemPort.Get(), rem_port);
}

}  // namespace

void SetAccessSources(const AccessRules* rules, DomainAddressLookup domain_address) {
  gRules = rules;
  gDomainAddress = std::move(domain_address);
}

bool HaveAccess(const std::string& own_host, const std::string& rem_host, std::int32_t own_port,
                std::int32_t rem_port) {
  // A client that connects from the item's own configured address is always let in.
  if (own_host == rem_host) {
    return true;
  }
  if (gRules == nullptr) {
    return true;
  }
  const AccessRules& rules = *gRules;
  const std::size_t length = rules.size();
  for (std::size_t i = 0; i < length; ++i) {
    const TAccessRestriction* rule = rules[i].get();
    if (rule == nullptr || !rule->FIsEnable.Get()) {
      continue;
    }
    if (Matches(*rule, own_host, rem_host, own_port, rem_port)) {
      return rule->FIsAllow.Get();
    }
  }
  return true;
}

bool AccessDomainHost(const std::string& rule_host, const std::string& client_host) {
  if (IsIPv46(rule_host)) {
    return rule_host == client_host;
  }
  if (!gDomainAddress) {
    return false;
  }
  // A resolver without an address yet matches no client.
  const std::string address = gDomainAddress(rule_host);
  return !address.empty() && address == client_host;
}

}  // namespace wendlock::core
