// Item lists: exact lookups, the common name tests and the conflict scan of New and Edit.
#include "app/item_lists.h"

#include <functional>

#include "app/administration.h"
#include "core_items_fixture.h"

namespace wendlock::app {
namespace {

using ItemLists = CoreItemsTest;

TEST_F(ItemLists, LookupsCompareNamesExactly) {
  ASSERT_EQ(AddProxy("proxy1"), 0);
  EXPECT_EQ(GetProxyServer("proxy1"), 0);
  EXPECT_EQ(GetProxyServer("Proxy1"), -1);
  EXPECT_EQ(GetProxyServer("proxy"), -1);
  EXPECT_EQ(GetPortMapper("proxy1"), -1);
  // The lookups above tell "Proxy1" from "proxy1", but the conflict scan ignores case. The new
  // port differs from the default one, and the line reports the name, in the spelling of the
  // stored item.
  EXPECT_EQ(LoggedLine([] { EXPECT_EQ(AddProxy("Proxy1", "0.0.0.0", "1081"), -1); }),
            "[Main] Specified name conflicts with existing proxy server: proxy1");
}

TEST_F(ItemLists, LookupsFindEveryKindAndSkipEmptySlots) {
  ASSERT_EQ(AddProxy("p0"), 0);
  ASSERT_EQ(AddProxy("p1", "0.0.0.0", "1081"), 1);
  ASSERT_EQ(AddProxy("p2", "0.0.0.0", "1082"), 2);
  ASSERT_EQ(AddMapper("m0"), 0);
  ASSERT_EQ(AddDomain("example.com"), 0);
  ASSERT_EQ(AddAccess("a0"), 0);
  // Resetting the pointer leaves a null slot, so the list keeps its length and "p2" keeps index 2.
  // Erasing the element instead would shift later items and make the indexes held elsewhere wrong.
  App().FProxyList[1].reset();
  EXPECT_EQ(GetProxyServer("p0"), 0);
  EXPECT_EQ(GetProxyServer("p1"), -1);
  EXPECT_EQ(GetProxyServer("p2"), 2);
  EXPECT_EQ(GetPortMapper("m0"), 0);
  EXPECT_EQ(GetDomainResolver("example.com"), 0);
  EXPECT_EQ(GetAccessRestriction("a0"), 0);
  // An emptied slot is never reused: the next item goes to the end.
  EXPECT_EQ(AddProxy("p3", "0.0.0.0", "1083"), 3);
  EXPECT_EQ(GetProxyServer("p1"), -1);
  // The list still has four slots after this loop, all of them null. A lookup has to test each
  // pointer before it reads a name.
  for (auto& slot : App().FProxyList) {
    slot.reset();
  }
  EXPECT_EQ(GetProxyServer("p0"), -1) << "a list of empty slots finds nothing";
}

TEST_F(ItemLists, NameTestsRefuseEmptyAndReservedNamesPerKind) {
  struct Case {
    ItemKind kind;
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ItemKind::kProxy, "", "[Main] Proxy server name not specified"},
      {ItemKind::kMapper, "  ", "[Main] Port mapper name not specified"},
      {ItemKind::kDomain, "\t", "[Main] Domain resolver name not specified"},
      {ItemKind::kAccess, "", "[Main] Access restriction name not specified"},
      {ItemKind::kProxy, "WENDLOCK", "[Main] Proxy server name is reserved: WENDLOCK"},
      {ItemKind::kMapper, "wendlock", "[Main] Port mapper name is reserved: wendlock"},
      {ItemKind::kDomain, "Wendlock", "[Main] Domain resolver name is reserved: Wendlock"},
      {ItemKind::kAccess, "wEnDlOcK", "[Main] Access restriction name is reserved: wEnDlOcK"},
  };
  for (const Case& c : cases) {
    // Starts as true, so the false expected below can come only from the call.
    bool passed = true;
    EXPECT_EQ(LoggedLine([&] { passed = PassesNameTests(c.kind, c.name); }), c.message);
    EXPECT_FALSE(passed) << c.message;
  }
  // The reserved word is compared as a whole and untrimmed: "wendlock2" and " wendlock" both pass.
  // Blanks matter in the other test, where a name of nothing but spaces or a tab counts as not
  // specified.
  for (const std::string name : {"web", "wendlock2", " wendlock"}) {
    bool passed = false;
    EXPECT_EQ(Logged([&] { passed = PassesNameTests(ItemKind::kProxy, name); }).size(), 0u);
    EXPECT_TRUE(passed) << name;
  }
}

// The four kinds share one set of names, compared without regard to case. The refusal names the
// kind and the stored spelling of the item already there: adding "web" reports "WEB".
TEST_F(ItemLists, NamesAreUniqueAcrossKindsAndReportedInTheirStoredCase) {
  ASSERT_EQ(AddProxy("WEB"), 0);
  ASSERT_EQ(AddMapper("Ssh"), 0);
  ASSERT_EQ(AddDomain("example.com"), 0);
  ASSERT_EQ(AddAccess("Office"), 0);
  struct Case {
    std::function<std::int32_t()> add;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { return AddMapper("web", "0.0.0.0", "3000"); },
       "[Main] Specified name conflicts with existing proxy server: WEB"},
      {[] { return AddProxy("SSH", "0.0.0.0", "3001"); },
       "[Main] Specified name conflicts with existing port mapper: Ssh"},
      {[] { return AddAccess("EXAMPLE.COM", "0.0.0.0", "0", "10.0.0.9", "0"); },
       "[Main] Specified name conflicts with existing domain resolver: example.com"},
      {[] { return AddDomain("office"); },
       "[Main] Specified name conflicts with existing access restriction: Office"},
  };
  for (const Case& c : cases) {
    // Zero is a valid index, so a call that failed to return -1 would show up here.
    std::int32_t index = 0;
    EXPECT_EQ(LoggedLine([&] { index = c.add(); }), c.message);
    EXPECT_EQ(index, -1) << c.message;
  }
  // One item per list was added before the cases. A sum of 4 afterwards proves that no refused add
  // left an entry behind, in its own list or in another.
  EXPECT_EQ(App().FProxyList.size() + App().FMapperList.size() + App().FDomainList.size() +
                App().FAccessList.size(),
            4u);
}

TEST_F(ItemLists, ListeningHostsOverlapOnWildcardsOrEqualTexts) {
  struct Case {
    bool existing_is_proxy;
    std::string existing_host;
    bool new_is_proxy;
    std::string new_host;
    std::string new_port;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {true, "0.0.0.0", false, "127.0.0.1", "8080", true},
      {false, "127.0.0.1", true, "0.0.0.0", "8080", true},
      {true, "::", true, "10.0.0.1", "8080", true},
      {false, "10.0.0.1", false, "::", "8080", true},
      {true, "127.0.0.1", false, "127.0.0.1", "8080", true},
      {true, "127.0.0.1", true, "10.0.0.1", "8080", false},
      // Ports by value: "08080" is kept as 8080, so it takes the same port.
      {true, "0.0.0.0", true, "0.0.0.0", "08080", true},
      {false, "127.0.0.1", true, "127.0.0.1", "+8080", true},
      {true, "0.0.0.0", false, "0.0.0.0", "8081", false},
      // Texts, not addresses: two spellings of one address do not meet.
      {true, "::1", true, "0::1", "8080", false},
  };
  for (const Case& c : cases) {
    // Starts each case with empty lists. Without it the second "old" would clash with the first by
    // name, and an item accepted in one case would take part in the next.
    ResetCore();
    ASSERT_EQ(c.existing_is_proxy ? AddProxy("old", c.existing_host, "8080")
                                  : AddMapper("old", c.existing_host, "8080"),
              0);
    std::int32_t index = 0;
    const std::vector<std::string> lines = Logged([&] {
      index = c.new_is_proxy ? AddProxy("new", c.new_host, c.new_port)
                             : AddMapper("new", c.new_host, c.new_port);
    });
    const std::string label = c.existing_host + " vs " + c.new_host + ":" + c.new_port;
    if (!c.conflicts) {
      // The index of an accepted item depends on the kinds: it is 1 when the new item joins the
      // list of "old" and 0 when it opens the other list. So the test rules out only -1.
      EXPECT_NE(index, -1) << label;
      EXPECT_TRUE(lines.empty()) << label;
      continue;
    }
    EXPECT_EQ(index, -1) << label;
    // An assertion rather than an expectation, because the next statement reads lines[0] and an
    // empty list has none.
    ASSERT_EQ(lines.size(), 1u) << label;
    // The message names the kind of the existing item, not of the new one. A proxy server refused
    // because of a mapper reads "port mapper: old".
    EXPECT_EQ(lines[0], std::string("[Main] Specified port conflicts with existing ") +
                            (c.existing_is_proxy ? "proxy server" : "port mapper") + ": old")
        << label;
  }
}

TEST_F(ItemLists, DisabledAndUdpOnlyItemsStillHoldTheirPort) {
  ASSERT_EQ(NewProxyServer("off", "0.0.0.0", "1080", "", "", "", "", "", "", "0", "", "", "", ""),
            0);
  ASSERT_EQ(
      NewPortMapper("udp", "0.0.0.0", "53", "10.0.0.5", "53", "0", "1", "", "", "", "", "", ""), 0);
  EXPECT_EQ(LoggedLine([] { EXPECT_EQ(AddMapper("m", "127.0.0.1", "1080"), -1); }),
            "[Main] Specified port conflicts with existing proxy server: off");
  EXPECT_EQ(LoggedLine([] { EXPECT_EQ(AddProxy("p", "127.0.0.1", "53"), -1); }),
            "[Main] Specified port conflicts with existing port mapper: udp");
}

TEST_F(ItemLists, TheFirstConflictInScanOrderIsTheOneReported) {
  ASSERT_EQ(AddProxy("first", "0.0.0.0", "8080"), 0);
  ASSERT_EQ(AddProxy("second", "0.0.0.0", "8081"), 1);
  // Slot 0 clashes in port, slot 1 in name: slot 0 comes first.
  EXPECT_EQ(LoggedLine([] { EXPECT_EQ(AddProxy("SECOND", "0.0.0.0", "8080"), -1); }),
            "[Main] Specified port conflicts with existing proxy server: first");
  // A port mapper scans its own list before the proxy servers.
  ASSERT_EQ(AddMapper("map", "0.0.0.0", "9000"), 0);
  // This mapper clashes twice: its port with "map" and its name with the proxy server "first". The
  // scan stops at the first hit, so a single line is logged, and the order of the lists decides
  // which one.
  EXPECT_EQ(LoggedLine([] { EXPECT_EQ(AddMapper("first", "0.0.0.0", "9000"), -1); }),
            "[Main] Specified port conflicts with existing port mapper: map");
}

TEST_F(ItemLists, AnEditSkipsOnlyTheEditedItemInItsOwnList) {
  ASSERT_EQ(AddProxy("p", "0.0.0.0", "1080"), 0);
  ASSERT_EQ(AddMapper("m", "0.0.0.0", "2222"), 0);
  // The probe repeats the stored item exactly, as an edit that changes nothing does. Without the
  // skipped slot the item would clash with its own name and port, and no edit could keep either.
  const ConflictProbe same_again{
      .kind = ItemKind::kProxy, .name = "p", .host = "0.0.0.0", .port = "1080", .skip_index = 0};
  EXPECT_TRUE(Logged([&] { EXPECT_FALSE(HasConflict(same_again)); }).empty());
  // Slot 0 of the mapper list is not skipped for a proxy server's edit.
  const ConflictProbe onto_mapper{
      .kind = ItemKind::kProxy, .name = "p", .host = "0.0.0.0", .port = "2222", .skip_index = 0};
  // The name "p" is found only in the skipped proxy slot, so port 2222 is all that can clash. An
  // index is meaningful only together with its kind: skipping slot 0 in every list would hide this
  // conflict.
  EXPECT_EQ(LoggedLine([&] { EXPECT_TRUE(HasConflict(onto_mapper)); }),
            "[Main] Specified port conflicts with existing port mapper: m");
}

TEST_F(ItemLists, AccessRulesClashOnlyWhenAllFourAddressFieldsRepeat) {
  ASSERT_EQ(AddAccess("r1", "0.0.0.0", "80", "10.0.0.1", "0", "0"), 0);
  // Allow and enable take no part.
  EXPECT_EQ(LoggedLine([] { EXPECT_EQ(AddAccess("r2", "0.0.0.0", "80", "10.0.0.1", "0"), -1); }),
            "[Main] Specified port conflicts with existing access restriction: r1");
  // Ports by value: "080" is kept as 80, so the rule would be dropped at the next load.
  EXPECT_EQ(LoggedLine([] { EXPECT_EQ(AddAccess("r3", "0.0.0.0", "080", "10.0.0.1", "0"), -1); }),
            "[Main] Specified port conflicts with existing access restriction: r1");
  EXPECT_EQ(AddAccess("r4", "0.0.0.0", "80", "10.0.0.2", "0"), 1);
  EXPECT_EQ(AddAccess("r5", "0.0.0.0", "80", "10.0.0.1", "1"), 2);
  EXPECT_EQ(AddAccess("r6", "::", "80", "10.0.0.1", "0"), 3);
  // A rule never clashes with the listening side of a proxy server.
  ASSERT_EQ(AddProxy("p", "0.0.0.0", "80"), 0);
  // The rule repeats the proxy server's host and port in both of its address pairs and is still
  // accepted, at index 4.
  EXPECT_EQ(AddAccess("r7", "0.0.0.0", "80", "0.0.0.0", "80"), 4);
}

}  // namespace
}  // namespace wendlock::app
