// The process's own self-signed certificate and RSA key in the application directory.
// Main thread (item start-up).
#pragma once

#include <string>

namespace wendlock::core {

// Where the certificate and the key live: the application directory and their fixed names.
[[nodiscard]] std::string CertFilePath();
[[nodiscard]] std::string KeyFilePath();

// Makes sure a usable certificate and its key exist, generating a new pair when there is no
// valid certificate; true when both files exist afterwards. Throws ECertError when an existing
// certificate cannot be read or generation fails.
bool MakeCert();

}  // namespace wendlock::core
