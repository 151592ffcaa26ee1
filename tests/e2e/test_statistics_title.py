"""The one-second tick of a started run: with stats on, the terminal title shows the summed
counters of the enabled items; with log on, the log file holds the same lines as standard
output, without the title sequences, and is closed after the shutdown."""

import re

from wendlock_e2e import LOG, WendlockTestCase, free_tcp_port, main

CTRL_C_LINE = b"[Main] Stop servers with following combination: Ctrl+C\n"
TITLE_RE = re.compile(rb"\x1b\]2;([^\x07]*)\x07")
IDLE_STATISTICS = (b"Wendlock Tarn [ O: 0 | OT: 0 | D: 0 | T: 0 B/s | TT: 0 B ]")


class StatisticsTitleTest(WendlockTestCase):
    def setUp(self):
        super().setUp()
        self.quiet_start_settings()
        self.ok("-new", "proxy", "-name", "p", "-host", "127.0.0.1", "-port",
                str(free_tcp_port()), "-prot", "socks5")

    def test_the_tick_writes_the_statistics_title_after_the_start_title(self):
        run = self.start_run()
        self.assertTrue(run.wait_for(CTRL_C_LINE), "started: %r" % run.output())
        statistics = b"\x1b]2;" + IDLE_STATISTICS + b"\x07"
        self.assertTrue(run.wait_for(statistics, timeout=10), "a tick: %r" % run.output())
        output = run.output()
        self.assertGreater(output.index(statistics), output.index(CTRL_C_LINE),
                           "the first tick comes after the start action")
        self.assertEqual(run.stop(), 0)

    def test_the_log_file_mirrors_standard_output_without_titles(self):
        self.ok("-config", "log", "-value", "1")
        with open(self.path(LOG), "wb"):
            pass
        run = self.start_run()
        self.assertTrue(run.wait_for(CTRL_C_LINE), "started: %r" % run.output())
        self.assertTrue(run.wait_for(IDLE_STATISTICS, timeout=10), "a tick: %r" % run.output())
        self.assertEqual(run.stop(), 0)
        console = TITLE_RE.sub(b"", run.output())
        with open(self.path(LOG), "rb") as log:
            self.assertEqual(log.read(), console, "same lines in both places")


if __name__ == "__main__":
    main()
