// The top-level error report: the one line that an error reaching the program entry leaves on
// standard output before the process exits with code 1. Main thread.
#pragma once

#include <exception>
#include <string>

namespace wendlock::core {

// "[" + kind + "] Exception: " + the message with carriage returns removed and line feeds
// made blanks + a line feed. The kind is Kind() for our own errors and a short name of ours
// for the standard library's ("EOutOfMemory", "EOSError", "EError").
[[nodiscard]] std::string FatalReport(const std::exception_ptr& error);

// Writes FatalReport(error) straight to standard output under the log lock (no time stamp,
// never into the log file), then exits with code 1 at once: no item is stopped, the log file
// is not closed and no static destructor runs.
[[noreturn]] void ReportAndExit(const std::exception_ptr& error) noexcept;

}  // namespace wendlock::core
