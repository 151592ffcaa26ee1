// What the administration, the settings file, the -new and -edit actions and the listings do
// with an item of any kind, read off the kind's description (item_descriptions.h): check, create,
// edit and list it, save and read its section, fill and test the options of an action.
// Main thread, while no service runs.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/item_description.h"

namespace wendlock::app {

// The texts an item is checked, created or edited from, as the operator or the settings file
// gave them.
struct ItemTexts {
  std::string name;
  // By row of the kind's fields; a text that is missing, empty or unreadable takes the
  // field's default.
  std::vector<std::string> values;
};

// The kind's words.
[[nodiscard]] const KindTexts& TextsOf(ItemKind kind);

// Texts with `name` and the given (key, text) pairs, every other field empty. A key the kind
// does not have is ignored.
[[nodiscard]] ItemTexts TextsByKey(
    ItemKind kind, std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The text of the field `key` in `texts`; empty when the kind has no such field.
[[nodiscard]] std::string_view TextOf(ItemKind kind, const ItemTexts& texts, std::string_view key);

// Check: the name tests, then the fields' tests; reports the first failure through ShowError.
[[nodiscard]] bool CheckItem(ItemKind kind, const ItemTexts& texts);
// New: the index of the new item at the end of its list, or -1 after a reported conflict.
std::int32_t NewItem(ItemKind kind, const ItemTexts& texts);
// Edit: overwrites every stored field of the item named exactly `old_name`; false after it
// reported that there is none or a conflict.
bool EditItem(ItemKind kind, std::string_view old_name, const ItemTexts& texts);
// Show: `name` + " | " + the kind's listing, or "Requested <word> not found: " + `name`.
[[nodiscard]] std::string ShowItem(ItemKind kind, std::string_view name);

// ---- The settings file

// One key line of an item's section, "Type" first.
using KeyLine = std::pair<std::string_view, std::string>;
// Calls `write` with the name and key lines of every item, kind by kind in list order, empty
// slots skipped.
void ForEachItemSection(
    const std::function<void(const std::string& name, std::span<const KeyLine> keys)>& write);
// The kind whose "Type" value is exactly `type`, or nullptr.
[[nodiscard]] const KindTexts* FindSectionType(std::string_view type);
// The texts of an item section whose name, already blanked as the save writes it, is `name`;
// `find` gives a key's value (caseless, the first line) or nullptr. Nothing when a required key
// is absent. Values are blanked as the save writes them, hosts and resolver names lower-cased;
// the password is taken as written.
[[nodiscard]] std::optional<ItemTexts> SectionTexts(
    ItemKind kind, const std::string& name,
    const std::function<const std::string*(std::string_view key)>& find);

// ---- The -new and -edit actions

// The name as the kind holds it: resolver names in lower case.
[[nodiscard]] std::string NormalName(ItemKind kind, const std::string& name);
// What -new demands beyond the name: the options of the required fields and -prot given, and
// the words of -prot (and, where the kind says so, -secure) known.
[[nodiscard]] bool PassesNewTests(ItemKind kind, const OptionTexts& options);
// What -edit tests: only the words of -prot and -secure that were given.
[[nodiscard]] bool PassesEditTests(ItemKind kind, const OptionTexts& options);
// Completes every option the kind uses and the operator left empty from the item in slot
// `index`, so the edit receives the whole new state.
void FillOptions(ItemKind kind, std::int32_t index, OptionTexts& options);
// The texts of the options for Check, New and Edit: the -prot word turned into its flags, the
// TLS word into its level.
[[nodiscard]] ItemTexts OptionArguments(ItemKind kind, const OptionTexts& options);

// The TLS word as a level text: "1" to "4" for "tls10" to "tls13", else "0".
[[nodiscard]] std::string SecureArgument(std::string_view secure);
// The TLS word that stands for a stored level: "none" for 0, else "tls1" + (level - 1).
[[nodiscard]] std::string SecureWord(std::int32_t level);

}  // namespace wendlock::app
