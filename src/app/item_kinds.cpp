// The command line's table of the four item kinds and the operations it dispatches by kind.
// Main thread, while no service runs.
#include "app/item_kinds.h"

#include <array>

#include "app/administration.h"
#include "app/app_globals.h"
#include "core/globals.h"

namespace wendlock::core {
namespace {

constexpr std::array<KindTexts, 4> kKinds{{
    {ItemKind::kProxy, "proxy", "Proxy server", "proxy server"},
    {ItemKind::kMapper, "mapper", "Port mapper", "port mapper"},
    {ItemKind::kDomain, "domain", "Domain resolver", "domain resolver"},
    {ItemKind::kAccess, "access", "Access restriction", "access restriction"},
}};

template <typename T>
std::vector<std::string> NamesOf(const ItemList<T>& list) {
  std::vector<std::string> names;
  for (const auto& item : list) {
    if (item) {
      names.push_back(item->FName.Get());
    }
  }
  return names;
}

template <typename T>
void ResetSlot(ItemList<T>& list, std::int32_t index) {
  if (index >= 0 && static_cast<std::size_t>(index) < list.size()) {
    list[static_cast<std::size_t>(index)].reset();
  }
}

}  // namespace

std::span<const KindTexts> AllKinds() { return kKinds; }

const KindTexts* FindKind(std::string_view type_word) {
  for (const KindTexts& kind : kKinds) {
    if (kind.type_word == type_word) {
      return &kind;
    }
  }
  return nullptr;
}

std::int32_t FindItem(ItemKind kind, std::string_view name) {
  switch (kind) {
    case ItemKind::kProxy:
      return GetProxyServer(name);
    case ItemKind::kMapper:
      return GetPortMapper(name);
    case ItemKind::kDomain:
      return GetDomainResolver(name);
    case ItemKind::kAccess:
      return GetAccessRestriction(name);
  }
  return -1;
}

std::string ShowItem(ItemKind kind, const std::string& name) {
  switch (kind) {
    case ItemKind::kProxy:
      return ShowProxyServer(name);
    case ItemKind::kMapper:
      return ShowPortMapper(name);
    case ItemKind::kDomain:
      return ShowDomainResolver(name);
    case ItemKind::kAccess:
      return ShowAccessRestriction(name);
  }
  return {};
}

std::vector<std::string> ItemNames(ItemKind kind) {
  AppGlobals& app = App();
  switch (kind) {
    case ItemKind::kProxy:
      return NamesOf(app.FProxyList);
    case ItemKind::kMapper:
      return NamesOf(app.FMapperList);
    case ItemKind::kDomain:
      return NamesOf(app.FDomainList);
    case ItemKind::kAccess:
      return NamesOf(app.FAccessList);
  }
  return {};
}

void DestroyItem(ItemKind kind, std::int32_t index) {
  AppGlobals& app = App();
  switch (kind) {
    case ItemKind::kProxy:
      ResetSlot(app.FProxyList, index);
      return;
    case ItemKind::kMapper:
      ResetSlot(app.FMapperList, index);
      return;
    case ItemKind::kDomain:
      ResetSlot(app.FDomainList, index);
      return;
    case ItemKind::kAccess:
      ResetSlot(app.FAccessList, index);
      return;
  }
}

std::string NotFoundText(const KindTexts& kind, std::string_view name) {
  std::string text = "Requested ";
  text += kind.word;
  text += " not found: ";
  text += name;
  return text;
}

std::string ItemReport(const KindTexts& kind, std::string_view verb, const std::string& name) {
  std::string text = "[*] ";
  text += kind.title;
  text += ' ';
  text += verb;
  text += ":\n\n";
  text += ShowItem(kind.kind, name);
  text += '\n';
  return text;
}

}  // namespace wendlock::core
