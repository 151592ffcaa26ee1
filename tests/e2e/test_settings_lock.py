"""Commands run at the same time in one directory: each action that loads, changes and saves
the settings holds the directory's lock for the whole of it, so no change is lost; a lock that
stays taken is answered with one refusal line."""

import fcntl
import os
import re
import subprocess

from wendlock_e2e import (RUN_TIMEOUT, SAVED, WendlockTestCase, line, main, mark_stamps,
                          quiet_env)

PARALLEL = 20
BUSY = line(b"[Main] Settings are in use by another command, try again")


class SettingsLockTest(WendlockTestCase):
    def new_proxy_args(self, number):
        return [self.bin, "-new", "proxy", "-name", "p%d" % number, "-host", "127.0.0.1",
                "-port", str(20000 + number), "-prot", "socks"]

    def run_all(self, commands):
        """Starts every command at once and returns (exit code, marked output) of each."""
        procs = [subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=quiet_env()) for args in commands]
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
            self.assertEqual(err, b"", "standard error of a parallel command")
            results.append((proc.returncode, mark_stamps(out)))
        return results

    def hold_directory_lock(self):
        fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def test_parallel_additions_all_reach_the_file(self):
        results = self.run_all([self.new_proxy_args(n) for n in range(PARALLEL)])
        for code, out in results:
            self.assertEqual(code, 0, "exit code")
            self.assertIn(b"Proxy server added", out, "each command reports its item")
            self.assertTrue(out.endswith(SAVED), "each command saves")
        names = re.findall(rb"^\[(p\d+)\]$", self.settings_bytes(), re.MULTILINE)
        self.assertEqual(sorted(names), sorted(b"p%d" % n for n in range(PARALLEL)),
                         "every added item is in the file")
        listing = self.ok("-list", "proxy").out
        self.assertEqual(listing.count(b"127.0.0.1:"), PARALLEL, "and every one is listed")

    def test_a_lock_held_elsewhere_refuses_the_change_and_the_start(self):
        self.ok(*self.new_proxy_args(1)[1:])
        before = self.settings_bytes()
        fd = self.hold_directory_lock()
        results = self.run_all([self.new_proxy_args(2), [self.bin, "-start"]])
        for code, out in results:
            self.assertEqual((code, out), (0, BUSY), "one refusal line, nothing loaded")
        self.assertEqual(self.settings_bytes(), before, "the file is untouched")
        fcntl.flock(fd, fcntl.LOCK_UN)
        self.assertIn(b"Proxy server added", self.ok(*self.new_proxy_args(2)[1:]).out,
                      "the next command after the release goes through")

    def test_a_started_run_leaves_the_lock_once_loaded(self):
        self.quiet_start_settings()
        self.ok(*self.new_proxy_args(1)[1:])
        run = self.start_run()
        self.assertTrue(run.wait_for(b"Ctrl+C"), "the run is up")
        self.assertIn(b"Proxy server added", self.ok(*self.new_proxy_args(2)[1:]).out,
                      "a command during the run is not kept waiting")


if __name__ == "__main__":
    main()
