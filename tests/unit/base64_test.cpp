// Base64: the test vectors of RFC 4648 both ways, and the texts that are not padded Base64.
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace {

using wendlock::platform::DecodeBase64;
using wendlock::platform::EncodeBase64;

TEST(Base64, MatchesTheStandardVectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // The lengths cover each remainder modulo three: "foo" needs no padding, "fo" one sign and "f"
  // two.
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(EncodeBase64(plain), encoded);
    EXPECT_EQ(DecodeBase64(encoded), plain) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 modulo 3, they cycle through all
  // the padding forms.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes.substr(0, length))), bytes.substr(0, length));
  }
  // The bits 11111011 11111111 split into 62, 63 and, after zero fill, 60, which reaches both
  // symbols of the alphabet that are not alphanumeric.
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");
}

TEST(Base64, RefusesTextsThatAreNotPaddedBase64) {
  // "Zh==" and "Zm9=" have valid length and padding, but their last symbol carries nonzero bits
  // that no output byte would hold.
  for (const char* text : {"Zg", "Zm8", "Zg=", "Zm9v\r\n", "Zm 9v", "Zm9v====", "Z===", "=Zm9",
                           "Zg==Zg==", "Zm9-", "Zm9_", "Zh==", "Zm9=", "Zm\xc3\xa9"}) {
    EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
  }
}

}  // namespace
