"""-new and -edit: required options and word tests, value words, the fill rules of -edit, the
reports and the settings file bytes they leave."""

import re

from wendlock_e2e import (BOM, DEFAULT_GLOBAL_SECTION, HELP_OUTPUT, LOADED, SAVED,
                          WendlockTestCase, line, main, report)

P1 = b"p1 | 0.0.0.0:1080 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"
P1_SECTION = (b"[p1]\nType=Proxy\nHost=0.0.0.0\nPort=1080\nUser=\nPass=\nQueue=15\nLimit=0\n"
              b"Buffer=64\nWait=5\nFive=1\nFour=1\nHTTP=0\nSecure=0\nEnable=1\n\n")
M1 = b"m1 | 0.0.0.0:2222 | 127.0.0.5:22 | Both | Plain | Q: 15 | L: 0 | W: 5 | B: 64 | Enabled"
M1_SECTION = (b"[m1]\nType=Mapper\nOwnHost=0.0.0.0\nOwnPort=2222\nMapHost=127.0.0.5\nMapPort=22\n"
              b"Queue=15\nLimit=0\nBuffer=64\nWait=5\nTCP=1\nUDP=1\nSecure=0\nEnable=1\n\n")
D1 = b"example.com | IPv4 | W: 5 | Enabled"
D1_SECTION = b"[example.com]\nType=Domain\nWait=5\nFour=1\nEnable=1\n\n"
A1 = b"a1 | 127.0.0.1:0 | 127.0.0.9:0 | Allow | Enabled"
A1_SECTION = (b"[a1]\nType=Access\nOwnHost=127.0.0.1\nOwnPort=0\nRemHost=127.0.0.9\nRemPort=0\n"
              b"Allow=1\nEnable=1\n\n")

NEW_P1 = ["-new", "proxy", "-name", "p1", "-host", "0.0.0.0", "-port", "1080", "-prot", "socks"]
NEW_M1 = ["-new", "mapper", "-name", "m1", "-host", "0.0.0.0", "-port", "2222", "-remhost",
          "127.0.0.5", "-remport", "22", "-prot", "both"]
NEW_D1 = ["-new", "domain", "-name", "Example.COM", "-prot", "ipv4"]
NEW_A1 = ["-new", "access", "-name", "a1", "-host", "127.0.0.1", "-port", "0", "-remhost",
          "127.0.0.9", "-remport", "0"]


def settings(*sections):
    return BOM + DEFAULT_GLOBAL_SECTION + b"".join(sections)


class NewTest(WendlockTestCase):
    def test_each_kind_is_added_with_its_defaults_reported_and_saved(self):
        self.expect_output(NEW_P1, report(b"Proxy server", b"added", P1) + SAVED, "proxy")
        self.assertEqual(self.settings_bytes(), settings(P1_SECTION), "file after the proxy")
        self.expect_output(NEW_M1, LOADED + report(b"Port mapper", b"added", M1) + SAVED, "mapper")
        self.expect_output(NEW_D1, LOADED + report(b"Domain resolver", b"added", D1) + SAVED,
                           "domain, its name lower-cased")
        self.expect_output(NEW_A1, LOADED + report(b"Access restriction", b"added", A1) + SAVED,
                           "access")
        self.assertEqual(self.settings_bytes(),
                         settings(P1_SECTION, M1_SECTION, D1_SECTION, A1_SECTION),
                         "all four kinds, in kind order")

    def test_missing_or_unknown_words_print_the_help_and_change_nothing(self):
        cases = [
            ["-new"],
            ["-new", "bridge", "-name", "x"],
            ["-new", "proxy"],
            ["-new", "proxy", "-name", "  ", "-host", "0.0.0.0", "-port", "1", "-prot", "socks"],
            ["-new", "proxy", "-name", "p", "-host", "0.0.0.0", "-port", "1"],
            ["-new", "proxy", "-name", "p", "-host", "0.0.0.0", "-port", "1", "-prot", "http"],
            ["-new", "proxy", "-name", "p", "-port", "1", "-prot", "socks"],
            ["-new", "mapper", "-name", "m", "-host", "0.0.0.0", "-port", "1", "-remhost",
             "127.0.0.5", "-remport", "2", "-prot", "tcp", "-secure", "tls14"],
            ["-new", "mapper", "-name", "m", "-host", "0.0.0.0", "-port", "1", "-remhost",
             "127.0.0.5", "-prot", "tcp"],
            ["-new", "domain", "-name", "example.com"],
            ["-new", "domain", "-name", "example.com", "-prot", "ipv5"],
            ["-new", "access", "-name", "a", "-host", "0.0.0.0", "-port", "0", "-remhost",
             "127.0.0.9"],
        ]
        for args in cases:
            self.expect_output(args, HELP_OUTPUT, " ".join(args))
            self.assertFalse(self.has_settings(), "nothing saved by " + " ".join(args))

    def test_value_words_choose_protocols_and_tls_levels(self):
        cases = [
            (["-prot", "HTTPS", "-secure", "tls14"], b"HTTPS | Plain"),
            (["-prot", "socks5", "-secure", "TLS12"], b"SOCKS5 | TLS 1.2"),
            (["-prot", "socks4", "-secure", "none"], b"SOCKS4 | Plain"),
            (["-prot", " socks ", "-secure", "tls10"], b"SOCKS | TLS 1.0"),
        ]
        for number, (words, shown) in enumerate(cases):
            name = "p%d" % number
            result = self.ok("-new", "proxy", "-name", name, "-host", "127.0.0.1", "-port",
                             str(2000 + number), *words)
            self.assertIn(b"[*] Proxy server added:\n\n" + name.encode() + b" | 127.0.0.1:" +
                          str(2000 + number).encode() + b" | " + shown + b" | ", result.out,
                          " ".join(words))
        for number, (prot, shown) in enumerate(((b"tcp", b"TCP"), (b"UDP", b"UDP"),
                                                 (b"both", b"Both"))):
            result = self.ok("-new", "mapper", "-name", "m%d" % number, "-host", "127.0.0.1",
                             "-port", str(3000 + number), "-remhost", "127.0.0.5", "-remport",
                             "9", "-prot", prot.decode(), "-secure", "tls13")
            self.assertRegex(result.out, rb"\| 127\.0\.0\.5:9 \| " + shown + rb" \| TLS 1\.3 \|",
                             prot.decode())
        result = self.ok("-new", "domain", "-name", "six.example", "-prot", "ipv6")
        self.assertIn(b"six.example | IPv6 | W: 5 | Enabled\n", result.out, "ipv6")

    def test_options_are_trimmed_and_hosts_lower_cased_but_names_keep_their_case(self):
        self.expect_output(
            ["-NEW:PROXY", "-name", " Office ", "-HOST", " FE80::1 ", "-port", " 8080 ",
             "-prot", "SOCKS5", "-wait", "9", "-buffer", "32", "-queue", "7", "-limit", "3",
             "-enable", "0"],
            report(b"Proxy server", b"added",
                   b"Office | fe80::1:8080 | SOCKS5 | Plain | U:  | P:  | Q: 7 | L: 3 | W: 9 | "
                   b"B: 32 | Disabled") + SAVED)
        self.assertIn(b"[Office]\nType=Proxy\nHost=fe80::1\nPort=8080\n", self.settings_bytes())

    def test_control_characters_in_names_are_blanks_everywhere(self):
        # A name was printed raw, stored blanked, and two names equal once blanked both went in.
        listing = (b"a b | 127.0.0.1:1090 | SOCKS | Plain | U:  | P:  | Q: 15 | L: 0 | W: 5 | "
                   b"B: 64 | Enabled")
        self.expect_output(["-new", "proxy", "-name", "a\x01b", "-host", "127.0.0.1", "-port",
                            "1090", "-prot", "socks"],
                           report(b"Proxy server", b"added", listing) + SAVED, "added as a b")
        self.assertIn(b"\n[a b]\n", self.settings_bytes(), "stored as it was printed")
        self.expect_output(["-new", "access", "-name", "A\tB", "-host", "127.0.0.1", "-port", "0",
                            "-remhost", "127.0.0.9", "-remport", "0"],
                           LOADED + line(b"[Main] Specified name conflicts with existing proxy "
                                         b"server: a b"), "a name equal once blanked")
        self.expect_output(["-edit", "proxy", "-name", "a\x1fb", "-port", "1091"],
                           LOADED + report(b"Proxy server", b"edited",
                                           listing.replace(b":1090", b":1091")) + SAVED,
                           "the blanked name finds its item")
        self.assertIn(b"a b | 127.0.0.1:1091", self.ok("-list", "-name", "a\x02b").out,
                      "and the list filter matches it")

    def test_a_password_is_listed_masked_and_stored_hashed(self):
        result = self.ok("-new", "proxy", "-name", "auth", "-host", "127.0.0.1", "-port", "1081",
                         "-prot", "socks5", "-user", "alice", "-pass", "s3cret-word")
        shown = re.search(rb"\| U: alice \| P: (\S+) \| Q:", result.out)
        self.assertIsNotNone(shown, "user and a password mask are listed: %r" % result.out)
        self.assertNotIn(b"s3cret-word", result.raw, "the password is never printed")
        stored = re.search(rb"\nPass=(.*)\n", self.settings_bytes()).group(1)
        self.assertTrue(stored and b"s3cret-word" not in stored, "stored as a hash: %r" % stored)
        self.assertNotEqual(shown.group(1), stored, "the listing does not show the hash")

    def test_refusals_of_the_administration_keep_the_file(self):
        self.ok(*NEW_P1)
        before = self.settings_bytes()
        cases = [
            (["-new", "mapper", "-name", "P1", "-host", "127.0.0.1", "-port", "9", "-remhost",
              "127.0.0.5", "-remport", "9", "-prot", "tcp"],
             b"[Main] Specified name conflicts with existing proxy server: p1"),
            (["-new", "mapper", "-name", "m2", "-host", "127.0.0.1", "-port", "1080",
              "-remhost", "127.0.0.5", "-remport", "9", "-prot", "tcp"],
             b"[Main] Specified port conflicts with existing proxy server: p1"),
            (["-new", "proxy", "-name", "wendlock", "-host", "127.0.0.1", "-port", "9",
              "-prot", "socks"],
             b"[Main] Proxy server name is reserved: wendlock"),
            (["-new", "proxy", "-name", "p2", "-host", "localhost", "-port", "9", "-prot",
              "socks"],
             b"[Main] Invalid proxy server IP address specified: localhost"),
            (["-new", "domain", "-name", "CAFE", "-prot", "ipv4"],
             b"[Main] Invalid domain resolver name specified: cafe"),
        ]
        for args, message in cases:
            self.expect_output(args, LOADED + line(message), " ".join(args))
            self.assertEqual(self.settings_bytes(), before, "file kept after " + " ".join(args))


class EditTest(WendlockTestCase):
    def test_edit_changes_only_what_is_given(self):
        self.ok(*NEW_P1, "-user", "bob", "-pass", "pw", "-secure", "tls12", "-wait", "7")
        before = self.settings_bytes()
        result = self.ok("-edit", "proxy", "-name", "p1", "-port", "1090")
        self.assertRegex(result.out, rb"^\[T\] \[Main\] Settings loaded\n\[T\] \[\*\] Proxy server "
                         rb"edited:\n\np1 \| 0\.0\.0\.0:1090 \| SOCKS \| TLS 1\.2 \| U: bob \| "
                         rb"P: \S+ \| Q: 15 \| L: 0 \| W: 7 \| B: 64 \| Enabled\n\n"
                         rb"\[T\] \[Main\] Settings saved\n$")
        self.assertEqual(self.settings_bytes(), before.replace(b"Port=1080", b"Port=1090"),
                         "only the port changed; the stored hash is kept")

    def test_edit_without_options_rewrites_each_kind_with_its_own_values(self):
        self.ok(*NEW_M1, "-secure", "tls11")
        self.ok(*NEW_D1, "-wait", "3", "-enable", "false")
        self.ok(*NEW_A1, "-allow", "0")
        before = self.settings_bytes()
        m1 = M1.replace(b"Plain", b"TLS 1.1")
        self.expect_output(["-edit", "mapper", "-name", "m1"],
                           LOADED + report(b"Port mapper", b"edited", m1) + SAVED)
        self.expect_output(["-edit", "domain", "-name", "EXAMPLE.com"],
                           LOADED + report(b"Domain resolver", b"edited",
                                           b"example.com | IPv4 | W: 3 | Disabled") + SAVED)
        self.expect_output(["-edit", "access", "-name", "a1"],
                           LOADED + report(b"Access restriction", b"edited",
                                           A1.replace(b"Allow", b"Deny")) + SAVED)
        self.assertEqual(self.settings_bytes(), before, "same bytes after rewriting")

    def test_edit_words_are_tested_before_the_name_is_looked_up(self):
        self.ok(*NEW_P1)
        before = self.settings_bytes()
        cases = [
            (["-edit", "proxy", "-name", "nobody", "-prot", "bogus"], HELP_OUTPUT),
            (["-edit", "proxy", "-name", "p1", "-secure", "tls14"], HELP_OUTPUT),
            (["-edit", "mapper", "-name", "p1", "-prot", "socks"], HELP_OUTPUT),
            (["-edit", "domain", "-name", "p1", "-prot", "tcp"], HELP_OUTPUT),
            (["-edit", "proxy"], HELP_OUTPUT),
            (["-edit", "thing", "-name", "p1"], HELP_OUTPUT),
            (["-edit", "proxy", "-name", "P1"],
             line(b"[Main] Requested proxy server not found: P1")),
            (["-edit", "access", "-name", "p1", "-allow", "bogus"],
             line(b"[Main] Requested access restriction not found: p1")),
            (["-edit", "domain", "-name", "Nowhere.Example"],
             line(b"[Main] Requested domain resolver not found: nowhere.example")),
            (["-edit", "proxy", "-name", "p1", "-port", "0"],
             line(b"[Main] Invalid proxy server port number specified: 0")),
        ]
        for args, expected in cases:
            self.expect_output(args, LOADED + expected, " ".join(args))
            self.assertEqual(self.settings_bytes(), before, "file kept after " + " ".join(args))

    def test_fill_rules_follow_the_stored_fields(self):
        # Flags and a level that only a hand-edited file can hold.
        self.write_settings(
            b"[odd]\nType=Proxy\nHost=127.0.0.1\nPort=1\nFive=0\nFour=0\nHTTP=0\nSecure=5\n"
            b"[web]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=2\nDomain=Example.COM\nMapPort=80\n"
            b"TCP=0\nUDP=0\n")
        result = self.ok("-edit", "proxy", "-name", "odd")
        self.assertIn(b"odd | 127.0.0.1:1 | SOCKS4 | Plain |", result.out,
                      "no flags fill socks4; level 5 fills a word that reads as plain")
        self.assertIn(b"Five=0\nFour=1\nHTTP=0\nSecure=0\n", self.settings_bytes())
        result = self.ok("-edit", "mapper", "-name", "web", "-port", "3")
        self.assertIn(b"web | 127.0.0.1:3 | example.com:80 | UDP | Plain |", result.out,
                      "the resolver is kept as the target")
        self.assertIn(b"Domain=example.com\nMapPort=80\n", self.settings_bytes())
        result = self.ok("-edit", "mapper", "-name", "web", "-remhost", "127.0.0.7", "-prot", "tcp")
        self.assertIn(b"web | 127.0.0.1:3 | 127.0.0.7:80 | TCP |", result.out, "address target")
        self.assertIn(b"OwnPort=3\nMapHost=127.0.0.7\nMapPort=80\n", self.settings_bytes())
        self.assertNotIn(b"Domain=", self.settings_bytes())

    def test_an_empty_user_or_password_keeps_the_stored_ones(self):
        self.ok(*NEW_P1, "-user", "carol", "-pass", "first")
        before = self.settings_bytes()
        self.ok("-edit", "proxy", "-name", "p1", "-user", "", "-pass:")
        self.assertEqual(self.settings_bytes(), before, "user and hash kept")
        self.ok("-edit", "proxy", "-name", "p1", "-pass", "second")
        after = self.settings_bytes()
        self.assertNotEqual(re.search(rb"\nPass=(.*)\n", after).group(1),
                            re.search(rb"\nPass=(.*)\n", before).group(1), "a new hash")
        self.assertNotIn(b"second", after)


if __name__ == "__main__":
    main()
