// What a relay needs to splice(2): a pipe of its own between two sockets, and the hold on
// SIGPIPE that a splice into a vanished peer raises (splice has no MSG_NOSIGNAL).
#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>

namespace wendlock::platform {

// A non-blocking pipe, both ends closed with it. Owner thread.
class SplicePipe final {
 public:
  // No value when the system gives no pipe now (descriptors used up): splice is then not used.
  [[nodiscard]] static std::optional<SplicePipe> Open();
  ~SplicePipe();
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&&) = delete;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  [[nodiscard]] int In() const { return FIn; }
  [[nodiscard]] int Out() const { return FOut; }
  // Bytes the pipe holds at most.
  [[nodiscard]] std::size_t Capacity() const { return FCapacity; }

 private:
  SplicePipe(int out, int in, std::size_t capacity);

  int FOut;  // read end
  int FIn;   // write end
  std::size_t FCapacity;
};

// Blocks SIGPIPE on the calling thread while it lives, and at its end takes back a SIGPIPE
// raised meanwhile, so the process's own handling never sees it. The constructing thread.
class SigpipeHold final {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t FOldMask{};
  bool FWasBlocked = false;
};

}  // namespace wendlock::platform
