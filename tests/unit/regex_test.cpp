// The PCRE2 wrapper: options, named groups, bad patterns and sharing between threads.
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/errors.h"

namespace wendlock::platform {
namespace {

TEST(Regex, DollarMatchesBeforeOneFinalNewlineOfAnyKind) {
  const Regex pattern("^ab$", {});
  EXPECT_TRUE(pattern.Matches("ab"));
  EXPECT_TRUE(pattern.Matches("ab\n"));
  EXPECT_TRUE(pattern.Matches("ab\r"));
  EXPECT_TRUE(pattern.Matches("ab\r\n"));
  EXPECT_TRUE(pattern.Matches("ab\xE2\x80\xA8"));  // U+2028 LINE SEPARATOR
  // The dollar sign skips a single final newline, so the first of two still stands in the way. In
  // the next case the caret holds only at the start of the subject, not after an inner newline.
  EXPECT_FALSE(pattern.Matches("ab\n\n"));
  EXPECT_FALSE(pattern.Matches("x\nab"));
}

TEST(Regex, CaselessAndDotAllAreOptions) {
  EXPECT_FALSE(Regex("^ab$", {}).Matches("AB"));
  EXPECT_TRUE(Regex("^ab$", {.caseless = true}).Matches("AB"));
  EXPECT_FALSE(Regex("^a.b$", {}).Matches("a\nb"));
  EXPECT_TRUE(Regex("^a.b$", {.dot_all = true}).Matches("a\nb"));
}

TEST(Regex, TakesTheWholeSubjectIncludingZeroBytes) {
  const Regex pattern("^a$", {});
  // The explicit length keeps the zero byte and the b in the subject; cut at the zero byte, it
  // would be "a" and match.
  EXPECT_FALSE(pattern.Matches(std::string_view("a\0b", 3)));
}

TEST(Regex, InvalidUtf8NeverMatches) { EXPECT_FALSE(Regex("^.+$", {}).Matches("a\xFF")); }

TEST(Regex, ReturnsNamedGroupsOfTheFirstMatch) {
  const Regex pattern("^(?<Major>[0-9]+)\\.(?<Minor>[0-9]+)(?<Tail>x)?$", {.dot_all = true});
  const auto groups = pattern.MatchNamed("12.034");
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->at("Major"), "12");
  EXPECT_EQ(groups->at("Minor"), "034");
  // An optional group that took no part in the match is still in the map, as empty text; at()
  // would throw if it were missing.
  EXPECT_EQ(groups->at("Tail"), "");
  EXPECT_FALSE(pattern.MatchNamed("12.").has_value());
}

TEST(Regex, RefusesAPatternThatDoesNotCompile) { EXPECT_THROW(Regex("(unclosed", {}), EError); }

TEST(Regex, OneCompiledPatternServesManyThreads) {
  const Regex pattern("^[0-9]{1,3}$", {});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pattern, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        // i % 1000 runs from 0 to 999, one to three digits, so it must match; the four digits of
        // 1234 must not.
        if (!pattern.Matches(std::to_string(i % 1000)) || pattern.Matches("1234")) {
          ++wrong;
        }
      }
    });
  }
  // The threads hold references to the pattern and the counter, so they must end before the count
  // is read and both go out of scope.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace wendlock::platform
