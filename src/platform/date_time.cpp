// The clock, and the time-stamp patterns of the event log. Names, markers and the date and time
// formats come from the process locale through strftime(3) and nl_langinfo(3); the process
// never calls setlocale(3), so under it they are those of the C locale.
#include "platform/date_time.h"

#include <langinfo.h>

#include <array>
#include <atomic>
#include <ctime>
#include <limits>
#include <vector>

#include "platform/ascii_case.h"

namespace wendlock::platform {
namespace {

// The locale-dependent formats that the pattern items name. The C locale has no long date and
// no short time of its own, so those two are fixed strftime patterns built from the locale's
// names and numbers.
constexpr const char* kShortDateFormat = "%x";            // 03/07/24
constexpr const char* kLongDateFormat = "%A, %B %d, %Y";  // Thursday, March 07, 2024
constexpr const char* kShortTimeFormat = "%H:%M";         // 14:05
constexpr const char* kLongTimeFormat = "%X";             // 14:05:09
constexpr const char* kGregorianEraName = "AD";

// The moment in local time, split into the fields the pattern items show.
struct LocalTime {
  std::tm tm{};
  int millisecond = 0;
};

LocalTime ToLocalTime(DateTime moment) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(moment);
  LocalTime local;
  local.millisecond = static_cast<int>((moment - seconds).count());
  const std::time_t time = static_cast<std::time_t>(seconds.time_since_epoch().count());
  if (::localtime_r(&time, &local.tm) == nullptr) {
    local.tm = std::tm{};
    local.tm.tm_mday = 1;
  }
  return local;
}

// `format` is always one of the fixed formats of this file, never outside text.
std::string Strftime(const char* format, const std::tm& tm) {
  std::array<char, 256> buffer{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &tm);
#pragma GCC diagnostic pop
  return std::string(buffer.data(), length);
}

// The first character of the locale's date or time format that is not part of a conversion:
// "/" in "%m/%d/%y", ":" in "%H:%M:%S".
char LocaleSeparator(nl_item format_item, char fallback) {
  const std::string_view format = ::nl_langinfo(format_item);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      return format[i];
    }
    ++i;
    while (i < format.size() && (format[i] == 'E' || format[i] == 'O')) {
      ++i;
    }
  }
  return fallback;
}

void AppendNumber(std::string& out, long value, std::size_t min_digits) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (digits.size() < min_digits) {
    digits.insert(0, min_digits - digits.size(), '0');
  }
  if (value < 0) {
    out += '-';
  }
  out += digits;
}

constexpr bool IsLetter(char c) { return AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z'; }

enum class ItemKind {
  kLiteral,
  kYear,
  kMonth,
  kMinute,
  kDay,
  kHour,
  kSecond,
  kMillisecond,
  kTime,
  kDateAndTime,
  kAmPm,        // "am/pm": two letters of the pattern
  kAP,          // "a/p": one letter of the pattern
  kLocaleAmPm,  // "ampm"
  kWeekday,     // "aaa" (count 3), "aaaa" (count 4)
  kEraYear,
  kEraName,
  kDateSeparator,
  kTimeSeparator,
};

struct Item {
  ItemKind kind;
  std::size_t count = 1;
  // For literals the text; for am/pm and a/p the pattern's own letters.
  std::string_view text;
};

[[nodiscard]] bool IsHalfDayItem(ItemKind kind) {
  return kind == ItemKind::kAmPm || kind == ItemKind::kAP || kind == ItemKind::kLocaleAmPm;
}

// Splits a pattern into its items. Letters are matched without regard to case and a run of the
// same letter is one item; "m" after the letter "h" (the nearest letter before it, quoted
// text not counted) is the minute.
class PatternReader final {
 public:
  explicit PatternReader(std::string_view pattern) : FRest(pattern) {}

  [[nodiscard]] std::vector<Item> ReadAll() {
    std::vector<Item> items;
    while (!FRest.empty()) {
      items.push_back(ReadItem());
    }
    return items;
  }

 private:
  Item ReadItem() {
    const char first = FRest.front();
    if (first == '"' || first == '\'') {
      return ReadQuoted(first);
    }
    if (first == '/') {
      return Take(1, ItemKind::kDateSeparator);
    }
    if (first == ':') {
      return Take(1, ItemKind::kTimeSeparator);
    }
    if (!IsLetter(first)) {
      return Take(1, ItemKind::kLiteral);
    }
    const char letter = AsciiLower(first);
    if (letter == 'a') {
      return ReadHalfDayOrWeekday();
    }
    const char previous_letter = FLastLetter;
    FLastLetter = letter;
    const std::size_t count = RunLength(letter);
    switch (letter) {
      case 'y':
        return Take(count, ItemKind::kYear);
      case 'm':
        if (previous_letter == 'h' && count <= 2) {
          return Take(count, ItemKind::kMinute);
        }
        return Take(count, ItemKind::kMonth);
      case 'd':
        return Take(count, ItemKind::kDay);
      case 'h':
        return Take(count, ItemKind::kHour);
      case 'n':
        return Take(count, ItemKind::kMinute);
      case 's':
        return Take(count, ItemKind::kSecond);
      case 'z':
        return Take(count, ItemKind::kMillisecond);
      case 't':
        return Take(count, ItemKind::kTime);
      case 'c':
        return Take(count, ItemKind::kDateAndTime);
      case 'e':
        return Take(count, ItemKind::kEraYear);
      case 'g':
        return Take(count, ItemKind::kEraName);
      default:
        // Any other letter stands for itself, one by one.
        return Take(1, ItemKind::kLiteral);
    }
  }

  Item ReadHalfDayOrWeekday() {
    struct Form {
      std::string_view word;
      ItemKind kind;
    };
    static constexpr std::array<Form, 5> kForms = {{
        {"am/pm", ItemKind::kAmPm},
        {"a/p", ItemKind::kAP},
        {"ampm", ItemKind::kLocaleAmPm},
        {"aaaa", ItemKind::kWeekday},
        {"aaa", ItemKind::kWeekday},
    }};
    for (const Form& form : kForms) {
      if (StartsWithCaseless(FRest, form.word)) {
        FLastLetter = form.word.back();
        return Take(form.word.size(), form.kind);
      }
    }
    FLastLetter = 'a';
    return Take(1, ItemKind::kLiteral);
  }

  // Text up to the closing quote of the same kind, or to the end when it is not closed.
  Item ReadQuoted(char quote) {
    const std::size_t close = FRest.find(quote, 1);
    const std::size_t text_end = close == std::string_view::npos ? FRest.size() : close;
    Item item{ItemKind::kLiteral, 1, FRest.substr(1, text_end - 1)};
    FRest.remove_prefix(close == std::string_view::npos ? FRest.size() : close + 1);
    return item;
  }

  [[nodiscard]] std::size_t RunLength(char letter) const {
    std::size_t count = 0;
    while (count < FRest.size() && AsciiLower(FRest[count]) == letter) {
      ++count;
    }
    return count;
  }

  Item Take(std::size_t length, ItemKind kind) {
    Item item{kind, length, FRest.substr(0, length)};
    FRest.remove_prefix(length);
    return item;
  }

  std::string_view FRest;
  char FLastLetter = 0;
};

class PatternWriter final {
 public:
  explicit PatternWriter(const LocalTime& time) : FTime(time) {}

  void Write(const std::vector<Item>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      WriteItem(items[i], HasHalfDayItemAfter(items, i));
    }
  }

  [[nodiscard]] std::string Result() && { return std::move(FOut); }

 private:
  static bool HasHalfDayItemAfter(const std::vector<Item>& items, std::size_t index) {
    for (std::size_t i = index + 1; i < items.size(); ++i) {
      if (IsHalfDayItem(items[i].kind)) {
        return true;
      }
    }
    return false;
  }

  void WriteItem(const Item& item, bool twelve_hour) {
    const std::tm& tm = FTime.tm;
    const long year = static_cast<long>(tm.tm_year) + 1900;
    const bool afternoon = tm.tm_hour >= 12;
    switch (item.kind) {
      case ItemKind::kLiteral:
        FOut += item.text;
        return;
      case ItemKind::kYear:
        if (item.count <= 2) {
          AppendNumber(FOut, year % 100, 2);
          return;
        }
        AppendNumber(FOut, year, 4);
        return;
      case ItemKind::kMonth:
        if (item.count <= 2) {
          AppendNumber(FOut, tm.tm_mon + 1, item.count);
          return;
        }
        FOut += Strftime(item.count == 3 ? "%b" : "%B", tm);
        return;
      case ItemKind::kMinute:
        AppendNumber(FOut, tm.tm_min, std::min<std::size_t>(item.count, 2));
        return;
      case ItemKind::kDay:
        WriteDay(item.count);
        return;
      case ItemKind::kHour:
        AppendNumber(FOut, twelve_hour ? TwelveHour(tm.tm_hour) : tm.tm_hour,
                     std::min<std::size_t>(item.count, 2));
        return;
      case ItemKind::kSecond:
        AppendNumber(FOut, tm.tm_sec, std::min<std::size_t>(item.count, 2));
        return;
      case ItemKind::kMillisecond:
        AppendNumber(FOut, FTime.millisecond, std::min<std::size_t>(item.count, 3));
        return;
      case ItemKind::kTime:
        FOut += Strftime(item.count == 1 ? kShortTimeFormat : kLongTimeFormat, tm);
        return;
      case ItemKind::kDateAndTime:
        WriteDateAndTime();
        return;
      case ItemKind::kAmPm:
        FOut += item.text.substr(afternoon ? 3 : 0, 2);
        return;
      case ItemKind::kAP:
        FOut += item.text.substr(afternoon ? 2 : 0, 1);
        return;
      case ItemKind::kLocaleAmPm:
        FOut += Strftime("%p", tm);
        return;
      case ItemKind::kWeekday:
        FOut += Strftime(item.count == 3 ? "%a" : "%A", tm);
        return;
      case ItemKind::kEraYear:
        AppendNumber(FOut, year, item.count);
        return;
      case ItemKind::kEraName:
        FOut += kGregorianEraName;
        return;
      case ItemKind::kDateSeparator:
        FOut += LocaleSeparator(D_FMT, '/');
        return;
      case ItemKind::kTimeSeparator:
        FOut += LocaleSeparator(T_FMT, ':');
        return;
    }
  }

  void WriteDay(std::size_t count) {
    const std::tm& tm = FTime.tm;
    switch (count) {
      case 1:
      case 2:
        AppendNumber(FOut, tm.tm_mday, count);
        return;
      case 3:
        FOut += Strftime("%a", tm);
        return;
      case 4:
        FOut += Strftime("%A", tm);
        return;
      case 5:
        FOut += Strftime(kShortDateFormat, tm);
        return;
      default:
        FOut += Strftime(kLongDateFormat, tm);
        return;
    }
  }

  void WriteDateAndTime() {
    const std::tm& tm = FTime.tm;
    FOut += Strftime(kShortDateFormat, tm);
    const bool midnight =
        tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0 && FTime.millisecond == 0;
    if (!midnight) {
      FOut += ' ';
      FOut += Strftime(kLongTimeFormat, tm);
    }
  }

  static int TwelveHour(int hour) {
    if (hour == 0) {
      return 12;
    }
    return hour > 12 ? hour - 12 : hour;
  }

  const LocalTime FTime;
  std::string FOut;
};

std::atomic<NowSource> gNowSource{nullptr};

}  // namespace

DateTime Now() {
  if (const NowSource source = gNowSource.load(std::memory_order_acquire)) {
    return source();
  }
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

void SetNowSourceForTesting(NowSource source) {
  gNowSource.store(source, std::memory_order_release);
}

std::int64_t AbsMillisecondsBetween(DateTime a, DateTime b) {
  const std::int64_t x = a.time_since_epoch().count();
  const std::int64_t y = b.time_since_epoch().count();
  // In unsigned arithmetic the difference cannot overflow; it is saturated on the way back.
  const std::uint64_t difference =
      x >= y ? static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y)
             : static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(x);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(difference > kMax ? kMax : difference);
}

std::string FormatDateTime(std::string_view pattern, DateTime moment) {
  if (pattern.empty()) {
    pattern = "c";
  }
  PatternWriter writer(ToLocalTime(moment));
  writer.Write(PatternReader(pattern).ReadAll());
  return std::move(writer).Result();
}

}  // namespace wendlock::platform
