// Access decisions: a table of rule lists and clients, and the remote-host test by resolver.
#include "core/access_decision.h"

#include <thread>

#include "core_items_fixture.h"

namespace wendlock::core {
namespace {

using AccessDecision = app::CoreItemsTest;

// Hosts and ports are texts because NewAccessRestriction takes them that way. Since enable
// defaults to true, a rule written with five values is active; only a sixth value of false turns
// it off.
struct Rule {
  std::string own_host, own_port, rem_host, rem_port;
  bool allow;
  bool enable = true;
};

// Ports are numbers here, as HaveAccess takes them. The order is host, port, host, port, whereas
// HaveAccess wants both hosts first and then both ports.
struct Client {
  std::string own_host;
  std::int32_t own_port;
  std::string rem_host;
  std::int32_t rem_port;
  bool allowed;
};

// Every client is judged against the same rule list, so one scenario can show both a hit and a
// near miss.
struct Scenario {
  const char* what;
  std::vector<Rule> rules;
  std::vector<Client> clients;
};

// The name and the expected index both come from the position, so the first rule is "rule0" at
// index 0. The core must therefore hold no access rules on entry. A failed ASSERT leaves only this
// helper, not the test that called it.
void AddRules(const std::vector<Rule>& rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    ASSERT_EQ(app::NewAccessRestriction("rule" + std::to_string(i), rule.own_host, rule.own_port,
                                        rule.rem_host, rule.rem_port, rule.enable ? "1" : "0",
                                        rule.allow ? "1" : "0"),
              static_cast<std::int32_t>(i));
  }
}

const Rule kDenyAll{"0.0.0.0", "0", "0.0.0.0", "0", false};

TEST_F(AccessDecision, TheFirstEnabledMatchingRuleDecides) {
  const std::vector<Scenario> scenarios = {
      {"no rules let everyone in", {}, {{"0.0.0.0", 1080, "10.0.0.1", 5000, true}}},
      {"deny all refuses every client of every item",
       {kDenyAll},
       {{"0.0.0.0", 1080, "10.0.0.1", 5000, false},
        {"::", 80, "fe80::1", 1, false},
        {"127.0.0.1", 22, "127.0.0.2", 1, false}}},
      {"the item's own configured host is always let in",
       {kDenyAll},
       {{"127.0.0.1", 1080, "127.0.0.1", 5000, true}, {"::1", 1080, "::1", 5000, true}}},
      {"an allow before deny all lets one client in",
       {{"0.0.0.0", "0", "10.0.0.1", "0", true}, kDenyAll},
       {{"0.0.0.0", 1080, "10.0.0.1", 5000, true}, {"0.0.0.0", 1080, "10.0.0.2", 5000, false}}},
      {"a later rule is never looked at",
       {kDenyAll, {"0.0.0.0", "0", "10.0.0.1", "0", true}},
       {{"0.0.0.0", 1080, "10.0.0.1", 5000, false}}},
      {"a disabled rule is as if absent",
       {{"0.0.0.0", "0", "0.0.0.0", "0", false, false}},
       {{"0.0.0.0", 1080, "10.0.0.1", 5000, true}}},
      {"both wildcard spellings match every item and client",
       {{"::", "0", "::", "0", false}},
       {{"10.0.0.9", 80, "10.0.0.1", 1, false}, {"fe80::2", 80, "fe80::1", 1, false}}},
      {"own host is the configured text, not the address reached",
       {{"127.0.0.1", "0", "0.0.0.0", "0", false}},
       {{"0.0.0.0", 1080, "127.0.0.1", 5000, true}, {"127.0.0.1", 1080, "127.0.0.2", 1, false}}},
      {"ports: 0 matches any, another value only itself",
       {{"0.0.0.0", "1080", "0.0.0.0", "5000", false}},
       {{"0.0.0.0", 1080, "10.0.0.1", 5000, false},
        {"0.0.0.0", 1081, "10.0.0.1", 5000, true},
        {"0.0.0.0", 1080, "10.0.0.1", 5001, true}}},
      {"hosts compare as exact texts",
       {{"0.0.0.0", "0", "192.168.001.010", "0", false}, {"0.0.0.0", "0", "FE80::1", "0", false}},
       {{"0.0.0.0", 1, "192.168.1.10", 1, true},
        {"0.0.0.0", 1, "192.168.001.010", 1, false},
        {"0.0.0.0", 1, "fe80::1", 1, true},
        {"0.0.0.0", 1, "FE80::1", 1, false}}},
      {"a hex word is an address literal, never a resolver name",
       {{"0.0.0.0", "0", "cafe", "0", false}},
       {{"0.0.0.0", 1, "cafe", 1, false}, {"0.0.0.0", 1, "10.0.0.1", 1, true}}},
  };
  for (const Scenario& scenario : scenarios) {
    // Without a reset, the rules of the previous scenario would stay ahead of the new ones, and
    // AddRules would no longer get indexes counting from 0.
    ResetCore();
    AddRules(scenario.rules);
    for (const Client& client : scenario.clients) {
      EXPECT_EQ(HaveAccess(client.own_host, client.rem_host, client.own_port, client.rem_port),
                client.allowed)
          << scenario.what << ": item " << client.own_host << ":" << client.own_port << ", client "
          << client.rem_host << ":" << client.rem_port;
    }
  }
}

// One deny rule stays in place while its resolver goes through being absent, unresolved, resolved,
// disabled, enabled again and deleted. Only an enabled resolver that holds the client's exact
// address makes the rule refuse.
TEST_F(AccessDecision, AResolverRuleMatchesOnlyItsEnabledResolversCurrentAddress) {
  ASSERT_EQ(app::NewAccessRestriction("deny-home", "0.0.0.0", "0", "home.example", "0", "", "0"),
            0);
  // No resolver of that name: the rule refuses nobody.
  EXPECT_TRUE(HaveAccess("0.0.0.0", "192.0.2.1", 1080, 1));
  ASSERT_EQ(AddDomain("home.example"), 0);
  // The reference points into the list's first slot and dies with the reset below, so it must not
  // be used after that.
  resolver::TDomainResolver& resolver = *app::App().FDomainList[0];
  EXPECT_TRUE(HaveAccess("0.0.0.0", "192.0.2.1", 1080, 1)) << "not resolved yet";
  // The resolver's address and the client's are both empty here, so a plain text comparison would
  // match and refuse.
  EXPECT_TRUE(HaveAccess("0.0.0.0", "", 1080, 1)) << "an empty address matches no client";
  // The address is set by hand, so no DNS lookup runs and the outcome does not depend on a
  // network.
  resolver.FHost.Set("192.0.2.1");
  EXPECT_FALSE(HaveAccess("0.0.0.0", "192.0.2.1", 1080, 1));
  EXPECT_TRUE(HaveAccess("0.0.0.0", "192.0.2.2", 1080, 1));
  resolver.FIsEnable.Set(false);
  EXPECT_TRUE(HaveAccess("0.0.0.0", "192.0.2.1", 1080, 1)) << "disabled resolver";
  resolver.FIsEnable.Set(true);
  // The slot stays in the list but holds null, so the decision has to step over empty slots.
  app::App().FDomainList[0].reset();
  EXPECT_TRUE(HaveAccess("0.0.0.0", "192.0.2.1", 1080, 1)) << "deleted resolver";
}

// Four threads make 2000 checked decisions each, 8000 in all, while the main thread keeps
// rewriting the address they compare with.
TEST_F(AccessDecision, DecisionsRunFromManyThreadsWhileAResolverChanges) {
  ASSERT_EQ(app::NewAccessRestriction("deny-home", "0.0.0.0", "0", "home.example", "0", "", "0"),
            0);
  ASSERT_EQ(AddDomain("home.example"), 0);
  resolver::TDomainResolver& resolver = *app::App().FDomainList[0];
  resolver.FHost.Set("192.0.2.1");
  std::vector<std::thread> threads;
  // The threads only count wrong answers; the single expectation runs on the main thread after
  // they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The counter doubles as the client port. The rule's port 0 matches any port, so this varies
      // the input without changing the expected answer.
      for (int i = 0; i < 2000; ++i) {
        // 192.0.2.9 is never the resolver's address, so it is always let in.
        if (!HaveAccess("0.0.0.0", "192.0.2.9", 1080, i)) {
          ++wrong;
        }
        static_cast<void>(HaveAccess("0.0.0.0", "192.0.2.1", 1080, i));
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    resolver.FHost.Set(i % 2 == 0 ? "192.0.2.1" : "192.0.2.3");
  }
  // Joining comes before the count is read, and before the vector goes: destroying a thread that
  // is still joinable ends the process.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace wendlock::core
