"""SOCKS proxy items with real clients: curl over SOCKS 4, 4a, 5 and 5 with the proxy resolving
"localhost"; user name and password right and wrong; the exact bytes of raw handshakes and of
a refused target; the connection lines and the traffic counted for the statistics title."""

import re
import socket
import struct

from proxy_e2e import (ORIGIN_BODY, ProxyTestCase, RefusingPort, client_text, connect, curl,
                       recv_exact, sees_close, socks4_request, socks5_ipv4_request)
from wendlock_e2e import main

TITLE_TOTAL_RE = re.compile(rb"\| TT: ([0-9.]+) (B|KB|MB|GB) \]\x07")
UNITS = {b"B": 1, b"KB": 1024, b"MB": 1024 ** 2, b"GB": 1024 ** 3}


def latest_total(output):
    """The traffic total of the last statistics title, in bytes (rounded as the title is)."""
    totals = TITLE_TOTAL_RE.findall(output)
    if not totals:
        return 0
    number, unit = totals[-1]
    return float(number) * UNITS[unit] + UNITS[unit] * 0.005


class SocksCurlTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.require("curl")
        self.origin_server = self.origin()
        self.port = self.add_proxy("s", "socks")
        self.run_ = self.start_proxies("s")
        self.proxy = "127.0.0.1:%d" % self.port

    def test_curl_fetches_through_every_socks_flavour(self):
        localhost_url = "http://localhost:%d/hello" % self.origin_server.port
        cases = [
            ("--socks4", self.origin_server.url()),
            ("--socks4a", localhost_url),
            ("--socks5", self.origin_server.url()),
            ("--socks5-hostname", localhost_url),
        ]
        for option, url in cases:
            with self.subTest(option):
                result = curl(option, self.proxy, url)
                self.assertEqual(result.returncode, 0, "curl: %r" % result.stderr)
                self.assertEqual(result.stdout, ORIGIN_BODY, "the origin's body")
        self.assertEqual(len(self.origin_server.requests()), len(cases), "one request each")
        self.assertTrue(
            self.run_.wait_until(lambda out: out.count(b"[s] Disconnected: ") == len(cases)),
            "a Disconnected line each: %r" % self.run_.output())
        self.assertEqual(self.run_.output().count(b"[s] Connected: 127.0.0.1:"), len(cases))
        self.stopped_cleanly(self.run_)

    def test_every_byte_written_to_the_client_is_traffic(self):
        size = 1000000
        result = curl("--socks5", self.proxy, self.origin_server.url("/bytes/%d" % size))
        self.assertEqual(len(result.stdout), size, "the whole download")
        # A tick after the download shows the whole of it in the total.
        self.assertTrue(self.run_.wait_until(lambda out: latest_total(out) >= size, timeout=10),
                        "statistics titles: %r" % self.run_.output()[-400:])
        self.stopped_cleanly(self.run_)


class SocksRawHandshakeTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.echo = self.echo_server()
        self.ok("-config", "error", "-value", "1")
        self.port = self.add_proxy("s", "socks")
        self.run_ = self.start_proxies("s")

    def test_socks5_connect_replies_with_the_outbound_address_then_relays(self):
        sock = connect(self.port)
        with sock:
            sock.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(sock, 2), b"\x05\x00", "no authentication")
            sock.sendall(socks5_ipv4_request(self.echo.port))
            reply = recv_exact(sock, 10)
            self.assertEqual(reply[:4], b"\x05\x00\x00\x01", "succeeded, IPv4")
            self.assertEqual(reply[4:8], socket.inet_aton("127.0.0.1"), "outbound address")
            self.assertNotEqual(struct.unpack("!H", reply[8:])[0], 0, "outbound port")
            sock.sendall(b"ping")
            self.assertEqual(recv_exact(sock, 4), b"ping", "relayed both ways")
            who = client_text(sock)
        self.assertTrue(self.run_.wait_for(b"[s] Disconnected: " + who), self.run_.output())
        self.stopped_cleanly(self.run_)

    def test_socks4_connect_grants_then_relays(self):
        with connect(self.port) as sock:
            sock.sendall(socks4_request(self.echo.port, user=b"anyone"))
            reply = recv_exact(sock, 8)
            self.assertEqual(reply[:2], b"\x00\x5a", "granted")
            sock.sendall(b"four")
            self.assertEqual(recv_exact(sock, 4), b"four")
        self.stopped_cleanly(self.run_)

    def test_a_refused_target_gets_the_failure_reply_and_the_error_line(self):
        refusing = RefusingPort()
        self.addCleanup(refusing.close)
        target = refusing.port
        cases = [
            ("SOCKS5", b"\x05\x01\x00", b"\x05\x00", socks5_ipv4_request(target),
             b"\x05\x04\x00\x01" + bytes(6)),
            ("SOCKS4", b"", b"", socks4_request(target), b"\x00\x5b" + bytes(6)),
        ]
        for name, greeting, greeting_reply, request, failure in cases:
            with self.subTest(name), connect(self.port) as sock:
                if greeting:
                    sock.sendall(greeting)
                    self.assertEqual(recv_exact(sock, 2), greeting_reply)
                sock.sendall(request)
                self.assertEqual(recv_exact(sock, len(failure)), failure, "failure reply")
                self.assertTrue(sees_close(sock), "then the close")
        self.assertTrue(self.run_.wait_for(b"[s] Exception: Connection refused\n"),
                        self.run_.output())
        self.stopped_cleanly(self.run_)


class SocksAuthenticationTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.echo = self.echo_server()
        self.port = self.add_proxy("a", "socks", "-user", "alice", "-pass", "s3cret pass")
        self.run_ = self.start_proxies("a")

    def login(self, user, password):
        """A SOCKS5 login; returns the status reply and the client text."""
        sock = connect(self.port)
        with sock:
            sock.sendall(b"\x05\x01\x02")
            self.assertEqual(recv_exact(sock, 2), b"\x05\x02", "user name and password asked")
            sock.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
            return recv_exact(sock, 2), client_text(sock)

    def test_right_and_wrong_credentials_with_their_lines(self):
        cases = [
            (b"alice", b"s3cret pass", b"\x01\x00", b"[a] Authenticated: %s\n"),
            (b"alice", b"wrong", b"\x01\x01", b"[a] Authentication failed: %s @ alice\n"),
            (b"ALICE", b"s3cret pass", b"\x01\x01", b"[a] Authentication failed: %s @ ALICE\n"),
            (b"ev\x1b]2;il\x07", b"x", b"\x01\x01",
             b"[a] Authentication failed: %s @ ev\\x1B]2;il\\x07\n"),
        ]
        for user, password, status, line in cases:
            with self.subTest(user=user):
                reply, who = self.login(user, password)
                self.assertEqual(reply, status)
                self.assertTrue(self.run_.wait_for(line % who), self.run_.output())
        self.assertNotIn(b"s3cret", self.run_.output(), "no password in the log")
        self.assertNotIn(b"ev\x1b", self.run_.output(), "no raw escape from a client")
        self.stopped_cleanly(self.run_)

    def test_curl_with_right_and_wrong_proxy_user(self):
        self.require("curl")
        origin = self.origin()
        proxy = "127.0.0.1:%d" % self.port
        good = curl("--socks5", proxy, "--proxy-user", "alice:s3cret pass", origin.url())
        self.assertEqual(good.returncode, 0, "curl: %r" % good.stderr)
        self.assertEqual(good.stdout, ORIGIN_BODY)
        bad = curl("--socks5", proxy, "--proxy-user", "alice:nope", origin.url())
        self.assertNotEqual(bad.returncode, 0, "refused")
        self.assertEqual(len(origin.requests()), 1, "the refused client reached nothing")
        self.assertTrue(self.run_.wait_for(b" @ alice\n"), self.run_.output())
        self.stopped_cleanly(self.run_)

    def test_a_socks4_client_is_always_refused(self):
        with connect(self.port) as sock:
            sock.sendall(socks4_request(self.echo.port, user=b"alice"))
            self.assertEqual(recv_exact(sock, 8), b"\x00\x5d" + bytes(6), "user refused")
            who = client_text(sock)
        self.assertTrue(self.run_.wait_for(b"[a] Authentication failed: %s @ alice\n" % who))
        self.assertEqual(self.echo.accepted, 0, "nothing connected")
        self.stopped_cleanly(self.run_)


if __name__ == "__main__":
    main()
