// What the administration of the four item kinds shares: appending an item, finding the item
// an Edit names, and the words of the one-line listings. Main thread, while no service runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_globals.h"
#include "app/item_lists.h"
#include "core/event_log.h"
#include "core/globals.h"

namespace wendlock::core {

// Appends a new item at the end of `list`, lets `fill` set its fields and returns its index.
template <typename T, typename Fill>
std::int32_t AppendItem(ItemList<T>& list, Fill&& fill) {
  const auto index = static_cast<std::int32_t>(list.size());
  list.push_back(std::make_unique<T>());
  fill(*list.back());
  return index;
}

// `found` is the kind's lookup of `old_name`, the item an Edit names. True when it found one;
// otherwise reports "Requested <kind> not found: " + `old_name` and returns false.
[[nodiscard]] bool FoundForEdit(ItemKind kind, std::int32_t found, std::string_view old_name);

// The item in slot `index`, which a lookup has just returned.
template <typename T>
[[nodiscard]] T& ItemAt(const ItemList<T>& list, std::int32_t index) {
  return *list[static_cast<std::size_t>(index)];
}

// "TLS 1." + (level - 1) for a level above 0, else "Plain".
[[nodiscard]] std::string SecurityText(std::int32_t secure);

// "Enabled" or "Disabled".
[[nodiscard]] std::string_view StateText(bool enabled);

// The columns that proxy server and port mapper listings end with, in this order (not the
// order of the arguments): " | Q: " queue, " | L: " limit, " | W: " wait, " | B: " buffer,
// then " | " and the state.
template <typename Server>
[[nodiscard]] std::string ServerListingTail(const Server& server) {
  std::string tail = " | Q: " + std::to_string(server.FQueue.Get());
  tail += " | L: " + std::to_string(server.FLimit.Get());
  tail += " | W: " + std::to_string(server.FWait.Get());
  tail += " | B: " + std::to_string(server.FBuffer.Get());
  tail += " | ";
  tail += StateText(server.FIsEnable.Get());
  return tail;
}

}  // namespace wendlock::core
