// The vocabulary of an item kind's description: its words, and per field the settings key, the
// command-line option, the default, how the text is held, read and shown, and what Check tests.
// The four descriptions are in item_descriptions.h; kind_operations.h does what they say.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/app_globals.h"
#include "app/item_lists.h"
#include "platform/value_holders.h"

namespace wendlock::app {

// The fifteen normalised option texts of the command line.
struct OptionTexts {
  std::string name, host, port, prot, remhost, remport, user, pass, secure, buffer, queue, limit,
      wait, enable, allow;
};

// A kind's words.
struct KindTexts {
  ItemKind kind;
  // The word of -new, -edit, -list and -delete: "proxy".
  std::string_view type_word;
  // The value of the settings key "Type": "Proxy".
  std::string_view section_type;
  // In reports that start a line: "Proxy server".
  std::string_view title;
  // Inside messages: "proxy server".
  std::string_view word;
};

// How a field's text is held, set, saved, read from the settings file, filled into an -edit
// option and listed.
enum class Form {
  // A text, kept as given.
  kText,
  // A text; lower-cased when read from the settings file.
  kHost,
  // The stored password hash: a clear text is hashed when set, the file's value is taken as
  // written (blanking would change what the operator typed), the listing masks it.
  kPassword,
  // An address, kept in `text`, or the name of the domain resolver that supplies one, kept in
  // `domain`; saved under `domain_key` when it is a name; read from `key` whenever that key is
  // present, else from `domain_key`; lower-cased when read.
  kTarget,
  // A signed 32-bit integer in decimal; an empty or unreadable text gives `fallback`.
  kNumber,
  // A TLS level, a kNumber whose option is a TLS word ("none", "tls10" to "tls13") and whose
  // listing is "TLS 1." + (level - 1) above 0, else "Plain".
  kLevel,
  // "1" or "0"; an empty or unreadable text gives `fallback` (1 true, 0 false); listed as
  // `on` or `off`.
  kFlag,
};

// What Check tests of a field after the two name tests: first the host tests, then the port
// tests, each group in row order. Each refusal names the kind's word.
enum class Test {
  kNone,
  // "Invalid <word> IP address specified: " unless an address literal or a wildcard.
  kAddress,
  // "Invalid <word> IP address or domain specified: " when empty.
  kAddressOrDomain,
  // "Invalid <word> port number specified: " unless 1 to 65535.
  kPort,
  // The same, 0 (any port) allowed.
  kPortOrAny,
};

// One stored field of an item of type T, in the order of the settings file.
template <typename T>
struct Field {
  // The settings key; also the field's placeholder in the listing: "{Host}".
  std::string_view key;
  Form form;
  // The holder of the field: `text` for the text forms, `number` for kNumber and kLevel,
  // `flag` for kFlag.
  platform::SafeString T::*text = nullptr;
  platform::SafeInt32 T::*number = nullptr;
  platform::SafeBool T::*flag = nullptr;
  // Its option of -new and -edit, which -edit fills from the item when left empty; nullptr
  // for the flags that the -prot word sets.
  std::string OptionTexts::*option = nullptr;
  std::int32_t fallback = 0;
  Test test = Test::kNone;
  // The settings loader skips a section without the key, and -new refuses a command line
  // without the option.
  bool required = false;
  // kFlag: the listing's words.
  std::string_view on{};
  std::string_view off{};
  // kTarget: where a resolver name is kept, and its settings key.
  platform::SafeString T::*domain = nullptr;
  std::string_view domain_key{};
};

// The listing's placeholder for the word of the choice.
inline constexpr std::string_view kChoicePlaceholder = "prot";

// One word of -prot: the word, its text in the listing (placeholder "{prot}") and the flags it
// turns on; the choice's other flags it turns off. An unknown word turns all of them off.
struct ChoiceWord {
  std::string_view word;
  std::string_view listed;
  std::array<std::string_view, 2> on;
};

// Which stored items a New or Edit may not repeat, beyond the name that every kind keeps unique.
enum class Conflict {
  kNameOnly,
  // Listening items clash with every other listening item whose host overlaps (a wildcard
  // overlaps every host, other hosts are compared as texts) on the same port.
  kListening,
  // A rule clashes with another rule that repeats its four address fields: hosts as texts,
  // ports by value; the flags take no part.
  kSameRule,
};

template <typename T>
struct KindDescription {
  KindTexts texts;
  // The list the kind's items are kept in.
  ItemList<T>& (*list)();
  std::span<const Field<T>> fields;
  // The words of -prot in the order -edit fills one in: the first whose flags are all on,
  // else the last. Empty when the kind has no -prot.
  std::span<const ChoiceWord> choice;
  // The one-line listing after the name and " | ": "{Key}" stands for a field as listed,
  // "{prot}" for the word of the choice.
  std::string_view listing;
  Conflict conflict = Conflict::kNameOnly;
  // kListening: host and port; kSameRule: own host, own port, remote host, remote port.
  std::array<std::string_view, 4> conflict_keys;
  // -new tests the TLS word only where this is set; -edit always tests it when given.
  bool new_tests_secure = false;
  // Names are domains: held in lower case, and never an address literal, since rules and
  // mappers tell an address from a resolver's name by that test.
  bool domain_names = false;
};

// The row of the field `key`, or the number of rows when the kind has none. Rows are found by
// index, not by address, so the compile-time checks of the descriptions can use it in the
// sanitizers' builds too, which cannot compare addresses while compiling.
template <typename T>
constexpr std::size_t RowOf(const KindDescription<T>& kind, std::string_view key) {
  for (std::size_t row = 0; row < kind.fields.size(); ++row) {
    if (kind.fields[row].key == key) {
      return row;
    }
  }
  return kind.fields.size();
}

}  // namespace wendlock::app
