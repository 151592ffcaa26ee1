// Placeholder; replaced by the real implementation.
#include "core/byte_size.h"

namespace wendlock::core {
std::string ByteToSize(std::int64_t, bool) { return ""; }
}
