// The time-stamp patterns of the event log, under the C locale the process runs in, and the
// clock difference.
#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace wendlock::platform {
namespace {

// A local wall-clock moment, whatever the time zone of the machine.
DateTime LocalMoment(int year, int month, int day, int hour, int minute, int second,
                     int millisecond) {
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out itself whether daylight saving time applies at that
  // moment. A fixed 0 or 1 could shift the hour in some time zones.
  tm.tm_isdst = -1;
  const std::time_t time = std::mktime(&tm);
  // mktime works in whole seconds, so the milliseconds are added afterwards.
  return DateTime(std::chrono::seconds(time)) + std::chrono::milliseconds(millisecond);
}

// One pattern and the exact text it must give for the moment under test.
struct PatternCase {
  std::string pattern;
  std::string text;
};

// EXPECT rather than ASSERT lets the remaining cases run after a mismatch. The pattern is printed
// because every case fails at the same source line.
void ExpectPatterns(DateTime moment, const std::vector<PatternCase>& cases) {
  for (const PatternCase& c : cases) {
    EXPECT_EQ(FormatDateTime(c.pattern, moment), c.text) << "pattern: \"" << c.pattern << "\"";
  }
}

// Thursday 7 March 2024, 14:05:09.123.
const DateTime kAfternoon = LocalMoment(2024, 3, 7, 14, 5, 9, 123);

// A single letter gives the number without padding and a doubled one pads it to two digits. Longer
// runs act like the longest known form: "hhh" gives 14, "nnn" gives 05 and "yyyyyy" gives 2024.
// The year differs, as "y" already gives two digits and "yyy" gives four. Upper-case letters mean
// the same as lower-case ones.
TEST(FormatDateTime, GivesNumbersOfTheDateAndTime) {
  ExpectPatterns(kAfternoon, {
                                 {"yy-mm-dd hh:nn:ss", "24-03-07 14:05:09"},
                                 {"y", "24"},
                                 {"yyy", "2024"},
                                 {"yyyyyy", "2024"},
                                 {"m", "3"},
                                 {"d", "7"},
                                 {"dd", "07"},
                                 {"h", "14"},
                                 {"hhh", "14"},
                                 {"n", "5"},
                                 {"nnn", "05"},
                                 {"s", "9"},
                                 {"ss", "09"},
                                 {"z", "123"},
                                 {"zzzz", "123"},
                                 {"YY-MM-DD HH:NN:SS", "24-03-07 14:05:09"},
                                 {"e", "2024"},
                             });
  // Every part here is small enough to show its padding, which the 14 and 123 of the afternoon
  // would hide. Millisecond 6 becomes 6, 06 or 006 by the number of letters, while "y" still gives
  // 09.
  const DateTime early = LocalMoment(2009, 1, 2, 3, 4, 5, 6);
  ExpectPatterns(early, {
                            {"y", "09"},
                            {"mm/dd", "01/02"},
                            {"h:n:s", "3:4:5"},
                            {"z", "6"},
                            {"zz", "06"},
                            {"zzz", "006"},
                        });
}

// The letter m is the month unless the last field before it was the hour. In "hh:mm:ss mm" the
// first mm follows hh and gives minute 05, while the second follows ss and gives month 03. Colons,
// spaces and quoted text keep the link to the hour, but an unquoted x breaks it. Three letters
// name the month even after an hour.
TEST(FormatDateTime, ReadsMAfterHAsTheMinute) {
  ExpectPatterns(kAfternoon, {
                                 {"hh:mm", "14:05"},
                                 {"h mm", "14 05"},
                                 {"mm/dd", "03/07"},
                                 {"hh:mm:ss mm", "14:05:09 03"},
                                 {"hh'x'mm", "14x05"},
                                 {"hhxmm", "14x03"},
                                 {"hh:mmm", "14:Mar"},
                             });
}

// The expected texts hold for the C locale only, so another locale in the process would change
// them. An empty pattern gives the same as "c", the short date followed by the long time.
TEST(FormatDateTime, UsesTheNamesAndFormatsOfTheLocale) {
  ExpectPatterns(kAfternoon, {
                                 {"mmm", "Mar"},
                                 {"mmmm", "March"},
                                 {"mmmmmm", "March"},
                                 {"ddd", "Thu"},
                                 {"dddd", "Thursday"},
                                 {"aaa", "Thu"},
                                 {"aaaa", "Thursday"},
                                 {"ddddd", "03/07/24"},
                                 {"dddddd", "Thursday, March 07, 2024"},
                                 {"t", "14:05"},
                                 {"tt", "14:05:09"},
                                 {"c", "03/07/24 14:05:09"},
                                 {"", "03/07/24 14:05:09"},
                                 {"g", "AD"},
                                 {"yyyy/mm/dd", "2024/03/07"},
                             });
  // At exactly midnight "c" leaves the time out and gives the date alone.
  ExpectPatterns(LocalMoment(2024, 3, 7, 0, 0, 0, 0), {{"c", "03/07/24"}});
}

// The hour has to look ahead in the pattern: 14 becomes 2 only if an unquoted marker comes later.
// A marker before the hour, or one in quotes, leaves it at 14. The chosen half is copied with the
// letter case of the pattern, so "Am/pM" gives "pM" in the afternoon.
TEST(FormatDateTime, ShowsTwelveHoursWhenAHalfDayMarkerFollows) {
  ExpectPatterns(kAfternoon, {
                                 {"h:nn am/pm", "2:05 pm"},
                                 {"h:nn AM/PM", "2:05 PM"},
                                 {"h:nn Am/pM", "2:05 pM"},
                                 {"h:nn a/p", "2:05 p"},
                                 {"h:nn A/P", "2:05 P"},
                                 {"h:nn ampm", "2:05 PM"},
                                 {"am/pm h", "pm 14"},
                                 {"hh 'am/pm'", "14 am/pm"},
                             });
  // These three moments cover the edges of the twelve-hour clock: 13 becomes 1, while hour 0 and
  // hour 12 both show as 12 and differ only in the marker.
  ExpectPatterns(LocalMoment(2024, 3, 7, 13, 5, 0, 0), {{"h:nn am/pm", "1:05 pm"}});
  ExpectPatterns(LocalMoment(2024, 3, 7, 0, 30, 0, 0), {{"h:nn am/pm", "12:30 am"}});
  ExpectPatterns(LocalMoment(2024, 3, 7, 12, 30, 0, 0), {{"h:nn a/p", "12:30 p"}});
}

// Either kind of quote encloses literal text, and an unclosed one runs to the end of the pattern.
// A doubled quote ends one piece and starts the next, so 'it''s' gives "its" without an
// apostrophe. One or two letters a form no field and are copied, as are bytes outside ASCII.
TEST(FormatDateTime, CopiesQuotedTextAndOtherCharacters) {
  ExpectPatterns(kAfternoon, {
                                 {"hh 'h' nn", "14 h 05"},
                                 {"\"yy\"-yy", "yy-24"},
                                 {"'it''s' d", "its 7"},
                                 {"'unclosed hh", "unclosed hh"},
                                 {"[hh] #1 -_", "[14] #1 -_"},
                                 {"a", "a"},
                                 {"aa q", "aa q"},
                                 {"\xC3\xA9 hh", "\xC3\xA9 14"},
                             });
}

TEST(AbsMillisecondsBetween, IsTheDistanceEitherWayRound) {
  const DateTime a = LocalMoment(2024, 3, 7, 14, 5, 9, 123);
  const DateTime b = a + std::chrono::milliseconds(1500);
  EXPECT_EQ(AbsMillisecondsBetween(a, b), 1500);
  // The plain difference is negative in this order, so the sign has to be dropped.
  EXPECT_EQ(AbsMillisecondsBetween(b, a), 1500);
  EXPECT_EQ(AbsMillisecondsBetween(a, a), 0);
  // At the two ends of the range the expected answer is the largest 64-bit value, not a wrapped
  // difference.
  EXPECT_EQ(AbsMillisecondsBetween(DateTime::max(), DateTime::min()),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace wendlock::platform
