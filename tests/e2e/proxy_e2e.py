"""Helpers of the proxy end-to-end tests: loopback origins (HTTP, HTTPS, echo) of the test's
own, a test case that adds proxy items and starts them with the update check off and dns at a
loopback stub, raw SOCKS bytes, curl and openssl without the environment's proxy settings, and
descriptor, thread and CPU counts of the running binary.

Every address here is a loopback literal; the only name any test hands a proxy is
"localhost", which the system resolver answers from /etc/hosts.
"""

import http.server
import os
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import time

from wendlock_e2e import WendlockTestCase, free_tcp_port, quiet_env

CTRL_C_LINE = b"[Main] Stop servers with following combination: Ctrl+C\n"
IO_TIMEOUT = 20  # seconds for one socket wait or one client run; sanitizer builds are slow

CURL = shutil.which("curl")
OPENSSL = shutil.which("openssl")

ORIGIN_BODY = b"hello from the origin\n"
# The reply to a CONNECT that reached its target.
ESTABLISHED = b"HTTP/1.0 200 Connection established\r\nProxy-Agent: Wendlock/0.0.5.0\r\n\r\n"


def client_env():
    """The environment of curl and openssl: no proxy settings of the machine may apply."""
    env = quiet_env()
    for name in list(env):
        if name.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"):
            del env[name]
    return env


def curl(*args, timeout=IO_TIMEOUT):
    """Runs curl quietly with a time limit; returns the completed process (bytes)."""
    return subprocess.run([CURL, "-sS", "--max-time", str(timeout), *args],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=client_env(), timeout=timeout + 10)


# ---- Raw sockets.

def connect(port, host="127.0.0.1", source=None):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(IO_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if source is not None:
        sock.bind(source)
    sock.connect((host, port))
    return sock


def client_text(sock):
    """The client text the proxy logs for this socket: address ":" source port."""
    address = sock.getsockname()
    return ("%s:%d" % (address[0], address[1])).encode()


def recv_exact(sock, count):
    """Up to `count` bytes: fewer only when the peer closes first."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def sees_close(sock, timeout=IO_TIMEOUT):
    """True when the peer closes (or resets) the connection within `timeout`."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def socks5_ipv4_request(port, host="127.0.0.1", command=1):
    return bytes([5, command, 0, 1]) + socket.inet_aton(host) + struct.pack("!H", port)


def socks4_request(port, host="127.0.0.1", user=b"", command=1):
    return bytes([4, command]) + struct.pack("!H", port) + socket.inet_aton(host) + user + b"\0"


def socks5_open(proxy_port, target_port, proxy_host="127.0.0.1"):
    """A SOCKS5 tunnel to 127.0.0.1:target_port without authentication: the socket, after the
    10-byte success reply."""
    sock = connect(proxy_port, proxy_host)
    sock.sendall(b"\x05\x01\x00" + socks5_ipv4_request(target_port))
    greeting = recv_exact(sock, 2)
    reply = recv_exact(sock, 10)
    if greeting != b"\x05\x00" or reply[:2] != b"\x05\x00":
        sock.close()
        raise AssertionError("SOCKS5 tunnel refused: %r %r" % (greeting, reply))
    return sock


class RefusingPort:
    """A port on 127.0.0.1 where every connect is refused: a socket bound there that never
    listens, held until close(), so no test running beside this one can take the port."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]

    def close(self):
        self._sock.close()


# ---- Origins.

class TcpOrigin:
    """A TCP server on a loopback address that runs `serve(client)` for each client on a
    thread of its own and closes the client after it; `accepted` counts the clients."""

    def __init__(self, serve, host="127.0.0.1", port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._serve = serve
        self._sock = socket.socket(family, socket.SOCK_STREAM)
        self._sock.bind((host, port))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self.accepted = 0
        self._clients = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                self._clients.append(client)
            threading.Thread(target=self._run, args=(client,), daemon=True).start()

    def _run(self, client):
        try:
            self._serve(client)
        except OSError:
            pass
        finally:
            client.close()

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(timeout=10)
        with self._lock:
            for client in self._clients:
                try:
                    client.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def _echo(client):
    while True:
        data = client.recv(65536)
        if not data:
            return
        client.sendall(data)


class EchoServer(TcpOrigin):
    """A TCP server on a loopback address that sends back whatever each client sends."""

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(_echo, host, port)


class _OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _serve(self, send_body):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.server.record(self.command, self.requestline, self.headers, body)
        reply = ORIGIN_BODY
        if self.path.startswith("/bytes/"):
            reply = b"x" * int(self.path[len("/bytes/"):])
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if send_body:
            self.wfile.write(reply)

    def do_GET(self):
        self._serve(True)

    def do_POST(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)


class _OriginServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, tls_context):
        super().__init__(address, _OriginHandler)
        self.tls_context = tls_context
        self.requests = []
        self.lock = threading.Lock()

    def get_request(self):
        sock, address = super().get_request()
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True)
        return sock, address

    def record(self, command, request_line, headers, body):
        with self.lock:
            self.requests.append({"command": command, "line": request_line,
                                  "headers": headers, "body": body})


class Origin:
    """An HTTP/1.0 origin on 127.0.0.1 that records every request (command, request line,
    headers, body) and answers 200 with ORIGIN_BODY, or "/bytes/N" with N bytes. With
    `tls_files` (certificate, key) it speaks HTTPS."""

    def __init__(self, tls_files=None):
        context = None
        if tls_files is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls_files)
        self._server = _OriginServer(("127.0.0.1", 0), context)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def requests(self):
        with self._server.lock:
            return list(self._server.requests)

    def url(self, path="/hello", scheme="http"):
        return "%s://127.0.0.1:%d%s" % (scheme, self.port, path)

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)


def make_test_certificate(directory):
    """A self-signed certificate and key for 127.0.0.1, made with the openssl tool; returns
    the two paths."""
    cert = os.path.join(directory, "origin.crt")
    key = os.path.join(directory, "origin.key")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=client_env(), timeout=60)
    return cert, key


# ---- The running binary.

def count_entries(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return -1


def fd_count(pid):
    return count_entries("/proc/%d/fd" % pid)


def thread_count(pid):
    return count_entries("/proc/%d/task" % pid)


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sanitizer_runtimes(pid):
    """The names of the sanitizer runtimes mapped into the process ("libasan", ...)."""
    with open("/proc/%d/maps" % pid) as maps:
        text = maps.read()
    return [name for name in ("libasan", "libubsan", "libtsan") if name in text]


def wait_until(condition, timeout=IO_TIMEOUT):
    """Checks `condition` until it holds or `timeout` passes, for states of another process
    that no output announces (descriptor and thread counts)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


class ProxyTestCase(WendlockTestCase):
    """A test that adds proxy items on free loopback ports and starts them. setUp turns the
    update check off and points dns at a loopback address first; the items look no name up
    through it (outbound names go to the system resolver), so no stub and no root is needed."""

    def setUp(self):
        super().setUp()
        self.quiet_start_settings()

    def require(self, *tools):
        for name, path in (("curl", CURL), ("openssl", OPENSSL)):
            if name in tools and path is None:
                self.skipTest("%s is not installed" % name)

    def add_proxy(self, name, prot, *options, host="127.0.0.1", port=None):
        """Adds an enabled proxy item; returns its port."""
        port = port or free_tcp_port(host)
        self.ok("-new", "proxy", "-name", name, "-host", host, "-port", str(port), "-prot",
                prot, *options)
        return port

    def start_proxies(self, *names):
        """Starts the run and waits until every named item logged Started."""
        run = self.start_run()
        self.assertTrue(run.wait_for(CTRL_C_LINE), "started: %r" % run.output())
        for name in names:
            self.assertIn(b"[" + name.encode() + b"] Started\n", run.output(),
                          "%s started" % name)
        return run

    def origin(self, tls=False):
        files = make_test_certificate(self.dir) if tls else None
        server = Origin(files)
        self.addCleanup(server.close)
        return server

    def echo_server(self, host="127.0.0.1"):
        server = EchoServer(host)
        self.addCleanup(server.close)
        return server

    def stopped_cleanly(self, run):
        """Stops the run with SIGTERM; asserts exit code 0 and an empty standard error."""
        self.assertEqual(run.stop(), 0, "exit code; output %r" % run.output())
        self.assertEqual(run.stderr(), b"", "standard error")

    def stopped_with_open_clients(self, run, clients, last_lines):
        """`clients` are open connections through the run's items to an echo target, whose
        sockets this closes. Checks that each relays, stops the run cleanly while they are
        open, and asserts that each saw its close, that no Disconnected or Exception line
        came for them, and that the run's output ends with `last_lines` (the Stopped lines,
        without their stamps)."""
        try:
            for sock in clients:
                sock.sendall(b"alive")
                self.assertEqual(recv_exact(sock, 5), b"alive", "the connection relays")
            texts = [client_text(sock) for sock in clients]
            self.assertTrue(run.wait_until(
                lambda out: out.count(b"] Connected: ") == len(clients)), run.output())
            self.stopped_cleanly(run)
            for sock in clients:
                self.assertTrue(sees_close(sock, timeout=5), "the stop closed the client")
        finally:
            for sock in clients:
                sock.close()
        output = run.output()
        for who in texts:
            self.assertNotIn(b"Disconnected: " + who, output, "no Disconnected line")
        self.assertNotIn(b"Exception", output, "no Exception line")
        tail = output.rstrip(b"\n").split(b"\n")[-len(last_lines):]
        self.assertEqual([entry.split(b"] ", 1)[1] for entry in tail], last_lines,
                         "the Stopped lines come last")
