"""The help text and the version line: printed before the settings file is read, one time
stamp per call, exit code 0."""

import os
import re
import shutil
import subprocess

from wendlock_e2e import (HELP_OUTPUT, LOG, STAMP_MARK, WendlockTestCase, main)

LOGGING_SETTINGS = b"[Wendlock]\nLog=1\n\n[p1]\nType=Proxy\nHost=127.0.0.1\nPort=1080\n"


class HelpTest(WendlockTestCase):
    def test_no_parameters_print_the_help_and_read_nothing(self):
        self.expect_output([], HELP_OUTPUT, "no parameters")
        self.assertFalse(self.has_settings(), "no settings file is created")

    def test_help_anywhere_wins_over_every_other_action(self):
        for args in (["-help"], ["-HELP"], ["-list", "-help"], ["-version", "-help"],
                     ["-start", "-h", "-help"], ["-new", "proxy", "-helpme"]):
            self.expect_output(args, HELP_OUTPUT, " ".join(args))

    def test_help_and_version_never_load_the_settings(self):
        self.write_settings(LOGGING_SETTINGS)
        for args in ([], ["-help"], ["-version"]):
            result = self.ok(*args)
            self.assertNotIn(b"Settings loaded", result.out, "no settings line for %r" % args)
        self.assertFalse(os.path.exists(self.path(LOG)), "logging is never switched on")
        self.assertEqual(self.settings_bytes(), LOGGING_SETTINGS, "settings left as they were")

    def test_no_action_switch_loads_the_settings_then_prints_the_help(self):
        self.expect_output(["-name", "x"], HELP_OUTPUT, "without a settings file")
        self.write_settings(b"")
        self.expect_output(["-bogus"], STAMP_MARK + b"[Main] Settings loaded\n" + HELP_OUTPUT,
                           "with a settings file")

    def test_the_help_text_has_one_stamp_and_thirty_lines(self):
        raw = self.ok("-help").raw
        self.assertRegex(raw, rb"^\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d\] Wendlock Tarn 0\.0\.5\.1 x64\n")
        self.assertEqual(raw.count(b"\n"), 30, "30 lines, each ended once")


class VersionTest(WendlockTestCase):
    LINE = re.compile(rb"^\[T\] Wendlock Tarn 0\.0\.5\.1 x64 \| OpenSSL: (.*) \| ZLib: 1\.2\.5\n$")

    def version_text(self, *args):
        result = self.ok(*args)
        match = self.LINE.match(result.out)
        self.assertIsNotNone(match, "version line: %r" % result.out)
        return match.group(1)

    def test_version_line_names_the_linked_openssl_without_its_prefix(self):
        text = self.version_text("-version")
        self.assertFalse(text.startswith(b"OpenSSL "), "prefix dropped")
        self.assertRegex(text, rb"^\d+\.\d+", "starts with the version number")
        openssl = shutil.which("openssl")
        if openssl is None:
            return
        # The command-line tool reports the library it runs with; it is the one we link.
        reported = subprocess.run([openssl, "version"], stdout=subprocess.PIPE,
                                  timeout=30).stdout.strip()
        library = re.search(rb"\(Library: OpenSSL (.*)\)$", reported)
        expected = library.group(1) if library else reported[len(b"OpenSSL "):]
        self.assertEqual(text, expected, "same version as `openssl version`")

    def test_version_switch_is_caseless_and_wins_over_later_actions(self):
        expected = self.version_text("-version")
        for args in (["-VERSION"], ["-list", "-version"], ["-start", "-version"],
                     ["-versionx"]):
            self.assertEqual(self.version_text(*args), expected, " ".join(args))
        self.assertFalse(self.has_settings(), "no settings file is created")


if __name__ == "__main__":
    main()
