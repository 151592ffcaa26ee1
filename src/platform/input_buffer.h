// InputBuffer: the bytes a connection has read and its caller has not yet taken, in one
// growable block that is reused, so a relay does not allocate per read. The block is made by
// the first Reserve, so a buffer that never receives costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace wendlock::platform {

// Owned by one Connection; one thread.
class InputBuffer final {
 public:
  [[nodiscard]] std::size_t Size() const { return FEnd - FStart; }
  [[nodiscard]] bool IsEmpty() const { return FEnd == FStart; }
  // True once a block has been made (and not released since).
  [[nodiscard]] bool HasStorage() const { return FStorage != nullptr; }
  [[nodiscard]] std::size_t Capacity() const { return FCapacity; }
  [[nodiscard]] std::span<const std::uint8_t> Data() const {
    return {FStorage.get() + FStart, Size()};
  }

  // Space for `count` more bytes after the held ones, moving or growing the block as needed.
  // Only the bytes named to Commit become part of the buffer.
  [[nodiscard]] std::span<std::uint8_t> Reserve(std::size_t count) {
    if (FCapacity - FEnd < count) {
      MakeRoom(count);
    }
    return {FStorage.get() + FEnd, count};
  }
  void Commit(std::size_t count) { FEnd += count; }

  // Drops the first `count` held bytes (at most Size()).
  void Consume(std::size_t count) {
    FStart += count;
    if (FStart >= FEnd) {
      FStart = 0;
      FEnd = 0;
    }
  }
  // Copies up to out.size() held bytes into `out` and drops them; returns the count.
  std::size_t Take(std::span<std::uint8_t> out) {
    const std::size_t count = out.size() < Size() ? out.size() : Size();
    if (count > 0) {
      std::memcpy(out.data(), FStorage.get() + FStart, count);
    }
    Consume(count);
    return count;
  }
  [[nodiscard]] std::vector<std::uint8_t> TakeAll() {
    std::vector<std::uint8_t> bytes(Data().begin(), Data().end());
    Consume(Size());
    return bytes;
  }
  void Clear() { Consume(Size()); }
  // Gives the block back when nothing is held; the next Reserve makes a new one.
  void ReleaseIfEmpty() {
    if (IsEmpty()) {
      FStorage.reset();
      FCapacity = 0;
    }
  }

 private:
  void MakeRoom(std::size_t count) {
    const std::size_t held = Size();
    if (FCapacity >= held + count) {
      std::memmove(FStorage.get(), FStorage.get() + FStart, held);
    } else {
      const std::size_t capacity = held + count > 2 * FCapacity ? held + count : 2 * FCapacity;
      auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (held > 0) {
        std::memcpy(storage.get(), FStorage.get() + FStart, held);
      }
      FStorage = std::move(storage);
      FCapacity = capacity;
    }
    FStart = 0;
    FEnd = held;
  }

  std::unique_ptr<std::uint8_t[]> FStorage;
  std::size_t FCapacity = 0;
  std::size_t FStart = 0;
  std::size_t FEnd = 0;
};

}  // namespace wendlock::platform
