"""Proxy items through a whole run: SIGTERM with open SOCKS and CONNECT tunnels ends with the
Stopped lines, exit code 0 and no Disconnected or Exception line for the tunnels; a port in use
gives "Listening failed: " + the system's message while the other items start and serve; the
statistics title counts open, total and denied connections."""

import socket

from proxy_e2e import ESTABLISHED, ProxyTestCase, connect, recv_exact, sees_close, socks5_open
from wendlock_e2e import main


class ShutdownWithOpenTunnelsTest(ProxyTestCase):
    def test_sigterm_closes_open_tunnels_quietly_and_exits_0(self):
        echo = self.echo_server()
        self.ok("-config", "error", "-value", "1")
        self.ok("-config", "https", "-value", "1")
        socks_port = self.add_proxy("s", "socks5")
        http_port = self.add_proxy("h", "https")
        run = self.start_proxies("s", "h")

        tunnels = []
        for _ in range(3):
            sock = socks5_open(socks_port, echo.port)
            tunnels.append(sock)
        for _ in range(2):
            sock = connect(http_port)
            sock.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % echo.port)
            self.assertEqual(recv_exact(sock, len(ESTABLISHED)), ESTABLISHED)
            tunnels.append(sock)
        self.stopped_with_open_clients(run, tunnels, [b"[s] Stopped", b"[h] Stopped"])


class PortInUseTest(ProxyTestCase):
    def test_a_port_in_use_fails_one_item_and_the_others_serve(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            held = holder.getsockname()[1]
            self.add_proxy("a", "socks5", port=held)
            free = self.add_proxy("b", "socks5")
            run = self.start_proxies("b")
            self.assertIn(b"] [a] Listening failed: Address already in use\n", run.output())
            self.assertNotIn(b"[a] Started", run.output())
            with connect(free) as sock:
                sock.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(sock, 2), b"\x05\x00", "b serves")
            self.stopped_cleanly(run)
        self.assertNotIn(b"[a] Stopped", run.output(), "an item that never ran is not stopped")
        self.assertIn(b"[b] Stopped", run.output())


class StatisticsTitleCountsTest(ProxyTestCase):
    def test_the_title_counts_open_total_and_denied_connections(self):
        echo = self.echo_server()
        self.ok("-new", "access", "-name", "deny3", "-host", "0.0.0.0", "-port", "0",
                "-remhost", "127.0.0.3", "-remport", "0", "-allow", "0")
        port = self.add_proxy("s", "socks5", host="127.0.0.2")
        run = self.start_proxies("s")
        with connect(port, "127.0.0.2", source=("127.0.0.3", 0)) as denied:
            self.assertTrue(sees_close(denied), "denied")
        closed = socks5_open(port, echo.port, proxy_host="127.0.0.2")
        closed.close()
        with socks5_open(port, echo.port, proxy_host="127.0.0.2") as open_tunnel:
            open_tunnel.sendall(b"x" * 1000)
            self.assertEqual(len(recv_exact(open_tunnel, 1000)), 1000)
            expected = b"Wendlock Tarn [ O: 1 | OT: 3 | D: 1 | "
            self.assertTrue(run.wait_until(lambda out: expected in out, timeout=10),
                            "title: %r" % run.output()[-300:])
        self.stopped_cleanly(run)


if __name__ == "__main__":
    main()
