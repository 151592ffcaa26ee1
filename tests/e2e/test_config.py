"""-config: the listing of the eight variables, setting one of them, the refusals, and what
reaches the settings file and the log file."""

import os
import re

from wendlock_e2e import (BOM, DEFAULT_GLOBAL_SECTION, HELP_OUTPUT, LOADED, LOG, SAVED,
                          STAMP_MARK, WendlockTestCase, main, mark_stamps)


def listing(time=b"yy-mm-dd hh:nn:ss", log=b"0", error=b"0", https=b"0", update=b"1",
            stats=b"1", dns=b"0.0.0.0", dnsint=b"5"):
    return (STAMP_MARK + b"[*] Configuration variables:\n\n"
            b"time = " + time + b" - Log time format\n"
            b"log = " + log + b" - Write log to file\n"
            b"error = " + error + b" - Log connection exceptions\n"
            b"https = " + https + b" - Log HTTPS proxy requests\n"
            b"update = " + update + b" - Check for updates\n"
            b"stats = " + stats + b" - Show statistics in window title\n"
            b"dns = " + dns + b" - DNS lookup server IP or zero for random\n"
            b"dnsint = " + dnsint + b" - Interval in minutes or zero to disable\n\n")


def updated(text: bytes):
    return STAMP_MARK + b"[Main] Configuration updated: " + text + b"\n"


def global_section(**values):
    section = DEFAULT_GLOBAL_SECTION
    for key, value in values.items():
        section = re.sub(rb"(?m)^" + key.encode() + rb"=.*$", key.encode() + b"=" + value,
                         section)
    return BOM + section


class ConfigListingTest(WendlockTestCase):
    def test_listing_shows_the_defaults_without_a_settings_file(self):
        for args in (["-config"], ["-config", "bogus"], ["-CONFIG:"], ["-config", "-new", "x"]):
            self.expect_output(args, listing(), " ".join(args))
        self.assertFalse(self.has_settings(), "a listing saves nothing")

    def test_listing_shows_the_values_of_the_settings_file(self):
        self.write_settings(b"[Wendlock]\nTime=hh\nLog=0\nError=1\nHTTPS=0x1\nUpdate=0\n"
                            b"Stats=0\nDNS=127.0.0.53\nDNSInt=-7\n")
        result = self.ok("-config")
        self.assertTrue(result.raw.startswith(b"["), "stamped with the pattern hh")
        expected = listing(time=b"hh", error=b"1", https=b"1", update=b"0", stats=b"0",
                           dns=b"127.0.0.53", dnsint=b"-7")
        stamped = re.sub(rb"(?m)^\[\d\d\] ", STAMP_MARK, result.raw)
        self.assertEqual(stamped, LOADED + expected)


class ConfigSetTest(WendlockTestCase):
    def test_each_variable_is_set_printed_and_saved(self):
        steps = [
            (["-config", "LOG", "-value", "yes"], b"log = 0 > 0", global_section()),
            (["-config", "stats", "-value", "0"], b"stats = 1 > 0", global_section(Stats=b"0")),
            (["-config", "update", "-value", "maybe"], b"update = 1 > 1",
             global_section(Stats=b"0")),
            (["-config", "update", "-value", "FALSE"], b"update = 1 > 0",
             global_section(Stats=b"0", Update=b"0")),
            (["-config", "error", "-value", "2"], b"error = 0 > 1",
             global_section(Stats=b"0", Update=b"0", Error=b"1")),
            (["-config", "https", "-value", " true "], b"https = 0 > 1",
             global_section(Stats=b"0", Update=b"0", Error=b"1", HTTPS=b"1")),
            # A value that begins with "-" can only be given appended to its switch.
            (["-config", "dnsint", "-value:-3"], b"dnsint = 5 > -3",
             global_section(Stats=b"0", Update=b"0", Error=b"1", HTTPS=b"1", DNSInt=b"-3")),
            (["-config", "dnsint", "-value", "abc"], b"dnsint = -3 > 0",
             global_section(Stats=b"0", Update=b"0", Error=b"1", HTTPS=b"1", DNSInt=b"0")),
            (["-config", "dnsint", "-value", "0x10"], b"dnsint = 0 > 16",
             global_section(Stats=b"0", Update=b"0", Error=b"1", HTTPS=b"1", DNSInt=b"16")),
            (["-config", "dns", "-value", "127.0.0.53"], b"dns = 0.0.0.0 > 127.0.0.53",
             global_section(Stats=b"0", Update=b"0", Error=b"1", HTTPS=b"1", DNSInt=b"16",
                            DNS=b"127.0.0.53")),
            (["-config:DNS", "-value:::1"], b"dns = 127.0.0.53 > ::1",
             global_section(Stats=b"0", Update=b"0", Error=b"1", HTTPS=b"1", DNSInt=b"16",
                            DNS=b"::1")),
        ]
        loaded = b""
        for args, line, content in steps:
            self.expect_output(args, loaded + updated(line) + SAVED, " ".join(args))
            self.assertEqual(self.settings_bytes(), content, "file after " + " ".join(args))
            loaded = LOADED

    def test_the_same_value_is_still_printed_and_saved(self):
        self.expect_output(["-config", "dnsint", "-value", "5"], updated(b"dnsint = 5 > 5") + SAVED)
        self.assertEqual(self.settings_bytes(), global_section(), "default file written")

    def test_time_prints_a_sample_and_stamps_later_lines_with_the_new_pattern(self):
        result = self.ok("-config", "time", "-value", "hh:nn")
        lines = result.raw.split(b"\n")
        self.assertRegex(lines[0], rb"^\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d\] \[Main\] Configuration "
                                   rb"updated: time = yy-mm-dd hh:nn:ss > hh:nn = \d\d:\d\d$",
                         "update line in the old pattern with a sample")
        self.assertRegex(lines[1], rb"^\[\d\d:\d\d\] \[Main\] Settings saved$",
                         "the save line already has the new pattern")
        self.assertEqual(self.settings_bytes(), global_section(Time=b"hh:nn"))
        self.assertRegex(self.ok("-list", "access").raw,
                         rb"^\[\d\d:\d\d\] \[Main\] Settings loaded\n\[\d\d:\d\d\] \[\*\] Access",
                         "the next run stamps hours and minutes")


class ConfigRefusalTest(WendlockTestCase):
    def test_refusals_print_their_line_and_save_nothing(self):
        cases = [
            (["-config", "dns", "-value", "dns.example"],
             STAMP_MARK + b"[Main] Invalid IP address specified: dns.example\n"),
            (["-config", "dns", "-value", "1.2.3"],
             STAMP_MARK + b"[Main] Invalid IP address specified: 1.2.3\n"),
            (["-config", "colour", "-value", "1"],
             STAMP_MARK + b"[Main] Unknown configuration variable: colour\n"),
            (["-config", "-value", "1"], STAMP_MARK + b"[Main] Unknown configuration variable: \n"),
            (["-config", "log", "-value"], HELP_OUTPUT),
            (["-config", "log", "-value", " "], HELP_OUTPUT),
            (["-config", "log", "-value:"], HELP_OUTPUT),
            (["-config", "dnsint", "-value", "-3"], HELP_OUTPUT),
        ]
        for args, expected in cases:
            self.expect_output(args, expected, " ".join(args))
            self.assertFalse(self.has_settings(), "nothing saved by " + " ".join(args))

    def test_a_refused_dns_keeps_the_file_as_it_was(self):
        self.write_settings(b"[Wendlock]\r\nDNS=127.0.0.9\r\n; comment\r\n")
        before = self.settings_bytes()
        self.expect_output(["-config", "dns", "-value", "localhost"],
                           LOADED + STAMP_MARK + b"[Main] Invalid IP address specified: localhost\n")
        self.assertEqual(self.settings_bytes(), before, "file untouched")


class ConfigLogTest(WendlockTestCase):
    def read_log(self):
        with open(self.path(LOG), "rb") as f:
            return mark_stamps(f.read())

    def test_switching_log_on_and_off_logs_only_the_lines_after_and_before(self):
        self.ok("-config", "log", "-value", "1")
        self.assertEqual(self.read_log(), SAVED, "only the save line follows the switch on")
        self.ok("-config", "log", "-value", "0")
        self.assertEqual(self.read_log(), SAVED + LOADED + updated(b"log = 1 > 0"),
                         "the switch-off line is still logged, the save after it is not")
        self.ok("-list", "domain")
        self.assertEqual(self.read_log(), SAVED + LOADED + updated(b"log = 1 > 0"),
                         "nothing more is appended with logging off")
        self.assertTrue(os.path.isfile(self.path(LOG)))


if __name__ == "__main__":
    main()
