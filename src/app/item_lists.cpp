// Exact-name lookups in the four item lists, the common name tests of every Check function and
// the conflict scan of every New and Edit function. Main thread, except the lookups that
// access decisions make on listener and UDP threads while the lists stand still.
#include "app/item_lists.h"

#include <optional>

#include "app/item_descriptions.h"
#include "app/kind_operations.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "core/validators.h"
#include "platform/text.h"

namespace wendlock::app {
namespace {

// Ports are compared by value: "08080" is stored as 8080, so a text comparison would let a
// second item onto a taken port and then drop it at the next load of the saved file.
[[nodiscard]] bool SamePort(std::int32_t port, std::string_view port_text) {
  const std::optional<std::int32_t> value = platform::ParseIntegerText(port_text);
  return value ? *value == port : std::to_string(port) == port_text;
}

template <typename T>
[[nodiscard]] std::string HostOf(const KindDescription<T>& kind, const T& item, std::size_t at) {
  return (item.*kind.fields[RowOf(kind, kind.conflict_keys[at])].text).Get();
}

template <typename T>
[[nodiscard]] std::int32_t PortOf(const KindDescription<T>& kind, const T& item, std::size_t at) {
  return (item.*kind.fields[RowOf(kind, kind.conflict_keys[at])].number).Get();
}

// Whether the stored `item` takes what the probe asks for, by the conflict test of its kind,
// which only meets a probe of a kind with the same test.
template <typename T>
[[nodiscard]] bool PortClash(const KindDescription<T>& kind, const T& item,
                             const ConflictProbe& probe, Conflict probe_test) {
  if (kind.conflict != probe_test) {
    return false;
  }
  switch (kind.conflict) {
    case Conflict::kNameOnly:
      return false;
    case Conflict::kListening: {
      // Two listening sides clash when their hosts overlap (a wildcard overlaps every host)
      // and they name the same port.
      const std::string host = HostOf(kind, item, 0);
      const bool overlap =
          core::IsZeroIPv46(probe.host) || core::IsZeroIPv46(host) || host == probe.host;
      return overlap && SamePort(PortOf(kind, item, 1), probe.port);
    }
    case Conflict::kSameRule:
      return HostOf(kind, item, 0) == probe.host && SamePort(PortOf(kind, item, 1), probe.port) &&
             HostOf(kind, item, 2) == probe.rem_host &&
             SamePort(PortOf(kind, item, 3), probe.rem_port);
  }
  return false;
}

template <typename T>
[[nodiscard]] bool ScanList(const KindDescription<T>& kind, const ConflictProbe& probe,
                            Conflict probe_test, const std::string& lower_name) {
  const ItemList<T>& list = kind.list();
  const std::size_t length = list.size();
  const std::string word(kind.texts.word);
  for (std::size_t i = 0; i < length; ++i) {
    if (!list[i] ||
        (kind.texts.kind == probe.kind && static_cast<std::int32_t>(i) == probe.skip_index)) {
      continue;
    }
    const T& item = *list[i];
    const std::string name = item.FName.Get();
    if (platform::LowerCase(name) == lower_name) {
      core::ShowError("Specified name conflicts with existing " + word + ": " + name);
      return true;
    }
    if (PortClash(kind, item, probe, probe_test)) {
      core::ShowError("Specified port conflicts with existing " + word + ": " + name);
      return true;
    }
  }
  return false;
}

}  // namespace

std::int32_t GetProxyServer(std::string_view name) { return IndexOfName(App().FProxyList, name); }

std::int32_t GetPortMapper(std::string_view name) { return IndexOfName(App().FMapperList, name); }

std::int32_t GetDomainResolver(std::string_view name) {
  return IndexOfName(App().FDomainList, name);
}

std::int32_t GetAccessRestriction(std::string_view name) {
  return IndexOfName(App().FAccessList, name);
}

bool HasConflict(const ConflictProbe& probe) {
  const std::string lower_name = platform::LowerCase(probe.name);
  const Conflict probe_test = WithKind(probe.kind, [](const auto& kind) { return kind.conflict; });
  const auto scan = [&](const auto& kind) { return ScanList(kind, probe, probe_test, lower_name); };
  // The own kind first, then the others in list order.
  if (WithKind(probe.kind, scan)) {
    return true;
  }
  bool found = false;
  ForEachKind([&](const auto& kind) {
    if (!found && kind.texts.kind != probe.kind) {
      found = scan(kind);
    }
  });
  return found;
}

bool PassesNameTests(ItemKind kind, std::string_view name) {
  const std::string subject(TextsOf(kind).title);
  if (platform::Trim(name).empty()) {
    core::ShowError(subject + " name not specified");
    return false;
  }
  if (platform::LowerCase(name) == platform::LowerCase(core::kProductName)) {
    core::ShowError(subject + " name is reserved: " + std::string(name));
    return false;
  }
  return true;
}

std::string NotFoundMessage(ItemKind kind, std::string_view name) {
  return "Requested " + std::string(TextsOf(kind).word) + " not found: " + std::string(name);
}

}  // namespace wendlock::app
