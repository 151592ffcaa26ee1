// libFuzzer target for the header list of HTTP messages: received lines added under small and
// default bounds, then looked up, replaced and removed. A refused line must leave the list as
// it was, every stored line must be a whole "Name: value" line, the bounds must hold, and the
// lookups must agree with each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/header_list.h"

namespace {

using wendlock::fuzz::FuzzInput;
using wendlock::fuzz::Require;
using wendlock::platform::HeaderList;

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsStoredLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 && line.front() != ' ' &&
         line.front() != '\t' && line.find('\r') == std::string_view::npos &&
         line.find('\0') == std::string_view::npos;
}

std::string NameOf(std::string_view line) { return std::string(line.substr(0, line.find(':'))); }

void CheckLookups(const HeaderList& headers, std::string_view name) {
  const auto found = headers.Find(name);
  const auto values = headers.Values(name);
  Require(found.has_value() == !values.empty());
  Require(headers.Has(name) == found.has_value());
  if (found) {
    Require(*found == values.front());
    Require(headers.Value(name) == *found);
    Require(found->empty() || (found->front() != ' ' && found->back() != '\t' &&
                               found->back() != ' ' && found->front() != '\t'));
  } else {
    Require(headers.Value(name).empty());
  }
}

}  // namespace

// Input: one control byte (bit 0: small bounds; bits 1-4: line bound; bits 5-7: byte bound),
// then the header lines separated by LF. The first line's name is looked up and rewritten.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t control = input.TakeByte();
  const bool small = (control & 1) != 0;
  const std::size_t max_lines = small ? (control >> 1 & 15) : HeaderList::kDefaultMaxLines;
  const std::size_t max_bytes = small ? 16 * (control >> 5) : HeaderList::kDefaultMaxBytes;
  HeaderList headers(max_lines, max_bytes);

  const std::vector<std::string_view> lines = SplitLines(input.Rest());
  for (const std::string_view line : lines) {
    // A line can only append a line or extend the last one: when it is refused, both the
    // count and the last line must be as they were.
    const std::size_t count = headers.Count();
    const std::string last = count == 0 ? std::string() : headers.Lines().back();
    if (headers.AddLine(line) != HeaderList::AddResult::kAdded) {
      Require(headers.Count() == count && (count == 0 || headers.Lines().back() == last));
    }
  }
  Require(headers.Count() <= max_lines);
  Require(headers.Render().size() <= max_bytes);
  std::size_t rendered = 0;
  for (const std::string& line : headers.Lines()) {
    Require(IsStoredLine(line));
    rendered += line.size() + 2;
  }
  Require(rendered == headers.Render().size());
  if (headers.Count() == 0) {
    return 0;
  }

  const std::string name = NameOf(headers.Lines().front());
  CheckLookups(headers, name);
  CheckLookups(headers, lines.back());
  const std::size_t count = headers.Count();
  const std::size_t named = headers.Values(name).size();
  headers.Set(name, "set");
  Require(headers.Values(name).size() == 1 && headers.Value(name) == "set");
  Require(headers.Count() == count - named + 1);
  CheckLookups(headers, name);
  headers.Remove(name);
  Require(!headers.Has(name) && headers.Count() == count - named);
  headers.Clear();
  Require(headers.Count() == 0 && headers.Render().empty());
  return 0;
}
