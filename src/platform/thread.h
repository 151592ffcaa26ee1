// Thread: a joinable thread with a chosen stack size, so that thousands of connection threads
// fit in memory (std::thread cannot set one).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace wendlock::platform {

// Stack of a connection thread. The deepest path measured (stack painted, the unit and e2e
// suites: TLS handshakes, PBKDF2 checks, host-file name lookups, exceptions) uses under
// 13 KiB; 128 KiB leaves room for what was not measured (PCRE2 alone puts 20 KiB of match
// frames on the stack). Only touched pages cost memory. Sanitizers need several times the
// stack of a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kConnectionStackSize = 2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr std::size_t kConnectionStackSize = 2 * 1024 * 1024;
#else
inline constexpr std::size_t kConnectionStackSize = 128 * 1024;
#endif
#else
inline constexpr std::size_t kConnectionStackSize = 128 * 1024;
#endif

// Asks the scheduler to run the calling thread soon after it wakes, for a thread whose work
// between waits is short and must not wait behind busy ones (a listener, whose kernel queue
// overflows when it runs late): a short time slice, which Linux 6.12 and later honour by
// letting the thread preempt threads with longer slices. Nothing where the kernel does not
// support it.
void RequestShortTimeSlice() noexcept;

// Gives the pages of the calling thread's stack below the caller's frame back to the system,
// for a thread that settles into a long wait after a deeper path (a relay after its
// handshake): a page the thread touches again comes back, zeroed, when it does. Nothing on a
// thread that Thread did not start. Costs a system call; call it once per settling.
void ReleaseStackBelowCaller() noexcept;

// A running or finished thread that must be joined. Move-only; the destructor joins a thread
// that is still joinable, so no thread outlives its owner. Start, Join and the destructor
// belong to the owner's thread (or to one thread the owner hands the object to).
class Thread final {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `body` on a new thread with `stack_size` bytes of stack (0: the system's default).
  // An exception that escapes `body` is discarded. Throws EError with the system's message
  // when no thread can be made.
  [[nodiscard]] static Thread Start(std::function<void()> body, std::size_t stack_size = 0);

  // Waits for the thread to end; nothing when not joinable.
  void Join() noexcept;
  [[nodiscard]] bool IsJoinable() const { return FJoinable; }

 private:
  pthread_t FHandle{};
  bool FJoinable = false;
};

}  // namespace wendlock::platform
