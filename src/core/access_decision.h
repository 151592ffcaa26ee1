// Access decisions for incoming clients: the first enabled matching rule decides, no match
// lets the client in. Listener and UDP threads; reads the lists without a lock.
#pragma once

#include <cstdint>
#include <string>

namespace wendlock::core {

// `own_host` and `own_port` are the item's configured host and port, `rem_host` and
// `rem_port` the client's address text and source port.
[[nodiscard]] bool HaveAccess(const std::string& own_host, const std::string& rem_host,
                              std::int32_t own_port, std::int32_t rem_port);

// The remote-host test of one rule: an address literal compared as text, otherwise the
// current address of the enabled domain resolver of that name.
[[nodiscard]] bool AccessDomainHost(const std::string& rule_host, const std::string& client_host);

}  // namespace wendlock::core
