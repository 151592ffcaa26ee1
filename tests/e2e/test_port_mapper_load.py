"""A TCP mapper under load with real sockets: 2,000 concurrent idle mapped connections each
relay a byte and stay open, every one is counted and logged, and after they close the process
is back to the threads and descriptors it had; a burst of short connections on top ends each
with its own lines while the mapper keeps serving."""

import resource
import selectors
import socket
import threading

from mapper_e2e import MapperTestCase
from proxy_e2e import IO_TIMEOUT, connect, fd_count, recv_exact, thread_count, wait_until
from wendlock_e2e import main

IDLE = 2000
LOAD_TIMEOUT = 120  # seconds for the whole crowd to come up or go; sanitizer builds are slow


class SelectEchoServer:
    """An echo target on one thread for thousands of connections at once."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4096)
        self._sock.setblocking(False)
        self.port = self._sock.getsockname()[1]
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._sock, selectors.EVENT_READ)
        self._wake_r, self._wake_w = socket.socketpair()
        self._selector.register(self._wake_r, selectors.EVENT_READ)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        clients = []
        try:
            while True:
                for key, _ in self._selector.select():
                    if key.fileobj is self._wake_r:
                        return
                    if key.fileobj is self._sock:
                        self._accept(clients)
                        continue
                    self._echo(key.fileobj)
        finally:
            for client in clients:
                client.close()

    def _accept(self, clients):
        while True:
            try:
                client, _ = self._sock.accept()
            except BlockingIOError:
                return
            client.setblocking(False)
            clients.append(client)
            self._selector.register(client, selectors.EVENT_READ)

    def _echo(self, client):
        try:
            data = client.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._selector.unregister(client)
            client.close()
            return
        client.sendall(data)

    def close(self):
        self._wake_w.send(b"x")
        self._thread.join(timeout=IO_TIMEOUT)
        self._sock.close()
        self._wake_r.close()
        self._wake_w.close()


class IdleConnectionsTest(MapperTestCase):
    def setUp(self):
        super().setUp()
        # The test holds every client socket and the target's end of every mapped connection.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 3 * IDLE + 200:
            self.skipTest("the descriptor limit %d is too low for %d connections" % (hard, IDLE))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def test_2000_idle_mapped_connections_are_served_and_leave_nothing_behind(self):
        target = SelectEchoServer()
        self.addCleanup(target.close)
        port = self.add_mapper("crowd", target.port, "-queue", "1024", prot="tcp")
        run = self.start_mappers("crowd")
        pid = run.proc.pid
        threads, fds = thread_count(pid), fd_count(pid)

        clients = []
        try:
            for _ in range(IDLE):
                sock = connect(port)
                sock.sendall(b"!")
                clients.append(sock)
            for sock in clients:
                self.assertEqual(recv_exact(sock, 1), b"!", "every mapped connection relays")
            self.assertTrue(run.wait_until(lambda out: out.count(b"] Connected: ") == IDLE,
                                           timeout=LOAD_TIMEOUT))
            self.assertGreaterEqual(thread_count(pid), threads + IDLE, "a thread each")
            # A burst of short connections beside the idle crowd.
            for _ in range(200):
                with connect(port) as short:
                    short.sendall(b"?")
                    self.assertEqual(recv_exact(short, 1), b"?")
        finally:
            for sock in clients:
                sock.close()
        self.assertTrue(run.wait_until(
            lambda out: out.count(b"] Disconnected: ") == IDLE + 200, timeout=LOAD_TIMEOUT),
            "every connection ended with its line")
        self.assertTrue(wait_until(lambda: thread_count(pid) <= threads, timeout=LOAD_TIMEOUT),
                        "threads back to %d, now %d" % (threads, thread_count(pid)))
        self.assertTrue(wait_until(lambda: fd_count(pid) <= fds, timeout=LOAD_TIMEOUT),
                        "descriptors back to %d, now %d" % (fds, fd_count(pid)))
        self.assertNotIn(b"Listen failed", run.output())
        self.stopped_cleanly(run)


if __name__ == "__main__":
    main()
