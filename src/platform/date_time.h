// Local wall-clock date-times with millisecond resolution, and their formatting by the
// time-stamp patterns of the event log ("yy-mm-dd hh:nn:ss" and the like).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendlock::platform {

// A moment of the system clock in whole milliseconds. The default value (the clock's epoch)
// stands for "far in the past".
using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// The current moment. Any thread.
[[nodiscard]] DateTime Now();

// The clock seam: while a source is set, Now() returns what it returns instead of the system
// clock; nullptr restores the system clock. Lets tests move the wall clock (minutes ahead,
// an hour back) without waiting. Set it while no other thread depends on the time.
using NowSource = DateTime (*)();
void SetNowSourceForTesting(NowSource source);

// |a - b| in whole milliseconds; a clock set back makes the difference large, not negative.
[[nodiscard]] std::int64_t AbsMillisecondsBetween(DateTime a, DateTime b);

// Formats `moment` (shown in local time) by `pattern`: y, m, d, h, n, s, z runs, am/pm, a/p,
// ampm, quoted literals, "/" and ":" and the other pattern items of the event log. An empty
// pattern behaves as "c". Names and markers are the process locale's; the process stays in
// the C locale, where the formats read: short date (ddddd) "03/07/24", long date (dddddd)
// "Thursday, March 07, 2024", short time (t) "14:05", long time (tt) "14:05:09", ampm "PM";
// the era year (e) is the year and the era name (g) "AD". Any thread.
[[nodiscard]] std::string FormatDateTime(std::string_view pattern, DateTime moment);

}  // namespace wendlock::platform
