#!/usr/bin/env python3
"""Port mapper benchmark: drives loopback traffic through Wendlock's port mapper, through
established mappers from Debian (socat, haproxy in tcp mode, rinetd; stunnel in client mode for
TLS towards the target) and through no relay at all, in one run, and prints each figure with its
ratios and whether the goal is met.

Run it through mapper_bench.sh, which builds Wendlock and the C++ tools first. It shares its
processes, its client and its origin with proxy_bench.py: everything listens on 127.0.0.1 only,
works in a temporary directory and is stopped with a bounded wait; every measurement is bounded
in count and in time, and so is the whole run. The subjects take turns inside each measurement
and each figure is the median of its rounds, so only ratios between subjects of one run matter.
"""

import os
import shutil
import socket
import subprocess
import tempfile
from dataclasses import dataclass, field

import proxy_bench as pb
from proxy_bench import LOOPBACK, Subject, free_port, log, wait_listening

# Subjects of the plain TCP figures, in table order. Every mapper maps to the origin's mux port,
# and every tunnel starts with the byte that picks the service there (direct too).
TCP_SUBJECTS = ("direct", "socat", "haproxy", "rinetd", "wendlock")
TCP_PEERS = ("socat", "haproxy", "rinetd")
# The same TCP mapping at Wendlock's own default listen queue (connection rate only).
QUEUE15 = "wendlock@queue15"
TLS_SUBJECTS = ("stunnel", "wendlock-tls")
UDP_SUBJECTS = ("direct", "socat", "rinetd", "wendlock")
UDP_PEERS = ("socat", "rinetd")
# Wendlock's listen queue for its main TCP mapping: of the order of the peers' queues.
WENDLOCK_BENCH_QUEUE = 1024
SOCAT_BACKLOG = 1024
HAPROXY_MAXCONN = 4096


def udp_bound(port):
    """True when some socket is bound to UDP `port` on 127.0.0.1 (from /proc/net/udp)."""
    wanted = f"0100007F:{port:04X}"
    try:
        with open("/proc/net/udp") as handle:
            return any(line.split()[1] == wanted for line in list(handle)[1:])
    except OSError:
        return False


def wait_udp_bound(process, port):
    """True once `port` is bound; False when `process` ends or the time runs out."""
    return pb.wait_ready(process, lambda: udp_bound(port))


def udp_free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


@dataclass
class MapperBench(pb.BenchBase):
    tcp: dict = field(default_factory=dict)
    tls: dict = field(default_factory=dict)
    udp: dict = field(default_factory=dict)

    # --- starting the subjects ------------------------------------------------------------------

    def start_origins(self):
        lifetime = str(int(self.args.max_seconds) + 60)
        origin = self.spawn("origin", [self.tool("proxy_bench_origin"), "--lifetime", lifetime],
                            stdin=subprocess.PIPE)
        if not self.read_ports(origin, ("mux",)):
            raise SystemExit(f"the bench origin did not start: {origin.log_tail()}")
        cert, key = (os.path.join(self.workdir, name) for name in ("origin.crt", "origin.key"))
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                               "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                              capture_output=True, timeout=60)
        if made.returncode != 0:
            self.skip("tls origin", f"openssl req failed: {made.stderr.decode(errors='replace')[-200:]}")
        else:
            tls = self.spawn("tls-origin", [self.tool("mapper_bench_tls_origin"), "--cert", cert, "--key", key,
                                            "--lifetime", lifetime], stdin=subprocess.PIPE)
            if not self.read_ports(tls, ("tls",)):
                self.skip("tls origin", f"did not start: {tls.log_tail()}")
        self.ports["sink"] = udp_free_port()
        log("origins: " + ", ".join(f"{service} {port}" for service, port in self.ports.items()))

    def mux(self):
        return f"{LOOPBACK}:{self.ports['mux']}"

    def start_listening(self, name, argv, port, table, route, probe, workdir=None):
        """Starts a TCP mapper, waits for its port and keeps it when a first exchange works."""
        if shutil.which(argv[0]) is None:
            self.skip(name, f"{argv[0]} is not installed (apt-get install socat haproxy rinetd stunnel4)")
            return None
        process = self.spawn(name.replace("@", "-"), argv, workdir)
        if not wait_listening(process, port):
            self.skip(name, f"did not start listening on port {port}: {process.log_tail()}")
            process.stop()
            return None
        self.probe(Subject(name, route, process), table, probe)
        return process

    def probe(self, subject, table, kind):
        if kind == "udp":
            result = self.client("udp", [subject], f"{LOOPBACK}:{self.ports['sink']}",
                                 ["--count", "200", "--seconds", "1", "--size", "512"])[0]
            if "received" in result and result["received"] == 0:
                result = {"error": "no datagram arrived"}
        elif kind == "tls":
            result = self.client("bulk", [subject], f"{LOOPBACK}:{self.ports['tls']}",
                                 ["--bytes", "65536", "--seconds", "5"])[0]
        else:
            result = self.client("pingpong", [subject], self.mux(),
                                 ["--count", "10", "--seconds", "5", "--select", "e"])[0]
        if "error" in result:
            self.skip(f"{subject.name} ({kind})", f"a first exchange through it failed: {result['error']}")
            return
        table[subject.name] = subject

    def start_socat(self):
        port = free_port()
        self.start_listening("socat", ["socat", f"TCP4-LISTEN:{port},bind={LOOPBACK},reuseaddr,fork,"
                                       f"backlog={SOCAT_BACKLOG}", f"TCP4:{self.mux()}"], port, self.tcp,
                             f"tcp://{LOOPBACK}:{port}", "tcp")
        if shutil.which("socat"):
            port = udp_free_port()
            process = self.spawn("socat-udp", ["socat", "-u", f"UDP4-RECV:{port},bind={LOOPBACK}",
                                               f"UDP4-SENDTO:{LOOPBACK}:{self.ports['sink']}"])
            if not wait_udp_bound(process, port):
                self.skip("socat (udp)", f"did not bind UDP port {port}: {process.log_tail()}")
                return
            self.probe(Subject("socat", f"udp://{LOOPBACK}:{port}", process), self.udp, "udp")

    def start_haproxy(self):
        port = free_port()
        config = self.config_file(
            "haproxy.cfg",
            "global\n"
            f"  maxconn {HAPROXY_MAXCONN}\n"
            "defaults\n"
            "  mode tcp\n"
            f"  maxconn {HAPROXY_MAXCONN}\n"
            "  timeout connect 10s\n"
            "  timeout client 300s\n"
            "  timeout server 300s\n"
            "frontend mapped\n"
            f"  bind {LOOPBACK}:{port}\n"
            "  default_backend target\n"
            "backend target\n"
            f"  server origin {self.mux()}\n")
        self.start_listening("haproxy", ["haproxy", "-db", "-f", config], port, self.tcp,
                             f"tcp://{LOOPBACK}:{port}", "tcp")

    def start_rinetd(self):
        port, udp_port = free_port(), udp_free_port()
        config = self.config_file(
            "rinetd.conf",
            f"{LOOPBACK} {port} {LOOPBACK} {self.ports['mux']}\n"
            f"{LOOPBACK} {udp_port}/udp {LOOPBACK} {self.ports['sink']}/udp\n")
        process = self.start_listening("rinetd", ["rinetd", "-f", "-c", config], port, self.tcp,
                                       f"tcp://{LOOPBACK}:{port}", "tcp")
        if process and wait_udp_bound(process, udp_port):
            self.probe(Subject("rinetd", f"udp://{LOOPBACK}:{udp_port}", process), self.udp, "udp")
        elif process:
            self.skip("rinetd (udp)", f"did not bind UDP port {udp_port}: {process.log_tail()}")

    def start_stunnel(self):
        if "tls" not in self.ports:
            self.skip("stunnel", "no TLS origin")
            return
        port = free_port()
        config = self.config_file(
            "stunnel.conf",
            "foreground = yes\n"
            "pid =\n"
            "debug = 3\n"
            "[mapped]\n"
            "client = yes\n"
            f"accept = {LOOPBACK}:{port}\n"
            f"connect = {LOOPBACK}:{self.ports['tls']}\n"
            "sslVersion = TLSv1.2\n")
        self.start_listening("stunnel", ["stunnel", config], port, self.tls, f"tcp://{LOOPBACK}:{port}", "tls")

    def start_wendlock(self):
        binary = self.args.wendlock
        names = ("wendlock", QUEUE15, "wendlock-tls", "wendlock (udp)")
        if not os.access(binary, os.X_OK):
            for name in names:
                self.skip(name, f"no Wendlock binary at {binary}")
            return
        workdir = os.path.join(self.workdir, "wendlock")
        port, port15, port_tls, port_udp = free_port(), free_port(), free_port(), udp_free_port()
        target = ["-remhost", LOOPBACK]
        commands = [
            ["-new", "mapper", "-name", "m", "-host", LOOPBACK, "-port", str(port), "-remport",
             str(self.ports["mux"]), "-prot", "tcp", "-queue", str(WENDLOCK_BENCH_QUEUE)] + target,
            ["-new", "mapper", "-name", "mq15", "-host", LOOPBACK, "-port", str(port15), "-remport",
             str(self.ports["mux"]), "-prot", "tcp"] + target,
            ["-new", "mapper", "-name", "mudp", "-host", LOOPBACK, "-port", str(port_udp), "-remport",
             str(self.ports["sink"]), "-prot", "udp"] + target,
        ]
        if "tls" in self.ports:
            commands.append(["-new", "mapper", "-name", "mtls", "-host", LOOPBACK, "-port", str(port_tls),
                             "-remport", str(self.ports["tls"]), "-prot", "tcp", "-secure", "tls12", "-queue",
                             str(WENDLOCK_BENCH_QUEUE)] + target)
        if not self.run_wendlock_commands(workdir, commands, names):
            return
        process = self.spawn("wendlock", [binary, "-start"], workdir)
        for name, item, item_port, table, kind in (
                ("wendlock", "m", port, self.tcp, "tcp"), (QUEUE15, "mq15", port15, self.tcp, "tcp"),
                ("wendlock-tls", "mtls", port_tls, self.tls, "tls")):
            if table is self.tls and "tls" not in self.ports:
                continue
            if not wait_listening(process, item_port):
                state = "has exited" if not process.is_running() else "is running"
                self.skip(name, f"Wendlock's mapper did not start (the process {state}; it said: "
                                f"{process.log_tail(1, f'[{item}]')})")
                continue
            self.probe(Subject(name, f"tcp://{LOOPBACK}:{item_port}", process), table, kind)
        if wait_udp_bound(process, port_udp):
            self.probe(Subject("wendlock", f"udp://{LOOPBACK}:{port_udp}", process), self.udp, "udp")
        else:
            self.skip("wendlock (udp)", f"Wendlock's UDP mapper did not bind port {port_udp} (it said: "
                                        f"{process.log_tail(1, '[mudp]')})")

    # --- measuring ------------------------------------------------------------------------------

    def measure_udp(self, subjects):
        extra = ["--size", "512", "--seconds", str(self.args.udp_seconds), "--count", str(self.args.udp_count),
                 "--slices", str(self.args.slices)]
        for subject, udp in zip(subjects, self.client("udp", subjects, f"{LOOPBACK}:{self.ports['sink']}", extra)):
            if "per_s" not in udp:
                self.failed("udp", subject.name, udp.get("error"))
                continue
            self.record("udp", subject.name, udp["per_s"],
                        f"{udp['per_s']:.0f} datagrams/s arrived, {udp['sent']} sent, loss {100 * udp['loss']:.1f} %")
            self.results.setdefault("udp_loss", {}).setdefault(subject.name, []).append(100 * udp["loss"])

    def run(self):
        self.start_origins()
        self.tcp["direct"] = Subject("direct", "none")
        self.udp["direct"] = Subject("direct", "none")
        self.start_socat()
        self.start_haproxy()
        self.start_rinetd()
        self.start_stunnel()
        self.start_wendlock()
        log(f"idle mapped connections, {self.args.idle} held at once")
        for name in TCP_SUBJECTS:
            if name in self.tcp and name != "direct":
                self.measure_idle(self.tcp[name], self.mux(), "e")
        tcp = [self.tcp[name] for name in TCP_SUBJECTS if name in self.tcp]
        for round_number in range(1, self.args.rounds + 1):
            if self.time_left() < self.args.round_budget:
                log(f"stopping before round {round_number}: the run's time budget is nearly spent")
                break
            log(f"round {round_number} of {self.args.rounds}")
            self.bulk(tcp, self.mux(), 1, lambda _: "tcp_bulk", "s")
            self.bulk(tcp, self.mux(), 4, lambda _: "tcp_bulk4", "s")
            tls = [self.tls[name] for name in TLS_SUBJECTS if name in self.tls]
            if tls:
                self.bulk(tls, f"{LOOPBACK}:{self.ports['tls']}", 1, lambda _: "tls_bulk")
            self.rtt("tcp_rtt", tcp, self.mux(), "e")
            self.connrate("tcp_connrate", tcp + ([self.tcp[QUEUE15]] if QUEUE15 in self.tcp else []), self.mux(), "o")
            self.measure_udp([self.udp[name] for name in UDP_SUBJECTS if name in self.udp])

    def cipher_note(self):
        path = os.path.join(self.workdir, "tls-origin.log")
        try:
            with open(path) as handle:
                ciphers = sorted({line.split(" ", 1)[1].strip() for line in handle if line.startswith("cipher ")})
        except OSError:
            return
        if ciphers:
            self.notes.append("TLS towards the origin: " + "; ".join(ciphers))

    def stop(self):
        self.cipher_note()
        super().stop()


# --- report ---------------------------------------------------------------------------------------

TABLES = [
    # key, title, unit, higher is better, peers that count as "best peer", reference for "x direct"
    ("tcp_bulk", "TCP mapper bulk throughput, one stream, origin to client", "MiB/s", True, TCP_PEERS, "tcp_bulk"),
    ("tcp_bulk4", "TCP mapper bulk throughput, four streams at once, origin to client", "MiB/s", True, TCP_PEERS,
     "tcp_bulk4"),
    ("tls_bulk", "TCP mapper bulk throughput with TLS towards the origin, one stream", "MiB/s", True, ("stunnel",),
     None),
    ("tcp_rtt", "TCP mapper round trip of 64 bytes, median", "us", False, TCP_PEERS, "tcp_rtt"),
    ("tcp_connrate", "TCP mapper connection rate, 32 clients (connect, 32-byte request and reply, close)", "conn/s",
     True, TCP_PEERS, "tcp_connrate"),
    ("udp", "UDP datagrams of 512 bytes that reached the target, one way, sender at full speed", "datagrams/s",
     True, UDP_PEERS, "udp"),
]
CPU_COLUMNS = [
    ("tcp_bulk_cpu", "one stream"),
    ("tcp_bulk4_cpu", "four streams"),
    ("tls_bulk_cpu", "TLS towards the origin"),
]


def print_tables(bench):
    pb.print_figure_tables(bench, TABLES, {"udp": ("loss (%)", "udp_loss")})
    pb.print_cpu_table(bench, CPU_COLUMNS)
    pb.print_idle_table(bench, "idle mapped connections")


def goal_rows(bench):
    goals = pb.Goals(bench)
    best = lambda key, higher, peers=TCP_PEERS: pb.best_peer(bench, key, peers, higher)[0]  # noqa: E731
    w = lambda key, name="wendlock": pb.figure(bench, key, name)  # noqa: E731
    direct = lambda key: pb.figure(bench, key, "direct")  # noqa: E731
    goals.ratio("TCP bulk >= 1.0 x best peer", w("tcp_bulk"), best("tcp_bulk", True), 1.0, True)
    goals.ratio("TCP bulk >= 0.5 x direct", w("tcp_bulk"), direct("tcp_bulk"), 0.5, True)
    goals.ratio("TCP bulk >= 0.8 x direct", w("tcp_bulk"), direct("tcp_bulk"), 0.8, True)
    goals.ratio("TCP bulk, four streams >= 0.8 x direct's four", w("tcp_bulk4"), direct("tcp_bulk4"), 0.8, True)
    goals.ratio("TCP 64-byte round trip <= 1.1 x best peer", w("tcp_rtt"), best("tcp_rtt", False), 1.1, False)
    goals.ratio(f"TCP connection rate, queue {WENDLOCK_BENCH_QUEUE}, >= 1.0 x best peer", w("tcp_connrate"),
                best("tcp_connrate", True), 1.0, True)
    goals.ratio("TCP connection rate, default queue 15, >= 1.0 x best peer", w("tcp_connrate", QUEUE15),
                best("tcp_connrate", True), 1.0, True)
    goals.ratio("TLS towards the target, bulk >= 1.0 x stunnel", w("tls_bulk", "wendlock-tls"),
                pb.figure(bench, "tls_bulk", "stunnel"), 1.0, True)
    goals.ratio("UDP 512-byte datagrams/s >= 1.0 x best of socat and rinetd", w("udp"),
                best("udp", True, UDP_PEERS), 1.0, True)
    goals.idle(f"{bench.args.idle} idle mapped connections at once, all served", "wendlock")
    return goals


def main():
    parser = pb.common_arguments(__doc__.split("\n\n")[0], {
        "connrate_seconds": 2.0, "connrate_count": 40000, "idle": 1000, "max_seconds": 420, "round_budget": 70})
    parser.add_argument("--udp-seconds", type=float, default=2.0, help="per subject and round")
    parser.add_argument("--udp-count", type=int, default=2000000, help="datagrams per subject and round, at most")
    args = pb.bounded(parser.parse_args(), {"bulk_seconds": 1.0, "udp_seconds": 1.0, "idle": 200})
    bench = MapperBench(args, tempfile.mkdtemp(prefix="wendlock-mapper-bench-"))
    pb.run_bench(bench, "Port mapper benchmark", print_tables, goal_rows)


if __name__ == "__main__":
    main()
