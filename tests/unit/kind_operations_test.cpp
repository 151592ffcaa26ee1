// The operations that the kinds' descriptions drive: every field of every kind survives the
// settings file and an -edit that gives no option; the value words of -prot and -secure.
#include "app/kind_operations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/item_descriptions.h"
#include "app/item_kinds.h"
#include "app/settings_file.h"
#include "core_items_fixture.h"

namespace wendlock::app {
namespace {

// A text for `field` that passes its test and differs from its default.
template <typename T>
std::string NonDefaultText(const Field<T>& field) {
  switch (field.form) {
    case Form::kText:
      return "user-" + std::string(field.key);
    case Form::kHost:
      return "127.0.0.2";
    case Form::kPassword:
      return "secret";
    case Form::kTarget:
      return "target.example";
    case Form::kNumber:
      return std::to_string(field.fallback + 4000);
    case Form::kLevel:
      return std::to_string(field.fallback + 3);
    case Form::kFlag:
      return field.fallback != 0 ? "0" : "1";
  }
  return {};
}

// The key lines of the one item section of `rendered`.
std::string ItemSection(const std::string& rendered) {
  const std::size_t type = rendered.find("Type=");
  return type == std::string::npos ? std::string() : rendered.substr(type);
}

class DescribedFields : public CoreItemsTest {};

// For every kind and every -prot word: an item whose every other field is off its default
// saves each field as its own line, loads back to the same bytes, and an -edit that gives only
// the name changes nothing. A field that one of these steps forgets fails here without a test
// of its own.
TEST_F(DescribedFields, EveryFieldSurvivesTheFileAndAnEditWithoutOptions) {
  ForEachKind([this](const auto& kind) {
    const ItemKind id = kind.texts.kind;
    const std::string name = kind.domain_names ? "item.example" : "Item";
    ResetCore();
    ASSERT_EQ(NewItem(id, ItemTexts{.name = name, .values = {}}), 0);
    const std::string defaults = ItemSection(RenderSettings());
    // A kind without -prot has one state to try.
    const std::vector<ChoiceWord> words =
        kind.choice.empty() ? std::vector<ChoiceWord>{ChoiceWord{"", "", {"", ""}}}
                            : std::vector<ChoiceWord>(kind.choice.begin(), kind.choice.end());
    for (const ChoiceWord& word : words) {
      SCOPED_TRACE(std::string(kind.texts.type_word) + " " + std::string(word.word));
      ResetCore();
      ItemTexts texts{.name = name, .values = {}};
      for (const auto& field : kind.fields) {
        const bool chosen = field.key == word.on[0] || field.key == word.on[1];
        texts.values.push_back(field.option == nullptr ? (chosen ? "1" : "0")
                                                       : NonDefaultText(field));
      }
      ASSERT_TRUE(CheckItem(id, texts));
      ASSERT_EQ(NewItem(id, texts), 0);
      const std::string saved = RenderSettings();
      const std::string section = ItemSection(saved);
      for (const auto& field : kind.fields) {
        // The target here is a resolver's name, which is saved under its own key.
        const std::string_view key = field.form == Form::kTarget ? field.domain_key : field.key;
        const std::size_t at = section.find("\n" + std::string(key) + "=");
        ASSERT_NE(at, std::string::npos) << key;
        const std::string line = section.substr(at, section.find('\n', at + 1) - at + 1);
        if (field.option != nullptr) {
          EXPECT_EQ(defaults.find(line), std::string::npos) << "not set:" << line;
        }
      }

      Logged([] { SaveSettings(); });
      ResetCore();
      Logged([] { LoadSettings(); });
      EXPECT_EQ(RenderSettings(), saved) << "lost by the settings file";

      OptionTexts options;
      options.name = name;
      const std::int32_t index = FindItem(id, name);
      ASSERT_EQ(index, 0);
      FillOptions(id, index, options);
      const ItemTexts filled = OptionArguments(id, options);
      ASSERT_TRUE(CheckItem(id, filled));
      ASSERT_TRUE(EditItem(id, name, filled));
      EXPECT_EQ(RenderSettings(), saved) << "changed by an edit without options";
    }
  });
}

// The texts that the -prot word `prot` gives the flag fields `keys` of `kind`.
std::string FlagTexts(ItemKind kind, const std::string& prot,
                      std::initializer_list<std::string_view> keys) {
  OptionTexts options;
  options.prot = prot;
  const ItemTexts texts = OptionArguments(kind, options);
  std::string flags;
  for (std::string_view key : keys) {
    flags += TextOf(kind, texts, key);
  }
  return flags;
}

TEST(ValueWords, TurnProxyProtocolsIntoFiveFourHttp) {
  struct Case {
    const char* prot;
    const char* five_four_http;
  };
  for (const Case& c : {Case{"https", "001"}, Case{"socks", "110"}, Case{"socks5", "100"},
                        Case{"socks4", "010"}, Case{"", "000"}, Case{"SOCKS", "000"}}) {
    EXPECT_EQ(FlagTexts(ItemKind::kProxy, c.prot, {"Five", "Four", "HTTP"}), c.five_four_http)
        << c.prot;
  }
}

TEST(ValueWords, TurnMapperAndDomainProtocolsIntoFlags) {
  struct Case {
    const char* prot;
    const char* tcp_udp;
  };
  for (const Case& c :
       {Case{"tcp", "10"}, Case{"udp", "01"}, Case{"both", "11"}, Case{"ipv4", "00"}}) {
    EXPECT_EQ(FlagTexts(ItemKind::kMapper, c.prot, {"TCP", "UDP"}), c.tcp_udp) << c.prot;
  }
  EXPECT_EQ(FlagTexts(ItemKind::kDomain, "ipv4", {"Four"}), "1");
  EXPECT_EQ(FlagTexts(ItemKind::kDomain, "ipv6", {"Four"}), "0");
  EXPECT_EQ(FlagTexts(ItemKind::kDomain, "", {"Four"}), "0");
}

TEST(ValueWords, TurnTlsWordsIntoLevelsAndAnythingElseIntoPlain) {
  EXPECT_EQ(SecureArgument("tls10"), "1");
  EXPECT_EQ(SecureArgument("tls11"), "2");
  EXPECT_EQ(SecureArgument("tls12"), "3");
  EXPECT_EQ(SecureArgument("tls13"), "4");
  for (const char* word : {"none", "", "tls14", "tls1", "TLS12"}) {
    EXPECT_EQ(SecureArgument(word), "0") << word;
  }
}

TEST(ValueWords, NameStoredLevelsSoThatTheyReadBack) {
  for (std::int32_t level = 0; level <= 4; ++level) {
    EXPECT_EQ(SecureArgument(SecureWord(level)), std::to_string(level)) << level;
  }
  EXPECT_EQ(SecureWord(0), "none");
  EXPECT_EQ(SecureWord(3), "tls12");
  // Hand-edited levels outside 0 to 4 fill a word that reads as plain.
  for (std::int32_t level : {5, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(SecureArgument(SecureWord(level)), "0") << level;
  }
}

}  // namespace
}  // namespace wendlock::app
