"""Domain resolvers against a real dnsmasq on a loopback address: the first lookups before any
server starts, with A, AAAA, CNAME-only and NXDOMAIN answers; a server that does not answer;
the main loop's re-resolution under a clock moved forward, with an access rule that follows
the resolver's address. Every run turns the update check off and points dns at the test's own
server; dnsmasq never forwards anywhere."""

import socket
import time

from dns_e2e import Dnsmasq, FakeClock
from proxy_e2e import CTRL_C_LINE, connect
from wendlock_e2e import DnsStub, WendlockTestCase, free_tcp_port, main

HOSTS = [("127.0.0.77", "www.test"), ("2001:DB8::ABCD", "v6.test")]
SOCKS5_GREETING = b"\x05\x01\x00"


class ResolverTestCase(WendlockTestCase):
    def use_dns(self, address, *config):
        self.ok("-config", "update", "-value", "0")
        self.ok("-config", "dns", "-value", address)
        self.ok("-config", "error", "-value", "1")
        for name, value in config:
            self.ok("-config", name, "-value", value)

    def dnsmasq(self, hosts=HOSTS, cnames=()):
        server = Dnsmasq(self.dir, hosts, cnames)
        self.addCleanup(server.stop)
        return server

    def add_domain(self, name, prot="ipv4", *options):
        self.ok("-new", "domain", "-name", name, "-prot", prot, *options)

    def add_proxy(self, name, host="127.0.0.1"):
        port = free_tcp_port(host)
        self.ok("-new", "proxy", "-name", name, "-host", host, "-port", str(port), "-prot",
                "socks5")
        return port

    def started(self, run):
        self.assertTrue(run.wait_for(CTRL_C_LINE), "started: %r" % run.output())
        return run.output()


class FirstLookupTest(ResolverTestCase):
    def test_every_enabled_resolver_is_looked_up_before_any_server_starts(self):
        dns = self.dnsmasq(cnames=[("alias.test", "elsewhere.test")])
        self.use_dns(dns.address)
        self.add_domain("www.test")
        self.add_domain("v6.test", "ipv6")
        self.add_domain("alias.test")
        self.add_domain("missing.test")
        self.add_domain("off.test", "ipv4", "-enable", "0")
        self.add_proxy("p")
        output = self.started(self.start_run())
        failed = b"Failed to resolve domain using DNS: " + dns.address.encode() + b"\n"
        expected = b"".join([
            b"] [www.test] Done resolving domain: 127.0.0.77\n",
            b"] [v6.test] Done resolving domain: 2001:db8::abcd\n",
            b"] [alias.test] " + failed,
            b"] [missing.test] Exception: DNS server replied with an error: name does not exist\n",
            b"] [missing.test] " + failed,
            b"] [p] Started\n",
        ])
        # Each line is stamped; compare what follows the stamps, in order.
        lines = [line for line in output.split(b"\n[") if b"] [" in line]
        self.assertIn(expected, b"".join(b"] " + line.split(b"] ", 1)[1] + b"\n"
                                         for line in lines if b"] " in line), output)
        self.assertNotIn(b"off.test", output, "a disabled resolver is not looked up")
        self.assertEqual(dns.query_count(), 4, dns.log())


class SilentServerTest(ResolverTestCase):
    def test_a_server_that_does_not_answer_fails_after_the_wait(self):
        stub = DnsStub().start()
        self.addCleanup(stub.stop)
        self.use_dns(stub.address)
        self.add_domain("www.test", "ipv4", "-wait", "1")
        self.add_proxy("p")
        begun = time.monotonic()
        output = self.started(self.start_run())
        self.assertGreaterEqual(time.monotonic() - begun, 1.0, "waited for the answer")
        self.assertIn(b"] [www.test] Exception: No answer from DNS server " +
                      stub.address.encode() + b" within 1000 ms\n", output)
        self.assertIn(b"] [www.test] Failed to resolve domain using DNS: " +
                      stub.address.encode() + b"\n", output)
        self.assertEqual(stub.query_count(), 1)


class ReResolutionTest(ResolverTestCase):
    """The run's clock is moved forward past the interval (1 minute plus up to 59 seconds), so
    the next tick looks the resolvers up again."""

    def setUp(self):
        super().setUp()
        self.clock = FakeClock(self.dir)
        self.dns = self.dnsmasq(hosts=[("127.0.0.1", "www.test")])
        self.use_dns(self.dns.address, ("dnsint", "1"))

    def look_up_again(self, run, needle):
        queries = self.dns.query_count()
        self.clock.advance(200)
        self.assertTrue(run.wait_until(lambda _: self.dns.query_count() > queries, timeout=30),
                        "looked up again: %r" % self.dns.log())
        if needle is not None:
            self.assertTrue(run.wait_for(needle), run.output())

    def is_denied(self, run, port, source):
        """True when a client from `source` is closed without a reply (and logged Denied);
        False when the proxy answers its greeting."""
        denials = run.output().count(b"[s] Denied: " + source.encode() + b":")
        with connect(port, "127.0.0.2", source=(source, 0)) as client:
            client.sendall(SOCKS5_GREETING)
            try:
                reply = client.recv(2)
            except ConnectionResetError:
                reply = b""
        if reply == b"":
            self.assertTrue(run.wait_until(
                lambda out: out.count(b"[s] Denied: " + source.encode() + b":") > denials),
                run.output())
            return True
        self.assertEqual(reply, b"\x05\x00")
        return False

    def test_an_access_rule_follows_the_address_of_the_resolver_it_names(self):
        self.add_domain("www.test")
        port = self.add_proxy("s", host="127.0.0.2")
        self.ok("-new", "access", "-name", "deny-www", "-host", "0.0.0.0", "-port", "0",
                "-remhost", "www.test", "-remport", "0", "-allow", "0")
        run = self.start_run(extra_env=self.clock.env())
        self.started(run)
        self.assertTrue(self.is_denied(run, port, "127.0.0.1"), "the resolver's address")
        self.assertFalse(self.is_denied(run, port, "127.0.0.9"), "another address")

        self.dns.change_hosts([("127.0.0.9", "www.test")])
        self.look_up_again(run, b"] [www.test] Done resolving domain: 127.0.0.1 > 127.0.0.9\n")
        self.assertFalse(self.is_denied(run, port, "127.0.0.1"), "the old address")
        self.assertTrue(self.is_denied(run, port, "127.0.0.9"), "the new address")

        # The same address again: looked up, nothing logged.
        before = run.output().count(b"Done resolving domain")
        self.look_up_again(run, None)
        time.sleep(0.5)  # lets a line that must not come have its chance
        self.assertEqual(run.output().count(b"Done resolving domain"), before, run.output())
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    main()
