// libFuzzer target for the settings reader and writer. Any file content must split into
// trimmed sections with distinct names, load into memory through the same path as a real
// file, and the file written for that memory must load back to the very same bytes: what a
// save writes, the next start reads as it was.
//
// Contents that name a clear password are only split, never loaded: hashing it would spend
// the whole run in the key derivation.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/app_globals.h"
#include "app/settings_file.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "core/password_hash.h"
#include "fuzz_input.h"
#include "platform/text.h"

namespace {

using wendlock::fuzz::Require;
namespace app = wendlock::app;
namespace core = wendlock::core;
namespace platform = wendlock::platform;

std::string& WorkDirectory() {
  static std::string directory;
  return directory;
}

void RemoveWorkDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(WorkDirectory(), ignored);
}

// Every setting and list back to its start-up value; the work directory stays.
void ResetMemory() {
  core::CoreGlobals& memory = core::Core();
  memory = core::CoreGlobals{};
  memory.FAppPath = WorkDirectory();
  app::App() = app::AppGlobals{};
}

void WriteSettings(std::string_view content) {
  const std::string path = WorkDirectory() + core::kSettingsFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Require(fd != -1);
  Require(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Loads `content` as the settings file into fresh memory and returns what a save would write.
std::string LoadAndRender(std::string_view content) {
  ResetMemory();
  WriteSettings(content);
  app::LoadSettings();
  std::string rendered = app::RenderSettings();
  // A "Log=1" in the content opened the log file: close it, so the next input starts afresh.
  core::CloseLog();
  ::unlink((WorkDirectory() + core::kLogFileName).c_str());
  return rendered;
}

bool IsTrimmed(std::string_view text) { return platform::Trim(text) == text; }

bool HoldsLineEnd(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void CheckSections(const std::vector<app::IniSection>& sections) {
  std::unordered_set<std::string> names;
  for (const app::IniSection& section : sections) {
    Require(IsTrimmed(section.name) && !HoldsLineEnd(section.name));
    Require(names.insert(platform::LowerCase(section.name)).second);
    for (const auto& [key, value] : section.keys) {
      Require(IsTrimmed(key) && IsTrimmed(value) && !HoldsLineEnd(key) && !HoldsLineEnd(value));
      Require(key.find('=') == std::string::npos);
      Require(section.Find(key) != nullptr);
    }
  }
}

bool NamesClearPassword(const std::vector<app::IniSection>& sections) {
  for (const app::IniSection& section : sections) {
    const std::string* pass = section.Find("Pass");
    if (pass != nullptr && !pass->empty() && !core::IsPasswordHash(*pass)) {
      return true;
    }
  }
  return false;
}

std::size_t ItemCount() {
  const app::AppGlobals& app = app::App();
  return app.FProxyList.size() + app.FMapperList.size() + app.FDomainList.size() +
         app.FAccessList.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log lines of every load go nowhere; libFuzzer reports on standard error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Require(null != -1 && ::dup2(null, STDOUT_FILENO) != -1);
  ::close(null);
  // Two file writes per input: on a disk file system the truncations alone would cost more
  // than the parsing, so memory-backed storage is used where there is some.
  const std::filesystem::path shared_memory = "/dev/shm";
  std::error_code error;
  const std::filesystem::path base = std::filesystem::is_directory(shared_memory, error)
                                         ? shared_memory
                                         : std::filesystem::temp_directory_path();
  std::string pattern = base / "wendlock-fuzz-XXXXXX";
  Require(::mkdtemp(pattern.data()) != nullptr);
  WorkDirectory() = pattern + "/";
  core::Core().FAppPath = WorkDirectory();
  std::atexit(RemoveWorkDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::vector<app::IniSection> sections = app::ParseIni(content);
  CheckSections(sections);
  if (NamesClearPassword(sections)) {
    return 0;
  }

  const std::string first = LoadAndRender(content);
  const std::size_t items = ItemCount();
  const std::vector<app::IniSection> written = app::ParseIni(first);
  CheckSections(written);
  // The global section and one section per item, nothing else.
  Require(written.size() == 1 + items && written.front().name == core::kProductName);
  Require(app::RenderSettings() == first);

  const std::string second = LoadAndRender(first);
  Require(ItemCount() == items);
  Require(second == first);
  return 0;
}
