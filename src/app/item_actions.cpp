// The -new and -edit actions of the command line. Main thread, while no service runs.
#include "app/item_actions.h"

#include "app/console_actions.h"
#include "app/item_kinds.h"
#include "app/kind_operations.h"
#include "app/settings_file.h"
#include "core/event_log.h"

namespace wendlock::app {
namespace {

// The kind named by `type` once the name and the kind's option tests pass; nullptr after
// the help text was printed.
const KindTexts* AcceptedKind(const std::string& type, const OptionTexts& options,
                              bool (*passes_tests)(ItemKind, const OptionTexts&)) {
  const KindTexts* kind = options.name.empty() ? nullptr : FindKind(type);
  if (kind == nullptr || !passes_tests(kind->kind, options)) {
    PrintHelp();
    return nullptr;
  }
  return kind;
}

}  // namespace

void RunNewAction(const std::string& type, OptionTexts options) {
  const KindTexts* kind = AcceptedKind(type, options, PassesNewTests);
  if (kind == nullptr) {
    return;
  }
  options.name = NormalName(kind->kind, options.name);
  const ItemTexts texts = OptionArguments(kind->kind, options);
  if (!CheckItem(kind->kind, texts) || NewItem(kind->kind, texts) < 0) {
    return;
  }
  core::LogLine(ItemReport(*kind, "added", options.name), false, false);
  SaveSettings();
}

void RunEditAction(const std::string& type, OptionTexts options) {
  const KindTexts* kind = AcceptedKind(type, options, PassesEditTests);
  if (kind == nullptr) {
    return;
  }
  options.name = NormalName(kind->kind, options.name);
  const std::int32_t index = FindItem(kind->kind, options.name);
  if (index < 0) {
    core::LogLine("[Main] " + NotFoundText(*kind, options.name), false, false);
    return;
  }
  FillOptions(kind->kind, index, options);
  // The command line offers no renaming: the name is the old and the new name.
  const ItemTexts texts = OptionArguments(kind->kind, options);
  if (!CheckItem(kind->kind, texts) || !EditItem(kind->kind, options.name, texts)) {
    return;
  }
  core::LogLine(ItemReport(*kind, "edited", options.name), false, false);
  SaveSettings();
}

}  // namespace wendlock::app
