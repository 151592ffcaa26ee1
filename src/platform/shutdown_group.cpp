// ShutdownGroup: shutting down a connection's sockets from another thread.
#include "platform/shutdown_group.h"

#include <sys/socket.h>

#include <algorithm>

namespace wendlock::platform {

void ShutdownGroup::ShutdownAll() noexcept {
  std::lock_guard lock(FLock);
  FShutDown.store(true, std::memory_order_release);
  for (const int descriptor : FMembers) {
    ::shutdown(descriptor, SHUT_RDWR);
  }
}

void ShutdownGroup::ShutdownReads() noexcept {
  std::lock_guard lock(FLock);
  FReadsShutDown.store(true, std::memory_order_release);
  // Wakes every thread that waits to read; the members' reads then see the flag.
  for (const int descriptor : FMembers) {
    ::shutdown(descriptor, SHUT_RD);
  }
}

void ShutdownGroup::Join(int descriptor) {
  std::lock_guard lock(FLock);
  FMembers.push_back(descriptor);
  if (FShutDown.load(std::memory_order_acquire)) {
    ::shutdown(descriptor, SHUT_RDWR);
  } else if (FReadsShutDown.load(std::memory_order_acquire)) {
    ::shutdown(descriptor, SHUT_RD);
  }
}

void ShutdownGroup::Leave(int descriptor) noexcept {
  std::lock_guard lock(FLock);
  const auto found = std::find(FMembers.begin(), FMembers.end(), descriptor);
  if (found != FMembers.end()) {
    FMembers.erase(found);
  }
}

}  // namespace wendlock::platform
