// The outputs the event log writes to: a file opened for appending and standard output, with
// the system's reasons for a failure turned into EInOutError.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace wendlock::platform {

// A file descriptor opened for appending, so every write lands at the end even when another
// process appends to the same file. Not thread-safe: the caller serialises its use.
class AppendFile final {
 public:
  // `what` names the file in the error messages, e.g. "log file".
  explicit AppendFile(std::string what) : FWhat(std::move(what)) {}
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  [[nodiscard]] bool IsOpen() const { return FFd != -1; }

  // Opens `path` for appending, creating it empty (0666 less the umask) when it is missing.
  // A directory or any other failure throws EInOutError "Cannot open " + what + ": " + the
  // reason + " - " + `path`; the file then stays closed.
  void Open(const std::string& path);

  // Hands the whole of `bytes` to the system (there is no buffer to flush after it), or
  // throws EInOutError "Cannot write " + what + ...
  void WriteAll(std::string_view bytes) const;

  // Closes the file; it counts as closed afterwards even when close(2) reports an error
  // ("Cannot close " + what + ...), because the descriptor is gone either way.
  void Close();

 private:
  std::string FWhat;
  int FFd = -1;
  std::string FPath;
};

// Writes and flushes `bytes` to standard output through stdio, which keeps the order with
// anything else written there; throws EInOutError "Cannot write standard output: " + the
// reason + " - stdout". The caller serialises its writes.
void WriteStandardOutput(std::string_view bytes);

}  // namespace wendlock::platform
