// Byte counts for people ("117.74 MB", "1.5 KB/s"), and the items' KB settings in bytes.
#pragma once

#include <cstdint>
#include <string>

namespace wendlock::core {

[[nodiscard]] std::string ByteToSize(std::int64_t value, bool per_sec);

// An item's buffer setting in KB as bytes, clamped to the 32-bit range: a hand-edited
// settings file may hold a value whose product would overflow.
[[nodiscard]] std::int32_t BufferBytes(std::int32_t kilobytes);

}  // namespace wendlock::core
