// Administration of the four item kinds: refusals, defaults, the password rule, edits and the
// one-line listings.
#include "app/administration.h"

#include <functional>

#include "app/item_lists.h"
#include "core/password_hash.h"
#include "core_items_fixture.h"

namespace wendlock::app {
namespace {

// The check is stored as a function so that it runs inside the log capture, not while the table is
// being built.
struct Refusal {
  std::function<bool()> check;
  std::string message;
};

class Administration : public CoreItemsTest {
 protected:
  // Each check refuses with exactly its one line.
  void ExpectRefusals(const std::vector<Refusal>& refusals) {
    for (const Refusal& refusal : refusals) {
      // Starting from true means that only a check that really returned false can pass the
      // expectation below.
      bool passed = true;
      EXPECT_EQ(LoggedLine([&] { passed = refusal.check(); }), refusal.message);
      EXPECT_FALSE(passed) << refusal.message;
    }
  }
};

// Each item made by `add` lists as `line`.
struct Listing {
  // The index that the New and Add calls return is dropped; the listing later finds the item by
  // name.
  std::function<void()> add;
  std::string name;
  std::string line;
};

// Several rows are wrong in more than one way to pin the order of the tests. The first has an
// empty name, a bad host and port 0, yet only the name is reported. For a port mapper, both hosts
// are tested before either port: own port 0 with an empty target reports the target. A name of one
// blank counts as not specified.
TEST_F(Administration, ChecksRefuseWithTheFirstFailingTest) {
  ExpectRefusals({
      {[] { return CheckProxyServer("", "bad", "0"); }, "[Main] Proxy server name not specified"},
      {[] { return CheckProxyServer("p", "localhost", "0"); },
       "[Main] Invalid proxy server IP address specified: localhost"},
      {[] { return CheckProxyServer("p", "::", "0"); },
       "[Main] Invalid proxy server port number specified: 0"},
      {[] { return CheckProxyServer("p", "::", "65536"); },
       "[Main] Invalid proxy server port number specified: 65536"},
      {[] { return CheckPortMapper("wendlock", "x", "", "", ""); },
       "[Main] Port mapper name is reserved: wendlock"},
      {[] { return CheckPortMapper("m", "x.y", "1", "", "1"); },
       "[Main] Invalid port mapper IP address specified: x.y"},
      {[] { return CheckPortMapper("m", "0.0.0.0", "0", "", "1"); },
       "[Main] Invalid port mapper IP address or domain specified: "},
      {[] { return CheckPortMapper("m", "0.0.0.0", "0", "host", "1"); },
       "[Main] Invalid port mapper port number specified: 0"},
      {[] { return CheckPortMapper("m", "0.0.0.0", "1", "host", "8o"); },
       "[Main] Invalid port mapper port number specified: 8o"},
      {[] { return CheckDomainResolver("wendlock"); },
       "[Main] Domain resolver name is reserved: wendlock"},
      {[] { return CheckDomainResolver("10.0.0.1"); },
       "[Main] Invalid domain resolver name specified: 10.0.0.1"},
      {[] { return CheckDomainResolver("cafe"); },
       "[Main] Invalid domain resolver name specified: cafe"},
      {[] { return CheckAccessRestriction(" ", "", "", "", ""); },
       "[Main] Access restriction name not specified"},
      {[] { return CheckAccessRestriction("a", "any", "0", "x", "0"); },
       "[Main] Invalid access restriction IP address specified: any"},
      {[] { return CheckAccessRestriction("a", "::", "0", "", "0"); },
       "[Main] Invalid access restriction IP address or domain specified: "},
      {[] { return CheckAccessRestriction("a", "::", "65536", "x", "0"); },
       "[Main] Invalid access restriction port number specified: 65536"},
      {[] { return CheckAccessRestriction("a", "::", "0", "x", "-1"); },
       "[Main] Invalid access restriction port number specified: -1"},
  });
}

// Ports 1 and 65535 are the ends for a proxy server, while an access restriction also takes 0, its
// match for any port. Hexadecimal "0x50" and signed "+22" are valid port texts. A restriction may
// name a resolver that does not exist, since only the form of the name is checked.
TEST_F(Administration, ChecksAcceptTheEdgesOfTheirRanges) {
  const std::vector<std::function<bool()>> accepted = {
      [] { return CheckProxyServer("p", "0.0.0.0", "1"); },
      [] { return CheckProxyServer("p", "fe80::1", "65535"); },
      [] { return CheckPortMapper("m", "::", "0x50", "any.name", "+22"); },
      [] { return CheckDomainResolver("example.com"); },
      [] { return CheckAccessRestriction("a", "0.0.0.0", "0", "no-such-resolver", "65535"); },
      [] { return CheckAccessRestriction("a", "::", "65535", "10.0.0.1", "0"); },
  };
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    // It starts as false, the opposite of the refusal helper, so a check that never ran cannot
    // look accepted.
    bool passed = false;
    EXPECT_TRUE(Logged([&] { passed = accepted[i](); }).empty()) << "case " << i;
    EXPECT_TRUE(passed) << "case " << i;
  }
}

// Empty or unreadable values fall back to the defaults, while readable ones are kept even when
// they are 0 or negative. For a domain resolver, the wait "soon" lists as 5 but "0" lists as 0.
// All the items exist together, so the proxy servers and port mappers use different ports.
TEST_F(Administration, ListingsShowDefaultsAndEveryField) {
  const std::vector<Listing> listings = {
      {[] { AddProxy("p1", "0.0.0.0", "1080"); }, "p1",
       "p1 | 0.0.0.0:1080 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"},
      {[] {
         // "abc" is no number, so Q stays at its default of 15, while "-1" is kept for L and
         // "0x10" is read as 16. The last two arguments are B and then W, but the listing prints W
         // before B. The TLS choice 3 lists as TLS 1.2.
         NewProxyServer("h", "::1", "8080", "0", "0", "1", "bob", "pw", "3", "0", "abc", "-1",
                        "128", "0x10");
       },
       "h",
       "h | ::1:8080 | HTTPS | TLS 1.2 | U: bob | P: ******** | Q: 15 | L: -1 | W: 16 | "
       "B: 128 | Disabled"},
      {[] { NewProxyServer("s4", "::", "1", "0", "0", "0", "", "", "5", "", "", "", "", ""); },
       "s4", "s4 | :::1 | SOCKS4 | TLS 1.4 | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"},
      {[] {
         // The words "true" and "FALSE" serve as flags in either letter case, and the unreadable
         // TLS choice "x" lists as Plain.
         NewProxyServer("s5", "::", "2", "true", "FALSE", "", "", "", "x", "", "", "", "", "");
       },
       "s5", "s5 | :::2 | SOCKS5 | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"},
      {[] { AddMapper("m1", "0.0.0.0", "2222", "10.0.0.5", "22"); }, "m1",
       "m1 | 0.0.0.0:2222 | 10.0.0.5:22 | Both | Plain | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"},
      {[] {
         // The last four values, 1 to 4, all differ so that a swapped field would show: they land
         // in Q, L, B and W in that order. The TLS choice 4 lists as TLS 1.3.
         NewPortMapper("m2", "::", "53", "example.com", "53", "0", "1", "4", "0", "1", "2", "3",
                       "4");
       },
       "m2", "m2 | :::53 | example.com:53 | UDP | TLS 1.3 | Q: 1 | L: 2 | W: 4 | B: 3 | Disabled"},
      {[] { NewPortMapper("m3", "::", "54", "beef", "1", "1", "0", "", "", "", "", "", ""); }, "m3",
       "m3 | :::54 | beef:1 | TCP | Plain | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"},
      {[] { NewPortMapper("m4", "::", "55", "::1", "1", "0", "0", "", "", "", "", "", ""); }, "m4",
       "m4 | :::55 | ::1:1 | UDP | Plain | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"},
      {[] { AddDomain("example.org"); }, "example.org", "example.org | IPv4 | W: 5 | Enabled"},
      {[] { NewDomainResolver("v6.example", "0", "0", "0"); }, "v6.example",
       "v6.example | IPv6 | W: 0 | Disabled"},
      {[] { NewDomainResolver("bad.wait", "x", "x", "soon"); }, "bad.wait",
       "bad.wait | IPv4 | W: 5 | Enabled"},
      {[] { AddAccess("a1", "::", "0", "10.0.0.1", "443"); }, "a1",
       "a1 | :::0 | 10.0.0.1:443 | Allow | Enabled"},
      {[] { NewAccessRestriction("a2", "127.0.0.1", "80", "example.org", "0", "0", "0"); }, "a2",
       "a2 | 127.0.0.1:80 | example.org:0 | Deny | Disabled"},
  };
  // All items are added before the first one is shown, so the second loop also proves that a later
  // addition leaves earlier items as they were.
  for (const Listing& listing : listings) {
    EXPECT_TRUE(Logged(listing.add).empty()) << listing.name;
  }
  for (const Listing& listing : listings) {
    // Being fresh for each listing, it stays empty when no kind knows the name, and the comparison
    // then fails instead of reusing the previous line.
    std::string shown;
    // A listing does not record its kind, so all four show functions are asked. Those without such
    // an item answer with a text starting with "Requested ", which is skipped. This works because
    // no name in the table starts that way.
    for (const auto show :
         {ShowProxyServer, ShowPortMapper, ShowDomainResolver, ShowAccessRestriction}) {
      const std::string line = show(listing.name);
      if (!line.starts_with("Requested ")) {
        shown = line;
      }
    }
    EXPECT_EQ(shown, listing.line);
  }
}

// The proxy server is stored as "p" and asked for as "P", so the first answer also shows that the
// lookup is case-sensitive.
TEST_F(Administration, ShowOfAMissingItemReturnsTheNotFoundTextAndPrintsNothing) {
  ASSERT_EQ(AddProxy("p"), 0);
  std::string texts;
  EXPECT_TRUE(Logged([&] {
                texts = ShowProxyServer("P") + "|" + ShowPortMapper("x") + "|" +
                        ShowDomainResolver("y") + "|" + ShowAccessRestriction("z");
              }).empty());
  EXPECT_EQ(texts,
            "Requested proxy server not found: P|Requested port mapper not found: x|"
            "Requested domain resolver not found: y|Requested access restriction not found: z");
}

// Of FMapHost and FDomain exactly one is filled. "beef" consists of hex digits only, so it counts
// as an address literal and goes to FMapHost, while "example.com" goes to FDomain.
TEST_F(Administration, MapperTargetIsAnAddressOrAResolverName) {
  ASSERT_EQ(AddMapper("by-name", "0.0.0.0", "1", "example.com", "2"), 0);
  ASSERT_EQ(AddMapper("by-hex", "0.0.0.0", "3", "beef", "4"), 1);
  // The references are read again after the edits, which holds only because an edit changes the
  // existing object and does not put a new one in its slot.
  const TPortMapper& by_name = *App().FMapperList[0];
  const TPortMapper& by_hex = *App().FMapperList[1];
  EXPECT_EQ(by_name.FDomain.Get(), "example.com");
  EXPECT_EQ(by_name.FMapHost.Get(), "");
  EXPECT_EQ(by_hex.FDomain.Get(), "");
  EXPECT_EQ(by_hex.FMapHost.Get(), "beef");
  // Editing swaps the kind of target and clears the other field.
  ASSERT_TRUE(EditPortMapper("by-name", "by-name", "0.0.0.0", "1", "10.0.0.9", "2", "", "", "", "",
                             "", "", "", ""));
  EXPECT_EQ(by_name.FMapHost.Get(), "10.0.0.9");
  EXPECT_EQ(by_name.FDomain.Get(), "");
  // This is the opposite swap, from an address to a name, so the clearing is checked in both
  // directions.
  ASSERT_TRUE(EditPortMapper("by-hex", "by-hex", "0.0.0.0", "3", "example.net", "4", "", "", "", "",
                             "", "", "", ""));
  EXPECT_EQ(by_hex.FMapHost.Get(), "");
  EXPECT_EQ(by_hex.FDomain.Get(), "example.net");
}

// Three inputs take three paths: clear text is hashed, a text that already is a hash is stored
// unchanged, and an empty password stays empty instead of becoming the hash of an empty text.
TEST_F(Administration, ProxyPasswordsAreStoredOnlyAsHashes) {
  // The password cache is shared by the process, so it is cleared here and again at the end to
  // keep this test apart from its neighbours.
  core::ClearPasswordCache();
  const std::string existing_hash = core::MakePasswordHash("kept");
  ASSERT_EQ(NewProxyServer("clear", "::", "1", "", "", "", "u", "secret", "", "", "", "", "", ""),
            0);
  ASSERT_EQ(
      NewProxyServer("hashed", "::", "2", "", "", "", "u", existing_hash, "", "", "", "", "", ""),
      1);
  ASSERT_EQ(NewProxyServer("none", "::", "3", "", "", "", "u", "", "", "", "", "", "", ""), 2);
  // The value is copied, not referenced, so the comparison after the edit is against the text from
  // before it.
  const std::string stored = App().FProxyList[0]->FPass.Get();
  EXPECT_TRUE(core::IsPasswordHash(stored));
  // The stored text is verified against the password, not compared with an expected hash, so the
  // test does not depend on how the hash is built.
  EXPECT_TRUE(core::CheckPassword("u", "secret", stored));
  EXPECT_EQ(App().FProxyList[1]->FPass.Get(), existing_hash);
  EXPECT_EQ(App().FProxyList[2]->FPass.Get(), "");
  // The listing must show neither form of the password: not the stored hash and not the clear text
  // checked next.
  EXPECT_EQ(ShowProxyServer("clear").find(stored), std::string::npos);
  EXPECT_EQ(ShowProxyServer("clear").find("secret"), std::string::npos);
  // The edit action passes the stored hash back when no new password is given.
  ASSERT_TRUE(EditProxyServer("clear", "clear", "::", "1", "", "", "", "u", stored, "", "", "", "",
                              "", ""));
  // Hashing the passed-back hash once more would change the stored text, and the old password
  // would then stop matching.
  EXPECT_EQ(App().FProxyList[0]->FPass.Get(), stored);
  core::ClearPasswordCache();
}

// The edited proxy server is the second of two, so its unchanged index 1 shows that it was neither
// moved to the end nor taken for the first. The values 3, 4, 5 and 6 go to Q, L, B and W, and as
// they all differ, a mix-up would show in the listing.
TEST_F(Administration, EditsOverwriteEveryFieldInPlace) {
  ASSERT_EQ(AddProxy("p0", "0.0.0.0", "1080"), 0);
  ASSERT_EQ(AddProxy("p1", "0.0.0.0", "1081"), 1);
  bool edited = false;
  EXPECT_TRUE(Logged([&] {
                edited = EditProxyServer("p1", "p1", "0.0.0.0", "1081", "0", "0", "1", "", "", "2",
                                         "0", "3", "4", "5", "6");
              }).empty());
  EXPECT_TRUE(edited);
  EXPECT_EQ(ShowProxyServer("p1"),
            "p1 | 0.0.0.0:1081 | HTTPS | TLS 1.1 | U:  | P:  | Q: 3 | L: 4 | W: 6 | B: 5 | "
            "Disabled");
  EXPECT_EQ(GetProxyServer("p1"), 1);

  ASSERT_EQ(AddAccess("rule", "0.0.0.0", "80", "10.0.0.1", "0"), 0);
  // The last two arguments are the enable flag and then the allow flag, so "1", "0" gives an
  // enabled deny. The rule keeps its own name, hosts and ports, which must not count as a conflict
  // with itself.
  EXPECT_TRUE(Logged([&] {
                edited = EditAccessRestriction("rule", "rule", "0.0.0.0", "80", "10.0.0.1", "0",
                                               "1", "0");
              }).empty());
  EXPECT_TRUE(edited);
  EXPECT_EQ(ShowAccessRestriction("rule"), "rule | 0.0.0.0:80 | 10.0.0.1:0 | Deny | Enabled");
}

// The edit switches the resolver to IPv6 but leaves the IPv4 address in FHost. It stays there
// until a lookup finds a different address or DoStop clears it, so rules and mappers that use the
// name do not lose it through an edit.
TEST_F(Administration, EditOfADomainResolverKeepsItsLastAddress) {
  ASSERT_EQ(AddDomain("example.com"), 0);
  TDomainResolver& resolver = *App().FDomainList[0];
  resolver.FHost.Set("192.0.2.7");
  ASSERT_TRUE(EditDomainResolver("example.com", "example.com", "0", "1", "9"));
  EXPECT_EQ(resolver.FHost.Get(), "192.0.2.7");
  EXPECT_EQ(ShowDomainResolver("example.com"), "example.com | IPv6 | W: 9 | Enabled");
}

// Each item kind is edited once under a name in the wrong letter case and once into a conflict
// with another item. The two checks treat case differently: looking up "P" does not find "p", but
// renaming a resolver to "A" conflicts with the restriction "a".
TEST_F(Administration, RefusedEditsChangeNothing) {
  ASSERT_EQ(AddProxy("p", "0.0.0.0", "1080"), 0);
  ASSERT_EQ(AddMapper("m", "0.0.0.0", "2222"), 0);
  ASSERT_EQ(AddDomain("example.com"), 0);
  ASSERT_EQ(AddAccess("a", "0.0.0.0", "0", "10.0.0.1", "0"), 0);
  ASSERT_EQ(AddAccess("b", "0.0.0.0", "0", "10.0.0.2", "0"), 1);
  // The snapshot joins the listings of the items that the refused edits aim at. Restriction "a" is
  // left out, as it only serves as the other side of a conflict.
  const std::string before = ShowProxyServer("p") + ShowPortMapper("m") +
                             ShowDomainResolver("example.com") + ShowAccessRestriction("b");
  ExpectRefusals({
      {[] {
         return EditProxyServer("P", "P", "0.0.0.0", "1080", "", "", "", "", "", "", "", "", "", "",
                                "");
       },
       "[Main] Requested proxy server not found: P"},
      {[] {
         return EditProxyServer("p", "p", "0.0.0.0", "2222", "", "", "", "", "", "", "", "", "", "",
                                "");
       },
       "[Main] Specified port conflicts with existing port mapper: m"},
      {[] {
         return EditPortMapper("M", "M", "0.0.0.0", "2222", "x", "1", "", "", "", "", "", "", "",
                               "");
       },
       "[Main] Requested port mapper not found: M"},
      {[] {
         return EditPortMapper("m", "m", "127.0.0.1", "1080", "x", "1", "", "", "", "", "", "", "",
                               "");
       },
       "[Main] Specified port conflicts with existing proxy server: p"},
      {[] { return EditDomainResolver("Example.com", "Example.com", "", "", ""); },
       "[Main] Requested domain resolver not found: Example.com"},
      {[] { return EditDomainResolver("example.com", "A", "", "", ""); },
       "[Main] Specified name conflicts with existing access restriction: a"},
      {[] { return EditAccessRestriction("B", "B", "0.0.0.0", "0", "10.0.0.1", "0", "", ""); },
       "[Main] Requested access restriction not found: B"},
      {[] { return EditAccessRestriction("b", "b", "0.0.0.0", "0", "10.0.0.1", "0", "", ""); },
       "[Main] Specified port conflicts with existing access restriction: a"},
  });
  // Comparing the listings after all the refusals catches an edit that wrote some fields before it
  // found the conflict.
  EXPECT_EQ(ShowProxyServer("p") + ShowPortMapper("m") + ShowDomainResolver("example.com") +
                ShowAccessRestriction("b"),
            before);
}

// The conflict checks have to leave out the item being edited; otherwise each of these edits would
// collide with the item's own name or port. The empty arguments ask for defaults and must not be
// logged as errors.
TEST_F(Administration, EditsMayKeepTheirOwnNameAndAddress) {
  ASSERT_EQ(AddProxy("p", "0.0.0.0", "1080"), 0);
  ASSERT_EQ(AddMapper("m", "0.0.0.0", "2222"), 0);
  ASSERT_EQ(AddDomain("example.com"), 0);
  ASSERT_EQ(AddAccess("a", "0.0.0.0", "0", "10.0.0.1", "0"), 0);
  // One capture spans all four edits, so a line logged by any of them fails the test even if that
  // edit returned true.
  EXPECT_TRUE(Logged([] {
                EXPECT_TRUE(EditProxyServer("p", "p", "0.0.0.0", "1080", "", "", "", "", "", "", "",
                                            "", "", "", ""));
                EXPECT_TRUE(EditPortMapper("m", "m", "0.0.0.0", "2222", "10.0.0.5", "22", "", "",
                                           "", "", "", "", "", ""));
                EXPECT_TRUE(EditDomainResolver("example.com", "example.com", "", "", ""));
                EXPECT_TRUE(
                    EditAccessRestriction("a", "a", "0.0.0.0", "0", "10.0.0.1", "0", "", ""));
              }).empty());
}

}  // namespace
}  // namespace wendlock::app
