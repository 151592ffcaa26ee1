// Values shared between threads. Each holder guards one value; a read or a write is one whole
// operation, so a reader sees a value either before or after a change, never torn.
// Any thread may call every method.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/date_time.h"

namespace wendlock::platform {

// A text under its own lock.
class SafeString final {
 public:
  SafeString() = default;
  SafeString(const SafeString&) = delete;
  SafeString& operator=(const SafeString&) = delete;

  [[nodiscard]] std::string Get() const {
    std::lock_guard lock(FLock);
    return FValue;
  }
  void Set(std::string value) {
    std::lock_guard lock(FLock);
    FValue = std::move(value);
  }
  [[nodiscard]] bool IsEmpty() const {
    std::lock_guard lock(FLock);
    return FValue.empty();
  }
  // True when the held text equals `other` exactly; saves a copy on hot paths.
  [[nodiscard]] bool Equals(std::string_view other) const {
    std::lock_guard lock(FLock);
    return FValue == other;
  }

 private:
  mutable std::mutex FLock;
  std::string FValue;
};

// A small trivially copyable value (integer, boolean, date-time) held in an atomic.
template <typename T>
class SafeValue final {
 public:
  SafeValue() = default;
  SafeValue(const SafeValue&) = delete;
  SafeValue& operator=(const SafeValue&) = delete;

  [[nodiscard]] T Get() const { return FValue.load(std::memory_order_acquire); }
  void Set(T value) { FValue.store(value, std::memory_order_release); }

 private:
  std::atomic<T> FValue{};
};

using SafeInt32 = SafeValue<std::int32_t>;
using SafeBool = SafeValue<bool>;
using SafeDateTime = SafeValue<DateTime>;

// A 64-bit counter changed only by atomic operations.
class Counter64 final {
 public:
  Counter64() = default;
  Counter64(const Counter64&) = delete;
  Counter64& operator=(const Counter64&) = delete;

  [[nodiscard]] std::int64_t Get() const { return FValue.load(std::memory_order_relaxed); }
  void Set(std::int64_t value) { FValue.store(value, std::memory_order_relaxed); }
  void Add(std::int64_t amount) { FValue.fetch_add(amount, std::memory_order_relaxed); }
  void Increment() { Add(1); }
  void Decrement() { Add(-1); }
  // Returns the old value and stores `value` in one step, so no concurrent Add is lost.
  std::int64_t Exchange(std::int64_t value) {
    return FValue.exchange(value, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> FValue{0};
};

}  // namespace wendlock::platform
