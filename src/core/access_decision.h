// Access decisions for incoming clients: the first enabled matching rule decides, no match
// lets the client in. Listener and UDP threads; reads the lists without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/access_restriction.h"

namespace wendlock::core {

// The rules in their order; a deleted rule leaves a null slot.
using AccessRules = std::vector<std::unique_ptr<TAccessRestriction>>;
// The current address of the enabled domain resolver named `name`; empty when there is none,
// it is disabled or it has no address yet. Called on listener and UDP threads.
using DomainAddressLookup = std::function<std::string(const std::string& name)>;

// Hands the decisions what they read: the layer that holds the rules and the resolvers sets
// both once at start-up. Until then no rule exists and no resolver name matches. Main thread,
// while no service runs.
void SetAccessSources(const AccessRules* rules, DomainAddressLookup domain_address);

// `own_host` and `own_port` are the item's configured host and port, `rem_host` and
// `rem_port` the client's address text and source port.
[[nodiscard]] bool HaveAccess(const std::string& own_host, const std::string& rem_host,
                              std::int32_t own_port, std::int32_t rem_port);

// The remote-host test of one rule: an address literal compared as text, otherwise the
// current address of the enabled domain resolver of that name.
[[nodiscard]] bool AccessDomainHost(const std::string& rule_host, const std::string& client_host);

}  // namespace wendlock::core
