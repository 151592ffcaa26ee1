// Placeholder until the certificate generator lands: no certificate is available.
#include "core/certificate.h"

namespace wendlock::core {

bool MakeCert() { return false; }

}  // namespace wendlock::core
