"""Half-closed tunnels with real clients: socat through SOCKS4A and HTTP CONNECT, and a raw
SOCKS5 client, each sending a request and then shutting down its sending side as scripted
clients do, get the whole answer of a target that answers only once the request has ended;
the SOCKS item's Disconnected line comes when the tunnel ends."""

import shutil
import socket
import subprocess

from proxy_e2e import (ESTABLISHED, IO_TIMEOUT, ProxyTestCase, TcpOrigin, connect, recv_exact,
                       socks5_open)
from wendlock_e2e import main

SOCAT = shutil.which("socat")


def answer_after_end(client):
    """A target's part: reads the request until the end of stream, then answers
    b"answer to " + request."""
    client.settimeout(IO_TIMEOUT)
    request = b""
    while True:
        data = client.recv(65536)
        if not data:
            break
        request += data
    client.sendall(b"answer to " + request)


class HalfCloseTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.target = TcpOrigin(answer_after_end)
        self.addCleanup(self.target.close)
        self.socks_port = self.add_proxy("s", "socks")
        self.http_port = self.add_proxy("h", "https")
        self.run_ = self.start_proxies("s", "h")

    def socat(self, address):
        """Sends b"request" through `address`, ends its input, returns what came back."""
        result = subprocess.run([SOCAT, "-t", str(IO_TIMEOUT), "-", address], input=b"request",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=IO_TIMEOUT + 10)
        self.assertEqual(result.returncode, 0, "socat: %r" % result.stderr)
        return result.stdout

    def test_socat_gets_the_answer_after_ending_its_request(self):
        if SOCAT is None:
            self.skipTest("socat is not installed")
        cases = [
            ("SOCKS4A", "SOCKS4A:127.0.0.1:127.0.0.1:%d,socksport=%d"
             % (self.target.port, self.socks_port)),
            ("HTTP CONNECT", "PROXY:127.0.0.1:127.0.0.1:%d,proxyport=%d"
             % (self.target.port, self.http_port)),
        ]
        for label, address in cases:
            with self.subTest(label):
                self.assertEqual(self.socat(address), b"answer to request")
        # The HTTP item's connection lines are not shown by default; the SOCKS one's are.
        self.assertTrue(self.run_.wait_for(b"[s] Disconnected: "), self.run_.output())
        self.stopped_cleanly(self.run_)

    def test_a_socks5_client_that_shuts_down_its_sending_side_reads_the_answer(self):
        with socks5_open(self.socks_port, self.target.port) as sock:
            sock.sendall(b"request")
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_exact(sock, 17), b"answer to request")
            self.assertEqual(sock.recv(1), b"", "the target's close is passed on")
        self.assertTrue(self.run_.wait_for(b"[s] Disconnected: "), self.run_.output())
        self.stopped_cleanly(self.run_)

    def test_a_connect_client_that_shuts_down_its_sending_side_reads_the_answer(self):
        with connect(self.http_port) as sock:
            sock.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % self.target.port)
            self.assertEqual(recv_exact(sock, len(ESTABLISHED)), ESTABLISHED)
            sock.sendall(b"request")
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_exact(sock, 17), b"answer to request")
            self.assertEqual(sock.recv(1), b"", "the target's close is passed on")
        self.stopped_cleanly(self.run_)


if __name__ == "__main__":
    main()
