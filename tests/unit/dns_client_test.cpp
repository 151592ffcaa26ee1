// The DNS client: the query it sends, the answer reader on every kind of message a server or
// a stranger may send (broken ones included), and the wait over IPv4 and IPv6 loopback with a
// responder of the test's own that answers from the right or the wrong place.
#include "platform/dns_client.h"

#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <resolv.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dns_test_responder.h"
#include "net_test_support.h"
#include "platform/errors.h"

namespace wendlock::platform {
namespace {

using namespace wendlock::test;  // NOLINT: the message builders read as a small language
using std::chrono::milliseconds;

// Tests the DNS client in three layers: the bytes BuildDnsQuery writes, what ParseDnsAnswer makes
// of a message, and QueryDns over real UDP sockets. The first two need no network; their messages
// are built by hand around one id and one name, so a case can differ from a good answer in one
// chosen point. The parser's outcomes are kept apart: nullopt for a message that is not the reply,
// EDnsError for a reply that cannot be used, and the records otherwise. In the network tests a
// DnsResponder thread sends the datagrams, so a socket its replies name has to outlive that
// thread.
constexpr std::uint16_t kId = 0x4A2B;
constexpr const char* kName = "example.org";

Bytes QueryFor(std::string_view name = kName, DnsType type = DnsType::kA) {
  return BuildDnsQuery(name, type, kId);
}

// The parser compares the echoed question with the name and type given here, so a test that asks
// for another type has to pass it here as well.
std::optional<std::vector<DnsRecord>> Parse(const Bytes& message, DnsType type = DnsType::kA,
                                            std::string_view name = kName) {
  return ParseDnsAnswer(message, kId, name, type);
}

// Puts type number and address into one text, so that one comparison covers order, type and
// address. A record without an address keeps the space: a CNAME gives "5 ".
std::vector<std::string> Addresses(const std::vector<DnsRecord>& records) {
  std::vector<std::string> addresses;
  for (const DnsRecord& record : records) {
    addresses.push_back(std::to_string(record.FType) + " " + record.FAddress);
  }
  return addresses;
}

TEST(BuildDnsQuery, AsksOneQuestionOfClassInWithRecursionDesired) {
  for (const DnsType type : {DnsType::kA, DnsType::kAAAA}) {
    const Bytes query = QueryFor(kName, type);
    ns_msg handle{};
    // The query is read back by the resolver library, not by ParseDnsAnswer, so a mistake shared
    // by the project's builder and parser would still show. ns_initparse returns 0 on success;
    // without it the handle is of no use to the checks below.
    ASSERT_EQ(::ns_initparse(query.data(), static_cast<int>(query.size()), &handle), 0);
    EXPECT_EQ(handle._id, kId);
    EXPECT_EQ(::ns_msg_getflag(handle, ns_f_rd), 1);
    EXPECT_EQ(::ns_msg_getflag(handle, ns_f_qr), 0);
    EXPECT_EQ(handle._counts[ns_s_qd], 1);
    // Counts cannot be negative, so a sum of 0 means three empty sections. An EDNS OPT record
    // would sit in the additional section and fail this.
    EXPECT_EQ(handle._counts[ns_s_an] + handle._counts[ns_s_ns] + handle._counts[ns_s_ar], 0);
    ns_rr question{};
    ASSERT_EQ(::ns_parserr(&handle, ns_s_qd, 0, &question), 0);
    EXPECT_STREQ(question.name, kName);
    EXPECT_EQ(question.type, static_cast<std::uint16_t>(type));
    EXPECT_EQ(question.rr_class, ns_c_in);
  }
}

TEST(BuildDnsQuery, RefusesNamesThatHaveNoWireForm) {
  // A label may have 63 octets at most, so 64 is the shortest that must be refused.
  EXPECT_THROW(static_cast<void>(QueryFor(std::string(64, 'a') + ".org")), EDnsError);
  std::string long_name;
  // Each label is legal by itself, but takes 7 octets on the wire: 50 * 7 plus 1 for the root
  // makes 351, over the 255 a whole name may have.
  for (int i = 0; i < 50; ++i) {
    long_name += "abcdef.";
  }
  EXPECT_THROW(static_cast<void>(QueryFor(long_name)), EDnsError);
}

TEST(ParseDnsAnswer, ReturnsTheAnswerSectionInMessageOrder) {
  const Bytes query = QueryFor();
  const Bytes cname_target = Wire("edge.example.net");
  struct Case {
    const char* label;
    Bytes message;
    DnsType type;
    std::vector<std::string> expected;
  };
  // Records without a usable address keep their place in the result with an empty address instead
  // of being dropped. The A records of the chain belong to edge.example.net, not to the name asked
  // for, and are returned all the same. The last case writes its question by hand, because
  // AnswerTo would echo the spelling of the query.
  const Case cases[] = {
      {"one A record", AnswerTo(query, {Record(kNameOfQuestion, kTypeA, IPv4("192.0.2.10"))}),
       DnsType::kA, {"1 192.0.2.10"}},
      {"a CNAME chain and a TXT record before the A records",
       AnswerTo(query, {Record(kNameOfQuestion, kTypeCname, cname_target),
                        Record(kNameOfQuestion, kTypeTxt, {3, 'a', 'b', 'c'}),
                        Record(Wire("edge.example.net"), kTypeA, IPv4("192.0.2.20")),
                        Record(Wire("edge.example.net"), kTypeA, IPv4("192.0.2.21"))}),
       DnsType::kA, {"5 ", "16 ", "1 192.0.2.20", "1 192.0.2.21"}},
      {"only a CNAME", AnswerTo(query, {Record(kNameOfQuestion, kTypeCname, cname_target)}),
       DnsType::kA, {"5 "}},
      {"no records at all", AnswerTo(query, {}), DnsType::kA, {}},
      {"an A record of the wrong length has no address",
       AnswerTo(query, {Record(kNameOfQuestion, kTypeA, {192, 0, 2}),
                        Record(kNameOfQuestion, kTypeA, IPv4("192.0.2.30"))}),
       DnsType::kA, {"1 ", "1 192.0.2.30"}},
      {"an A record of another class has no address",
       AnswerTo(query, {Record(kNameOfQuestion, kTypeA, IPv4("192.0.2.40"), 3)}), DnsType::kA,
       {"1 "}},
      {"AAAA in upper-case hexadecimal comes out as inet_ntop writes it",
       AnswerTo(QueryFor(kName, DnsType::kAAAA),
                {Record(kNameOfQuestion, kTypeAAAA, IPv6("2001:DB8:0:0:0:0:0:ABCD"))}),
       DnsType::kAAAA, {"28 2001:db8::abcd"}},
      {"the question's name in other letter case",
       Header(kId, kAnswerFlags, 1, 1) + Question("ExAmple.ORG", kTypeA) +
           Record(kNameOfQuestion, kTypeA, IPv4("192.0.2.50")),
       DnsType::kA, {"1 192.0.2.50"}},
  };
  for (const Case& c : cases) {
    const auto records = Parse(c.message, c.type);
    ASSERT_TRUE(records.has_value()) << c.label;
    EXPECT_EQ(Addresses(*records), c.expected) << c.label;
  }
}

TEST(ParseDnsAnswer, IgnoresMessagesThatDoNotAnswerTheQuery) {
  const Bytes query = QueryFor();
  const Bytes record = Record(kNameOfQuestion, kTypeA, IPv4("203.0.113.66"));
  const Bytes question = Question(kName, kTypeA);
  struct Case {
    const char* label;
    Bytes message;
  };
  // Flags 0x0100 lack the response bit 0x8000; 0x8980 is kAnswerFlags plus 0x0800, which makes the
  // opcode 1. The pointer 0xC00C stands at offset 12 and leads to offset 12, so following it
  // without a bound would never end. The last case fixes the order of checks: the id comes before
  // the RCODE, or an error reply to some other query would raise here.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a header", Bytes(11, 0)},
      {"another id", Header(kId + 1, kAnswerFlags, 1, 1) + question + record},
      {"a query, not a response", Header(kId, 0x0100, 1, 1) + question + record},
      {"another opcode", Header(kId, 0x8980, 1, 1) + question + record},
      {"no question", Header(kId, kAnswerFlags, 0, 1) + record},
      {"two questions", Header(kId, kAnswerFlags, 2, 1) + question + question + record},
      {"another name", Header(kId, kAnswerFlags, 1, 1) + Question("example.net", kTypeA) + record},
      {"a longer name", Header(kId, kAnswerFlags, 1, 1) + Question("www.example.org", kTypeA) +
                            record},
      {"another type", Header(kId, kAnswerFlags, 1, 1) + Question(kName, kTypeAAAA) + record},
      {"another class", Header(kId, kAnswerFlags, 1, 1) + Question(kName, kTypeA, 3) + record},
      {"a question cut short", Header(kId, kAnswerFlags, 1, 0) + Wire(kName) + Be16(kTypeA)},
      {"a question name that points at itself",
       Header(kId, kAnswerFlags, 1, 0) + Bytes{0xC0, 0x0C} + Be16(kTypeA) + Be16(kClassIn)},
      {"an error reply for another id", Header(kId + 1, 0x8183, 1, 0) + question},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.message), std::nullopt) << c.label;
  }
}

TEST(ParseDnsAnswer, ErrorRepliesTruncatedAndMalformedAnswersRaise) {
  const Bytes query = QueryFor();
  const Bytes question = Question(kName, kTypeA);
  const Bytes record = Record(kNameOfQuestion, kTypeA, IPv4("203.0.113.66"));
  struct Case {
    const char* label;
    Bytes message;
    const char* message_text;
  };
  // The low four bits of the flags are the RCODE: 0x8183 gives 3, and 0x818B gives 11, which is
  // shown as a number. 0x8380 sets the truncation bit 0x0200. An address in the same message
  // changes neither outcome. The header takes 12 bytes and the question 17, so the first record
  // starts at offset 29 and, being 16 bytes long, puts the second at 45. Hence a first owner of
  // 0xC0, 29 points at itself, while 45 and 29 lead to each other.
  const Case cases[] = {
      {"NXDOMAIN", Header(kId, 0x8183, 1, 0) + question,
       "DNS server replied with an error: name does not exist"},
      {"SERVFAIL", Header(kId, 0x8182, 1, 0) + question,
       "DNS server replied with an error: server failure"},
      {"REFUSED with an address", Header(kId, 0x8185, 1, 1) + question + record,
       "DNS server replied with an error: query refused"},
      {"an unnamed RCODE", Header(kId, 0x818B, 1, 0) + question,
       "DNS server replied with an error: error 11"},
      {"truncated, even with an address", Header(kId, 0x8380, 1, 1) + question + record,
       "DNS answer truncated"},
      {"more answers counted than present", Header(kId, kAnswerFlags, 1, 2) + question + record,
       "Malformed DNS answer"},
      {"record data past the end",
       Header(kId, kAnswerFlags, 1, 1) + question +
           Bytes(record.begin(), record.end() - 1),
       "Malformed DNS answer"},
      {"bytes after the last record", Header(kId, kAnswerFlags, 1, 1) + question + record + Bytes{0},
       "Malformed DNS answer"},
      {"an owner name that points at itself",
       Header(kId, kAnswerFlags, 1, 1) + question + Bytes{0xC0, 29} + Be16(kTypeA) +
           Be16(kClassIn) + Be32(60) + Be16(4) + IPv4("203.0.113.66"),
       "Malformed DNS answer"},
      {"two owner names that point at each other",
       Header(kId, kAnswerFlags, 1, 2) + question +
           (Bytes{0xC0, 45} + Be16(kTypeA) + Be16(kClassIn) + Be32(60) + Be16(4) +
            IPv4("203.0.113.66")) +
           (Bytes{0xC0, 29} + Be16(kTypeA) + Be16(kClassIn) + Be32(60) + Be16(4) +
            IPv4("203.0.113.67")),
       "Malformed DNS answer"},
      {"an owner name that points past the end",
       Header(kId, kAnswerFlags, 1, 1) + question + Bytes{0xC0, 0xFF} + Be16(kTypeA) +
           Be16(kClassIn) + Be32(60) + Be16(4) + IPv4("203.0.113.66"),
       "Malformed DNS answer"},
  };
  for (const Case& c : cases) {
    try {
      static_cast<void>(Parse(c.message));
      ADD_FAILURE() << c.label << ": no exception";
    } catch (const EDnsError& error) {
      EXPECT_STREQ(error.what(), c.message_text) << c.label;
    }
  }
}

TEST(ParseDnsAnswer, EveryCutOfAnAnswerIsIgnoredOrRaisesButNeverGivesAnAddress) {
  // The message has 91 bytes: header 12, question 17, CNAME record 30, A record 32. A cut at 59
  // falls exactly between the two records, where only the count of 2 in the header tells that one
  // is lacking.
  const Bytes answer =
      AnswerTo(QueryFor(), {Record(kNameOfQuestion, kTypeCname, Wire("edge.example.net")),
                            Record(Wire("edge.example.net"), kTypeA, IPv4("192.0.2.10"))});
  for (std::size_t length = 0; length < answer.size(); ++length) {
    const Bytes cut(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(length));
    try {
      // Either outcome passes at any length. What fails is a returned list, even one holding just
      // the CNAME, since a caller would take it for the complete answer.
      EXPECT_EQ(Parse(cut), std::nullopt) << "cut at " << length;
    } catch (const EDnsError&) {
      // A cut inside the records: malformed.
    }
  }
  // Shows that the message itself is good, so the cuts alone are what kept the loop from getting
  // records.
  EXPECT_EQ(Addresses(*Parse(answer)), (std::vector<std::string>{"5 ", "1 192.0.2.10"}));
}

// ---- The query on the network.

class DnsQueryTest : public testing::TestWithParam<Loopback> {
 protected:
  // The responder must exist first, as its port is chosen when it binds. The default wait is long
  // so that a busy machine does not turn an answer into a time-out.
  DnsQuery QueryTo(const DnsResponder& responder, milliseconds wait = milliseconds(5000),
                   DnsType type = DnsType::kA) const {
    DnsQuery query;
    query.FServer = GetParam().FIp;
    query.FFamily = GetParam().FFamily;
    query.FPort = responder.Port();
    query.FName = kName;
    query.FType = type;
    query.FWait = wait;
    return query;
  }
};

TEST_P(DnsQueryTest, ReturnsTheRecordsOfTheAnswer) {
  DnsResponder responder(GetParam().FIp, GetParam().FFamily, [](const Bytes& query) {
    return std::vector<DnsResponder::Reply>{
        {AnswerTo(query, {Record(kNameOfQuestion, kTypeAAAA, IPv6("2001:db8::1"))})}};
  });
  const auto records = QueryDns(QueryTo(responder, milliseconds(5000), DnsType::kAAAA));
  EXPECT_EQ(Addresses(records), (std::vector<std::string>{"28 2001:db8::1"}));
  // The responder stores a query before it replies, so the list is complete once QueryDns has
  // returned. The assertion is fatal because the next line reads element 0.
  ASSERT_EQ(responder.Queries().size(), 1u) << "one query";
  const QueryParts parts = SplitQuery(responder.Queries()[0]);
  EXPECT_EQ(parts.FQuestion, Question(kName, kTypeAAAA));
  EXPECT_EQ(parts.FFlags, 0x0100) << "a standard query with recursion desired";
}

TEST_P(DnsQueryTest, IgnoresStrayDatagramsAndTakesTheAnswer) {
  // Everything but the last datagram must be ignored: it would plant another address.
  const Socket other_port = Socket::OpenBound({GetParam().FIp, 0, GetParam().FFamily}, SOCK_DGRAM);
  DnsResponder responder(GetParam().FIp, GetParam().FFamily, [&](const Bytes& query) {
    const Bytes planted = Record(kNameOfQuestion, kTypeA, IPv4("203.0.113.66"));
    const QueryParts parts = SplitQuery(query);
    // The good answer goes last, so a reader that accepts a stray never gets to it. The strays
    // are, in turn: wrong source port, wrong id, wrong name, wrong type, the query itself with its
    // response bit clear, and 3 bytes that cannot hold a header. An exception on one of them would
    // fail the test too.
    return std::vector<DnsResponder::Reply>{
        {AnswerTo(query, {planted}), &other_port},
        {Header(parts.FId + 1, kAnswerFlags, 1, 1) + parts.FQuestion + planted},
        {Header(parts.FId, kAnswerFlags, 1, 1) + Question("example.net", kTypeA) + planted},
        {Header(parts.FId, kAnswerFlags, 1, 1) + Question(kName, kTypeAAAA) + planted},
        {query},
        {Bytes{1, 2, 3}},
        {AnswerTo(query, {Record(kNameOfQuestion, kTypeA, IPv4("192.0.2.10"))})},
    };
  });
  EXPECT_EQ(Addresses(QueryDns(QueryTo(responder))), (std::vector<std::string>{"1 192.0.2.10"}));
}

TEST_P(DnsQueryTest, WithoutAnAnswerTimesOutAfterTheWait) {
  // Stray datagrams alone do not end the wait early, nor stretch it.
  DnsResponder responder(GetParam().FIp, GetParam().FFamily, [](const Bytes& query) {
    const QueryParts parts = SplitQuery(query);
    return std::vector<DnsResponder::Reply>{{Header(parts.FId + 1, kAnswerFlags, 1, 0) + parts.FQuestion}};
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    static_cast<void>(QueryDns(QueryTo(responder, milliseconds(300))));
    ADD_FAILURE() << "no time-out";
  } catch (const ETimeout& error) {
    EXPECT_EQ(std::string(error.what()),
              "No answer from DNS server " + std::string(GetParam().FIp) + " within 300 ms");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound catches a wait that the stray datagram cuts short, the upper one a wait that
  // runs on far too long. Ten times the wait leaves room for a loaded machine.
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(3000)) << "ends soon after the wait";
}

TEST_P(DnsQueryTest, AnErrorReplyRaises) {
  DnsResponder responder(GetParam().FIp, GetParam().FFamily, [](const Bytes& query) {
    // Id and question match, so this is the reply and has to end the query with an error, not be
    // passed over like a stray.
    return std::vector<DnsResponder::Reply>{{AnswerTo(query, {}, 0x8183)}};
  });
  EXPECT_THROW(static_cast<void>(QueryDns(QueryTo(responder))), EDnsError);
}

INSTANTIATE_TEST_SUITE_P(Loopbacks, DnsQueryTest, testing::ValuesIn(kLoopbacks), LoopbackName);

TEST(DnsQuery, IgnoresAnAnswerFromAnotherAddressWithTheServersPort) {
  // The impostor shares the server's port on another loopback address; it is bound once the
  // server's port is known, before the query goes out.
  std::atomic<const Socket*> impostor_socket{nullptr};
  std::optional<DnsResponder> responder;
  responder.emplace("127.0.0.1", IpVersion::kIPv4, [&](const Bytes& query) {
    return std::vector<DnsResponder::Reply>{
        {AnswerTo(query, {Record(kNameOfQuestion, kTypeA, IPv4("203.0.113.66"))}),
         impostor_socket.load()},
        {AnswerTo(query, {Record(kNameOfQuestion, kTypeA, IPv4("192.0.2.10"))})}};
  });
  // Two sockets can hold the same port because their addresses differ; the source address is then
  // all that marks the sender as the wrong one.
  const Socket impostor =
      Socket::OpenBound({"127.0.0.2", responder->Port(), IpVersion::kIPv4}, SOCK_DGRAM);
  impostor_socket.store(&impostor);
  DnsQuery query;
  query.FServer = "127.0.0.1";
  query.FPort = responder->Port();
  query.FName = kName;
  EXPECT_EQ(Addresses(QueryDns(query)), (std::vector<std::string>{"1 192.0.2.10"}));
  // The responder's thread sends from the impostor's socket: it ends before that socket does.
  responder.reset();
}

TEST(DnsQuery, AServerTextOfTheOtherFamilyRaises) {
  // "::1" is a valid address, but not of the family in FFamily. The two have to agree: the family
  // is not taken from the text, and no responder is needed.
  DnsQuery query;
  query.FServer = "::1";
  query.FFamily = IpVersion::kIPv4;
  query.FName = kName;
  EXPECT_THROW(static_cast<void>(QueryDns(query)), EDnsError);
}

}  // namespace
}  // namespace wendlock::platform
