// The operations on items of every kind, each done by walking the kind's description.
// Main thread, while no service runs.
#include "app/kind_operations.h"

#include <algorithm>
#include <array>
#include <memory>

#include "app/item_descriptions.h"
#include "core/event_log.h"
#include "core/password_hash.h"
#include "core/validators.h"
#include "platform/text.h"

namespace wendlock::app {
namespace {

// Turns items into text and back by walking the field table of their kind, so one template serves
// the different kinds. ItemTexts carries the values in field order: value row i belongs to field
// row i, and ReadSection, Arguments and TextsByKey build it that way. Check tests such values,
// while New and Edit look for conflicts and then store them through SetFields. WriteSections, Show
// and Fill read stored items out again. The public functions at the end pick the description
// through WithKind and call the matching template; the item lists are the state they share.
constexpr std::array<std::string_view, 5> kSecureWords{"none", "tls10", "tls11", "tls12", "tls13"};
// The listing shows only whether a password is set, never the stored hash.
constexpr std::string_view kPasswordMask = "********";

std::string Flag(bool value) { return value ? "1" : "0"; }

// Rows past the end read as empty, so a short ItemTexts is allowed. The empty string is static
// because the result is a reference that must outlive the call.
const std::string& ValueAt(const ItemTexts& texts, std::size_t row) {
  static const std::string kEmpty;
  return row < texts.values.size() ? texts.values[row] : kEmpty;
}

// An empty key means the kind has no such value and gives an empty view. Otherwise the view points
// into `texts`, which must outlive it.
template <typename T>
std::string_view ValueOf(const KindDescription<T>& kind, const ItemTexts& texts,
                         std::string_view key) {
  if (key.empty()) {
    return {};
  }
  return ValueAt(texts, RowOf(kind, key));
}

// Nothing is tested here: `index` must lie in the list and its slot must be filled. An index from
// IndexOfName other than -1 meets both conditions.
template <typename T>
T& ItemAt(const KindDescription<T>& kind, std::int32_t index) {
  return *kind.list()[static_cast<std::size_t>(index)];
}

bool IsOneOf(std::string_view text, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// A tested option passes when it is empty (whether empty is allowed is the required test's
// business) or holds one of the words.
bool PassesWordTest(std::string_view text, std::span<const std::string_view> words) {
  return text.empty() || IsOneOf(text, words);
}

bool IsChoiceWord(std::span<const ChoiceWord> choice, std::string_view text) {
  return std::any_of(choice.begin(), choice.end(),
                     [text](const ChoiceWord& word) { return word.word == text; });
}

template <typename T>
bool HasLevel(const KindDescription<T>& kind) {
  return std::any_of(kind.fields.begin(), kind.fields.end(),
                     [](const Field<T>& field) { return field.form == Form::kLevel; });
}

// ---- Reading a stored field

// A target is listed, saved and filled in as the resolver's name when it has one.
template <typename T>
std::string TargetText(const Field<T>& field, const T& item) {
  std::string domain = (item.*field.domain).Get();
  return domain.empty() ? (item.*field.text).Get() : domain;
}

template <typename T>
std::string SavedKeyText(const Field<T>& field, const T& item) {
  switch (field.form) {
    case Form::kTarget:
      return TargetText(field, item);
    case Form::kNumber:
    case Form::kLevel:
      return std::to_string((item.*field.number).Get());
    case Form::kFlag:
      return Flag((item.*field.flag).Get());
    case Form::kText:
    case Form::kHost:
    case Form::kPassword:
      break;
  }
  return (item.*field.text).Get();
}

// Uses the same condition as TargetText, a non-empty resolver name, so the key and the value
// written beside it always speak of the same thing. Change the two together.
template <typename T>
std::string_view SavedKey(const Field<T>& field, const T& item) {
  if (field.form == Form::kTarget && !(item.*field.domain).IsEmpty()) {
    return field.domain_key;
  }
  return field.key;
}

// The level is one above the minor version: 3 gives "TLS 1.2". Zero and negative levels read as
// "Plain".
std::string SecurityText(std::int32_t level) {
  return level > 0 ? "TLS 1." + std::to_string(level - 1) : "Plain";
}

template <typename T>
std::string ListedText(const Field<T>& field, const T& item) {
  switch (field.form) {
    case Form::kPassword:
      return std::string((item.*field.text).IsEmpty() ? std::string_view() : kPasswordMask);
    case Form::kLevel:
      return SecurityText((item.*field.number).Get());
    case Form::kFlag:
      // A flag with an `on` text is listed by its two texts; one without falls through to "1" or
      // "0".
      if (!field.on.empty()) {
        return std::string((item.*field.flag).Get() ? field.on : field.off);
      }
      break;
    case Form::kText:
    case Form::kHost:
    case Form::kTarget:
    case Form::kNumber:
      break;
  }
  return SavedKeyText(field, item);
}

// A level becomes its word here because the option is given as a word; Arguments turns it back
// into a number through SecureArgument.
template <typename T>
std::string OptionText(const Field<T>& field, const T& item) {
  if (field.form == Form::kLevel) {
    return SecureWord((item.*field.number).Get());
  }
  return SavedKeyText(field, item);
}

// The word of the choice that stands for the item's flags.
template <typename T>
const ChoiceWord& ChoiceOf(const KindDescription<T>& kind, const T& item) {
  // The first word whose flags are all on wins, and flags it doesn't list are not looked at. A
  // word that needs two flags must therefore stand before a word that needs just one of them.
  // Empty keys are padding and count as on.
  for (const ChoiceWord& word : kind.choice) {
    const bool all_on = std::all_of(word.on.begin(), word.on.end(), [&](std::string_view key) {
      return key.empty() || (item.*kind.fields[RowOf(kind, key)].flag).Get();
    });
    if (all_on) {
      return word;
    }
  }
  // With no match the last word stands in, so the choice table must not be empty when this is
  // called.
  return kind.choice.back();
}

// Copies the listing pattern and replaces each {key} with the item's text. For "a {x} b", `open`
// is 2 and `close` is 4, so "a " and the text of x are added and " b" remains for the next round.
// Each opening brace needs a closing one: without it `close + 1` wraps to 0, nothing is removed
// and the loop never ends.
template <typename T>
std::string Listing(const KindDescription<T>& kind, const T& item) {
  std::string line;
  std::string_view rest = kind.listing;
  for (std::size_t open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    const std::size_t close = rest.find('}', open);
    const std::string_view key = rest.substr(open + 1, close - open - 1);
    line += rest.substr(0, open);
    if (key == kChoicePlaceholder) {
      line += ChoiceOf(kind, item).listed;
    } else {
      line += ListedText(kind.fields[RowOf(kind, key)], item);
    }
    rest.remove_prefix(close + 1);
  }
  line += rest;
  return line;
}

// ---- Setting the stored fields

// A stored hash is kept as it is (the settings file and the edit action pass it back); any
// other non-empty text is a clear password and is hashed.
std::string StoredPassword(const std::string& pass) {
  if (pass.empty() || core::IsPasswordHash(pass)) {
    return pass;
  }
  return core::MakePasswordHash(pass);
}

// Converts one text to the field's stored form. The kTarget case sets both members each time, so
// switching from a fixed address to a resolver, or back, clears the one no longer in use.
template <typename T>
void SetField(const Field<T>& field, T& item, const std::string& text) {
  switch (field.form) {
    case Form::kText:
    case Form::kHost:
      (item.*field.text).Set(text);
      return;
    case Form::kPassword:
      (item.*field.text).Set(StoredPassword(text));
      return;
    case Form::kTarget: {
      // An address is the fixed target; any other text names the resolver that supplies it.
      const bool is_address = core::IsIPv46(text);
      (item.*field.text).Set(is_address ? text : std::string());
      (item.*field.domain).Set(is_address ? std::string() : text);
      return;
    }
    case Form::kNumber:
    case Form::kLevel:
      (item.*field.number).Set(platform::IntegerOr(text, field.fallback));
      return;
    // The fallback is a number for flags too; any value but 0 means true.
    case Form::kFlag:
      (item.*field.flag).Set(platform::BooleanOr(text, field.fallback != 0));
      return;
  }
}

// Sets the name and every stored field; what the kind keeps beyond them (a resolver's current
// address, counters) stays.
template <typename T>
void SetFields(const KindDescription<T>& kind, T& item, const ItemTexts& texts) {
  item.FName.Set(texts.name);
  // The loop runs over the fields, not the values, so a field without a value is set from empty
  // text instead of keeping its old content.
  for (std::size_t row = 0; row < kind.fields.size(); ++row) {
    SetField(kind.fields[row], item, ValueAt(texts, row));
  }
}

// ---- Check

bool IsHostTest(Test test) { return test == Test::kAddress || test == Test::kAddressOrDomain; }

// True when `text` passes `test`; otherwise reports why.
bool PassesTest(Test test, std::string_view word, const std::string& text) {
  std::string_view what;
  switch (test) {
    case Test::kNone:
      return true;
    case Test::kAddress:
      if (core::IsIPv46(text)) {
        return true;
      }
      what = "IP address";
      break;
    // Any non-empty text passes, because what is not an address is taken as a domain name.
    case Test::kAddressOrDomain:
      if (!text.empty()) {
        return true;
      }
      what = "IP address or domain";
      break;
    case Test::kPort:
    // Both port tests share this branch; the second argument to IsPortRange tells them apart.
    case Test::kPortOrAny:
      if (core::IsPortRange(text, test == Test::kPortOrAny)) {
        return true;
      }
      what = "port number";
      break;
  }
  core::ShowError("Invalid " + std::string(word) + " " + std::string(what) + " specified: " + text);
  return false;
}

template <typename T>
bool Check(const KindDescription<T>& kind, const ItemTexts& texts) {
  const std::string_view word = kind.texts.word;
  if (!PassesNameTests(kind.texts.kind, texts.name)) {
    return false;
  }
  // SetField stores a target that looks like an address as a fixed address, so an item with such a
  // name could never be referred to by it.
  if (kind.domain_names && core::IsIPv46(texts.name)) {
    core::ShowError("Invalid " + std::string(word) + " name specified: " + texts.name);
    return false;
  }
  // Two passes put host errors before port errors whatever the field order: if a port row precedes
  // a host row and both are bad, the host is reported. Fields without a test fall into the second
  // pass and pass there.
  for (const bool hosts : {true, false}) {
    for (std::size_t row = 0; row < kind.fields.size(); ++row) {
      const Test test = kind.fields[row].test;
      if (IsHostTest(test) == hosts && !PassesTest(test, word, ValueAt(texts, row))) {
        return false;
      }
    }
  }
  return true;
}

// ---- New and Edit

template <typename T>
ConflictProbe ProbeOf(const KindDescription<T>& kind, const ItemTexts& texts, std::int32_t skip) {
  // The keys stand in the order host, port, remote host, remote port. The probe only holds views
  // into `texts`, so it must not outlive them.
  const auto& keys = kind.conflict_keys;
  return {.kind = kind.texts.kind,
          .name = texts.name,
          .host = ValueOf(kind, texts, keys[0]),
          .port = ValueOf(kind, texts, keys[1]),
          .skip_index = skip,
          .rem_host = ValueOf(kind, texts, keys[2]),
          .rem_port = ValueOf(kind, texts, keys[3])};
}

// Runs the conflict scan but not the field tests, which are CheckItem's separate step. Returns the
// new slot, or -1 after a conflict has been reported.
template <typename T>
std::int32_t New(const KindDescription<T>& kind, const ItemTexts& texts) {
  if (HasConflict(ProbeOf(kind, texts, -1))) {
    return -1;
  }
  ItemList<T>& list = kind.list();
  // The length before the append is the new item's slot. Emptied slots are not reused, so the
  // indexes of the other items stay as they are.
  const auto index = static_cast<std::int32_t>(list.size());
  list.push_back(std::make_unique<T>());
  SetFields(kind, *list.back(), texts);
  return index;
}

// Finds the item by its exact old name and changes it in place, so its slot and the state outside
// the described fields survive. Nothing is changed when either test fails.
template <typename T>
bool Edit(const KindDescription<T>& kind, std::string_view old_name, const ItemTexts& texts) {
  const std::int32_t index = IndexOfName(kind.list(), old_name);
  if (index == -1) {
    core::ShowError(NotFoundMessage(kind.texts.kind, old_name));
    return false;
  }
  // Passing the item's own slot keeps it from conflicting with itself when its name or port stays
  // the same.
  if (HasConflict(ProbeOf(kind, texts, index))) {
    return false;
  }
  SetFields(kind, ItemAt(kind, index), texts);
  return true;
}

// A missing item is not reported through ShowError here: the message itself is the returned text,
// in place of "name | listing".
template <typename T>
std::string Show(const KindDescription<T>& kind, std::string_view name) {
  const std::int32_t index = IndexOfName(kind.list(), name);
  if (index == -1) {
    return NotFoundMessage(kind.texts.kind, name);
  }
  return std::string(name) + " | " + Listing(kind, ItemAt(kind, index));
}

// ---- Settings

template <typename T>
void WriteSections(const KindDescription<T>& kind,
                   const std::function<void(const std::string&, std::span<const KeyLine>)>& write) {
  // One vector serves all items and is cleared for each, so the span given to `write` is good only
  // during that call.
  std::vector<KeyLine> keys;
  for (const auto& slot : kind.list()) {
    if (!slot) {
      continue;
    }
    keys.clear();
    // This is the word FindSectionType looks up to find the kind again when the section is read.
    keys.emplace_back("Type", std::string(kind.texts.section_type));
    for (const Field<T>& field : kind.fields) {
      keys.emplace_back(SavedKey(field, *slot), SavedKeyText(field, *slot));
    }
    write(slot->FName.Get(), keys);
  }
}

template <typename T>
std::optional<ItemTexts> ReadSection(
    const KindDescription<T>& kind, const std::string& name,
    const std::function<const std::string*(std::string_view)>& find) {
  // The name is normalized before any test sees it, so a lookup by exact name works on the same
  // form that is stored.
  ItemTexts texts{.name = NormalName(kind.texts.kind, name), .values = {}};
  for (const Field<T>& field : kind.fields) {
    const std::string* value = find(field.key);
    // The target's own key wins whenever it is present, even empty.
    if (value == nullptr && field.form == Form::kTarget) {
      value = find(field.domain_key);
    }
    // Only an absent key rejects the section; a required key that is present but empty goes on,
    // and Check judges its value.
    if (value == nullptr && field.required) {
      return std::nullopt;
    }
    std::string text = value != nullptr ? *value : std::string();
    // A password is left untouched, since changing a character would change what gets hashed.
    if (field.form != Form::kPassword) {
      // Blanked as the next save writes it, so two values that differ only in a control
      // character meet their conflict test now instead of one being dropped at the next load.
      text = platform::BlankControls(text);
    }
    // Hosts are compared exactly in the conflict scan, so "Host" and "host" must be made equal
    // first. Targets are lowered as well, to match resolver names that NormalName has lowered.
    if (field.form == Form::kHost || field.form == Form::kTarget) {
      text = platform::LowerCase(text);
    }
    // Each field adds exactly one value, even an empty one; skipping one would shift all later
    // rows onto the wrong fields.
    texts.values.push_back(std::move(text));
  }
  return texts;
}

// ---- The -new and -edit actions

template <typename T>
bool NewTests(const KindDescription<T>& kind, const OptionTexts& options) {
  for (const Field<T>& field : kind.fields) {
    // A required field must have an option member, because the pointer is used here without a null
    // test.
    if (field.required && (options.*field.option).empty()) {
      return false;
    }
  }
  // A kind with choices needs a listed word here, while the edit test also accepts an empty one.
  if (!kind.choice.empty() && !IsChoiceWord(kind.choice, options.prot)) {
    return false;
  }
  return !kind.new_tests_secure || !HasLevel(kind) || PassesWordTest(options.secure, kSecureWords);
}

// Empty options pass because Fill replaces them with the item's current values. Run after Fill,
// this test would also judge stored values: a stored level of 9 becomes "tls18" and fails.
template <typename T>
bool EditTests(const KindDescription<T>& kind, const OptionTexts& options) {
  if (!kind.choice.empty() && !options.prot.empty() && !IsChoiceWord(kind.choice, options.prot)) {
    return false;
  }
  return !HasLevel(kind) || PassesWordTest(options.secure, kSecureWords);
}

// Empty means "not given", so an edit cannot clear a value by passing empty text. A password is
// filled in with its stored hash, which StoredPassword later keeps without hashing it again.
// `index` must name a filled slot.
template <typename T>
void Fill(const KindDescription<T>& kind, std::int32_t index, OptionTexts& options) {
  const T& item = ItemAt(kind, index);
  for (const Field<T>& field : kind.fields) {
    if (field.option != nullptr && (options.*field.option).empty()) {
      options.*field.option = OptionText(field, item);
    }
  }
  // Flags without an option of their own are carried over together, as the one word that stands
  // for them.
  if (!kind.choice.empty() && options.prot.empty()) {
    options.prot = ChoiceOf(kind, item).word;
  }
}

template <typename T>
ItemTexts Arguments(const KindDescription<T>& kind, const OptionTexts& options) {
  // Stays null when no word matches, and then all flags set by the word are turned off below.
  const ChoiceWord* chosen = nullptr;
  for (const ChoiceWord& word : kind.choice) {
    if (word.word == options.prot) {
      chosen = &word;
    }
  }
  ItemTexts texts{.name = options.name, .values = {}};
  for (const Field<T>& field : kind.fields) {
    if (field.option == nullptr) {
      // A flag of the -prot word.
      const bool on = chosen != nullptr && IsOneOf(field.key, chosen->on);
      texts.values.push_back(Flag(on));
    } else if (field.form == Form::kLevel) {
      // The option holds a word such as "tls12", but SetField reads a number, so "3" is passed on.
      texts.values.push_back(SecureArgument(options.*field.option));
    } else {
      texts.values.push_back(options.*field.option);
    }
  }
  return texts;
}

}  // namespace

// The lambda spells out its reference return type; without it the texts would be returned as a
// copy and the reference would dangle.
const KindTexts& TextsOf(ItemKind kind) {
  return WithKind(kind,
                  [](const auto& description) -> const KindTexts& { return description.texts; });
}

// Fields not mentioned in `values` stay empty, and a key whose row lies outside the fields is
// dropped. If a key is given twice, the later text wins.
ItemTexts TextsByKey(ItemKind kind, std::string_view name,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  return WithKind(kind, [&](const auto& description) {
    ItemTexts texts{.name = std::string(name), .values = {}};
    texts.values.resize(description.fields.size());
    for (const auto& [key, text] : values) {
      const std::size_t row = RowOf(description, key);
      if (row < texts.values.size()) {
        texts.values[row] = text;
      }
    }
    return texts;
  });
}

// The view points into `texts`, so it must not be kept after they are changed or destroyed.
std::string_view TextOf(ItemKind kind, const ItemTexts& texts, std::string_view key) {
  return WithKind(kind, [&](const auto& description) { return ValueOf(description, texts, key); });
}

bool CheckItem(ItemKind kind, const ItemTexts& texts) {
  return WithKind(kind, [&](const auto& description) { return Check(description, texts); });
}

std::int32_t NewItem(ItemKind kind, const ItemTexts& texts) {
  return WithKind(kind, [&](const auto& description) { return New(description, texts); });
}

bool EditItem(ItemKind kind, std::string_view old_name, const ItemTexts& texts) {
  return WithKind(kind,
                  [&](const auto& description) { return Edit(description, old_name, texts); });
}

std::string ShowItem(ItemKind kind, std::string_view name) {
  return WithKind(kind, [&](const auto& description) { return Show(description, name); });
}

void ForEachItemSection(
    const std::function<void(const std::string&, std::span<const KeyLine>)>& write) {
  ForEachKind([&](const auto& description) { WriteSections(description, write); });
}

// Compares exactly, case included, and returns nullptr for an unknown type. The pointer leads into
// the kind's own description, so the caller must not free it.
const KindTexts* FindSectionType(std::string_view type) {
  const KindTexts* found = nullptr;
  ForEachKind([&](const auto& description) {
    if (description.texts.section_type == type) {
      found = &description.texts;
    }
  });
  return found;
}

std::optional<ItemTexts> SectionTexts(
    ItemKind kind, const std::string& name,
    const std::function<const std::string*(std::string_view)>& find) {
  return WithKind(kind,
                  [&](const auto& description) { return ReadSection(description, name, find); });
}

// Lowers the name only for kinds whose names are domain names; other names keep their case, which
// exact lookups depend on.
std::string NormalName(ItemKind kind, const std::string& name) {
  const bool domain_names =
      WithKind(kind, [](const auto& description) { return description.domain_names; });
  return domain_names ? platform::LowerCase(name) : name;
}

bool PassesNewTests(ItemKind kind, const OptionTexts& options) {
  return WithKind(kind, [&](const auto& description) { return NewTests(description, options); });
}

bool PassesEditTests(ItemKind kind, const OptionTexts& options) {
  return WithKind(kind, [&](const auto& description) { return EditTests(description, options); });
}

void FillOptions(ItemKind kind, std::int32_t index, OptionTexts& options) {
  WithKind(kind, [&](const auto& description) { Fill(description, index, options); });
}

ItemTexts OptionArguments(ItemKind kind, const OptionTexts& options) {
  return WithKind(kind, [&](const auto& description) { return Arguments(description, options); });
}

// A word's place in kSecureWords is its level: "tls12" stands at index 3 and gives "3". The search
// starts at 1 because "none", like empty or unlisted text, ends at "0".
std::string SecureArgument(std::string_view secure) {
  for (std::size_t level = 1; level < kSecureWords.size(); ++level) {
    if (secure == kSecureWords[level]) {
      return std::to_string(level);
    }
  }
  return "0";
}

// The inverse of SecureArgument for levels 0 to 4: 3 gives "tls1" + "2". The subtraction is done
// in 64 bits because the lowest 32-bit level minus 1 would overflow.
std::string SecureWord(std::int32_t level) {
  if (level == 0) {
    return "none";
  }
  // A hand-edited level outside 1 to 4 gives a word outside the list, which reads as plain.
  return "tls1" + std::to_string(static_cast<std::int64_t>(level) - 1);
}

}  // namespace wendlock::app
