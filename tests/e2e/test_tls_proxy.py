"""Secure proxy items: openssl s_client with TLS 1.2 and 1.3 on a secure port, a client below the
item's minimum refused without a line, a plain client served on the same port, curl through
an HTTP proxy over TLS, and a client that opens a TLS record and stalls while a second client
is served at once."""

import re
import subprocess
import time

from proxy_e2e import (IO_TIMEOUT, OPENSSL, ORIGIN_BODY, ProxyTestCase,
                       client_env, connect, curl, recv_exact)
from wendlock_e2e import main

# "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"; a failed handshake says "New, (NONE), ...".
NEW_SESSION_RE = re.compile(r"^New, (TLSv[0-9.]+), Cipher is ", re.MULTILINE)


def s_client(port, *options):
    """One openssl s_client handshake with the item, standard input closed at once; returns
    the completed process (text)."""
    return subprocess.run([OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % port, *options],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=client_env(), timeout=IO_TIMEOUT,
                          text=True, errors="replace")


def negotiated(output):
    """The protocol of the session s_client made, e.g. "TLSv1.3", or None without one."""
    found = NEW_SESSION_RE.search(output)
    return found.group(1) if found else None


class SecureSocksPortTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.require("openssl")
        self.port12 = self.add_proxy("t12", "socks5", "-secure", "tls12")
        self.port13 = self.add_proxy("t13", "socks5", "-secure", "tls13")
        self.run_ = self.start_proxies("t12", "t13")

    def test_s_client_negotiates_the_version_it_asks_for(self):
        for option, expected in (("-tls1_2", "TLSv1.2"), ("-tls1_3", "TLSv1.3")):
            with self.subTest(option):
                result = s_client(self.port12, option)
                self.assertEqual(negotiated(result.stdout), expected, result.stdout[-2000:])
        self.assertTrue(self.run_.wait_until(
            lambda out: out.count(b"[t12] Connected: 127.0.0.1:") == 2),
            "a TLS client is a connection like any: %r" % self.run_.output())
        self.stopped_cleanly(self.run_)

    def test_a_client_below_the_minimum_is_refused_without_a_line(self):
        result = s_client(self.port13, "-tls1_2")
        self.assertIsNone(negotiated(result.stdout), result.stdout[-2000:])
        # A plain client after it is served, so the refused one's thread has long ended.
        with connect(self.port13) as sock:
            sock.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(sock, 2), b"\x05\x00")
        self.assertTrue(self.run_.wait_for(b"[t13] Connected: "))
        self.assertEqual(self.run_.output().count(b"[t13] Connected: "), 1,
                         "the refused TLS client was neither logged nor counted")
        self.stopped_cleanly(self.run_)

    def test_a_plain_client_is_served_on_the_secure_port(self):
        with connect(self.port12) as sock:
            sock.sendall(b"\x05\x01\x00")
            self.assertEqual(recv_exact(sock, 2), b"\x05\x00", "plain SOCKS5 after the peek")
        self.stopped_cleanly(self.run_)

    def test_a_stalled_tls_client_does_not_delay_another(self):
        with connect(self.port12) as stalled:
            # A TLS record header, and then nothing: the item waits for the rest of the hello
            # until the handshake's deadline. The second client, queued behind it, must not.
            stalled.sendall(b"\x16\x03")
            started = time.monotonic()
            with connect(self.port12) as sock:
                sock.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(sock, 2), b"\x05\x00")
            self.assertLess(time.monotonic() - started, 2.0, "served without waiting")
        self.stopped_cleanly(self.run_)


class SecureHttpPortTest(ProxyTestCase):
    def test_curl_reaches_an_origin_through_a_tls_proxy_connection(self):
        self.require("curl", "openssl")
        origin = self.origin()
        port = self.add_proxy("h", "https", "-secure", "tls12")
        run = self.start_proxies("h")
        over_tls = curl("--proxy", "https://127.0.0.1:%d" % port, "--proxy-insecure",
                        origin.url())
        self.assertEqual(over_tls.returncode, 0, "curl over TLS: %r" % over_tls.stderr)
        self.assertEqual(over_tls.stdout, ORIGIN_BODY)
        plain = curl("--proxy", "http://127.0.0.1:%d" % port, origin.url())
        self.assertEqual(plain.stdout, ORIGIN_BODY, "and plain on the same port")
        self.assertIn(b"[Main] Generating new certificate", run.output())
        self.stopped_cleanly(run)


if __name__ == "__main__":
    main()
