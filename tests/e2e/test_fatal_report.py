"""The top-level report: an error that reaches the program entry prints one line without a
time stamp, "[" + kind + "] Exception: " + message, and ends the process with exit code 1,
without the shutdown and without writing the log file."""

import os

from wendlock_e2e import LOADED, LOG, WendlockTestCase, main


class FatalReportTest(WendlockTestCase):
    def test_a_log_file_that_cannot_be_opened_ends_the_action_with_code_1(self):
        self.ok("-config", "log", "-value", "1")
        os.remove(self.path(LOG))
        os.mkdir(self.path(LOG))
        before = self.settings_bytes()

        result = self.run_wendlock("-list")

        log_path = os.path.join(os.path.realpath(self.dir), LOG).encode()
        self.assertEqual(result.code, 1, "exit code after the report")
        self.assertEqual(
            result.out,
            LOADED + b"[EInOutError] Exception: Cannot open log file: Is a directory - " +
            log_path + b"\n",
            "the stamped line reached standard output, then the report without a stamp")
        self.assertEqual(result.stderr, b"", "nothing on standard error")
        self.assertEqual(self.settings_bytes(), before, "settings untouched")
        self.assertEqual(os.listdir(self.path(LOG)), [], "nothing written into the log path")

    def test_a_certificate_that_cannot_be_written_ends_the_start_with_code_1(self):
        self.quiet_start_settings()
        self.ok("-new", "proxy", "-name", "tls", "-host", "127.0.0.1", "-port", "1443", "-prot",
                "socks", "-secure", "tls12")
        os.mkdir(self.path("WendlockTarn.key"))

        result = self.run_wendlock("-start")

        self.assertEqual(result.code, 1, "exit code after the report")
        self.assertRegex(result.out, rb"\n\[ECertError\] Exception: [^\n]*WendlockTarn\.key\n$",
                         "the report names the file that could not be written")
        self.assertNotIn(b"Started", result.out, "the item never served")


if __name__ == "__main__":
    main()
