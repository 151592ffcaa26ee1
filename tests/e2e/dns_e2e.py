"""Helpers of the domain resolver tests: a real dnsmasq on a loopback address of its own at
port 53, answering only from a hosts file the test rewrites (never forwarding anywhere), and a
wall clock for the run under test that the test moves forward with libfaketime, so that the
main loop's re-resolution comes due without waiting minutes.

Nothing here talks to any address outside 127.0.0.0/8.
"""

import glob
import os
import random
import shutil
import signal
import socket
import subprocess
import time
import unittest

DNSMASQ = shutil.which("dnsmasq") or ("/usr/sbin/dnsmasq" if os.access("/usr/sbin/dnsmasq", os.X_OK)
                                      else None)
FAKETIME_LIBRARY = next(iter(sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))), None)
START_TIMEOUT = 10


def free_loopback_address():
    """A 127.x.y.z address whose UDP port 53 is free a moment ago (a different one per test,
    so parallel tests never share a server). Raises unittest.SkipTest without root."""
    rng = random.Random()
    for _ in range(20):
        address = "127.%d.%d.%d" % (rng.randint(60, 250), rng.randint(1, 254),
                                    rng.randint(1, 254))
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((address, 53))
        except PermissionError as error:
            raise unittest.SkipTest("cannot bind port 53: %s" % error)
        except OSError:
            continue
        finally:
            probe.close()
        return address
    raise unittest.SkipTest("no free loopback address for a DNS server")


class Dnsmasq:
    """dnsmasq on `address`:53 in the foreground. It reads no configuration of the system
    (--conf-file=/dev/null, --no-hosts), has no upstream (--no-resolv and no server), answers
    the names of `hosts_path` and the CNAMEs given, and answers NXDOMAIN for any other name
    under "test." (--local=/test/)."""

    def __init__(self, directory, hosts, cnames=()):
        if DNSMASQ is None:
            raise unittest.SkipTest("dnsmasq is not installed")
        self.address = free_loopback_address()
        self.hosts_path = os.path.join(directory, "dnsmasq.hosts")
        self.log_path = os.path.join(directory, "dnsmasq.log")
        self.write_hosts(hosts)
        args = [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--bind-interfaces", "--listen-address=" + self.address,
                "--port=53", "--local=/test/", "--addn-hosts=" + self.hosts_path,
                "--user=root", "--pid-file=" + os.path.join(directory, "dnsmasq.pid"),
                "--log-queries", "--log-facility=" + self.log_path]
        args += ["--cname=%s,%s" % pair for pair in cnames]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if not self._wait_ready():
            self.stop()
            raise AssertionError("dnsmasq did not start: %r" % self.stderr)

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            if b"read " + self.hosts_path.encode() in self.log() and self._is_bound():
                return True
            time.sleep(0.05)
        return False

    def _is_bound(self):
        """True once dnsmasq holds UDP port 53 of its address (a bind there fails)."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind((self.address, 53))
            return False
        except OSError:
            return True
        finally:
            probe.close()

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def write_hosts(self, hosts):
        """hosts: (address, name) pairs."""
        with open(self.hosts_path + ".new", "w") as f:
            for address, name in hosts:
                f.write("%s %s\n" % (address, name))
        os.replace(self.hosts_path + ".new", self.hosts_path)

    def change_hosts(self, hosts):
        """Rewrites the hosts file and has dnsmasq read it again (SIGHUP), waiting until it did."""
        reads_before = self.log().count(b"read " + self.hosts_path.encode())
        self.write_hosts(hosts)
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + START_TIMEOUT
        while self.log().count(b"read " + self.hosts_path.encode()) <= reads_before:
            if time.monotonic() > deadline:
                raise AssertionError("dnsmasq did not reread its hosts file")
            time.sleep(0.05)

    def query_count(self):
        return self.log().count(b": query[")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.stderr = self.proc.stderr.read()
        self.proc.stderr.close()


class FakeClock:
    """The wall clock of a run started with `env()`: real time plus an offset in seconds that
    `advance` raises. libfaketime reads the offset from a file at most once a second."""

    def __init__(self, directory):
        if FAKETIME_LIBRARY is None:
            raise unittest.SkipTest("libfaketime is not installed")
        self.offset = 0
        self.path = os.path.join(directory, "faketime.offset")
        self._write()

    def _write(self):
        with open(self.path + ".new", "w") as f:
            f.write("%+d\n" % self.offset)
        os.replace(self.path + ".new", self.path)

    def advance(self, seconds):
        self.offset += seconds
        self._write()

    def env(self):
        env = {"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME_TIMESTAMP_FILE": self.path,
               "FAKETIME_CACHE_DURATION": "1"}
        # A sanitizer run-time must otherwise come first in the library list.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        return env
