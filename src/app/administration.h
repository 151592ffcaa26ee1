// The administration of the four item kinds: Check (validate), New (create, index or -1),
// Edit (overwrite, by current name), Show (one-line listing or a not-found text). All
// arguments are texts; empty or unreadable numbers and booleans take the kind's defaults.
// Main thread, while no service runs.
#pragma once

#include <cstdint>
#include <string>

namespace wendlock::app {

using Text = const std::string&;

bool CheckProxyServer(Text name, Text host, Text port);
std::int32_t NewProxyServer(Text name, Text host, Text port, Text five, Text four, Text http,
                            Text user, Text pass, Text secure, Text enable, Text queue,
                            Text limit, Text buffer, Text wait);
bool EditProxyServer(Text old_name, Text new_name, Text host, Text port, Text five, Text four,
                     Text http, Text user, Text pass, Text secure, Text enable, Text queue,
                     Text limit, Text buffer, Text wait);
[[nodiscard]] std::string ShowProxyServer(Text name);

bool CheckPortMapper(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port);
std::int32_t NewPortMapper(Text name, Text own_host, Text own_port, Text rem_host, Text rem_port,
                           Text tcp, Text udp, Text secure, Text enable, Text queue, Text limit,
                           Text buffer, Text wait);
bool EditPortMapper(Text old_name, Text new_name, Text own_host, Text own_port, Text rem_host,
                    Text rem_port, Text tcp, Text udp, Text secure, Text enable, Text queue,
                    Text limit, Text buffer, Text wait);
[[nodiscard]] std::string ShowPortMapper(Text name);

bool CheckDomainResolver(Text name);
std::int32_t NewDomainResolver(Text name, Text four, Text enable, Text wait);
bool EditDomainResolver(Text old_name, Text new_name, Text four, Text enable, Text wait);
[[nodiscard]] std::string ShowDomainResolver(Text name);

bool CheckAccessRestriction(Text name, Text own_host, Text own_port, Text rem_host,
                            Text rem_port);
std::int32_t NewAccessRestriction(Text name, Text own_host, Text own_port, Text rem_host,
                                  Text rem_port, Text enable, Text allow);
bool EditAccessRestriction(Text old_name, Text name, Text own_host, Text own_port, Text rem_host,
                           Text rem_port, Text enable, Text allow);
[[nodiscard]] std::string ShowAccessRestriction(Text name);

}  // namespace wendlock::app
