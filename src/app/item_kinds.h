// The four item kinds as the command line names them: their words and report texts, and
// lookup, names and deletion by kind, so each action handles all four kinds the same way.
// Main thread, while no service runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/item_description.h"

namespace wendlock::app {

// The kinds in list order: proxy servers, port mappers, domain resolvers, access restrictions.
[[nodiscard]] std::span<const KindTexts> AllKinds();

// The kind whose type word equals `type_word` exactly, or nullptr.
[[nodiscard]] const KindTexts* FindKind(std::string_view type_word);

// The kind's Get function: the index of the first item named exactly `name`, or -1.
[[nodiscard]] std::int32_t FindItem(ItemKind kind, std::string_view name);

// The names of the kind's items in list order, empty slots skipped.
[[nodiscard]] std::vector<std::string> ItemNames(ItemKind kind);

// Destroys the item in slot `index` and leaves the slot empty; the list keeps its length.
void DestroyItem(ItemKind kind, std::int32_t index);

// "Requested proxy server not found: " + name.
[[nodiscard]] std::string NotFoundText(const KindTexts& kind, std::string_view name);

// "[*] Proxy server added:\n\n" + the item's Show text + "\n", for `verb` "added".
[[nodiscard]] std::string ItemReport(const KindTexts& kind, std::string_view verb,
                                     const std::string& name);

}  // namespace wendlock::app
