// Thread on pthreads, for the stack size.
#include "platform/thread.h"

#include <memory>
#include <system_error>
#include <utility>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

void* RunBody(void* argument) {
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

}  // namespace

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
