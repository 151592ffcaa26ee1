// HeaderList: caseless first-match lookup, in-place replacement, removal, rendering, the
// refusal of lines that are no header lines, folding, and the bounds.
#include "platform/header_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using wendlock::platform::HeaderList;
using AddResult = HeaderList::AddResult;

// EXPECT is used because gtest's ASSERT macros return without a value and so do not fit a function
// that returns a list.
HeaderList ListOf(std::initializer_list<const char*> lines) {
  HeaderList list;
  for (const char* line : lines) {
    EXPECT_EQ(list.AddLine(line), AddResult::kAdded) << line;
  }
  return list;
}

TEST(HeaderList, FindsTheFirstLineOfANameInAnyCaseTrimmed) {
  const HeaderList list = ListOf({"Host: a", "X-Thing:\t  one  \t", "x-thing: two", "Empty:"});
  EXPECT_EQ(list.Find("host"), "a");
  EXPECT_EQ(list.Find("X-THING"), "one");
  EXPECT_EQ(list.Find("Empty"), "");
  // Find tells a missing name from an empty value, while Value gives an empty string for both.
  EXPECT_EQ(list.Find("Missing"), std::nullopt);
  EXPECT_EQ(list.Value("Missing"), "");
  EXPECT_TRUE(list.Has("empty"));
  // The whole name must match; the beginning of one is not enough.
  EXPECT_FALSE(list.Has("Hos"));
  const auto values = list.Values("x-thing");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "one");
  EXPECT_EQ(values[1], "two");
}

TEST(HeaderList, SetReplacesTheFirstLineInPlaceAndDropsLaterOnes) {
  HeaderList list =
      ListOf({"Host: h", "connection: keep-alive", "Accept: */*", "Connection: Upgrade"});
  // The new line takes the place of the first match and the spelling given to Set. The later
  // Connection line goes, so no second value that contradicts the new one is sent on.
  list.Set("Connection", "close");
  EXPECT_EQ(list.Render(), "Host: h\r\nConnection: close\r\nAccept: */*\r\n");
}

TEST(HeaderList, SetAppendsWhenTheNameIsAbsent) {
  HeaderList list = ListOf({"Host: h"});
  list.Set("Connection", "close");
  EXPECT_EQ(list.Render(), "Host: h\r\nConnection: close\r\n");
}

TEST(HeaderList, RemoveTakesEveryLineOfTheName) {
  HeaderList list = ListOf({"Proxy-Authorization: a", "Host: h", "PROXY-AUTHORIZATION: b"});
  list.Remove("proxy-authorization");
  // Both lines of the name go, whatever their case and with another header between them.
  EXPECT_EQ(list.Render(), "Host: h\r\n");
  EXPECT_EQ(list.Count(), 1u);
}

TEST(HeaderList, RendersLinesAsReceived) {
  const HeaderList list = ListOf({"host:h", "X-A:  spaced  "});
  // Trimming belongs to the lookup only: the stored line keeps its blanks and its missing blank
  // after the colon.
  EXPECT_EQ(list.Render(), "host:h\r\nX-A:  spaced  \r\n");
  EXPECT_EQ(HeaderList().Render(), "");
}

TEST(HeaderList, JoinsAContinuationLineToThePreviousHeader) {
  HeaderList list = ListOf({"X-Long: first", "   second part ", "\tthird", "Next: n"});
  // Each continuation loses its outer blanks or tab and is joined with a single blank. It adds no
  // line, so the count stays at 2.
  EXPECT_EQ(list.Find("X-Long"), "first second part third");
  EXPECT_EQ(list.Count(), 2u);
}

TEST(HeaderList, RefusesLinesThatAreNoHeaderLines) {
  // The NUL line is built with its length of 6, as a plain literal would end at the NUL. The bare
  // CR matters because a recipient that takes it for a line end would see a second header.
  const struct {
    const char* label;
    std::string line;
  } cases[] = {
      {"no colon", "NoColonHere"},
      {"empty name", ": value"},
      {"blank before colon", "Content-Length : 5"},
      {"blank in name", "Content Length: 5"},
      {"separator in name", "A(b): c"},
      {"NUL in value", std::string("X: a\0b", 6)},
      {"bare CR in value", "X: a\rTransfer-Encoding: chunked"},
      {"empty line", ""},
  };
  for (const auto& c : cases) {
    HeaderList list = ListOf({"Host: h"});
    EXPECT_EQ(list.AddLine(c.line), AddResult::kMalformed) << c.label;
    EXPECT_EQ(list.Render(), "Host: h\r\n") << c.label << ": a refused line leaves no trace";
  }
  HeaderList empty;
  // A line starting with a blank continues the header before it, and in an empty list there is
  // none.
  EXPECT_EQ(empty.AddLine(" continuation of nothing"), AddResult::kMalformed);
}

TEST(HeaderList, RefusesLinesBeyondItsBounds) {
  // The first bound is the number of lines, the second the bytes.
  HeaderList by_count(2, 1000);
  EXPECT_EQ(by_count.AddLine("A: 1"), AddResult::kAdded);
  EXPECT_EQ(by_count.AddLine("B: 2"), AddResult::kAdded);
  EXPECT_EQ(by_count.AddLine(" folded onto B"), AddResult::kAdded) << "no new line";
  EXPECT_EQ(by_count.AddLine("C: 3"), AddResult::kTooManyLines);
  EXPECT_EQ(by_count.Count(), 2u);

  // Each line counts its bytes and two for its CR LF: "A: 123" is 8.
  HeaderList by_size(10, 16);
  EXPECT_EQ(by_size.AddLine("A: 123"), AddResult::kAdded);
  // The two lines fill the bound exactly, 8 + 8 = 16, and the second is still taken. Even the
  // short line C: would then need 4 bytes more.
  EXPECT_EQ(by_size.AddLine("B: 123"), AddResult::kAdded);
  EXPECT_EQ(by_size.AddLine("C:"), AddResult::kTooLarge);
  EXPECT_EQ(by_size.AddLine(" x"), AddResult::kTooLarge) << "continuations count too";
  EXPECT_EQ(by_size.Render(), "A: 123\r\nB: 123\r\n");

  by_size.Clear();
  // The line has 13 bytes and counts 15 with its CR LF, so it fits into 16 only if Clear has reset
  // the byte count as well as the lines.
  EXPECT_EQ(by_size.AddLine("C: 1234567890"), AddResult::kAdded) << "Clear gives the room back";
}

TEST(HeaderList, DefaultBoundsHoldARealisticBlockButNotAFlood) {
  HeaderList list;
  for (std::size_t i = 0; i < HeaderList::kDefaultMaxLines; ++i) {
    // ASSERT stops at the first refused line, so a bound that is too low does not flood the
    // report.
    ASSERT_EQ(list.AddLine("X-" + std::to_string(i) + ": v"), AddResult::kAdded);
  }
  EXPECT_EQ(list.AddLine("One-Too-Many: v"), AddResult::kTooManyLines);

  HeaderList large;
  const std::string big(8000, 'v');
  AddResult result = AddResult::kAdded;
  std::size_t added = 0;
  while (result == AddResult::kAdded) {
    // Each line is 5 bytes of name, colon and blank, 8000 of value and 2 for CR LF, so 8007 count
    // against the bound. That is the size plus 7 in the check below. The result must be kTooLarge,
    // so the byte bound has to be reached before the line bound.
    result = large.AddLine("Big: " + big);
    added += result == AddResult::kAdded ? 1 : 0;
  }
  EXPECT_EQ(result, AddResult::kTooLarge);
  EXPECT_EQ(added, HeaderList::kDefaultMaxBytes / (big.size() + 7));
}

}  // namespace
