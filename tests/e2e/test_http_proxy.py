"""HTTP proxy items with curl: GET, POST and HEAD forwarded as HTTP/1.0 to a local origin, Basic
proxy credentials right and wrong (407 with its challenge), CONNECT tunnels to a plain and a
TLS origin, a chunked POST forwarded with its length, and uploads over 1 MB: answered 100
Continue at once, and read in full when refused with 407."""

import socket

from proxy_e2e import (ESTABLISHED, ORIGIN_BODY, ProxyTestCase, client_text, connect, curl,
                       recv_exact)
from wendlock_e2e import main


class HttpForwardTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.require("curl")
        self.ok("-config", "https", "-value", "1")
        self.origin_server = self.origin()
        self.port = self.add_proxy("h", "https")
        self.run_ = self.start_proxies("h")
        self.proxy = "http://127.0.0.1:%d" % self.port

    def test_get_post_and_head_reach_the_origin_as_http_1_0(self):
        cases = [
            ("GET", [], ORIGIN_BODY, b""),
            ("POST", ["--data-binary", "a=1&b=2"], ORIGIN_BODY, b"a=1&b=2"),
            ("HEAD", ["--head"], None, b""),
        ]
        for command, options, body, sent in cases:
            with self.subTest(command):
                result = curl("--proxy", self.proxy, *options, self.origin_server.url("/p?q=1"))
                self.assertEqual(result.returncode, 0, "curl: %r" % result.stderr)
                if body is not None:
                    self.assertEqual(result.stdout, body, "the origin's body")
                else:
                    self.assertIn(b"200 OK", result.stdout, "the status line of HEAD")
                request = self.origin_server.requests()[-1]
                self.assertEqual(request["line"], "%s /p?q=1 HTTP/1.0" % command)
                self.assertEqual(request["headers"]["Connection"], "close")
                self.assertEqual(request["body"], sent)
        self.assertTrue(self.run_.wait_until(
            lambda out: out.count(b"[h] Authenticated: 127.0.0.1:") == len(cases)),
            "an Authenticated line per request: %r" % self.run_.output())
        self.stopped_cleanly(self.run_)

    def test_a_chunked_post_is_forwarded_with_its_length(self):
        result = curl("--proxy", self.proxy, "-H", "Transfer-Encoding: chunked",
                      "--data-binary", "chunked body", self.origin_server.url("/c"))
        self.assertEqual(result.returncode, 0, "curl: %r" % result.stderr)
        request = self.origin_server.requests()[-1]
        self.assertEqual(request["body"], b"chunked body", "de-chunked")
        self.assertEqual(request["headers"]["Content-Length"], "12")
        self.assertIsNone(request["headers"]["Transfer-Encoding"], "no Transfer-Encoding")
        self.stopped_cleanly(self.run_)

    def test_an_upload_over_1_mb_gets_100_continue_at_once(self):
        body = bytes(range(256)) * (8 << 10)  # 2 MiB: curl asks for 100 Continue
        with open(self.path("upload.bin"), "wb") as upload:
            upload.write(body)
        # Without the proxy's 100 Continue curl would wait a minute before sending the body,
        # well beyond its time limit.
        result = curl("--proxy", self.proxy, "--expect100-timeout", "60",
                      "--data-binary", "@" + self.path("upload.bin"), self.origin_server.url("/u"))
        self.assertEqual(result.returncode, 0, "curl: %r" % result.stderr)
        self.assertEqual(result.stdout, ORIGIN_BODY)
        request = self.origin_server.requests()[-1]
        self.assertTrue(request["body"] == body, "the whole body reached the origin")
        self.assertIsNone(request["headers"]["Expect"], "no Expect for an HTTP/1.0 origin")
        self.stopped_cleanly(self.run_)

    def test_connect_tunnels_to_a_plain_and_a_tls_origin(self):
        tls_origin = self.origin(tls=True)
        plain = curl("-p", "--proxy", self.proxy, self.origin_server.url())
        self.assertEqual(plain.returncode, 0, "curl -p: %r" % plain.stderr)
        self.assertEqual(plain.stdout, ORIGIN_BODY)
        secure = curl("--insecure", "--proxy", self.proxy, tls_origin.url(scheme="https"))
        self.assertEqual(secure.returncode, 0, "curl https: %r" % secure.stderr)
        self.assertEqual(secure.stdout, ORIGIN_BODY)
        self.assertEqual(tls_origin.requests()[-1]["line"], "GET /hello HTTP/1.1",
                         "the tunnel carries the client's own request")
        self.stopped_cleanly(self.run_)

    def test_the_established_reply_is_exact(self):
        echo = self.echo_server()
        with connect(self.port) as sock:
            sock.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % echo.port)
            self.assertEqual(recv_exact(sock, len(ESTABLISHED)), ESTABLISHED)
            sock.sendall(b"through")
            self.assertEqual(recv_exact(sock, 7), b"through")
        self.stopped_cleanly(self.run_)


class HttpAuthenticationTest(ProxyTestCase):
    CHALLENGE = (b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                 b"Proxy-Authenticate: Basic realm=\"Wendlock\"\r\n\r\n")

    def setUp(self):
        super().setUp()
        self.require("curl")
        self.origin_server = self.origin()
        self.port = self.add_proxy("h", "https", "-user", "alice", "-pass", "pa:ss word")
        self.run_ = self.start_proxies("h")
        self.proxy = "http://127.0.0.1:%d" % self.port

    def status(self, *options):
        result = curl("--proxy", self.proxy, "-o", "/dev/null", "-w", "%{http_code}",
                      *options, self.origin_server.url())
        return result.stdout

    def test_right_credentials_pass_and_wrong_ones_get_407(self):
        self.assertEqual(self.status("--proxy-user", "alice:pa:ss word"), b"200",
                         "a password with a colon")
        self.assertEqual(self.status("--proxy-user", "alice:wrong"), b"407")
        self.assertEqual(self.status(), b"407", "no credentials")
        self.assertEqual(len(self.origin_server.requests()), 1, "refusals reach no origin")
        self.assertNotIn("Proxy-Authorization", self.origin_server.requests()[0]["headers"],
                         "credentials are not forwarded")
        self.assertTrue(self.run_.wait_until(
            lambda out: b" @ <none>\n" in out and b" @ alice\n" in out),
            "an Authentication failed line each: %r" % self.run_.output())
        self.assertNotIn(b"wrong", self.run_.output(), "no password in the log")
        self.stopped_cleanly(self.run_)

    def test_the_refusal_is_the_status_line_the_challenge_and_the_close(self):
        with connect(self.port) as sock:
            sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % self.origin_server.url().encode())
            self.assertEqual(recv_exact(sock, 4096), self.CHALLENGE, "exactly, then closed")
            who = client_text(sock)
        self.assertTrue(self.run_.wait_for(b"[h] Authentication failed: %s @ <none>\n" % who))
        self.stopped_cleanly(self.run_)

    def test_a_client_uploading_with_wrong_credentials_reads_the_407(self):
        # Like Python's http.client: the whole body goes out before the response is read, and
        # most of it arrives after the refusal.
        body = b"b" * (768 << 10)
        with connect(self.port) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
            head = (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
                    b"Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n"
                    % (self.origin_server.url().encode(), len(body)))
            try:
                sock.sendall(head + body)
            except OSError as error:
                self.fail("the upload was cut: %r" % error)
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_exact(sock, 4096), self.CHALLENGE, "the whole 407")
        self.assertEqual(self.origin_server.requests(), [], "the refusal reached no origin")
        self.stopped_cleanly(self.run_)

    def test_curl_shows_the_challenge_header(self):
        result = curl("--proxy", self.proxy, "-D", "-", "-o", "/dev/null",
                      self.origin_server.url())
        self.assertIn(b"HTTP/1.0 407 Proxy Authentication Required", result.stdout)
        self.assertIn(b"Proxy-Authenticate: Basic realm=\"Wendlock\"", result.stdout)
        self.stopped_cleanly(self.run_)


if __name__ == "__main__":
    main()
