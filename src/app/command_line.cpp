// The command-line dispatcher with the switch reader and the list, delete and start actions.
// Main thread.
#include "app/command_line.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "app/app_globals.h"
#include "app/console_actions.h"
#include "app/item_actions.h"
#include "app/item_descriptions.h"
#include "app/item_kinds.h"
#include "app/kind_operations.h"
#include "app/main_loop.h"
#include "app/settings_file.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "platform/ascii_case.h"
#include "platform/directory_lock.h"
#include "platform/text.h"

namespace wendlock::app {
namespace {

// How long an action waits for another run of the program to finish with the settings.
constexpr std::chrono::seconds kSettingsLockWait{10};

bool IsSwitch(std::string_view parameter) { return parameter.starts_with('-'); }

std::string Trimmed(std::string_view name) { return platform::Trim(FindSwitch(name).value); }

std::string TrimmedLower(std::string_view name) { return platform::LowerCase(Trimmed(name)); }

// The fifteen option texts in the order they are read, each normalised.
OptionTexts ReadOptions() {
  OptionTexts o;
  // A name is printed, kept and matched in the one form the settings file can hold.
  o.name = platform::BlankControls(Trimmed("name"));
  o.host = TrimmedLower("host");
  o.port = Trimmed("port");
  o.prot = TrimmedLower("prot");
  o.remhost = TrimmedLower("remhost");
  o.remport = Trimmed("remport");
  o.user = Trimmed("user");
  o.pass = Trimmed("pass");
  o.secure = TrimmedLower("secure");
  o.buffer = Trimmed("buffer");
  o.queue = Trimmed("queue");
  o.limit = Trimmed("limit");
  o.wait = Trimmed("wait");
  o.enable = Trimmed("enable");
  o.allow = Trimmed("allow");
  return o;
}

std::string TypeWord(const SwitchValue& action) {
  return platform::LowerCase(platform::Trim(action.value));
}

// -list: every kind, or the one named by `type`, each with its items whose name contains
// `filter` (letter case ignored), as one text.
void RunListAction(const std::string& type, const std::string& filter) {
  std::string text;
  for (const KindTexts& kind : AllKinds()) {
    if (!type.empty() && type != kind.type_word) {
      continue;
    }
    if (!text.empty()) {
      text += '\n';
    }
    text += "[*] ";
    text += kind.title;
    text += "s:\n\n";
    bool listed_any = false;
    for (const std::string& name : ItemNames(kind.kind)) {
      if (!filter.empty() && !platform::ContainsCaseless(name, filter)) {
        continue;
      }
      text += ShowItem(kind.kind, name);
      text += '\n';
      listed_any = true;
    }
    if (!filter.empty() && !listed_any) {
      text += NotFoundText(kind, filter);
      text += '\n';
    }
  }
  if (text.empty()) {
    PrintHelp();
    return;
  }
  core::LogLine(text, false, false);
}

// -delete: destroys the named item of the kind `type`, leaving its slot empty, and saves.
void RunDeleteAction(const std::string& type, const std::string& name) {
  const KindTexts* kind = name.empty() ? nullptr : FindKind(type);
  if (kind == nullptr) {
    PrintHelp();
    return;
  }
  const std::string key = NormalName(kind->kind, name);
  const std::int32_t index = FindItem(kind->kind, key);
  if (index < 0) {
    core::LogLine("[Main] " + NotFoundText(*kind, key), false, false);
    return;
  }
  // The description is taken while the item still exists.
  core::LogLine(ItemReport(*kind, "deleted", key), false, false);
  DestroyItem(kind->kind, index);
  SaveSettings();
}

template <typename T>
std::int32_t CountEnabled(const ItemList<T>& list) {
  std::int32_t count = 0;
  for (const auto& item : list) {
    if (item && item->FIsEnable.Get()) {
      ++count;
    }
  }
  return count;
}

// Starts every enabled item of the list in order; an item that fails reports its own reason.
template <typename T>
void StartEnabled(ItemList<T>& list) {
  for (const auto& item : list) {
    if (item && item->FIsEnable.Get()) {
      static_cast<void>(item->DoStart());
    }
  }
}

// -start: true when at least one proxy server or port mapper is enabled, after every enabled
// resolver, proxy server and port mapper was started and the signal handlers are in place.
bool RunStartAction() {
  AppGlobals& app = App();
  std::int32_t servers = 0;
  ForEachServingKind([&servers](const auto& kind) { servers += CountEnabled(kind.list()); });
  if (servers == 0) {
    core::LogLine("[Main] No servers to start", false, false);
    return false;
  }
  // Resolvers first: their first lookup gives the port mappers that name them an address.
  StartEnabled(app.FDomainList);
  StartEnabled(app.FProxyList);
  StartEnabled(app.FMapperList);
  app.FItemsStarted = true;
  SetWndTitle(std::string(kProductTitle) + " - Made by " + core::kMakerName);
  InstallSignalHandlers();
  core::LogLine("[Main] Stop servers with following combination: Ctrl+C", false, false);
  return true;
}

}  // namespace

SwitchValue FindSwitch(std::string_view name) {
  const std::vector<std::string>& params = App().FParams;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string_view parameter = params[i];
    if (!IsSwitch(parameter)) {
      continue;
    }
    const std::string_view rest = parameter.substr(1);
    // Switch names are plain ASCII words: only the letters A to Z fold.
    if (!platform::StartsWithCaseless(rest, name)) {
      continue;
    }
    SwitchValue result{.found = true, .value = {}};
    std::string_view appended = rest.substr(name.size());
    if (!appended.empty()) {
      if (appended.front() == ':') {
        appended.remove_prefix(1);
      }
      result.value = appended;
      return result;
    }
    if (i + 1 < params.size() && !IsSwitch(params[i + 1])) {
      result.value = params[i + 1];
    }
    return result;
  }
  return {};
}

bool CheckConsole() {
  if (App().FParams.empty() || FindSwitch("help").found) {
    PrintHelp();
    return false;
  }
  if (FindSwitch("version").found) {
    PrintVersion();
    return false;
  }
  // Every action from here on loads the settings and may change and save them: it holds the
  // working directory's lock for the whole of that, so two runs at once cannot each save a
  // file without the other's change. -start lets go once it has loaded.
  std::optional<platform::DirectoryLock> settings_lock =
      platform::DirectoryLock::Acquire(core::Core().FAppPath, kSettingsLockWait);
  if (!settings_lock) {
    core::ShowError("Settings are in use by another command, try again");
    return false;
  }
  LoadSettings();
  if (const SwitchValue config = FindSwitch("config"); config.found) {
    RunConfigAction(config.value);
    return false;
  }
  const OptionTexts options = ReadOptions();
  if (const SwitchValue action = FindSwitch("new"); action.found) {
    RunNewAction(TypeWord(action), options);
    return false;
  }
  if (const SwitchValue action = FindSwitch("edit"); action.found) {
    RunEditAction(TypeWord(action), options);
    return false;
  }
  if (const SwitchValue action = FindSwitch("list"); action.found) {
    RunListAction(TypeWord(action), options.name);
    return false;
  }
  if (const SwitchValue action = FindSwitch("delete"); action.found) {
    RunDeleteAction(TypeWord(action), options.name);
    return false;
  }
  if (FindSwitch("start").found) {
    settings_lock.reset();
    return RunStartAction();
  }
  PrintHelp();
  return false;
}

}  // namespace wendlock::app
