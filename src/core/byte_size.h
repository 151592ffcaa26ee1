// Byte counts for people: "117.74 MB", "1.5 KB/s".
#pragma once

#include <cstdint>
#include <string>

namespace wendlock::core {

[[nodiscard]] std::string ByteToSize(std::int64_t value, bool per_sec);

}  // namespace wendlock::core
