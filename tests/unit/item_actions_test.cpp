// The value words of -prot and -secure, and the TLS word that -edit fills from a stored level.
#include "app/item_actions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace wendlock::core {
namespace {

// Words are matched whole and in exact case: "SOCKS" turns on no flag, just as the empty text
// does. "socks" is the one word here that sets two flags, five and four.
TEST(ValueWords, TurnProxyProtocolsIntoFiveFourHttp) {
  struct Case {
    const char* prot;
    const char* five;
    const char* four;
    const char* http;
  };
  for (const Case& c :
       {Case{"https", "0", "0", "1"}, Case{"socks", "1", "1", "0"}, Case{"socks5", "1", "0", "0"},
        Case{"socks4", "0", "1", "0"}, Case{"", "0", "0", "0"}, Case{"SOCKS", "0", "0", "0"}}) {
    const ProxyProtocolTexts texts = ProxyProtocolArguments(c.prot);
    EXPECT_EQ(texts.five, c.five) << c.prot;
    EXPECT_EQ(texts.four, c.four) << c.prot;
    EXPECT_EQ(texts.http, c.http) << c.prot;
  }
}

TEST(ValueWords, TurnMapperAndDomainProtocolsIntoFlags) {
  struct Case {
    const char* prot;
    const char* tcp;
    const char* udp;
  };
  // "ipv4" belongs to the domain resolver's words, not to the mapper's. Here it gives "0" for both
  // flags, so an unknown word is no error at this stage.
  for (const Case& c : {Case{"tcp", "1", "0"}, Case{"udp", "0", "1"}, Case{"both", "1", "1"},
                        Case{"ipv4", "0", "0"}}) {
    const MapperProtocolTexts texts = MapperProtocolArguments(c.prot);
    EXPECT_EQ(texts.tcp, c.tcp) << c.prot;
    EXPECT_EQ(texts.udp, c.udp) << c.prot;
  }
  EXPECT_EQ(DomainProtocolArgument("ipv4"), "1");
  EXPECT_EQ(DomainProtocolArgument("ipv6"), "0");
  EXPECT_EQ(DomainProtocolArgument(""), "0");
}

TEST(ValueWords, TurnTlsWordsIntoLevelsAndAnythingElseIntoPlain) {
  EXPECT_EQ(SecureArgument("tls10"), "1");
  EXPECT_EQ(SecureArgument("tls11"), "2");
  EXPECT_EQ(SecureArgument("tls12"), "3");
  EXPECT_EQ(SecureArgument("tls13"), "4");
  // Near misses: "tls1" is a prefix of three known words and "tls14" is one past the last. Neither
  // a prefix match nor reading the digits as a number would give these results.
  for (const char* word : {"none", "", "tls14", "tls1", "TLS12"}) {
    EXPECT_EQ(SecureArgument(word), "0") << word;
  }
}

TEST(ValueWords, NameStoredLevelsSoThatTheyReadBack) {
  // The round trip keeps the two functions in step: level 3 becomes "tls12", which reads back as
  // "3". A level added to one function and not to the other breaks it.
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
}  // namespace wendlock::core
