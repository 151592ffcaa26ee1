// The settings file Wendlock.ini: reading any file by the reading rules, writing the exact
// bytes of the current memory. Main thread, never while a service runs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendlock::app {

// One section of a parsed file: its trimmed name and its key lines in file order.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;

  // The first value of `key` (caseless), or nullptr when absent.
  [[nodiscard]] const std::string* Find(std::string_view key) const;
};

// Splits file content into sections by the reading rules (byte-order mark, CR/LF/CR LF, trim,
// comments, caseless duplicate sections ignored). Pure.
[[nodiscard]] std::vector<IniSection> ParseIni(std::string_view content);

// The whole file content that SaveSettings writes for the current memory. Pure over memory.
[[nodiscard]] std::string RenderSettings();

void LoadSettings();
void SaveSettings();

}  // namespace wendlock::app
