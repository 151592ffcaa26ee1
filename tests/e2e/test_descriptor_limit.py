"""A run raises its soft limit of open descriptors to the hard limit at start-up, so a shell's
low default does not cap the tunnels: started under a soft limit of 256, it holds 200 SOCKS5
tunnels (400 descriptors) at once."""

import resource

from proxy_e2e import ProxyTestCase, recv_exact, socks5_open
from wendlock_e2e import main

LOW_SOFT_LIMIT = 256
TUNNELS = 200


class DescriptorLimitTest(ProxyTestCase):
    def test_a_run_lifts_a_low_soft_limit_and_holds_more_tunnels(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2 * TUNNELS + 64:
            self.skipTest("the hard descriptor limit %d is too low for the test" % hard)
        echo = self.echo_server()
        port = self.add_proxy("s", "socks5", "-queue", "64")
        # The run inherits the low soft limit; the test process gets its own back at once.
        resource.setrlimit(resource.RLIMIT_NOFILE, (LOW_SOFT_LIMIT, hard))
        try:
            run = self.start_proxies("s")
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(resource.prlimit(run.proc.pid, resource.RLIMIT_NOFILE), (hard, hard),
                         "the run's limits")
        tunnels = []
        try:
            for _ in range(TUNNELS):
                tunnels.append(socks5_open(port, echo.port))
            for index, sock in enumerate(tunnels):
                sock.sendall(b"%05d" % index)
            for index, sock in enumerate(tunnels):
                self.assertEqual(recv_exact(sock, 5), b"%05d" % index, "tunnel %d" % index)
        finally:
            for sock in tunnels:
                sock.close()
        self.stopped_cleanly(run)


if __name__ == "__main__":
    main()
