// HeaderList: validation, lookup and rewriting of header lines.
#include "platform/header_list.h"

#include <algorithm>

#include "platform/ascii_case.h"

namespace wendlock::platform {
namespace {

// The characters of an HTTP token (RFC 9110, 5.6.2).
bool IsTokenChar(char c) {
  // Spelled-out ranges keep the test independent of the locale, and a negative char simply fails
  // them.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Stored lines always hold a colon after a token name.
std::string_view NameOf(std::string_view line) { return line.substr(0, line.find(':')); }

// Splits at the first colon only, so "Host: a:80" yields "a:80".
std::string_view ValueOf(std::string_view line) {
  return TrimBlanks(line.substr(line.find(':') + 1));
}

bool HasName(std::string_view line, std::string_view name) {
  return EqualsCaseless(NameOf(line), name);
}

}  // namespace

HeaderList::AddResult HeaderList::AddLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
    return AddResult::kMalformed;
  }
  // An empty line does not count as a continuation; it fails the colon test below.
  const bool continues = !line.empty() && IsBlank(line.front());
  if (continues && FLines.empty()) {
    return AddResult::kMalformed;
  }
  // The colon is looked for separately because NameOf returns the whole line when there is none,
  // and a bare "Host" would pass as a token.
  if (!continues && (line.find(':') == std::string_view::npos || !IsToken(NameOf(line)))) {
    return AddResult::kMalformed;
  }
  // A continuation adds no entry to FLines, so only the byte bound limits it.
  if (!continues && FLines.size() >= FMaxLines) {
    return AddResult::kTooManyLines;
  }
  const std::size_t bytes = line.size() + 2;
  // Comparing with the room left avoids overflow in a sum. With a bound of 100 and 90 used, a line
  // of 8 bytes costs 10 and fits; one of 9 is refused.
  if (bytes > FMaxBytes - std::min(FBytes, FMaxBytes)) {
    return AddResult::kTooLarge;
  }
  // The first change to the list; every refusal has returned by now. Blanks trimmed below are
  // still counted.
  FBytes += bytes;
  if (!continues) {
    FLines.emplace_back(line);
    return AddResult::kAdded;
  }
  const std::string_view more = TrimBlanks(line);
  if (!more.empty()) {
    FLines.back().append(" ").append(more);
  }
  return AddResult::kAdded;
}

std::optional<std::string_view> HeaderList::Find(std::string_view name) const {
  for (const std::string& line : FLines) {
    if (HasName(line, name)) {
      return ValueOf(line);
    }
  }
  return std::nullopt;
}

// Returns a copy, which outlives changes to the list. A missing line and an empty value look alike
// here; Find tells them apart.
std::string HeaderList::Value(std::string_view name) const {
  return std::string(Find(name).value_or(std::string_view()));
}

std::vector<std::string_view> HeaderList::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const std::string& line : FLines) {
    if (HasName(line, name)) {
      values.push_back(ValueOf(line));
    }
  }
  return values;
}

void HeaderList::Set(std::string_view name, std::string_view value) {
  // Built before any line changes, so `value` may be a view that Find returned from this list.
  std::string line = std::string(name) + ": " + std::string(value);
  const auto first = std::find_if(FLines.begin(), FLines.end(),
                                  [name](const std::string& l) { return HasName(l, name); });
  if (first == FLines.end()) {
    FLines.push_back(std::move(line));
    return;
  }
  *first = std::move(line);
  // Starts after the replaced line, which carries the same name and would otherwise be erased too.
  FLines.erase(std::remove_if(std::next(first), FLines.end(),
                              [name](const std::string& l) { return HasName(l, name); }),
               FLines.end());
}

void HeaderList::Remove(std::string_view name) {
  // FBytes stays as it is, while AddLine's line bound looks at FLines.size(): a removal makes room
  // for another line but gives no bytes back.
  FLines.erase(std::remove_if(FLines.begin(), FLines.end(),
                              [name](const std::string& l) { return HasName(l, name); }),
               FLines.end());
}

void HeaderList::Clear() {
  FLines.clear();
  // Without this the next message would start with part of its byte allowance spent. The two
  // bounds themselves are kept.
  FBytes = 0;
}

std::string HeaderList::Render() const {
  std::string text;
  for (const std::string& line : FLines) {
    text.append(line).append("\r\n");
  }
  return text;
}

}  // namespace wendlock::platform
