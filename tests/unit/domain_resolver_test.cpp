// TDomainResolver against a responder of the test's own on loopback (the lookup port and the
// public server lists replaced): the Done, Exception and Failed lines, the choice of the
// address, the public servers chosen anew, FLast's spread, the hand-over to port mappers, and
// the main loop's re-resolution under a clock the test moves.
#include "resolver/domain_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app_globals.h"
#include "app/layer_links.h"
#include "app/main_loop.h"
#include "core/globals.h"
#include "core_runtime_fixture.h"
#include "dns_test_responder.h"
#include "mapper/port_mapper.h"
#include "platform/date_time.h"
#include "platform/dns_client.h"

namespace wendlock::resolver {
namespace {

using namespace wendlock::test;  // NOLINT: the message builders read as a small language
using app::App;
using core::Core;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs real lookups of TDomainResolver and compares the exact log lines, the stored address and
// the number of queries. The fixture points the global DNS settings at two loopback responders,
// one for IPv4 and one for IPv6, which share a port because a single port override serves both. A
// test sets the reply with Answer or AnswerNothing, then calls LookUp, which runs DoStart and
// returns what it printed. Resolvers and mappers live in the application's global lists, through
// which a new address finds its mapper, so TearDown has to empty them and put the settings back.
constexpr const char* kDomain = "example.org";

// The wall clock of the tests that move it.
std::atomic<std::int64_t> gClockMs{0};
// SetClock stores the raw count of a DateTime and this reads it back as milliseconds, so the two
// agree only while DateTime counts in milliseconds.
platform::DateTime TestClock() { return platform::DateTime{milliseconds(gClockMs.load())}; }
void SetClock(platform::DateTime moment) { gClockMs.store(moment.time_since_epoch().count()); }

Bytes ARecord(const char* address) { return Record(kNameOfQuestion, kTypeA, IPv4(address)); }
Bytes AaaaRecord(const char* address) {
  return Record(kNameOfQuestion, kTypeAAAA, IPv6(address));
}

class DomainResolverTest : public core::CoreRuntimeTest {
 protected:
  // The old settings are saved before the first one is changed, because TearDown writes them all
  // back. An interval of 0 in FConfDNSInt turns re-resolution off, so a test that wants it from
  // the tick sets its own value. The responders are members and already bound here, which is why
  // their port is known. The fixed seed makes draws from std::rand repeat from run to run.
  void SetUp() override {
    CoreRuntimeTest::SetUp();
    app::LinkLayers();
    core::CoreGlobals& core = Core();
    FSaved.FConfDNS = core.FConfDNS;
    FSaved.FConfDNSInt = core.FConfDNSInt;
    FSaved.FConfUpdate = core.FConfUpdate;
    FSaved.FConfStats = core.FConfStats;
    FSaved.FDNSv4 = core.FDNSv4;
    FSaved.FDNSv6 = core.FDNSv6;
    core.FConfError = true;
    core.FConfUpdate = false;
    core.FConfStats = false;
    core.FConfDNSInt = 0;
    core.FConfDNS = "127.0.0.1";
    // Nothing may reach a public server: the lists point at the responders too.
    core.FDNSv4 = {"127.0.0.1"};
    core.FDNSv6 = {"::1"};
    SetDnsPortForTesting(FV4.Port());
    std::srand(7);
  }

  // Mappers go first, under a capture, since destroying a running one prints a line. The port and
  // the clock are global too: left replaced, they would carry over into the next test in the same
  // process.
  void TearDown() override {
    core::CoreGlobals& core = Core();
    app::AppGlobals& app = app::App();
    {
      core::StdoutCapture quiet;  // the Stopped lines of mappers a test left running
      app.FMapperList.clear();
    }
    app.FDomainList.clear();
    app.FAccessList.clear();
    app.FItemsStarted = false;
    core.FConfDNS = FSaved.FConfDNS;
    core.FConfDNSInt = FSaved.FConfDNSInt;
    core.FConfUpdate = FSaved.FConfUpdate;
    core.FConfStats = FSaved.FConfStats;
    core.FDNSv4 = FSaved.FDNSv4;
    core.FDNSv6 = FSaved.FDNSv6;
    SetDnsPortForTesting(platform::kDnsPort);
    platform::SetNowSourceForTesting(nullptr);
    CoreRuntimeTest::TearDown();
  }

  // What the responders answer from now on: the records of the answer section, or with
  // `flags` an error reply; `silent` answers nothing.
  void Answer(std::vector<Bytes> records, std::uint16_t flags = kAnswerFlags) {
    // The responders' threads read these fields in Reply, so the three change together under the
    // lock and no reply mixes old records with new flags.
    std::lock_guard lock(FAnswerLock);
    FRecords = std::move(records);
    FFlags = flags;
    FSilent = false;
  }
  void AnswerNothing() {
    std::lock_guard lock(FAnswerLock);
    FSilent = true;
  }

  // The list holds pointers, so the returned reference stays good when more resolvers are added;
  // it ends when TearDown clears the list. `four` selects A or AAAA records, not the protocol the
  // server is asked over. `wait` is in seconds: 1 shows up in the log as 1000 ms.
  TDomainResolver& AddResolver(bool four = true, std::int32_t wait = 5) {
    auto resolver = std::make_unique<TDomainResolver>();
    resolver->FName.Set(kDomain);
    resolver->FIsEnable.Set(true);
    resolver->FIsFour.Set(four);
    resolver->FWait.Set(wait);
    App().FDomainList.push_back(std::move(resolver));
    return *App().FDomainList.back();
  }

  // No port or protocol is set, so a mapper made here can start without listening on anything.
  mapper::TPortMapper& AddMapper(const char* name, const char* domain, bool enabled = true) {
    auto mapper = std::make_unique<mapper::TPortMapper>();
    mapper->FName.Set(name);
    mapper->FDomain.Set(domain);
    mapper->FIsEnable.Set(enabled);
    App().FMapperList.push_back(std::move(mapper));
    return *App().FMapperList.back();
  }

  // The lines one lookup logs, stamps as "[T] ".
  std::string LookUp(TDomainResolver& resolver) {
    core::StdoutCapture capture;
    resolver.DoStart();
    return capture.Stop();
  }

  std::size_t QueryCount() const { return FV4.Queries().size() + FV6.Queries().size(); }

 private:
  // Runs on the threads of both responders. An empty list sends no datagram at all, which the
  // resolver sees as a server that does not answer; that is also the state before the first call
  // of Answer.
  std::vector<DnsResponder::Reply> Reply(const Bytes& query) {
    std::lock_guard lock(FAnswerLock);
    if (FSilent) {
      return {};
    }
    return {{AnswerTo(query, FRecords, FFlags)}};
  }

  struct Saved {
    std::string FConfDNS;
    std::int32_t FConfDNSInt = 5;
    bool FConfUpdate = true;
    bool FConfStats = true;
    std::vector<std::string> FDNSv4;
    std::vector<std::string> FDNSv6;
  } FSaved;
  std::mutex FAnswerLock;
  std::vector<Bytes> FRecords;
  std::uint16_t FFlags = kAnswerFlags;
  bool FSilent = true;

 protected:
  // The responders come after the lock and the answer fields on purpose: their threads start in
  // the constructor and call Reply, so those fields must exist before them and go away after them.
  // FV6 takes its port from FV4, so FV4 has to be the first of the two.
  DnsResponder FV4{"127.0.0.1", platform::IpVersion::kIPv4,
                   [this](const Bytes& query) { return Reply(query); }};
  DnsResponder FV6{"::1", platform::IpVersion::kIPv6,
                   [this](const Bytes& query) { return Reply(query); }, FV4.Port()};
};

TEST_F(DomainResolverTest, LogsTheFirstAddressThenEachChangeAndNothingForTheSameAddress) {
  TDomainResolver& resolver = AddResolver();
  Answer({ARecord("192.0.2.10")});
  EXPECT_EQ(LookUp(resolver), "[T] [example.org] Done resolving domain: 192.0.2.10\n");
  EXPECT_EQ(resolver.FHost.Get(), "192.0.2.10");
  Answer({ARecord("192.0.2.20")});
  EXPECT_EQ(LookUp(resolver),
            "[T] [example.org] Done resolving domain: 192.0.2.10 > 192.0.2.20\n");
  // No line does not mean no lookup: the count of 3 below shows that the server was asked this
  // time as well.
  EXPECT_EQ(LookUp(resolver), "") << "the same address again";
  EXPECT_EQ(resolver.FHost.Get(), "192.0.2.20");
  EXPECT_EQ(FV4.Queries().size(), 3u);
  EXPECT_TRUE(FV6.Queries().empty()) << "an IPv4 server is asked over IPv4";
}

TEST_F(DomainResolverTest, TakesTheFirstRecordOfTheAskedTypeThatHasAnAddress) {
  const Bytes cname = Record(kNameOfQuestion, kTypeCname, Wire("edge.example.net"));
  const Bytes short_a = Record(kNameOfQuestion, kTypeA, {192, 0, 2});
  struct Case {
    const char* label;
    bool four;
    std::vector<Bytes> records;
    const char* expected;
  };
  const Case cases[] = {
      {"A after a CNAME, an AAAA and a broken A", true,
       {cname, AaaaRecord("2001:db8::1"), short_a, ARecord("192.0.2.30"), ARecord("192.0.2.31")},
       "192.0.2.30"},
      {"AAAA after an A, upper case on the wire", false,
       {cname, ARecord("192.0.2.30"), AaaaRecord("2001:DB8::AB"), AaaaRecord("2001:db8::2")},
       "2001:db8::ab"},
  };
  for (const Case& c : cases) {
    // A fresh resolver for each case has no earlier address, so the line shows one address and not
    // "old > new".
    TDomainResolver& resolver = AddResolver(c.four);
    Answer(c.records);
    EXPECT_EQ(LookUp(resolver),
              std::string("[T] [example.org] Done resolving domain: ") + c.expected + "\n")
        << c.label;
    EXPECT_EQ(resolver.FHost.Get(), c.expected) << c.label;
  }
}

TEST_F(DomainResolverTest, AnAnswerWithoutAnAddressIsNoFailureButLeavesTheResolverUnresolved) {
  TDomainResolver& resolver = AddResolver();
  // The reply is well formed, so there is no Exception line; the Failed line comes because the
  // resolver has no address yet.
  Answer({Record(kNameOfQuestion, kTypeCname, Wire("edge.example.net"))});
  EXPECT_EQ(LookUp(resolver),
            "[T] [example.org] Failed to resolve domain using DNS: 127.0.0.1\n");
  Answer({ARecord("192.0.2.10")});
  static_cast<void>(LookUp(resolver));
  Answer({});
  EXPECT_EQ(LookUp(resolver), "") << "a resolved resolver keeps its address silently";
  EXPECT_EQ(resolver.FHost.Get(), "192.0.2.10");
}

TEST_F(DomainResolverTest, AFailedLookupLogsTheExceptionAndKeepsTheAddress) {
  TDomainResolver& resolver = AddResolver(true, 1);
  Answer({}, 0x8183);
  EXPECT_EQ(LookUp(resolver),
            "[T] [example.org] Exception: DNS server replied with an error: name does not exist\n"
            "[T] [example.org] Failed to resolve domain using DNS: 127.0.0.1\n");
  Answer({ARecord("192.0.2.10")});
  static_cast<void>(LookUp(resolver));
  // The resolver now has an address, so the time-out gives an Exception line but no Failed line,
  // unlike the error reply above, which met a resolver without one.
  AnswerNothing();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LookUp(resolver), "[T] [example.org] Exception: No answer from DNS server "
                              "127.0.0.1 within 1000 ms\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4)) << "bounded by the wait";
  EXPECT_EQ(resolver.FHost.Get(), "192.0.2.10");
  // Without the error setting the Exception line is not shown; the Failed line always is.
  Core().FConfError = false;
  TDomainResolver& other = AddResolver(true, 0);
  EXPECT_EQ(LookUp(other), "[T] [example.org] Failed to resolve domain using DNS: 127.0.0.1\n");
}

TEST_F(DomainResolverTest, AnExceptionMessageStaysOnOneLineWithoutControlCharacters) {
  TDomainResolver& resolver = AddResolver();
  // The first label is 64 letters plus CR and LF, over the limit of 63, so the name is refused
  // before a query is sent and the count stays 0. In the exception text the CR LF pair becomes one
  // space and the ESC byte the four characters \x1B.
  const std::string name = std::string(64, 'a') + "\r\n.\x1b[31m";
  resolver.FName.Set(name);
  EXPECT_EQ(LookUp(resolver), "[T] [" + name + "] Exception: Invalid domain name for a DNS query: " +
                                  std::string(64, 'a') + " .\\x1B[31m\n" + "[T] [" + name +
                                  "] Failed to resolve domain using DNS: 127.0.0.1\n");
  EXPECT_EQ(QueryCount(), 0u);
}

TEST_F(DomainResolverTest, DoStopForgetsTheAddressSoTheNextLookupIsTheFirstAgain) {
  TDomainResolver& resolver = AddResolver();
  Answer({ARecord("192.0.2.10")});
  static_cast<void>(LookUp(resolver));
  core::StdoutCapture capture;
  resolver.DoStop();
  EXPECT_EQ(capture.Stop(), "");
  // With FHost empty the lookup below counts as the first again and logs a single address,
  // although the server's answer has not changed.
  EXPECT_EQ(resolver.FHost.Get(), "");
  EXPECT_EQ(resolver.FLast.Get(), platform::DateTime{});
  EXPECT_EQ(LookUp(resolver), "[T] [example.org] Done resolving domain: 192.0.2.10\n");
}

TEST_F(DomainResolverTest, WildcardServersChooseAPublicServerAnewForEveryLookup) {
  // Three IPv4 "public" servers on one port, and the one IPv6 loopback for "::". Each answers
  // at once with no address, so every lookup ends with the Failed line naming its server.
  const Bytes cname = Record(kNameOfQuestion, kTypeCname, Wire("edge.example.net"));
  auto no_address = [cname](const Bytes& query) {
    return std::vector<DnsResponder::Reply>{{AnswerTo(query, {cname})}};
  };
  // Different loopback addresses can share one port, which the single port override requires of
  // all three servers.
  DnsResponder second("127.0.0.2", platform::IpVersion::kIPv4, no_address, FV4.Port());
  DnsResponder third("127.0.0.3", platform::IpVersion::kIPv4, no_address, FV4.Port());
  Answer({cname});
  Core().FConfDNS = "0.0.0.0";
  Core().FDNSv4 = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  TDomainResolver& resolver = AddResolver(false);
  std::set<std::string> failed_servers;
  // If each server is equally likely, the chance that 30 lookups miss one of the three is about 3
  // * (2/3)^30, or 1 in 64000. The text after the marker keeps its line end, hence the "\n" in the
  // expected names. The sum of 30 queries shows that a lookup asks one server and does not try the
  // next after a failure.
  for (int i = 0; i < 30; ++i) {
    const std::string lines = LookUp(resolver);
    const std::string marker = "using DNS: ";
    failed_servers.insert(lines.substr(lines.find(marker) + marker.size()));
  }
  EXPECT_EQ(failed_servers, (std::set<std::string>{"127.0.0.1\n", "127.0.0.2\n", "127.0.0.3\n"}));
  EXPECT_EQ(FV4.Queries().size() + second.Queries().size() + third.Queries().size(), 30u);
  EXPECT_TRUE(FV6.Queries().empty());

  Core().FConfDNS = "::";
  Answer({AaaaRecord("2001:db8::5")});
  EXPECT_EQ(LookUp(resolver), "[T] [example.org] Done resolving domain: 2001:db8::5\n");
  EXPECT_EQ(FV6.Queries().size(), 1u) << "\"::\" asks over IPv6";
}

TEST_F(DomainResolverTest, EachLookupMovesFLastUpToFiftyNineWholeSecondsAhead) {
  SetClock(platform::Now());
  platform::SetNowSourceForTesting(TestClock);
  TDomainResolver& resolver = AddResolver(true, 0);
  std::set<std::int64_t> offsets;
  // No answer is set, so these lookups fail, and FLast has to move even then. The clock stands
  // still, which makes the offset exact. It is an absolute difference, so a separate check makes
  // sure that FLast lies ahead and not behind. Sixty even draws from 60 values would give about 38
  // different ones; asking for more than 10 leaves a wide margin.
  for (int i = 0; i < 60; ++i) {
    static_cast<void>(LookUp(resolver));
    const std::int64_t offset_ms = platform::AbsMillisecondsBetween(resolver.FLast.Get(), TestClock());
    EXPECT_EQ(offset_ms % 1000, 0);
    EXPECT_LE(offset_ms, 59000);
    EXPECT_GE(resolver.FLast.Get(), TestClock());
    offsets.insert(offset_ms);
  }
  EXPECT_GT(offsets.size(), 10u) << "spread over the minute";
}

TEST_F(DomainResolverTest, ANewAddressRestartsOnlyTheFirstEnabledMapperNamingTheDomainExactly) {
  // The disabled mapper and the one whose domain differs in letter case stand ahead of m1 in the
  // list, so taking the first entry without checking both conditions would pick the wrong one.
  mapper::TPortMapper& disabled = AddMapper("off", kDomain, false);
  mapper::TPortMapper& other_case = AddMapper("case", "Example.org");
  mapper::TPortMapper& first = AddMapper("m1", kDomain);
  mapper::TPortMapper& second = AddMapper("m2", kDomain);
  TDomainResolver& resolver = AddResolver();
  Answer({ARecord("192.0.2.10")});
  // The first address (at the start action): stored, nothing stopped or started.
  EXPECT_EQ(LookUp(resolver), "[T] [example.org] Done resolving domain: 192.0.2.10\n");
  EXPECT_EQ(first.FMapHost.Get(), "192.0.2.10");
  {
    // As the start action does next; neither mapper listens on anything.
    core::StdoutCapture started;
    ASSERT_TRUE(first.DoStart());
    ASSERT_TRUE(second.DoStart());
  }
  Answer({ARecord("192.0.2.20")});
  // The running m1 is stopped before it starts with the new address, in that order in the log. m2
  // names the same domain but keeps running with the earlier address.
  EXPECT_EQ(LookUp(resolver),
            "[T] [example.org] Done resolving domain: 192.0.2.10 > 192.0.2.20\n"
            "[T] [m1] Stopped\n"
            "[T] [m1] Started using domain resolver: example.org\n");
  EXPECT_EQ(first.FMapHost.Get(), "192.0.2.20");
  EXPECT_EQ(second.FMapHost.Get(), "192.0.2.10");
  EXPECT_TRUE(second.FRunning.Get());
  EXPECT_EQ(disabled.FMapHost.Get(), "");
  EXPECT_EQ(other_case.FMapHost.Get(), "");
}

TEST_F(DomainResolverTest, AFirstAddressAfterTheStartStartsTheMapperThatWaitedForIt) {
  // Nothing to listen on (neither TCP nor UDP), so the start needs nothing but the address.
  mapper::TPortMapper& mapper = AddMapper("m1", kDomain);
  TDomainResolver& resolver = AddResolver();
  // Stands for a start action that is already over. With this flag false, as in the test before, a
  // first address is just stored; with it true, the mapper has to be started as well.
  App().FItemsStarted = true;
  Answer({ARecord("192.0.2.10")});
  EXPECT_EQ(LookUp(resolver), "[T] [example.org] Done resolving domain: 192.0.2.10\n"
                              "[T] [m1] Started using domain resolver: example.org\n");
  EXPECT_TRUE(mapper.FRunning.Get());
}

TEST_F(DomainResolverTest, TheTickLooksUpAnEnabledResolverOnceItsIntervalHasPassed) {
  const platform::DateTime start = platform::Now();
  SetClock(start);
  platform::SetNowSourceForTesting(TestClock);
  Answer({ARecord("192.0.2.10")});
  TDomainResolver& resolver = AddResolver();
  TDomainResolver& disabled = AddResolver();
  disabled.FIsEnable.Set(false);
  // An empty entry in the list, which the tick has to step over without reading it.
  App().FDomainList.push_back(nullptr);
  static_cast<void>(LookUp(resolver));
  const platform::DateTime last = resolver.FLast.Get();
  ASSERT_EQ(QueryCount(), 1u);
  core::StdoutCapture capture;
  // Sets the clock before the tick and returns the total number of queries so far, so a count that
  // does not rise means that the tick looked nothing up.
  auto tick_at = [&](platform::DateTime moment) {
    SetClock(moment);
    app::RunTick();
    return QueryCount();
  };
  Core().FConfDNSInt = 2;
  // The interval of 2 minutes is 120000 ms and counts from FLast, not from the moment of the
  // lookup: 119999 is too early, 120000 is enough.
  EXPECT_EQ(tick_at(last + milliseconds(119999)), 1u) << "just under the interval";
  EXPECT_EQ(tick_at(last + seconds(120)), 2u) << "the interval has passed";
  const platform::DateTime moved = resolver.FLast.Get();
  EXPECT_GE(moved, last + seconds(120)) << "the lookup moved FLast";
  EXPECT_EQ(tick_at(moved + seconds(60)), 2u);
  // The distance to FLast counts in both directions: 3600 s back is more than 120 s, so the lookup
  // is made at once. Otherwise a clock set back would hold up re-resolution for an hour.
  EXPECT_EQ(tick_at(moved - seconds(3600)), 3u) << "a clock set back an hour";
  Core().FConfDNSInt = 0;
  EXPECT_EQ(tick_at(resolver.FLast.Get() + seconds(86400)), 3u) << "re-resolution off";
  static_cast<void>(capture.Stop());
  EXPECT_EQ(disabled.FLast.Get(), platform::DateTime{}) << "a disabled resolver is never looked up";
}

}  // namespace
}  // namespace wendlock::resolver
