"""The settings file: how a hand-edited file is read, and the exact bytes that the next save
writes back."""

import os
import re
import stat

from wendlock_e2e import (BOM, DEFAULT_GLOBAL_SECTION, LOADED, SAVED, WendlockTestCase, line,
                          main)

# Any save will do; this one changes a variable to the value it has by default.
RESAVE = ["-config", "stats", "-value", "1"]
RESAVE_OUTPUT = line(b"[Main] Configuration updated: stats = 1 > 1") + SAVED

P_SECTION = (b"Type=Proxy\nHost=127.0.0.1\nPort=%d\nUser=\nPass=\nQueue=15\nLimit=0\nBuffer=64\n"
             b"Wait=5\nFive=1\nFour=1\nHTTP=0\nSecure=0\nEnable=1\n\n")


def proxy_section(name: bytes, port: int) -> bytes:
    return b"[" + name + b"]\n" + P_SECTION % port


def access_section(name: bytes, port: int) -> bytes:
    return (b"[" + name + b"]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=%d\nRemHost=127.0.0.9\n"
            b"RemPort=0\nAllow=1\nEnable=1\n\n" % port)


class SettingsReadTest(WendlockTestCase):
    def resave(self, loaded_lines=b""):
        self.expect_output(RESAVE, loaded_lines + LOADED + RESAVE_OUTPUT)
        return self.settings_bytes()

    def test_an_empty_or_comment_only_file_loads_nothing(self):
        for content in (b"", b"; only a comment\n\n   \n", BOM, b"stray=line\n"):
            self.write_settings(content)
            self.assertEqual(self.resave(), BOM + DEFAULT_GLOBAL_SECTION, repr(content))

    def test_global_values_count_only_as_integer_texts(self):
        cases = [
            (b"Log=true", b"Log=0"), (b"Log=2", b"Log=1"), (b"Log=0x1", b"Log=1"),
            (b" Log = 1 ", b"Log=1"), (b"Log=", b"Log=0"), (b"DNSInt=ten", b"DNSInt=5"),
            (b"dnsint=$10", b"DNSInt=16"), (b"Update=0\nUpdate=1", b"Update=0"),
            (b"DNS=", b"DNS="), (b"Time=hh", b"Time=hh"),
        ]
        for given, written in cases:
            self.write_settings(b"[Wendlock]\n" + given + b"\n")
            self.ok(*RESAVE)
            self.assertIn(b"\n" + written + b"\n", self.settings_bytes(), given.decode())

    def test_only_the_exact_global_section_name_counts(self):
        self.write_settings(b"[wendlock]\nStats=0\nLog=1\n")
        self.assertEqual(self.resave(), BOM + DEFAULT_GLOBAL_SECTION, "lower-case header ignored")
        self.assertFalse(os.path.exists(self.path("Wendlock.log")), "logging stayed off")

    def test_sections_are_skipped_by_their_own_rules(self):
        self.write_settings(
            b"[NoType]\nHost=127.0.0.1\nPort=1\n"
            b"[lower]\ntype=proxy\n"
            b"[empty]\nType=\n"
            b"[noport]\nType=Proxy\nHost=127.0.0.1\n"
            b"[keys]\ntype=Proxy\nHOST=127.0.0.1\nport=1\n"
            b"[KEYS]\nType=Proxy\nHost=127.0.0.1\nPort=2\n"
            b"[clash]\nType=Proxy\nHost=0.0.0.0\nPort=1\n")
        self.assertEqual(
            self.resave(line(b"[Main] Unknown settings section type: proxy") +
                        line(b"[Main] Unknown settings section type: ") +
                        line(b"[Main] Specified port conflicts with existing proxy server: keys")),
            BOM + DEFAULT_GLOBAL_SECTION + proxy_section(b"keys", 1),
            "only the valid section survives the save")

    def test_hosts_and_resolver_names_are_lower_cased_other_names_are_not(self):
        self.write_settings(
            b"\xef\xbb\xbf[Office]\r\nType=Proxy\r\nHost=FE80::1\r\nPort=8080\r\nFour=false\r\n"
            b"HTTP=TRUE\r\n[Example.COM]\r\nType=Domain\r\nFour=0\r\n"
            b"[web]\rType=Mapper\rOwnHost=127.0.0.1\rOwnPort=81\rDomain=Example.COM\rMapPort=80\r"
            b"[both]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=82\nMapHost=127.0.0.5\n"
            b"Domain=example.com\nMapPort=80\n"
            b"[emptyhost]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=83\nMapHost=\n"
            b"Domain=example.com\nMapPort=80\n")
        content = self.resave(
            line(b"[Main] Invalid port mapper IP address or domain specified: "))
        self.assertEqual(
            content,
            BOM + DEFAULT_GLOBAL_SECTION +
            b"[Office]\nType=Proxy\nHost=fe80::1\nPort=8080\nUser=\nPass=\nQueue=15\nLimit=0\n"
            b"Buffer=64\nWait=5\nFive=1\nFour=0\nHTTP=1\nSecure=0\nEnable=1\n\n"
            b"[web]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=81\nDomain=example.com\nMapPort=80\n"
            b"Queue=15\nLimit=0\nBuffer=64\nWait=5\nTCP=1\nUDP=1\nSecure=0\nEnable=1\n\n"
            b"[both]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=82\nMapHost=127.0.0.5\nMapPort=80\n"
            b"Queue=15\nLimit=0\nBuffer=64\nWait=5\nTCP=1\nUDP=1\nSecure=0\nEnable=1\n\n"
            b"[example.com]\nType=Domain\nWait=5\nFour=0\nEnable=1\n\n",
            "LF only, BOM in front, kinds in list order")

    def test_control_characters_in_section_names_are_blanks_before_the_checks(self):
        self.write_settings(proxy_section(b"x\x01y", 1095) + access_section(b"X Y", 0))
        self.assertEqual(
            self.resave(line(b"[Main] Specified name conflicts with existing proxy server: x y")),
            BOM + DEFAULT_GLOBAL_SECTION + proxy_section(b"x y", 1095),
            "the second section is refused at once, not lost at the next load")

    def test_access_restrictions_keep_their_relative_order(self):
        self.write_settings(access_section(b"first", 1) + proxy_section(b"p", 9) +
                            access_section(b"second", 2))
        self.assertEqual(self.resave(),
                         BOM + DEFAULT_GLOBAL_SECTION + proxy_section(b"p", 9) +
                         access_section(b"first", 1) + access_section(b"second", 2))

    def test_a_clear_password_is_written_back_hashed_once(self):
        self.write_settings(b"[p]\nType=Proxy\nHost=127.0.0.1\nPort=9\nUser=u\nPass=clear-text\n"
                            b"[q]\nType=Proxy\nHost=127.0.0.1\nPort=10\nUser=u\nPass=\n")
        first = self.resave()
        hashed = re.search(rb"\[p\]\n(?:.*\n)*?Pass=(.*)\n", first).group(1)
        self.assertTrue(hashed and b"clear-text" not in hashed, "hashed: %r" % hashed)
        self.assertIn(b"[q]\nType=Proxy\nHost=127.0.0.1\nPort=10\nUser=u\nPass=\n", first,
                      "an empty password stays empty")
        self.assertEqual(self.resave(), first, "a hash is written back unchanged")

    def test_a_global_section_after_items_takes_effect_where_it_stands(self):
        self.write_settings(b"[bad]\nType=Bogus\n[Wendlock]\nTime=hh\n")
        result = self.ok(*RESAVE)
        self.assertRegex(result.raw, rb"^\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d\] \[Main\] Unknown "
                                     rb"settings section type: Bogus\n\[\d\d\] \[Main\] Settings "
                                     rb"loaded\n")
        self.assertEqual(self.settings_bytes(),
                         BOM + DEFAULT_GLOBAL_SECTION.replace(b"Time=yy-mm-dd hh:nn:ss", b"Time=hh"),
                         "the global section is written first")


class SettingsWriteTest(WendlockTestCase):
    def test_a_new_file_is_private_to_its_owner(self):
        self.ok(*RESAVE)
        mode = stat.S_IMODE(os.stat(self.path("Wendlock.ini")).st_mode)
        self.assertEqual(mode & 0o077, 0, "no access for group or others: %o" % mode)

    def test_saving_twice_gives_identical_bytes(self):
        self.ok("-new", "proxy", "-name", "p", "-host", "127.0.0.1", "-port", "9", "-prot", "socks")
        first = self.settings_bytes()
        self.ok(*RESAVE)
        self.assertEqual(self.settings_bytes(), first)


if __name__ == "__main__":
    main()
