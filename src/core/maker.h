// The maker's fixed addresses: the update server and the contact mailbox shown in the update
// notice and written into the self-signed certificate.
#pragma once

namespace wendlock::core {

inline constexpr const char* kUpdateHost = "updates.trevlo.net";
inline constexpr const char* kContactEmail = "support@trevlo.net";

}  // namespace wendlock::core
