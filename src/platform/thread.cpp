// Thread on pthreads, for the stack size.
#include "platform/thread.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

// The usable stack of a thread that Thread started (guard page excluded); zero elsewhere.
constinit thread_local std::uintptr_t tStackLow = 0;
constinit thread_local std::uintptr_t tStackHigh = 0;

void RememberStack() noexcept {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) {
    return;
  }
  void* low = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attributes, &low, &size) == 0) {
    tStackLow = reinterpret_cast<std::uintptr_t>(low);
    tStackHigh = tStackLow + size;
  }
  ::pthread_attr_destroy(&attributes);
}

void* RunBody(void* argument) {
  RememberStack();
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
    // A thread body reports its own failures; nothing may leave it and end the process.
  }
  return nullptr;
}

// pthread_attr_t with its destroy on every path.
class ThreadAttributes final {
 public:
  ThreadAttributes() { ::pthread_attr_init(&FAttributes); }
  ~ThreadAttributes() { ::pthread_attr_destroy(&FAttributes); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* Get() { return &FAttributes; }

 private:
  pthread_attr_t FAttributes{};
};

[[noreturn]] void ThrowThreadError(int error) {
  throw EError("Cannot create thread: " + std::system_category().message(error));
}

// The shortest slice Linux accepts for a normal thread.
constexpr std::uint64_t kShortSliceNanoseconds = 100'000;

// struct sched_attr of sched_setattr(2), first version; the kernel's header clashes with
// glibc's sched.h.
struct SchedAttributes {
  std::uint32_t FSize;
  std::uint32_t FPolicy;
  std::uint64_t FFlags;
  std::int32_t FNice;
  std::uint32_t FPriority;
  std::uint64_t FRuntime;
  std::uint64_t FDeadline;
  std::uint64_t FPeriod;
};

}  // namespace

void RequestShortTimeSlice() noexcept {
  SchedAttributes attributes{};
  attributes.FSize = sizeof attributes;
  attributes.FPolicy = SCHED_OTHER;
  attributes.FRuntime = kShortSliceNanoseconds;
  // glibc has no wrapper for sched_setattr(2); a kernel without custom slices ignores the value
  // or refuses, and either leaves the thread as it was.
  static_cast<void>(::syscall(SYS_sched_setattr, 0, &attributes, 0U));
}

// Room left below this function's frame for its own call into the system.
constexpr std::uintptr_t kReleaseMargin = 512;

void ReleaseStackBelowCaller() noexcept {
  // The frame itself, not a local: a sanitizer may keep locals on a stack of its own.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= tStackLow + kReleaseMargin || here > tStackHigh) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t end = (here - kReleaseMargin) & ~(page - 1);
  if (end > tStackLow) {
    static_cast<void>(::madvise(reinterpret_cast<void*>(tStackLow), end - tStackLow, MADV_DONTNEED));
  }
}

Thread::Thread(Thread&& other) noexcept
    : FHandle(other.FHandle), FJoinable(std::exchange(other.FJoinable, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    FHandle = other.FHandle;
    FJoinable = std::exchange(other.FJoinable, false);
  }
  return *this;
}

Thread Thread::Start(std::function<void()> body, std::size_t stack_size) {
  ThreadAttributes attributes;
  if (stack_size > 0) {
    const int error = ::pthread_attr_setstacksize(attributes.Get(), stack_size);
    if (error != 0) {
      ThrowThreadError(error);
    }
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  Thread thread;
  const int error = ::pthread_create(&thread.FHandle, attributes.Get(), RunBody, owned.get());
  if (error != 0) {
    ThrowThreadError(error);
  }
  // The new thread owns the body from here on.
  static_cast<void>(owned.release());
  thread.FJoinable = true;
  return thread;
}

void Thread::Join() noexcept {
  if (!FJoinable) {
    return;
  }
  ::pthread_join(FHandle, nullptr);
  FJoinable = false;
}

}  // namespace wendlock::platform
