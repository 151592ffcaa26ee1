"""Port mappers with real clients: curl and socat through a TCP mapper over IPv4 and IPv6 with
the connection lines, socat and Python as UDP senders towards a sink (sent from the mapper's
own address, cut to the buffer, empty datagrams too, nothing back to the sender, a target that
echoes does not loop), SIGTERM with open mapped connections, and a UDP port already taken."""

import socket
import subprocess

from mapper_e2e import GRACEFUL, SOCAT, MapperTestCase, free_port_both, refuses_tcp
from proxy_e2e import CURL, ORIGIN_BODY, client_env, connect, recv_exact, sees_close
from wendlock_e2e import main


class TcpMapperTest(MapperTestCase):
    def test_curl_fetches_through_a_tcp_mapper_with_the_connection_lines(self):
        self.require("curl")
        self.ok("-config", "error", "-value", "1")
        origin = self.origin()
        port = self.add_mapper("web", origin.port, prot="tcp")
        run = self.start_mappers("web")
        result = subprocess.run([CURL, "-sS", "--max-time", "20",
                                 "http://127.0.0.1:%d/hello" % port],
                                stdin=subprocess.DEVNULL, capture_output=True, env=client_env(),
                                timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, ORIGIN_BODY, "the body came through the mapper")
        self.assertTrue(run.wait_for(GRACEFUL), run.output())
        out = run.output()
        connected = out.index(b"[web] Connected: 127.0.0.1:")
        disconnected = out.index(b"[web] Disconnected: 127.0.0.1:")
        self.assertLess(connected, disconnected)
        self.assertLess(disconnected, out.index(b"[web] " + GRACEFUL),
                        "the graceful close comes after the Disconnected line")
        self.stopped_cleanly(run)

    def test_socat_round_trips_over_ipv4_and_ipv6(self):
        self.require_socat()
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                echo = self.echo_server(host)
                name = "v6" if ":" in host else "v4"
                port = self.add_mapper(name, echo.port, host=host, target=host, prot="tcp")
                run = self.start_mappers(name)
                client = self.socat_client(host, port)
                client.send(b"hello through the mapper\n")
                self.assertEqual(client.read_exact(25), b"hello through the mapper\n")
                self.assertEqual(client.close(), 0, "socat ended normally")
                self.assertTrue(run.wait_for(b"[%s] Disconnected: " % name.encode()))
                self.assertIn(b"[%s] Connected: %s:" % (name.encode(), host.encode()),
                              run.output(), "the client text carries the address unbracketed")
                self.stopped_cleanly(run)
                self.ok("-delete", "mapper", "-name", name)


class UdpMapperTest(MapperTestCase):
    def test_socat_datagrams_reach_the_sink_from_the_mappers_own_address(self):
        self.require_socat()
        sink = self.udp_sink()
        port = self.add_mapper("u", sink.port, "-buffer", "1", prot="udp")
        run = self.start_mappers("u")
        for payload in (b"first datagram", b"x" * 1500):
            subprocess.run([SOCAT, "-u", "-", "UDP4-SENDTO:127.0.0.1:%d" % port],
                           input=payload, capture_output=True, env=client_env(), check=True,
                           timeout=20)
        received = sink.wait_for_count(2)
        self.assertEqual([data for data, _ in received], [b"first datagram", b"x" * 1024],
                         "a 1 KB buffer cuts the longer datagram at 1024 bytes")
        self.assertEqual(received[0][1], ("127.0.0.1", port),
                         "sent on from the mapper's listening address and port")
        self.assertTrue(refuses_tcp(port), "no TCP side")
        self.stopped_cleanly(run)

    def test_python_datagrams_one_way_and_an_echoing_target_does_not_loop(self):
        sink = self.udp_sink(echo=True)
        port = self.add_mapper("u", sink.port, prot="udp")
        run = self.start_mappers("u")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.bind(("127.0.0.1", 0))
            sender.sendto(b"ping", ("127.0.0.1", port))
            self.assertEqual(len(sink.wait_for_count(1)), 1)
            sender.sendto(b"", ("127.0.0.1", port))
            received = sink.wait_for_count(2)
            self.assertEqual([data for data, _ in received], [b"ping", b""],
                             "the echo of ping was dropped, the empty datagram forwarded")
            sender.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="nothing is sent back to a sender"):
                sender.recv(100)
        self.assertNotIn(b"Denied", run.output())
        self.stopped_cleanly(run)

    def test_datagrams_over_ipv6_leave_from_the_mappers_own_address(self):
        sink = self.udp_sink("::1")
        port = self.add_mapper("u6", sink.port, host="::1", target="::1", prot="udp")
        run = self.start_mappers("u6")
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"over six", ("::1", port))
            received = sink.wait_for_count(1)
        self.assertEqual(received, [(b"over six", ("::1", port))])
        self.stopped_cleanly(run)


class MapperStatisticsTest(MapperTestCase):
    def test_the_title_counts_connections_datagrams_refusals_and_client_bytes(self):
        echo = self.echo_server()
        sink = self.udp_sink()
        self.ok("-new", "access", "-name", "deny3", "-host", "0.0.0.0", "-port", "0",
                "-remhost", "127.0.0.3", "-remport", "0", "-allow", "0")
        tcp = self.add_mapper("t", echo.port, host="127.0.0.2", prot="tcp")
        udp = self.add_mapper("u", sink.port, host="127.0.0.2", prot="udp")
        run = self.start_mappers("t", "u")
        with connect(tcp, "127.0.0.2", source=("127.0.0.3", 0)) as denied:
            self.assertTrue(sees_close(denied), "denied")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.bind(("127.0.0.1", 0))
            sender.sendto(b"d" * 100, ("127.0.0.2", udp))
            self.assertEqual(len(sink.wait_for_count(1)), 1)
        with connect(tcp, "127.0.0.2") as open_connection:
            open_connection.sendall(b"x" * 1000)
            self.assertEqual(len(recv_exact(open_connection, 1000)), 1000)
            # The denied client counts as a connection too (its Connected line came).
            expected = b"Wendlock Tarn [ O: 1 | OT: 3 | D: 1 | "
            self.assertTrue(run.wait_until(lambda out: expected in out, timeout=10),
                            "title: %r" % run.output()[-300:])
            self.assertTrue(run.wait_until(lambda out: b"| TT: 1.07 KB ]" in out, timeout=10),
                            "1000 client bytes and a 100-byte datagram: %r"
                            % run.output()[-300:])
        self.stopped_cleanly(run)


def udp_holder_of_a_tcp_free_port():
    """A UDP socket bound on 127.0.0.1 to a port whose TCP side was free a moment ago."""
    for _ in range(20):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("127.0.0.1", 0))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", holder.getsockname()[1]))
                return holder
            except OSError:
                holder.close()
    raise AssertionError("no port free for TCP beside a UDP holder")


class MapperRunTest(MapperTestCase):
    def test_sigterm_with_open_mapped_connections_exits_0_after_the_stopped_lines(self):
        echo = self.echo_server()
        self.ok("-config", "error", "-value", "1")
        port = self.add_mapper("a", echo.port, prot="tcp")
        udp_port = self.add_mapper("b", echo.port, prot="both")
        run = self.start_mappers("a", "b")
        clients = [connect(port) for _ in range(3)] + [connect(udp_port)]
        self.stopped_with_open_clients(run, clients, [b"[a] Stopped", b"[b] Stopped"])

    def test_a_udp_port_already_taken_leaves_neither_side_listening(self):
        echo = self.echo_server()
        with udp_holder_of_a_tcp_free_port() as holder:
            held = holder.getsockname()[1]
            self.add_mapper("taken", echo.port, port=held)
            free = self.add_mapper("free", echo.port, port=free_port_both())
            run = self.start_run()
            self.assertTrue(run.wait_for(b"[free] Started\n"), run.output())
            self.assertIn(b"[taken] Listening failed: Address already in use\n", run.output())
            self.assertNotIn(b"[taken] Started", run.output())
            self.assertTrue(refuses_tcp(held), "the TCP side was rolled back")
            sock = connect(free)
            sock.sendall(b"still serving")
            self.assertEqual(recv_exact(sock, 13), b"still serving")
            sock.close()
            self.stopped_cleanly(run)


if __name__ == "__main__":
    main()
