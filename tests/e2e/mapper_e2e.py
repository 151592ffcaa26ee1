"""Helpers of the port mapper end-to-end tests: a test case that adds mappers on free loopback
ports and starts them with the update check off and dns at a loopback stub, a UDP sink of the
test's own, and socat as a client that keeps its side open until the answer came.

Every address here is a loopback literal (127.0.0.1 or ::1).
"""

import shutil
import socket
import subprocess
import threading

from proxy_e2e import IO_TIMEOUT, ProxyTestCase, client_env
from wendlock_e2e import free_tcp_port

SOCAT = shutil.which("socat")
GRACEFUL = b"Exception: Connection Closed Gracefully."


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def free_port_both(host="127.0.0.1"):
    """A port free for TCP and UDP on `host` a moment ago."""
    for _ in range(20):
        port = free_tcp_port(host)
        with socket.socket(family_of(host), socket.SOCK_DGRAM) as probe:
            try:
                probe.bind((host, port))
            except OSError:
                continue
        return port
    raise AssertionError("no port free for TCP and UDP")


class UdpSink:
    """A UDP socket on a loopback address that records every datagram with its sender, and
    echoes each back when asked to."""

    def __init__(self, host="127.0.0.1", echo=False):
        self.sock = socket.socket(family_of(host), socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.echo = echo
        self.received = []
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(70000)
            except OSError:
                return
            if sender is None:  # shut down by close()
                return
            if self.echo:
                self.sock.sendto(data, sender)
            with self._changed:
                self.received.append((data, sender[:2]))
                self._changed.notify_all()

    def wait_for_count(self, count, timeout=IO_TIMEOUT):
        with self._changed:
            self._changed.wait_for(lambda: len(self.received) >= count, timeout)
            return list(self.received)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(timeout=10)


class SocatClient:
    """socat between a pipe of the test's own and a TCP address: the test writes, reads the
    answer, and closes its side only when it is done, since the mapper ends a connection at
    the client's first close."""

    def __init__(self, address):
        self.proc = subprocess.Popen([SOCAT, "-", address], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=client_env())

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.proc.stdout.read1(count - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        """Closes socat's input and returns its exit code (None when it had to be killed)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            code = self.proc.wait(timeout=IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=IO_TIMEOUT)
            code = None
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


def refuses_tcp(port, host="127.0.0.1"):
    """True when a TCP connect to `port` is refused."""
    with socket.socket(family_of(host), socket.SOCK_STREAM) as sock:
        sock.settimeout(IO_TIMEOUT)
        try:
            sock.connect((host, port))
        except ConnectionRefusedError:
            return True
        return False


def socat_address(host, port):
    return "TCP6:[%s]:%d" % (host, port) if ":" in host else "TCP4:%s:%d" % (host, port)


class MapperTestCase(ProxyTestCase):
    """A test that adds port mappers on free loopback ports and starts them."""

    def require_socat(self):
        if SOCAT is None:
            self.skipTest("socat is not installed")

    def add_mapper(self, name, target_port, *options, host="127.0.0.1", target="127.0.0.1",
                   prot="both", port=None):
        """Adds an enabled port mapper; returns its port."""
        port = port or free_port_both(host)
        self.ok("-new", "mapper", "-name", name, "-host", host, "-port", str(port), "-remhost",
                target, "-remport", str(target_port), "-prot", prot, *options)
        return port

    # Starts the run and waits until every named item logged Started.
    start_mappers = ProxyTestCase.start_proxies

    def udp_sink(self, host="127.0.0.1", echo=False):
        sink = UdpSink(host, echo)
        self.addCleanup(sink.close)
        return sink

    def socat_client(self, host, port):
        client = SocatClient(socat_address(host, port))
        self.addCleanup(client.close)
        return client
