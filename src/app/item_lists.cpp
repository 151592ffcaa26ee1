// Exact-name lookups in the four item lists, the common name tests of every Check function and
// the conflict scan of every New and Edit function. Main thread, except the lookups that
// access decisions make on listener and UDP threads while the lists stand still.
#include "app/item_lists.h"

#include <array>
#include <optional>

#include "app/app_globals.h"
#include "core/event_log.h"
#include "core/globals.h"
#include "core/validators.h"
#include "platform/text.h"

namespace wendlock::core {
namespace {

template <typename T>
[[nodiscard]] std::int32_t FindByName(const ItemList<T>& list, std::string_view name) {
  const std::size_t length = list.size();
  for (std::size_t i = 0; i < length; ++i) {
    if (list[i] && list[i]->FName.Equals(name)) {
      return static_cast<std::int32_t>(i);
    }
  }
  return -1;
}

// The own kind first, then the others in list order.
[[nodiscard]] std::array<ItemKind, 4> ScanOrder(ItemKind own) {
  constexpr std::array<ItemKind, 4> kListOrder{ItemKind::kProxy, ItemKind::kMapper,
                                               ItemKind::kDomain, ItemKind::kAccess};
  std::array<ItemKind, 4> order{own};
  std::size_t next = 1;
  for (const ItemKind kind : kListOrder) {
    if (kind != own) {
      order[next++] = kind;
    }
  }
  return order;
}

[[nodiscard]] bool ListensOnPorts(ItemKind kind) {
  return kind == ItemKind::kProxy || kind == ItemKind::kMapper;
}

// Ports are compared by value: "08080" is stored as 8080, so a text comparison would let a
// second item onto a taken port and then drop it at the next load of the saved file.
[[nodiscard]] bool SamePort(std::int32_t port, std::string_view port_text) {
  const std::optional<std::int32_t> value = platform::ParseIntegerText(port_text);
  return value ? *value == port : std::to_string(port) == port_text;
}

// Two listening sides clash when their hosts overlap (a wildcard overlaps every host) and they
// name the same port.
[[nodiscard]] bool ListeningClash(std::string_view host, std::int32_t port,
                                  const ConflictProbe& probe) {
  if (!ListensOnPorts(probe.kind)) {
    return false;
  }
  const bool overlap = IsZeroIPv46(probe.host) || IsZeroIPv46(host) || host == probe.host;
  return overlap && SamePort(port, probe.port);
}

[[nodiscard]] bool PortClash(const TProxyServer& proxy, const ConflictProbe& probe) {
  return ListeningClash(proxy.FHost.Get(), proxy.FPort.Get(), probe);
}

[[nodiscard]] bool PortClash(const TPortMapper& mapper, const ConflictProbe& probe) {
  return ListeningClash(mapper.FOwnHost.Get(), mapper.FOwnPort.Get(), probe);
}

[[nodiscard]] bool PortClash(const TDomainResolver&, const ConflictProbe&) { return false; }

// An access restriction clashes with another that repeats its two hosts as texts and its two ports;
// the enable and allow flags take no part.
[[nodiscard]] bool PortClash(const TAccessRestriction& rule, const ConflictProbe& probe) {
  return probe.kind == ItemKind::kAccess && rule.FOwnHost.Equals(probe.host) &&
         SamePort(rule.FOwnPort.Get(), probe.port) && rule.FRemHost.Equals(probe.rem_host) &&
         SamePort(rule.FRemPort.Get(), probe.rem_port);
}

template <typename T>
[[nodiscard]] bool ScanList(const ItemList<T>& list, ItemKind kind, const ConflictProbe& probe,
                            const std::string& lower_name) {
  const std::size_t length = list.size();
  for (std::size_t i = 0; i < length; ++i) {
    if (!list[i] || (kind == probe.kind && static_cast<std::int32_t>(i) == probe.skip_index)) {
      continue;
    }
    const T& item = *list[i];
    const std::string name = item.FName.Get();
    if (platform::LowerCase(name) == lower_name) {
      ShowError("Specified name conflicts with existing " + std::string(KindWord(kind)) + ": " +
                name);
      return true;
    }
    if (PortClash(item, probe)) {
      ShowError("Specified port conflicts with existing " + std::string(KindWord(kind)) + ": " +
                name);
      return true;
    }
  }
  return false;
}

[[nodiscard]] bool ScanKind(ItemKind kind, const ConflictProbe& probe,
                            const std::string& lower_name) {
  const AppGlobals& app = App();
  switch (kind) {
    case ItemKind::kProxy:
      return ScanList(app.FProxyList, kind, probe, lower_name);
    case ItemKind::kMapper:
      return ScanList(app.FMapperList, kind, probe, lower_name);
    case ItemKind::kDomain:
      return ScanList(app.FDomainList, kind, probe, lower_name);
    case ItemKind::kAccess:
      return ScanList(app.FAccessList, kind, probe, lower_name);
  }
  return false;
}

}  // namespace

std::int32_t GetProxyServer(std::string_view name) { return FindByName(App().FProxyList, name); }

std::int32_t GetPortMapper(std::string_view name) { return FindByName(App().FMapperList, name); }

std::int32_t GetDomainResolver(std::string_view name) {
  return FindByName(App().FDomainList, name);
}

std::int32_t GetAccessRestriction(std::string_view name) {
  return FindByName(App().FAccessList, name);
}

bool HasConflict(const ConflictProbe& probe) {
  const std::string lower_name = platform::LowerCase(probe.name);
  for (const ItemKind kind : ScanOrder(probe.kind)) {
    if (ScanKind(kind, probe, lower_name)) {
      return true;
    }
  }
  return false;
}

bool PassesNameTests(ItemKind kind, std::string_view name) {
  std::string subject(KindWord(kind));
  subject.front() = static_cast<char>(subject.front() - 'a' + 'A');
  if (platform::Trim(name).empty()) {
    ShowError(subject + " name not specified");
    return false;
  }
  if (platform::LowerCase(name) == platform::LowerCase(kProductName)) {
    ShowError(subject + " name is reserved: " + std::string(name));
    return false;
  }
  return true;
}

std::string_view KindWord(ItemKind kind) {
  switch (kind) {
    case ItemKind::kProxy:
      return "proxy server";
    case ItemKind::kMapper:
      return "port mapper";
    case ItemKind::kDomain:
      return "domain resolver";
    case ItemKind::kAccess:
      return "access restriction";
  }
  return {};
}

std::string NotFoundMessage(ItemKind kind, std::string_view name) {
  return "Requested " + std::string(KindWord(kind)) + " not found: " + std::string(name);
}

}  // namespace wendlock::core
