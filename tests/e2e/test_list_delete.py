"""-list with its type word and name filter, and -delete, which leaves the other items and
their order in place."""

from wendlock_e2e import (HELP_OUTPUT, LOADED, SAVED, STAMP_MARK, WendlockTestCase, line, main,
                          report)

EMPTY_LISTING = (STAMP_MARK + b"[*] Proxy servers:\n\n\n[*] Port mappers:\n\n\n"
                 b"[*] Domain resolvers:\n\n\n[*] Access restrictions:\n\n\n")


def proxy(name, port):
    return (name + b" | 127.0.0.1:" + port + b" | SOCKS5 | Plain | U:  | P:  | Q: 15 | L: 0 | "
            b"W: 5 | B: 64 | Enabled")


ALPHA = proxy(b"Alpha", b"1001")
BETA = proxy(b"beta", b"1002")
GAMMA = proxy(b"Gamma", b"1003")
WEB = b"web | 127.0.0.1:2001 | example.com:80 | TCP | Plain | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"
DOMAIN = b"example.com | IPv4 | W: 5 | Enabled"
RULE = b"rule | 0.0.0.0:0 | example.com:0 | Deny | Enabled"


class ListDeleteTest(WendlockTestCase):
    def add_items(self):
        for name, port in ((b"Alpha", b"1001"), (b"beta", b"1002"), (b"Gamma", b"1003")):
            self.ok("-new", "proxy", "-name", name.decode(), "-host", "127.0.0.1", "-port",
                    port.decode(), "-prot", "socks5")
        self.ok("-new", "mapper", "-name", "web", "-host", "127.0.0.1", "-port", "2001",
                "-remhost", "Example.COM", "-remport", "80", "-prot", "tcp")
        self.ok("-new", "domain", "-name", "example.com", "-prot", "ipv4")
        self.ok("-new", "access", "-name", "rule", "-host", "0.0.0.0", "-port", "0", "-remhost",
                "example.com", "-remport", "0", "-allow", "0")

    def test_list_without_items_prints_the_four_headers(self):
        self.expect_output(["-list"], EMPTY_LISTING, "no settings file")
        self.write_settings(b"")
        self.expect_output(["-list", "-start"], LOADED + EMPTY_LISTING, "-list wins over -start")

    def test_list_shows_every_kind_or_the_one_asked_for(self):
        self.add_items()
        everything = (STAMP_MARK + b"[*] Proxy servers:\n\n" + ALPHA + b"\n" + BETA + b"\n" +
                      GAMMA + b"\n\n[*] Port mappers:\n\n" + WEB + b"\n\n[*] Domain resolvers:"
                      b"\n\n" + DOMAIN + b"\n\n[*] Access restrictions:\n\n" + RULE + b"\n\n")
        self.expect_output(["-list"], LOADED + everything, "all kinds")
        self.expect_output(["-list", " MAPPER "], LOADED + STAMP_MARK + b"[*] Port mappers:\n\n" +
                           WEB + b"\n\n", "one kind, type word normalised")
        self.expect_output(["-list", "bogus"], LOADED + HELP_OUTPUT, "unknown type word")

    def test_name_filter_is_a_caseless_substring_with_a_not_found_line_per_kind(self):
        self.add_items()
        self.expect_output(
            ["-list", "-name", "A"],
            LOADED + STAMP_MARK + b"[*] Proxy servers:\n\n" + ALPHA + b"\n" + BETA + b"\n" + GAMMA +
            b"\n\n[*] Port mappers:\n\nRequested port mapper not found: A\n\n"
            b"[*] Domain resolvers:\n\n" + DOMAIN + b"\n\n[*] Access restrictions:\n\n"
            b"Requested access restriction not found: A\n\n", "filter A")
        self.expect_output(["-list", "mapper", "-name", "x"],
                           LOADED + STAMP_MARK + b"[*] Port mappers:\n\n"
                           b"Requested port mapper not found: x\n\n", "no mapper matches x")
        self.expect_output(["-list", "proxy", "-name", "MM"],
                           LOADED + STAMP_MARK + b"[*] Proxy servers:\n\n" + GAMMA + b"\n\n",
                           "letter case ignored")

    def test_delete_reports_the_item_and_keeps_the_others_in_order(self):
        self.add_items()
        before = self.settings_bytes()
        self.expect_output(["-delete", "proxy", "-name", "beta"],
                           LOADED + report(b"Proxy server", b"deleted", BETA) + SAVED)
        after = self.settings_bytes()
        start = before.index(b"[beta]\n")
        end = before.index(b"[Gamma]\n")
        self.assertEqual(after, before[:start] + before[end:], "only its section is gone")
        self.expect_output(["-list", "proxy"], LOADED + STAMP_MARK + b"[*] Proxy servers:\n\n" +
                           ALPHA + b"\n" + GAMMA + b"\n\n", "the next run lists the other two")

    def test_delete_lower_cases_resolver_names_only(self):
        self.add_items()
        self.expect_output(["-delete", "DOMAIN", "-name", "Example.COM"],
                           LOADED + report(b"Domain resolver", b"deleted", DOMAIN) + SAVED)
        result = self.ok("-list")
        self.assertIn(WEB, result.out, "a mapper keeps the name of a deleted resolver")
        self.assertIn(RULE, result.out, "so does an access restriction")
        before = self.settings_bytes()
        for args, expected in [
            (["-delete", "proxy", "-name", "ALPHA"],
             line(b"[Main] Requested proxy server not found: ALPHA")),
            (["-delete", "mapper", "-name", "Web"],
             line(b"[Main] Requested port mapper not found: Web")),
            (["-delete", "domain", "-name", "Example.com"],
             line(b"[Main] Requested domain resolver not found: example.com")),
            (["-delete", "access", "-name", "web"],
             line(b"[Main] Requested access restriction not found: web")),
            (["-delete", "proxy"], HELP_OUTPUT),
            (["-delete", "-name", "Alpha"], HELP_OUTPUT),
            (["-delete", "proxies", "-name", "Alpha"], HELP_OUTPUT),
        ]:
            self.expect_output(args, LOADED + expected, " ".join(args))
            self.assertEqual(self.settings_bytes(), before, "file kept after " + " ".join(args))


if __name__ == "__main__":
    main()
