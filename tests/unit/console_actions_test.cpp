// The help text's shape and the version line built from the library's own version text.
#include "app/console_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace wendlock::app {
namespace {

TEST(HelpText, HasThirtyLinesAndNoFinalLineFeed) {
  const std::string& text = HelpText();
  // Thirty lines need only 29 line feeds, since the last line ends without one. A final line feed
  // would raise the count to 30.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29);
  EXPECT_TRUE(text.starts_with("Wendlock Tarn 0.0.5.1 x64\n\n[*] Available actions:\n\n-new "));
  EXPECT_TRUE(text.ends_with("\n-allow [1/0] - Allow or deny action for: [access]"));
}

TEST(VersionLine, DropsOnlyTheExactOpenSslPrefix) {
  EXPECT_EQ(VersionLine("OpenSSL 3.0.13 30 Jan 2024"),
            "Wendlock Tarn 0.0.5.1 x64 | OpenSSL: 3.0.13 30 Jan 2024 | ZLib: 1.2.5");
  // The match is case-sensitive and takes in the space after the name, so this text and the bare
  // "OpenSSL" below stay whole. An empty text leaves its field empty, with two spaces before the
  // bar.
  EXPECT_EQ(VersionLine("openssl 3.0"),
            "Wendlock Tarn 0.0.5.1 x64 | OpenSSL: openssl 3.0 | ZLib: 1.2.5");
  EXPECT_EQ(VersionLine("OpenSSL"), "Wendlock Tarn 0.0.5.1 x64 | OpenSSL: OpenSSL | ZLib: 1.2.5");
  EXPECT_EQ(VersionLine(""), "Wendlock Tarn 0.0.5.1 x64 | OpenSSL:  | ZLib: 1.2.5");
}

}  // namespace
}  // namespace wendlock::app
