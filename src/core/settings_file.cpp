// Placeholder; replaced by the real implementation.
#include "core/settings_file.h"

namespace wendlock::core {
// Null for every argument, so a caller must test the pointer before it reads through it.
const std::string* IniSection::Find(std::string_view) const { return nullptr; }
std::vector<IniSection> ParseIni(std::string_view) { return {}; }
std::string RenderSettings() { return ""; }
void LoadSettings() {}
void SaveSettings() {}
}
