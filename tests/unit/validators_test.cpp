// The address and port shape tests, over the cases that show where the loose shapes end.
#include "core/validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendlock::core {
namespace {

// The text is a std::string so that rows can be built by length, as with std::string(39, 'f').
struct ShapeCase {
  std::string text;
  bool passes;
};

// Takes a plain function pointer, so the address checks of one argument share this loop.
// IsPortRange has a second argument and needs its own.
void ExpectShapes(bool (*test)(std::string_view), const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    // The quotes make leading and closing blanks visible in a failure message.
    EXPECT_EQ(test(c.text), c.passes) << "text: \"" << c.text << "\"";
  }
}

TEST(IsIPv4, AcceptsFourRunsOfOneToThreeDigitsWithoutRangeCheck) {
  ExpectShapes(IsIPv4, {
                           {"1.2.3.4", true},
                           {"999.999.999.999", true},
                           {"01.002.3.4", true},
                           {"0.0.0.0", true},
                           {"1.2.3.4\n", true},
                           {"1.2.3.4\r\n", true},
                           {"1.2.3", false},
                           {"1.2.3.4.5", false},
                           {"1.2.3.4 ", false},
                           {" 1.2.3.4", false},
                           {"1.2.3.a", false},
                           {"1.2.3.4\n\n", false},
                           {"1.2.3.4444", false},
                           {"1..3.4", false},
                           {"", false},
                       });
}

// The upper limit of 39 fits a full address: eight groups of four digits and seven colons, 32 + 7.
// Grouping is not checked, so "ab" and ":::::" pass. A dot, a percent sign or a bracket fails,
// which rules out mapped IPv4 addresses, zone suffixes and the bracketed form used in URIs.
TEST(IsIPv6, AcceptsTwoToThirtyNineHexDigitsOrColons) {
  ExpectShapes(IsIPv6, {
                           {"::", true},
                           {"::1", true},
                           {"fe80::1", true},
                           {"FE80::1", true},
                           {"2001:db8::8:800:200c:417a", true},
                           {"ab", true},
                           {"12345", true},
                           {":::::", true},
                           {std::string(39, 'f'), true},
                           {"::1\n", true},
                           {"1", false},
                           {std::string(40, 'f'), false},
                           {"::ffff:1.2.3.4", false},
                           {"fe80::1%eth0", false},
                           {"[::1]", false},
                           {"", false},
                       });
}

// "beef" passes because its four letters are all hexadecimal digits; "localhost" fails at its
// first letter.
TEST(IsIPv46, TakesEitherShapeSoHexadecimalNamesCountAsAddresses) {
  ExpectShapes(IsIPv46, {
                            {"1.2.3.4", true},
                            {"::1", true},
                            {"beef", true},
                            {"localhost", false},
                            {"example.com", false},
                        });
}

// Compares text, not address values: "::0" and the long form with eight zeros mean the same
// address as "::" but are refused.
TEST(IsZeroIPv46, AcceptsOnlyTheTwoExactWildcards) {
  ExpectShapes(IsZeroIPv46, {
                                {"0.0.0.0", true},
                                {"::", true},
                                {"0:0:0:0:0:0:0:0", false},
                                {"::0", false},
                                {"0.0.0.00", false},
                                {" ::", false},
                                {":: ", false},
                            });
}

struct PortCase {
  std::string text;
  bool allow_zero;
  bool passes;
};

// Hexadecimal is accepted after "$", "0x" or "x", so "$50" is 80 and "x1F90" is 8080. A leading
// zero does not mean octal: "080" is 80. A blank may come before the number but not after it.
// Setting allow_zero only lowers the bottom of the range from 1 to 0, so "-0", which reads as 0,
// changes its result while "-1" and "65536" still fail.
TEST(IsPortRange, ReadsTheIntegerTextAndChecksTheRange) {
  const std::vector<PortCase> cases = {
      {"1", false, true},    {"65535", false, true},      {"080", false, true},
      {"+80", false, true},  {" 80", false, true},        {"$50", false, true},
      {"0x50", false, true}, {"x1F90", false, true},      {"0", false, false},
      {"-0", false, false},  {"65536", false, false},     {"-1", false, false},
      {"80 ", false, false}, {"8o", false, false},        {"99999999999", false, false},
      {"", false, false},    {"$FFFFFFFF", false, false}, {"0", true, true},
      {"-0", true, true},    {"65535", true, true},       {"65536", true, false},
      {"-1", true, false},   {"", true, false},
  };
  for (const PortCase& c : cases) {
    EXPECT_EQ(IsPortRange(c.text, c.allow_zero), c.passes)
        << "text: \"" << c.text << "\" allow_zero " << c.allow_zero;
  }
}

}  // namespace
}  // namespace wendlock::core
