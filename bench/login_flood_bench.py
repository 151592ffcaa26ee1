"""Login flood: how long a correct HTTP proxy login, and a request to an item without
credentials, take while many clients send wrong Basic credentials to the same process.

    WENDLOCK_BIN=build/wendlock python3 bench/login_flood_bench.py [--clients 60] [--seconds 10]

Everything runs on 127.0.0.1 in a temporary directory: an origin that answers "ok", one
Wendlock -start with the update check off and dns pointed at a silent loopback stub, an item
`web` with user and password that the flood hits, items `probeN` with the same user and
password (each with its own salt, so the first correct login on each runs the derivation) and
an item `open` without credentials. Prints, idle and during the flood: the median time of a
correct login that is remembered (cached), of a first correct login (uncached), and of a
request to `open`; and the flood's failures per second and the cores the process kept busy.
Bounded: the flood runs --seconds, every socket has a time-out, the process is stopped with
SIGTERM and a bounded wait. Not part of the test suite.
"""

import argparse
import base64
import http.server
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from wendlock_e2e import DnsStub, StartedRun, free_tcp_port, quiet_env  # noqa: E402

PROBES = 12
SOCKET_TIMEOUT = 30


class Origin(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def request(port, origin_port, credentials=None):
    """One GET through the proxy on `port`; returns (status line, seconds)."""
    head = "GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" % origin_port
    if credentials is not None:
        head += "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(credentials).decode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT) as sock:
        sock.sendall(head.encode() + b"\r\n")
        # The reply ends at the close (a refusal) or after the origin's two-byte body.
        reply = b""
        while not reply.endswith(b"\r\n\r\nok"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply.split(b"\r\n", 1)[0], time.monotonic() - start


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wendlock(binary, directory, *args):
    subprocess.run([binary, *args], cwd=directory, env=quiet_env(), check=True,
                   stdout=subprocess.DEVNULL, timeout=120)


def measure(label, ports, origin_port, probe_ports):
    """Median times of a cached login, a first login and an open request."""
    cached = [request(ports["web"], origin_port, b"alice:secret") for _ in range(PROBES)]
    first = [request(probe_ports.pop(), origin_port, b"alice:secret") for _ in range(3)]
    opened = [request(ports["open"], origin_port) for _ in range(PROBES)]
    for name, samples in (("cached login", cached), ("first login", first),
                          ("open request", opened)):
        statuses = {status for status, _ in samples}
        times = [seconds for _, seconds in samples]
        print("%-8s %-13s median %7.1f ms  max %7.1f ms  %s" % (
            label, name, 1000 * statistics.median(times), 1000 * max(times),
            b",".join(sorted(statuses)).decode()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=60)
    parser.add_argument("--seconds", type=float, default=10)
    options = parser.parse_args()
    binary = os.path.abspath(os.environ.get("WENDLOCK_BIN", "build/wendlock"))

    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    origin_port = origin.server_address[1]
    dns = DnsStub().start()
    with tempfile.TemporaryDirectory(prefix="wendlock-flood-") as directory:
        wendlock(binary, directory, "-config", "update", "-value", "0")
        wendlock(binary, directory, "-config", "dns", "-value", dns.address)
        ports = {"web": free_tcp_port(), "open": free_tcp_port()}
        probe_ports = []
        for name, port in ports.items():
            auth = ["-user", "alice", "-pass", "secret"] if name == "web" else []
            wendlock(binary, directory, "-new", "proxy", "-name", name, "-host", "127.0.0.1",
                     "-port", str(port), "-prot", "https", *auth)
        for number in range(6):
            port = free_tcp_port()
            probe_ports.append(port)
            wendlock(binary, directory, "-new", "proxy", "-name", "probe%d" % number, "-host",
                     "127.0.0.1", "-port", str(port), "-prot", "https", "-user", "alice",
                     "-pass", "secret")
        run = StartedRun([binary, "-start"], directory)
        try:
            if not run.wait_for(b"Ctrl+C"):
                sys.exit("wendlock did not start:\n" + run.output().decode(errors="replace"))
            request(ports["web"], origin_port, b"alice:secret")  # remembered from here on
            measure("idle", ports, origin_port, probe_ports)

            stop = threading.Event()
            failures = [0] * options.clients
            counted = threading.Condition()

            def flood(index):
                while not stop.is_set():
                    try:
                        status, _ = request(ports["web"], origin_port, b"alice:wrong%d" % index)
                    except OSError:
                        continue
                    if b"407" in status:
                        with counted:
                            failures[index] += 1
                            counted.notify_all()

            threads = [threading.Thread(target=flood, args=(i,)) for i in range(options.clients)]
            for thread in threads:
                thread.start()
            # The clock starts once every flood client has been refused at least once.
            with counted:
                counted.wait_for(lambda: all(failures), timeout=SOCKET_TIMEOUT)
            cpu_before, wall_before, failed_before = cpu_seconds(run.proc.pid), time.monotonic(), sum(failures)
            measure("flood", ports, origin_port, probe_ports)
            remaining = options.seconds - (time.monotonic() - wall_before)
            if remaining > 0:
                stop.wait(remaining)
            cpu_after, wall_after, failed_after = cpu_seconds(run.proc.pid), time.monotonic(), sum(failures)
            stop.set()
            for thread in threads:
                thread.join(timeout=SOCKET_TIMEOUT + 5)
            wall = wall_after - wall_before
            print("flood    %d clients: %.0f failures/s, %.1f cores busy" % (
                options.clients, (failed_after - failed_before) / wall,
                (cpu_after - cpu_before) / wall))
        finally:
            run.stop()
            dns.stop()
            origin.shutdown()


if __name__ == "__main__":
    main()
