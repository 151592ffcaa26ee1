"""-start: nothing to start without an enabled proxy server or port mapper; otherwise the
title, the Ctrl+C line, and an orderly end with exit code 0 on each of the four signals.
Every run turns the update check off and points dns at a loopback address: the test's own
stub where it counts queries, an address nothing answers where nothing is looked up."""

import signal
import socket

from wendlock_e2e import LOADED, WendlockTestCase, free_tcp_port, line, main

CTRL_C_LINE = b"[Main] Stop servers with following combination: Ctrl+C\n"
START_TITLE = b"\x1b]2;Wendlock Tarn - Made by Trevlo\x07"


class NothingToStartTest(WendlockTestCase):
    def setUp(self):
        super().setUp()
        self.stub = self.dns_stub(answer="127.0.0.77")
        self.quiet_start_settings(self.stub)

    def test_without_enabled_servers_nothing_starts(self):
        cases = [
            [],
            [["-new", "domain", "-name", "example.com", "-prot", "ipv4"],
             ["-new", "access", "-name", "a", "-host", "0.0.0.0", "-port", "0", "-remhost",
              "example.com", "-remport", "0"]],
            [["-new", "proxy", "-name", "off", "-host", "127.0.0.1", "-port", "9", "-prot",
              "socks", "-enable", "0"],
             ["-new", "mapper", "-name", "offm", "-host", "127.0.0.1", "-port", "10", "-remhost",
              "127.0.0.5", "-remport", "9", "-prot", "tcp", "-enable", "0"]],
        ]
        for commands in cases:
            for command in commands:
                self.ok(*command)
            before = self.settings_bytes()
            result = self.ok("-start")
            self.assertEqual(result.out, LOADED + line(b"[Main] No servers to start"),
                             "items: %r" % commands)
            self.assertNotIn(b"\x1b]", result.raw, "no title is set")
            self.assertEqual(self.settings_bytes(), before, "-start saves nothing")
        self.assertEqual(self.stub.query_count(), 0, "no resolver was looked up")


class StartAndSignalTest(WendlockTestCase):
    def setUp(self):
        super().setUp()
        self.quiet_start_settings()
        self.port = free_tcp_port()
        self.ok("-new", "proxy", "-name", "p", "-host", "127.0.0.1", "-port", str(self.port),
                "-prot", "socks5")
        self.before = self.settings_bytes()

    def start_and_wait(self):
        run = self.start_run()
        self.assertTrue(run.wait_for(CTRL_C_LINE), "started: %r" % run.output())
        self.assertTrue(run.is_running(), "a started run waits for a signal")
        return run

    def test_start_sets_the_title_then_prints_the_ctrl_c_line(self):
        run = self.start_and_wait()
        output = run.output()
        self.assertTrue(output.startswith(b"["), "begins with a stamped line")
        title_at = output.index(START_TITLE)
        self.assertLess(title_at, output.index(CTRL_C_LINE), "title before the Ctrl+C line")
        self.assertTrue(output[title_at + len(START_TITLE):].startswith(b"["),
                        "the next stamped line follows the title directly")
        self.assertEqual(run.stop(), 0, "exit code after SIGTERM")

    def test_each_stop_signal_ends_the_run_with_exit_code_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            run = self.start_and_wait()
            self.assertEqual(run.stop(sig), 0, "exit code after %s" % sig.name)
            self.assertEqual(run.stderr(), b"", "nothing on standard error after %s" % sig.name)
            self.assertEqual(self.settings_bytes(), self.before, "settings untouched")

    def test_a_server_that_cannot_listen_does_not_stop_the_start(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", self.port))
            holder.listen(1)
            run = self.start_and_wait()
            self.assertIn(START_TITLE, run.output())
            self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    main()
