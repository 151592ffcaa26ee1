// Shared pieces of the fuzz targets: the check that turns a broken invariant into a finding,
// and a reader that takes control values off the front of an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wendlock::fuzz {

// A broken invariant is a finding: trap, so that libFuzzer keeps the input.
inline void Require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// Takes control bytes from the front of an input; what is left is the text under test.
class FuzzInput final {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : FRest(reinterpret_cast<const char*>(data), size) {}

  // The next byte, or 0 when the input is used up.
  [[nodiscard]] std::uint8_t TakeByte() {
    if (FRest.empty()) {
      return 0;
    }
    const auto byte = static_cast<std::uint8_t>(FRest.front());
    FRest.remove_prefix(1);
    return byte;
  }

  // The next `count` bytes (at most 8) as a little-endian number.
  [[nodiscard]] std::uint64_t TakeNumber(std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      value |= static_cast<std::uint64_t>(TakeByte()) << (8 * i);
    }
    return value;
  }

  [[nodiscard]] std::string_view Rest() const { return FRest; }

 private:
  std::string_view FRest;
};

}  // namespace wendlock::fuzz
