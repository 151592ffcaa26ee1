"""Faulty and hostile clients of proxy items: garbage, truncated and oversized handshakes and
requests, handshakes one byte at a time and clients that close at every step each end only
their own connection, and afterwards the process holds as many descriptors and threads as
before and still serves. A client that sends nothing is closed after 60 seconds while an
idle tunnel stays open. Out of descriptors, the listener waits without spinning and serves
again once descriptors are free."""

import resource
import time

from proxy_e2e import (ESTABLISHED, IO_TIMEOUT, ProxyTestCase, connect, cpu_seconds,
                       fd_count, recv_exact, sanitizer_runtimes, sees_close, socks4_request,
                       socks5_ipv4_request, socks5_open, thread_count, wait_until)
from wendlock_e2e import main

HANDSHAKE_DEADLINE = 60  # seconds a client may take to finish its handshake or request head


def send_and_close(port, data, byte_by_byte=False):
    """Sends `data` (in one write or one byte per write), then closes; a reset is fine."""
    with connect(port) as sock:
        try:
            if byte_by_byte:
                for value in data:
                    sock.sendall(bytes([value]))
            else:
                sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass


class FaultyClientsTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.echo = self.echo_server()
        self.ok("-config", "error", "-value", "1")
        self.socks_port = self.add_proxy("s", "socks")
        self.http_port = self.add_proxy("h", "https")
        self.run_ = self.start_proxies("s", "h")
        self.pid = self.run_.proc.pid

    def settled_counts(self):
        """The process's descriptor and thread counts once they stop changing."""
        counts = (fd_count(self.pid), thread_count(self.pid))
        while True:
            time.sleep(0.2)
            now = (fd_count(self.pid), thread_count(self.pid))
            if now == counts:
                return counts
            counts = now

    def socks5_handshake(self):
        return b"\x05\x01\x00" + socks5_ipv4_request(self.echo.port)

    def http_connect(self):
        return b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.echo.port

    def assert_serves(self):
        with socks5_open(self.socks_port, self.echo.port) as sock:
            sock.sendall(b"still")
            self.assertEqual(recv_exact(sock, 5), b"still", "the SOCKS item serves")
        with connect(self.http_port) as sock:
            sock.sendall(self.http_connect())
            self.assertEqual(recv_exact(sock, len(ESTABLISHED)), ESTABLISHED)
            sock.sendall(b"still")
            self.assertEqual(recv_exact(sock, 5), b"still", "the HTTP item serves")

    def test_each_fault_ends_only_its_connection_and_leaves_nothing_behind(self):
        self.assert_serves()
        before = self.settled_counts()
        long_text = b"a" * 20000
        faults = [
            (self.socks_port, b"\x00garbage"),
            (self.socks_port, b"\xff" * 300),
            (self.socks_port, b"\x05\x02\x00"),  # truncated greeting
            (self.socks_port, b"\x05\x01\x00\x05\x01\x00\x07"),  # unknown address type
            (self.socks_port, b"\x05\x01\x00\x05\x03\x00\x01\x7f"),  # UDP ASSOCIATE, truncated
            (self.socks_port, socks4_request(self.echo.port)[:6]),
            (self.socks_port, b"\x04\x01\x00\x50\x7f\x00\x00\x01" + long_text),  # no NUL
            (self.socks_port, b"\x04\x01\x00\x50\x00\x00\x00\x01u\x00" + long_text),
            (self.http_port, b"\x16\x03\x01garbage\r\n\r\n"),
            (self.http_port, b"GET " + long_text + b" HTTP/1.0\r\n\r\n"),
            (self.http_port, b"GET http://127.0.0.1/ HTTP/1.0\r\nX: " + long_text + b"\r\n\r\n"),
            (self.http_port, b"GET http://127.0.0.1:1/ HTTP/1.0\r\n"),  # head never ends
            (self.http_port, b"POST http://127.0.0.1:1/ HTTP/1.0\r\nContent-Length: x\r\n\r\n"),
            (self.http_port, b"CONNECT\r\n\r\n"),
        ]
        for port, data in faults:
            send_and_close(port, data)
        # Close at every step of a valid handshake, and send valid ones one byte at a time.
        for port, valid in ((self.socks_port, self.socks5_handshake()),
                            (self.http_port, self.http_connect())):
            for cut in range(1, len(valid)):
                send_and_close(port, valid[:cut])
            with connect(port) as sock:
                for value in valid:
                    sock.sendall(bytes([value]))
                if port == self.socks_port:
                    self.assertEqual(recv_exact(sock, 12)[:4], b"\x05\x00\x05\x00",
                                     "split SOCKS handshake served")
                else:
                    self.assertEqual(recv_exact(sock, len(ESTABLISHED)), ESTABLISHED,
                                     "split CONNECT served")
                sock.sendall(b"split")
                self.assertEqual(recv_exact(sock, 5), b"split")

        self.assert_serves()
        # Connection threads may stay parked for the next client a little while, so the
        # thread count returns to at most its start; descriptors return exactly.
        def settled_back():
            descriptors, threads = self.settled_counts()
            return descriptors == before[0] and threads <= before[1]
        self.assertTrue(wait_until(settled_back, timeout=30),
                        "descriptors and threads before %r, after %r"
                        % (before, self.settled_counts()))
        self.assertIn(b"[s] Exception: ", self.run_.output(), "faults are reported")
        self.stopped_cleanly(self.run_)

    def test_a_silent_client_is_closed_at_the_deadline_while_an_idle_tunnel_stays(self):
        started = time.monotonic()
        silent = [connect(self.socks_port), connect(self.http_port)]
        socks_tunnel = socks5_open(self.socks_port, self.echo.port)
        http_tunnel = connect(self.http_port)
        http_tunnel.sendall(self.http_connect())
        self.assertEqual(recv_exact(http_tunnel, len(ESTABLISHED)), ESTABLISHED)
        tunnels = [socks_tunnel, http_tunnel]
        try:
            for sock in silent:
                self.assertTrue(sees_close(sock, timeout=HANDSHAKE_DEADLINE + 30),
                                "a silent client is closed")
                waited = time.monotonic() - started
                self.assertGreater(waited, HANDSHAKE_DEADLINE - 5, "but not before the deadline")
            for sock in tunnels:
                sock.settimeout(IO_TIMEOUT)
                sock.sendall(b"later")
                self.assertEqual(recv_exact(sock, 5), b"later", "an idle tunnel stays open")
        finally:
            for sock in silent + tunnels:
                sock.close()
        self.stopped_cleanly(self.run_)


class DescriptorExhaustionTest(ProxyTestCase):
    def test_the_listener_waits_without_spinning_and_recovers(self):
        echo = self.echo_server()
        port = self.add_proxy("s", "socks5", "-queue", "64")
        run = self.start_proxies("s")
        pid = run.proc.pid
        if "libubsan" in sanitizer_runtimes(pid):
            # Its checks of an object's type test memory through a pipe, which fails without
            # free descriptors and is then reported as a fault of the program.
            self.skipTest("the UndefinedBehaviorSanitizer runtime needs descriptors itself")
        with socks5_open(port, echo.port):
            pass
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        self.addCleanup(self.restore_limit, pid, (soft, hard))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (fd_count(pid) + 6, hard))

        clients = []
        try:
            for _ in range(30):
                clients.append(connect(port))
            # More clients wait in the queue than the process may take: the listener must
            # back off instead of retrying at once.
            self.assertTrue(wait_until(lambda: run.output().count(b"[s] Connected: ") >= 5),
                            run.output())
            cpu_before = cpu_seconds(pid)
            time.sleep(2)
            self.assertLess(cpu_seconds(pid) - cpu_before, 0.5, "CPU time while waiting")
            self.assertLess(run.output().count(b"[s] Connected: "), 30, "some had to wait")
        finally:
            for sock in clients:
                sock.close()
        # With the waiting clients gone, descriptors are free again and a new client is served.
        self.assertTrue(wait_until(self.serves(port, echo.port)), run.output()[-2000:])
        self.stopped_cleanly(run)

    @staticmethod
    def serves(port, target_port):
        def attempt():
            try:
                with socks5_open(port, target_port) as sock:
                    sock.sendall(b"back")
                    return recv_exact(sock, 4) == b"back"
            except (AssertionError, OSError):
                return False
        return attempt

    @staticmethod
    def restore_limit(pid, limits):
        try:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        except (OSError, ProcessLookupError):
            pass


if __name__ == "__main__":
    main()
