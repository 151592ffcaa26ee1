// The event log: the filters, the time stamp, the writes to standard output and to Wendlock.log
// under the one log lock, and the text clean-up helpers for log lines.
#include "core/event_log.h"

#include <mutex>

#include "core/globals.h"
#include "platform/date_time.h"
#include "platform/output_files.h"

namespace wendlock::core {
namespace {

// Every write to standard output and to the log file happens under FLogLock.
struct LogState {
  std::mutex FLogLock;
  platform::AppendFile FLogFile{"log file"};
};

// Made on first use, so no log line can run before it exists.
LogState& Log() {
  static LogState state;
  return state;
}

// Appends one finished line (with its newline), opening the file first when it is closed.
// Under FLogLock.
void WriteLog(std::string_view line) {
  platform::AppendFile& file = Log().FLogFile;
  if (!file.IsOpen()) {
    file.Open(Core().FAppPath + kLogFileName);
  }
  file.WriteAll(line);
}

void AppendEscapedByte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// U+202A to U+202E and U+2066 to U+2069 in UTF-8 (E2 80 AA to AE, E2 81 A6 to A9) start at
// `i`: bidirectional controls, which make a terminal show the text around them reordered.
[[nodiscard]] bool IsBidiControlAt(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) {
    return false;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

}  // namespace

void LogLine(std::string_view text, bool https, bool error) {
  const CoreGlobals& core = Core();
  if (https && !core.FConfHTTPS) {
    return;
  }
  if (error && !core.FConfError) {
    return;
  }
  // The line is made before the lock, so threads that log at once wait only for each other's
  // writes, not for each other's time stamps.
  std::string line = "[" + platform::FormatDateTime(core.FConfTime, platform::Now()) + "] ";
  line += text;
  line += '\n';
  std::lock_guard lock(Log().FLogLock);
  platform::WriteStandardOutput(line);
  if (core.FConfLog) {
    WriteLog(line);
  }
}

void ShowError(std::string_view text) { LogLine("[Main] " + std::string(text), false, false); }

bool HaveLog() {
  LogState& log = Log();
  std::lock_guard lock(log.FLogLock);
  return log.FLogFile.IsOpen();
}

void CloseLog() {
  LogState& log = Log();
  std::lock_guard lock(log.FLogLock);
  if (log.FLogFile.IsOpen()) {
    log.FLogFile.Close();
  }
}

void WriteConsoleRaw(std::string_view bytes) {
  std::lock_guard lock(Log().FLogLock);
  platform::WriteStandardOutput(bytes);
}

std::string CleanMessage(std::string_view message) {
  std::string result;
  result.reserve(message.size());
  for (const char c : message) {
    if (c == '\r') {
      continue;
    }
    result += c == '\n' ? ' ' : c;
  }
  return result;
}

std::string EscapeClientText(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscapedByte(result, byte);
      continue;
    }
    // U+0080 to U+009F in UTF-8 (C2 80 to C2 9F): C1 controls such as CSI, which some
    // terminals obey as much as ESC [.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        AppendEscapedByte(result, byte);
        AppendEscapedByte(result, next);
        ++i;
        continue;
      }
    }
    if (IsBidiControlAt(text, i)) {
      for (const char sequence_byte : text.substr(i, 3)) {
        AppendEscapedByte(result, static_cast<unsigned char>(sequence_byte));
      }
      i += 2;
      continue;
    }
    result += text[i];
  }
  return result;
}

}  // namespace wendlock::core
