"""Access rules on real connections: a denied client is closed at once with the Denied line and
no Disconnected line, the first enabled matching rule decides, a rule for another port or a
disabled rule lets clients in, and a client from the item's own address is always let in.

The items listen on 127.0.0.2, so clients connecting there come from 127.0.0.1 and differ
from the item's configured host."""

import socket

from proxy_e2e import (IO_TIMEOUT, ProxyTestCase, client_text, connect, curl, recv_exact,
                       sees_close)
from wendlock_e2e import main

ITEM_HOST = "127.0.0.2"


class AccessRulesTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.port = self.add_proxy("s", "socks5", host=ITEM_HOST)

    def rule(self, name, remhost="127.0.0.1", port="0", allow="0", enable="1", remport="0"):
        self.ok("-new", "access", "-name", name, "-host", "0.0.0.0", "-port", port,
                "-remhost", remhost, "-remport", remport, "-allow", allow, "-enable", enable)

    def served(self, source=None, sock=None):
        """True when a SOCKS5 greeting is answered; False when the item closes the client.
        `sock`, when given, is a socket already bound to its source address."""
        if sock is None:
            sock = connect(self.port, ITEM_HOST, source=source)
        else:
            sock.connect((ITEM_HOST, self.port))
        with sock:
            try:
                sock.sendall(b"\x05\x01\x00")
                return recv_exact(sock, 2) == b"\x05\x00"
            except (ConnectionResetError, BrokenPipeError):
                return False

    def test_a_denied_client_is_closed_with_the_denied_line_only(self):
        self.rule("deny-local")
        run = self.start_proxies("s")
        with connect(self.port, ITEM_HOST) as sock:
            self.assertTrue(sees_close(sock), "closed without a byte")
            who = client_text(sock)
        self.assertTrue(run.wait_for(b"[s] Denied: " + who + b"\n"), run.output())
        self.assertTrue(run.wait_for(b"[s] Connected: " + who + b"\n"), "its thread still starts")
        self.assertTrue(self.served(source=("127.0.0.3", 0)), "another address is let in")
        # Two statistics ticks with both connections ended: the refused client's thread has
        # long finished by the second one.
        settled = b"[ O: 0 | OT: 2 | D: 1 |"
        self.assertTrue(run.wait_until(lambda out: out.count(settled) >= 2), run.output())
        output = run.output()
        self.assertNotIn(b"[s] Disconnected: " + who, output, "but ends without a line")
        self.assertNotIn(b"Exception", output)
        self.stopped_cleanly(run)

    def test_the_first_enabled_matching_rule_decides(self):
        cases = [
            ("allow before deny", [dict(allow="1"), dict()], True),
            ("deny before allow", [dict(), dict(allow="1")], False),
            ("disabled deny", [dict(enable="0")], True),
            ("deny for another item port", [dict(port=str(self.port + 1))], True),
            ("deny for this item port", [dict(port=str(self.port))], False),
            ("deny for another address", [dict(remhost="127.0.0.9")], True),
        ]
        for label, rules, expected in cases:
            with self.subTest(label):
                for index, options in enumerate(rules):
                    self.rule("r%d" % index, **options)
                run = self.start_proxies("s")
                served = self.served()
                if not served:
                    run.wait_for(b"] Denied: ")
                self.stopped_cleanly(run)
                self.assertEqual(served, expected)
                self.assertEqual(b"] Denied: " in run.output(), not expected, run.output())
                for index in range(len(rules)):
                    self.ok("-delete", "access", "-name", "r%d" % index)

    def test_a_rule_on_the_source_port_matches_that_port_only(self):
        bound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        bound.settimeout(IO_TIMEOUT)
        bound.bind(("127.0.0.1", 0))
        self.rule("one-port", remport=str(bound.getsockname()[1]))
        run = self.start_proxies("s")
        self.assertTrue(self.served(), "another source port")
        self.assertFalse(self.served(sock=bound), "that source port")
        self.stopped_cleanly(run)

    def test_a_client_from_the_items_own_address_is_let_in(self):
        self.rule("deny-all", remhost="0.0.0.0")
        run = self.start_proxies("s")
        self.assertFalse(self.served(), "127.0.0.1 is refused")
        self.assertTrue(self.served(source=(ITEM_HOST, 0)), "the item's own host is not")
        self.stopped_cleanly(run)

    def test_curl_is_refused_by_a_deny_rule(self):
        self.require("curl")
        origin = self.origin()
        self.rule("deny-local")
        run = self.start_proxies("s")
        result = curl("--socks5", "%s:%d" % (ITEM_HOST, self.port), origin.url())
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(origin.requests(), [], "the origin saw nothing")
        self.assertTrue(run.wait_for(b"[s] Denied: 127.0.0.1:"), run.output())
        self.stopped_cleanly(run)


if __name__ == "__main__":
    main()
