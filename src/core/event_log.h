// The event log: every message of the system is one LogLine call, time-stamped, written to
// standard output and, when logging is on, appended to Wendlock.log. One lock serialises all
// writes to standard output and to the file. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace wendlock::core {

// Writes "[" + stamp + "] " + text and a line feed. `https` marks an HTTP proxy connection
// event (shown only with the https setting), `error` a connection error detail (shown only
// with the error setting). Throws EInOutError when a write fails; the lock is released first.
void LogLine(std::string_view text, bool https, bool error);

// LogLine("[Main] " + text, false, false): the refusal reasons of the administration.
void ShowError(std::string_view text);

// True while the log file is open.
[[nodiscard]] bool HaveLog();

// Closes the log file when it is open. Main thread (shutdown).
void CloseLog();

// Writes `bytes` to standard output as they are and flushes, under the log lock: the terminal
// title sequence and the top-level error report.
void WriteConsoleRaw(std::string_view bytes);

// The text of an exception for a log line: carriage returns removed, line feeds made blanks.
[[nodiscard]] std::string CleanMessage(std::string_view message);

// Escapes control characters of text a client sent, so that it cannot forge log lines or
// reach the operator's terminal as escape sequences: every byte below 32, DEL, and the UTF-8
// forms of U+0080 to U+009F (C1 controls such as CSI) and of the bidirectional controls
// U+202A to U+202E and U+2066 to U+2069 become "\xHH" (upper-case hex), byte by byte;
// everything else stays as it is. Meant for reading, not for reversing: a backslash the
// client sent is not escaped. Any thread.
[[nodiscard]] std::string EscapeClientText(std::string_view text);

}  // namespace wendlock::core
