// Lookups by exact name in the four item lists, and the conflict tests that every New and
// Edit function runs: names unique across the kinds regardless of case, listening host and
// port unique among proxy servers and port mappers. Main thread, except the lookups that
// access decisions make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_globals.h"

namespace wendlock::app {

// The index of the first item of `list` named exactly `name`, or -1.
template <typename T>
[[nodiscard]] std::int32_t IndexOfName(const ItemList<T>& list, std::string_view name) {
  const std::size_t length = list.size();
  for (std::size_t i = 0; i < length; ++i) {
    if (list[i] && list[i]->FName.Equals(name)) {
      return static_cast<std::int32_t>(i);
    }
  }
  return -1;
}

[[nodiscard]] std::int32_t GetProxyServer(std::string_view name);
[[nodiscard]] std::int32_t GetPortMapper(std::string_view name);
[[nodiscard]] std::int32_t GetDomainResolver(std::string_view name);
[[nodiscard]] std::int32_t GetAccessRestriction(std::string_view name);

enum class ItemKind { kProxy, kMapper, kDomain, kAccess };

// What a New or Edit function is about to store: its kind and name, and the texts of its
// kind's conflict keys (item_descriptions.h): for proxy servers and port mappers the listening
// host and port; for access restrictions the own host and port in `host` and `port` and the
// remote ones below. `skip_index` is the edited item's slot in its own list, or -1.
struct ConflictProbe {
  ItemKind kind;
  std::string_view name;
  std::string_view host{};
  std::string_view port{};
  std::int32_t skip_index = -1;
  // Access restrictions: the four address fields of the identical-rule test.
  std::string_view rem_host{};
  std::string_view rem_port{};
};

// Reports the first conflict through ShowError and returns true; false when none.
[[nodiscard]] bool HasConflict(const ConflictProbe& probe);

// The two name tests every Check function begins with; reports the first failure.
[[nodiscard]] bool PassesNameTests(ItemKind kind, std::string_view name);

// "Requested " + kind word + " not found: " + name: what Show returns and Edit reports when
// no item has that exact name.
[[nodiscard]] std::string NotFoundMessage(ItemKind kind, std::string_view name);

}  // namespace wendlock::app
