// ShutdownGroup: the sockets one connection's thread may block on (its client and any target
// or listener it opened), so that another thread can wake it by shutting them all down.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace wendlock::platform {

// A set of socket descriptors that are shut down together. Connection joins its group when it
// is made and leaves it before it closes its descriptor, so a shutdown never reaches a number
// that was closed and reused. Once shut down, a group shuts down every socket that joins later
// at once: a connection refused before its thread runs cannot open anything usable.
// Any thread may call every method; the group must outlive its members.
class ShutdownGroup final {
 public:
  ShutdownGroup() = default;
  ShutdownGroup(const ShutdownGroup&) = delete;
  ShutdownGroup& operator=(const ShutdownGroup&) = delete;

  // Shuts down both directions of every member, now and of every later member.
  void ShutdownAll() noexcept;
  [[nodiscard]] bool IsShutDown() const noexcept {
    return FShutDown.load(std::memory_order_acquire);
  }
  // Ends the input of every member, now and of every later member, and lets writes go on:
  // reads report a close once what is pending has been taken, so a relay passes on every byte
  // it has read and ends. ShutdownAll still ends everything.
  void ShutdownReads() noexcept;
  [[nodiscard]] bool AreReadsShutDown() const noexcept {
    return FReadsShutDown.load(std::memory_order_acquire);
  }

  // Adds `descriptor`; when the group is already shut down, the socket is shut down at once.
  void Join(int descriptor);
  // Removes `descriptor`; call before closing it.
  void Leave(int descriptor) noexcept;

 private:
  std::mutex FLock;
  std::vector<int> FMembers;  // guarded by FLock
  std::atomic<bool> FShutDown{false};
  std::atomic<bool> FReadsShutDown{false};
};

}  // namespace wendlock::platform
