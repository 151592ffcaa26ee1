"""Shared helpers of the end-to-end tests: run build/wendlock in a temporary working directory,
read its output with the time stamps marked, read and write the settings file, serve DNS on a
loopback address of the test's own, and start and stop a -start run with bounded waits.

The binary comes from the environment variable WENDLOCK_BIN (CTest sets it). Nothing here
talks to any address outside 127.0.0.0/8.
"""

import functools
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

RUN_TIMEOUT = 60  # seconds for one one-shot run; sanitizer builds are slow
STOP_TIMEOUT = 30  # seconds a started run gets to end after a signal
TSAN_RESEND_SECONDS = 3  # under ThreadSanitizer a signal is repeated this often (see below)

SETTINGS = "Wendlock.ini"
LOG = "Wendlock.log"
BOM = b"\xef\xbb\xbf"

# The stamp of the default pattern "yy-mm-dd hh:nn:ss" at the start of a line.
STAMP_RE = re.compile(rb"^\[\d\d-\d\d-\d\d \d\d:\d\d:\d\d\] ", re.MULTILINE)
STAMP_MARK = b"[T] "

DEFAULT_GLOBAL_SECTION = (
    b"[Wendlock]\nTime=yy-mm-dd hh:nn:ss\nLog=0\nError=0\nHTTPS=0\nUpdate=1\nStats=1\n"
    b"DNS=0.0.0.0\nDNSInt=5\n\n"
)

HELP_TEXT = "\n".join([
    "Wendlock Tarn 0.0.5.1 x64",
    "",
    "[*] Available actions:",
    "",
    "-new <type> - New item for: [proxy, mapper, domain, access]",
    "-edit <type> - Edit item for: [proxy, mapper, domain, access]",
    "-list [type] - List items for: [proxy, mapper, domain, access]",
    "-delete <type> - Delete item for: [proxy, mapper, domain, access]",
    "-start - Start all servers",
    "-config -value [value] - Show and set settings",
    "-version - Show version",
    "-help - Show help",
    "",
    "[*] Available options:",
    "",
    "-name <name> - Item name for: [proxy, mapper, domain, access]",
    "-host <host> - Listening IP address for: [proxy, mapper, access]",
    "-port <port> - Listening port for: [proxy, mapper, access]",
    "-remhost <host> - Remote IP address or domain for: [mapper, access]",
    "-remport <port> - Remote port for: [mapper, access]",
    "-prot <prot> - Protocol for: [proxy: https, socks, socks5, socks4], [mapper: tcp, udp, "
    "both], [domain: ipv4, ipv6]",
    "-user [user] - Authorization username for: [proxy]",
    "-pass [pass] - Authorization password for: [proxy]",
    "-secure [vers] - Connection encryption for: [proxy, mapper: none, tls10, tls11, tls12, "
    "tls13]",
    "-buffer [size] - Write buffer size in KB for: [proxy, mapper]",
    "-queue [count] - Listening queue limit for: [proxy, mapper]",
    "-limit [count] - Concurrent connections limit for: [proxy, mapper]",
    "-wait [time] - Socket timeout in seconds for: [proxy, mapper, domain]",
    "-enable [1/0] - Enable or disable item for: [proxy, mapper, domain, access]",
    "-allow [1/0] - Allow or deny action for: [access]",
]).encode()

# The help text as one stamped call prints it.
HELP_OUTPUT = STAMP_MARK + HELP_TEXT + b"\n"

LOADED = STAMP_MARK + b"[Main] Settings loaded\n"
SAVED = STAMP_MARK + b"[Main] Settings saved\n"


def line(text: bytes) -> bytes:
    """One stamped line as LogLine prints it."""
    return STAMP_MARK + text + b"\n"


def report(title: bytes, verb: bytes, listing: bytes) -> bytes:
    """The report of an added, edited or deleted item: "[*] Proxy server added:" etc."""
    return STAMP_MARK + b"[*] " + title + b" " + verb + b":\n\n" + listing + b"\n\n"


def binary():
    """The path of the binary under test, or None when it is not there."""
    path = os.environ.get("WENDLOCK_BIN", "")
    return path if path and os.access(path, os.X_OK) else None


@functools.lru_cache(maxsize=None)
def is_tsan_build(path):
    """True when `path` links the ThreadSanitizer run-time. That run-time now and then drops a
    signal that arrives while the only thread sleeps (a 20-line program of nanosleep and an
    atomic flag shows it under load), so a stop repeats its signal there; elsewhere one signal
    must be enough."""
    with open(path, "rb") as f:
        return b"libtsan.so" in f.read()


def mark_stamps(output: bytes) -> bytes:
    """Replaces every default-pattern time stamp at a line start by "[T] ", so that a test
    compares the rest exactly and still sees where the stamps stood."""
    return STAMP_RE.sub(STAMP_MARK, output)


def quiet_env():
    """The child's environment: the C locale, so names and cases do not vary by machine."""
    env = dict(os.environ)
    env["LC_ALL"] = "C"
    env.pop("LANG", None)
    return env


class Result:
    def __init__(self, completed):
        self.code = completed.returncode
        self.raw = completed.stdout
        self.stderr = completed.stderr
        self.out = mark_stamps(completed.stdout)


def _outgoing_port_range():
    """The ports the system hands to outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as handle:
            low, high = (int(part) for part in handle.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_tcp_port(host="127.0.0.1"):
    """A port that was free on `host` a moment ago, for an item to listen on. It is taken below
    the ports of outgoing connections: a port bound to 0 and read back comes from among them,
    and the outgoing connection of a test running beside this one may take it before the item
    binds it ("Address already in use")."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    low = _outgoing_port_range()[0]
    first = 10000 if low > 20000 else 1024
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(first, low)
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            try:
                probe.bind((host, port))
            except OSError:
                continue
            return port
    raise AssertionError("no free TCP port below the outgoing range")


def random_loopback_address(rng):
    """A 127.x.y.z address away from 127.0.0.0/16, where local resolvers listen."""
    return "127.%d.%d.%d" % (rng.randint(60, 250), rng.randint(1, 254), rng.randint(1, 254))


def unserved_dns_address():
    """A loopback address for `dns` in a run that looks nothing up, fresh for each call and
    away from the local resolvers' addresses, so a stray query stays on the machine
    unanswered. Unlike a DnsStub it needs no root."""
    return random_loopback_address(random.Random())


class DnsStub:
    """A DNS server on UDP port 53 of a loopback address of its own (127.x.y.z). It records
    every query and answers an A query with `answer` when one is given, else nothing.
    Binding port 53 needs root; `start` raises unittest.SkipTest when it cannot bind, so only
    the tests that look names up or count queries use one."""

    def __init__(self, answer=None):
        self.answer = answer
        self.queries = []
        self.address = None
        self._sock = None
        self._wake_r, self._wake_w = os.pipe()
        self._thread = None
        self._lock = threading.Lock()

    def start(self):
        rng = random.Random(os.getpid())
        last_error = None
        for _ in range(20):
            address = random_loopback_address(rng)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
            except PermissionError as error:
                sock.close()
                self.close_pipe()
                raise unittest.SkipTest("cannot bind a DNS stub on port 53: %s" % error)
            except OSError as error:
                sock.close()
                last_error = error
                continue
            self._sock = sock
            self.address = address
            break
        if self._sock is None:
            self.close_pipe()
            raise unittest.SkipTest("no loopback address for a DNS stub: %s" % last_error)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._sock, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            data, sender = self._sock.recvfrom(4096)
            with self._lock:
                self.queries.append(data)
            reply = self._reply(data)
            if reply:
                self._sock.sendto(reply, sender)

    def _reply(self, query):
        if self.answer is None or len(query) < 12:
            return None
        (qid,) = struct.unpack("!H", query[:2])
        end = 12
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        end += 1
        if end + 4 > len(query):
            return None
        qtype, _ = struct.unpack("!HH", query[end:end + 4])
        question = query[12:end + 4]
        answers = b""
        count = 0
        if qtype == 1:
            answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(self.answer)
            count = 1
        header = struct.pack("!HHHHHH", qid, 0x8180, 1, count, 0, 0)
        return header + question + answers

    def query_count(self):
        with self._lock:
            return len(self.queries)

    def close_pipe(self):
        for fd in (self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def stop(self):
        if self._thread is not None:
            os.write(self._wake_w, b"x")
            self._thread.join(timeout=10)
            self._thread = None
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        self.close_pipe()


class StartedRun:
    """A -start run in the background. Its standard output is collected by a reader thread;
    `wait_for` waits on that with a deadline; `stop` signals and waits with a bound, and kills
    a run that does not end (which the test then reports)."""

    def __init__(self, args, cwd, extra_env=None):
        env = quiet_env()
        env.update(extra_env or {})
        self.proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self._output = b""
        self._stderr = b""
        self._changed = threading.Condition()
        self._done = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            with self._changed:
                if not chunk:
                    self._done = True
                    self._changed.notify_all()
                    return
                self._output += chunk
                self._changed.notify_all()

    def _read_err(self):
        self._stderr = self.proc.stderr.read()

    def output(self):
        with self._changed:
            return self._output

    def stderr(self):
        return self._stderr

    def wait_for(self, needle: bytes, timeout=RUN_TIMEOUT):
        """True when `needle` appeared in the output before the deadline or the end of output."""
        with self._changed:
            self._changed.wait_for(lambda: needle in self._output or self._done, timeout)
            return needle in self._output

    def wait_until(self, predicate, timeout=RUN_TIMEOUT):
        """True when `predicate(output so far)` held before the deadline or the end of output;
        for waits on a count of lines or on a value inside the output."""
        with self._changed:
            self._changed.wait_for(lambda: predicate(self._output) or self._done, timeout)
            return predicate(self._output)

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends `sig` and returns the exit code; None when the run had to be killed."""
        resend_every = TSAN_RESEND_SECONDS if is_tsan_build(self.proc.args[0]) else timeout
        deadline = time.monotonic() + timeout
        code = None
        while code is None and time.monotonic() < deadline:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
            try:
                code = self.proc.wait(timeout=min(resend_every, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        if code is None:
            self.proc.kill()
            self.proc.wait(timeout=timeout)
        self._reader.join(timeout=timeout)
        self._err_reader.join(timeout=timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def is_running(self):
        return self.proc.poll() is None


class WendlockTestCase(unittest.TestCase):
    """A test with its own temporary working directory and the binary under test."""

    maxDiff = None

    def setUp(self):
        self.bin = binary()
        if self.bin is None:
            self.skipTest("WENDLOCK_BIN does not name an executable")
        self._tmp = tempfile.TemporaryDirectory(prefix="wendlock-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.dir = self._tmp.name

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_wendlock(self, *args, timeout=RUN_TIMEOUT):
        completed = subprocess.run([self.bin, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=quiet_env(), timeout=timeout)
        return Result(completed)

    def ok(self, *args):
        """Runs a one-shot action that must end normally with nothing on standard error."""
        result = self.run_wendlock(*args)
        self.assertEqual(result.code, 0, "exit code of %r\n%r" % (args, result.raw))
        self.assertEqual(result.stderr, b"", "standard error of %r" % (args,))
        return result

    def expect_output(self, args, expected: bytes, label=None):
        """Runs a one-shot action and compares its marked output exactly."""
        result = self.ok(*args)
        self.assertEqual(result.out, expected, label or " ".join(args))
        return result

    def has_settings(self):
        return os.path.exists(self.path(SETTINGS))

    def settings_bytes(self):
        with open(self.path(SETTINGS), "rb") as f:
            return f.read()

    def write_settings(self, content: bytes):
        with open(self.path(SETTINGS), "wb") as f:
            f.write(content)

    def start_run(self, *args, extra_env=None):
        """Starts `wendlock -start ...` (with `extra_env` added to its environment); the run is
        stopped at the end of the test whatever happens."""
        run = StartedRun([self.bin, "-start", *args], self.dir, extra_env)
        self.addCleanup(run.stop)
        return run

    def quiet_start_settings(self, dns_stub=None):
        """Turns the update check off and points dns at the test's stub, or at a loopback
        address nothing answers for a run that looks nothing up, as every -start of the tests
        does first."""
        self.ok("-config", "update", "-value", "0")
        address = dns_stub.address if dns_stub else unserved_dns_address()
        self.ok("-config", "dns", "-value", address)

    def dns_stub(self, answer=None):
        stub = DnsStub(answer).start()
        self.addCleanup(stub.stop)
        return stub


def main():
    unittest.main(verbosity=2)
