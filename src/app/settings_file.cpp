// The settings file Wendlock.ini: the reader of any file, hand-edited or written here, the
// writer of the exact bytes of memory, and the loader that creates items through the same
// Check and New functions as the command line. Main thread, never while a service runs.
//
// Bytes are taken as they are: content that is not valid UTF-8 is neither refused nor
// repaired, since every test and comparison here works on bytes and only the letters A to Z
// change case. The writer keeps every value on its own line by writing each character below
// code 32 (line feeds, carriage returns, tabs and the other control characters) as a blank;
// a text that held one comes back from the next load with blanks in its place. Item names are
// blanked before they are checked, so the name in memory is the name written.
#include "app/settings_file.h"

#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "app/kind_operations.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "platform/ascii_case.h"
#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/text.h"

namespace wendlock::app {
namespace {

using platform::EqualsCaseless;
using platform::LowerCase;
using platform::Trim;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The file holds password hashes: only its owner may read it.
constexpr mode_t kSettingsMode = 0600;

// Calls `visit` for every line of `text`, split at LF, CR LF and a lone CR; a last line
// without a line end counts too.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
      ++start;
    }
  }
}

[[nodiscard]] std::string Flag(bool value) { return value ? "1" : "0"; }

// Names and values are written blanked, so that no text can end its line early or start a
// line of its own.
void AppendSection(std::string& out, const std::string& name, std::span<const KeyLine> keys) {
  out += "[" + platform::BlankControls(name) + "]\n";
  for (const auto& [key, value] : keys) {
    out += key;
    out += '=';
    out += platform::BlankControls(value);
    out += '\n';
  }
  out += '\n';
}

void AppendGlobals(std::string& out) {
  const core::CoreGlobals& core = core::Core();
  const KeyLine keys[] = {{"Time", core.FConfTime},
                 {"Log", Flag(core.FConfLog)},
                 {"Error", Flag(core.FConfError)},
                 {"HTTPS", Flag(core.FConfHTTPS)},
                 {"Update", Flag(core.FConfUpdate)},
                 {"Stats", Flag(core.FConfStats)},
                 {"DNS", core.FConfDNS},
                          {"DNSInt", std::to_string(core.FConfDNSInt)}};
  AppendSection(out, core::kProductName, keys);
}

// A global flag is read as an integer text only: "true" leaves it unchanged.
void LoadFlag(const IniSection& section, std::string_view key, bool& variable) {
  if (const std::string* value = section.Find(key)) {
    if (const auto number = platform::ParseIntegerText(*value)) {
      variable = *number != 0;
    }
  }
}

void LoadGlobals(const IniSection& section) {
  core::CoreGlobals& core = core::Core();
  if (const std::string* value = section.Find("Time")) {
    core.FConfTime = *value;
  }
  LoadFlag(section, "Log", core.FConfLog);
  LoadFlag(section, "Error", core.FConfError);
  LoadFlag(section, "HTTPS", core.FConfHTTPS);
  LoadFlag(section, "Update", core.FConfUpdate);
  LoadFlag(section, "Stats", core.FConfStats);
  if (const std::string* value = section.Find("DNS")) {
    core.FConfDNS = *value;
  }
  if (const std::string* value = section.Find("DNSInt")) {
    if (const auto number = platform::ParseIntegerText(*value)) {
      core.FConfDNSInt = *number;
    }
  }
}

void LoadItemSection(const std::string& name, const IniSection& section) {
  const std::string* type = section.Find("Type");
  if (type == nullptr) {
    return;
  }
  const KindTexts* kind = FindSectionType(*type);
  if (kind == nullptr) {
    core::LogLine("[Main] Unknown settings section type: " + *type, false, false);
    return;
  }
  const std::optional<ItemTexts> texts =
      SectionTexts(kind->kind, name, [&section](std::string_view key) { return section.Find(key); });
  if (texts && CheckItem(kind->kind, *texts)) {
    NewItem(kind->kind, *texts);
  }
}

[[nodiscard]] std::string SettingsPath() { return core::Core().FAppPath + core::kSettingsFileName; }

}  // namespace

const std::string* IniSection::Find(std::string_view key) const {
  for (const auto& [key_name, value] : keys) {
    if (EqualsCaseless(key_name, key)) {
      return &value;
    }
  }
  return nullptr;
}

std::vector<IniSection> ParseIni(std::string_view content) {
  if (content.starts_with(kByteOrderMark)) {
    content.remove_prefix(kByteOrderMark.size());
  }
  std::vector<IniSection> sections;
  std::unordered_set<std::string> seen_names;
  // Where key lines go: the section opened by the last header, or none before the first
  // header and after a header that repeats an earlier name.
  IniSection* current = nullptr;
  ForEachLine(content, [&](std::string_view raw_line) {
    const std::string line = Trim(raw_line);
    if (line.empty() || line.front() == ';') {
      return;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      current = nullptr;
      if (seen_names.insert(LowerCase(name)).second) {
        sections.push_back({std::move(name), {}});
        current = &sections.back();
      }
      return;
    }
    const std::size_t equals = line.find('=');
    if (current == nullptr || equals == std::string::npos) {
      return;
    }
    const std::string_view text(line);
    current->keys.emplace_back(Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)));
  });
  return sections;
}

std::string RenderSettings() {
  std::string out(kByteOrderMark);
  AppendGlobals(out);
  ForEachItemSection([&out](const std::string& name, std::span<const KeyLine> keys) {
    AppendSection(out, name, keys);
  });
  return out;
}

void LoadSettings() {
  // No file, or a directory in its place, loads nothing; any other failure raises.
  const auto content = platform::ReadWholeFile(SettingsPath());
  if (!content) {
    return;
  }
  for (const IniSection& section : ParseIni(*content)) {
    if (section.name.empty()) {
      continue;
    }
    if (section.name == core::kProductName) {
      LoadGlobals(section);
      continue;
    }
    // Blanked before the checks, as the next save would write it: a name that holds a control
    // character then conflicts with its blanked twin now instead of replacing it later.
    LoadItemSection(platform::BlankControls(section.name), section);
  }
  core::LogLine("[Main] Settings loaded", false, false);
}

void SaveSettings() {
  // A symbolic link in place of the file is replaced by the file, never written through: a
  // link would let the save land wherever it points.
  platform::WriteFileAtomically(SettingsPath(), RenderSettings(), kSettingsMode);
  core::LogLine("[Main] Settings saved", false, false);
}

}  // namespace wendlock::app
