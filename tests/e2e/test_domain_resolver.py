"""Domain resolvers against a real dnsmasq on a loopback address: the first lookups before any
server starts, with A, AAAA, CNAME-only and NXDOMAIN answers; a server that does not answer;
the main loop's re-resolution under a clock moved forward, with an access rule that follows
the resolver's address. Every run turns the update check off and points dns at the test's own
server; dnsmasq never forwards anywhere."""

import re
import time

from dns_e2e import Dnsmasq, FakeClock
from proxy_e2e import CTRL_C_LINE, EchoServer, connect, wait_until
from wendlock_e2e import DnsStub, WendlockTestCase, free_tcp_port, line, main, mark_stamps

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
        failed = b"Failed to resolve domain using DNS: " + dns.address.encode()
        expected = b"".join(line(text) for text in [
            b"[www.test] Done resolving domain: 127.0.0.77",
            b"[v6.test] Done resolving domain: 2001:db8::abcd",
            b"[alias.test] " + failed,
            b"[missing.test] Exception: DNS server replied with an error: name does not exist",
            b"[missing.test] " + failed,
            b"[p] Started",
        ])
        self.assertIn(expected, mark_stamps(output), output)
        self.assertNotIn(b"off.test", output, "a disabled resolver is not looked up")
        # dnsmasq writes its log lines a little later than it answers.
        self.assertTrue(wait_until(lambda: dns.query_count() >= 4), dns.log())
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
        # The line comes just before the resolver stores the new address, so a client right
        # behind it may still meet the old one.
        self.assertTrue(wait_until(lambda: not self.is_denied(run, port, "127.0.0.1")),
                        "the old address")
        self.assertTrue(self.is_denied(run, port, "127.0.0.9"), "the new address")

        # The same address again: looked up, nothing logged.
        before = run.output().count(b"Done resolving domain")
        self.look_up_again(run, None)
        time.sleep(0.5)  # lets a line that must not come have its chance
        self.assertEqual(run.output().count(b"Done resolving domain"), before, run.output())
        self.assertEqual(run.stop(), 0)


    def origins(self):
        """Two echo servers on two loopback addresses with one port."""
        first = EchoServer("127.0.0.11")
        self.addCleanup(first.close)
        second = EchoServer("127.0.0.12", first.port)
        self.addCleanup(second.close)
        return first, second

    def add_mapper(self, name, domain, target_port):
        port = free_tcp_port()
        self.ok("-new", "mapper", "-name", name, "-host", "127.0.0.1", "-port", str(port),
                "-remhost", domain, "-remport", str(target_port), "-prot", "tcp")
        return port

    def echo_through(self, port):
        with connect(port) as client:
            client.sendall(b"ping")
            self.assertEqual(client.recv(4), b"ping", "relayed through port %d" % port)

    def test_a_changed_address_restarts_only_the_first_mapper_naming_the_resolver(self):
        first_origin, second_origin = self.origins()
        self.dns.change_hosts([("127.0.0.11", "www.test")])
        self.add_domain("www.test")
        m1 = self.add_mapper("m1", "www.test", first_origin.port)
        m2 = self.add_mapper("m2", "www.test", first_origin.port)
        run = self.start_run(extra_env=self.clock.env())
        output = self.started(run)
        for name in (b"m1", b"m2"):
            self.assertIn(b"] [" + name + b"] Started using domain resolver: www.test\n", output)
        self.echo_through(m1)
        self.assertEqual((first_origin.accepted, second_origin.accepted), (1, 0))

        self.dns.change_hosts([("127.0.0.12", "www.test")])
        done = b"] [www.test] Done resolving domain: 127.0.0.11 > 127.0.0.12\n"
        self.look_up_again(run, done)
        restarted = re.compile(re.escape(done) +
                               rb"\[[^]]*\] \[m1\] Stopped\n\[[^]]*\] \[m1\] Started using "
                               rb"domain resolver: www.test\n")
        self.assertTrue(run.wait_until(lambda out: restarted.search(out)), run.output())
        tail = run.output().split(done, 1)
        self.assertNotIn(b"[m2]", tail[1], "the second mapper is not touched")
        self.echo_through(m1)
        self.echo_through(m2)
        self.assertEqual((first_origin.accepted, second_origin.accepted), (2, 1),
                         "m1 follows the new address, m2 keeps the old one")
        self.assertEqual(run.stop(), 0)

    def test_a_mapper_waiting_for_its_first_address_starts_when_it_comes(self):
        origin, _ = self.origins()
        self.add_domain("late.test")
        mapper = self.add_mapper("m", "late.test", origin.port)
        run = self.start_run(extra_env=self.clock.env())
        output = self.started(run)
        self.assertIn(b"] [m] Domain resolver has failed: late.test\n", output)
        self.dns.change_hosts([("127.0.0.11", "late.test")])
        self.look_up_again(run, b"] [late.test] Done resolving domain: 127.0.0.11\n"
                                b"[")
        self.assertTrue(run.wait_for(b"] [m] Started using domain resolver: late.test\n"),
                        run.output())
        self.echo_through(mapper)
        self.assertEqual(origin.accepted, 1)
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    main()
