// The command line's table of the four item kinds and the operations it dispatches by kind,
// read off the kinds' descriptions. Main thread, while no service runs.
#include "app/item_kinds.h"

#include <array>

#include "app/item_descriptions.h"
#include "app/kind_operations.h"

namespace wendlock::app {
namespace {

// Keeps the kinds' texts in one table and turns a type word into a kind, an item name into a slot
// index and a kind into its item names, so callers can treat the kinds alike. Work on the lists
// goes through WithKind, which hands the lambda the description for the requested kind. FindKind
// supplies the texts that NotFoundText and ItemReport take. ItemReport reads the item back by
// name, so the item has to be stored before the report is built.
constexpr std::array<KindTexts, 4> kKinds{kProxyKind.texts, kMapperKind.texts, kDomainKind.texts,
                                          kAccessKind.texts};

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
  return WithKind(
      kind, [name](const auto& description) { return IndexOfName(description.list(), name); });
}

std::vector<std::string> ItemNames(ItemKind kind) {
  return WithKind(kind, [](const auto& description) {
    std::vector<std::string> names;
    for (const auto& item : description.list()) {
      if (item) {
        names.push_back(item->FName.Get());
      }
    }
    return names;
  });
}

void DestroyItem(ItemKind kind, std::int32_t index) {
  WithKind(kind, [index](const auto& description) {
    auto& list = description.list();
    // An index outside the list, such as the -1 that FindItem gives for an unknown name, does
    // nothing.
    if (index >= 0 && static_cast<std::size_t>(index) < list.size()) {
      list[static_cast<std::size_t>(index)].reset();
    }
  });
}

std::string NotFoundText(const KindTexts& kind, std::string_view name) {
  return NotFoundMessage(kind.kind, name);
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

}  // namespace wendlock::app
