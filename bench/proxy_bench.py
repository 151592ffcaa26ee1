#!/usr/bin/env python3
"""Proxy benchmark: drives loopback traffic through Wendlock's SOCKS5 and HTTP proxies, through
established peers (microsocks, Dante, tinyproxy) and through no relay at all, in one run, and
prints each figure with its ratios and whether the goal is met.

Run it through proxy_bench.sh, which builds Wendlock and the C++ origin and client first. Every
process it starts listens on 127.0.0.1 only, works in a temporary directory and is stopped with a
bounded wait; every measurement is bounded in count and in time, and so is the whole run. The
machine may be shared and noisy: only ratios between subjects of the same run mean anything, so
the rounds are interleaved (every subject once per round) and each figure is the median of its
rounds.
"""

import argparse
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

LOOPBACK = "127.0.0.1"
STOP_WAIT_S = 5
START_WAIT_S = 10
CLIENT_TIMEOUT_S = 120
# Wendlock resolves nothing in this run (no resolver items, numeric targets only); its DNS server
# is still a loopback address, so that no query could ever leave the machine.
WENDLOCK_DNS = "127.0.0.53"
# The same made-up credentials for every relay that takes them.
BENCH_USER = "bench"
BENCH_PASS = "bench-pass-1"
WANTED_NOFILE = 65536

SOCKS_SUBJECTS = ("direct", "microsocks", "dante", "wendlock")
SOCKS_AUTH_SUBJECTS = ("microsocks+auth", "wendlock+auth")
# The same SOCKS5 item at Wendlock's own default listen queue, beside the figure with the queue
# the run gives Wendlock's items (connection rate only; nothing else depends on the queue).
SOCKS_DEFAULT_QUEUE_SUBJECTS = ("wendlock@queue15",)
HTTP_SUBJECTS = ("direct", "tinyproxy", "wendlock-http")
WENDLOCK_SUBJECTS = ("wendlock", "wendlock+auth", "wendlock-http", "wendlock@queue15")
# The listen queue of Wendlock's items in a run unless --wendlock-queue says otherwise: of the
# order the peers listen with (microsocks 4096, tinyproxy 1024, Dante 511 here), since 32
# clients connecting at once overflow Wendlock's default of 15.
WENDLOCK_BENCH_QUEUE = 1024
PEERS = ("microsocks", "microsocks+auth", "dante", "tinyproxy")


def log(text):
    print(text, file=sys.stderr, flush=True)


class Process:
    """A child in its own process group with its output in a file; stopped with SIGTERM to that
    group (Dante forks), then SIGKILL if it has not ended within a bounded wait."""

    def __init__(self, name, argv, workdir, stdin=subprocess.DEVNULL):
        self.name = name
        self.log_path = os.path.join(workdir, name + ".log")
        self._log = open(self.log_path, "wb")
        self.popen = subprocess.Popen(argv, cwd=workdir, stdin=stdin, stdout=self._log,
                                      stderr=subprocess.STDOUT, start_new_session=True)

    @property
    def pid(self):
        return self.popen.pid

    def is_running(self):
        return self.popen.poll() is None

    def log_lines(self):
        """The last lines of the output, without terminal escape sequences (Wendlock writes its
        statistics into the window title)."""
        try:
            with open(self.log_path, "rb") as handle:
                text = handle.read()[-16384:].decode("utf-8", "replace")
        except OSError:
            return []
        text = re.sub(r"\x1b\][^\x07]*\x07|\x1b\[[0-9;]*[A-Za-z]", "\n", text)
        return [line.strip() for line in text.splitlines() if line.strip()]

    def log_tail(self, lines=3, containing=""):
        chosen = [line for line in self.log_lines() if containing in line] or self.log_lines()
        return " | ".join(chosen[-lines:]) or "(no output)"

    def stop(self):
        if self.popen.stdin:
            self.popen.stdin.close()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if self.popen.poll() is not None:
                break
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.popen.wait(timeout=STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                continue
        self._log.close()


def free_port():
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def wait_ready(process, ready, timeout=START_WAIT_S):
    """True once `ready()` holds; False when `process` ends or the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ready():
            return True
        try:
            # Waits on the process between tries, so a failed start is seen at once.
            process.popen.wait(timeout=0.05)
            return False
        except subprocess.TimeoutExpired:
            continue
    return False


def accepts(port):
    """True when `port` on the loopback address accepts a connection now."""
    try:
        with socket.create_connection((LOOPBACK, port), timeout=1):
            return True
    except OSError:
        return False


def wait_listening(process, port, timeout=START_WAIT_S):
    """True once `port` accepts a connection; False when `process` ends or the time runs out."""
    return wait_ready(process, lambda: accepts(port), timeout)


def process_tree(pid):
    """`pid` and all its descendants, found through /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as handle:
                stat = handle.read()
        except OSError:
            continue
        parent = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(parent, []).append(int(entry))
    tree, pending = [], [pid]
    while pending:
        current = pending.pop()
        tree.append(current)
        pending.extend(children.get(current, []))
    return tree


def read_kib(path, key):
    try:
        with open(path) as handle:
            for line in handle:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory(pid):
    """(VmRSS, Pss) in KiB summed over the process tree. Dante serves from forked children: a sum
    of VmRSS counts their shared pages in every child, Pss shares them out."""
    pids = process_tree(pid)
    rss = sum(read_kib(f"/proc/{p}/status", "VmRSS") for p in pids)
    pss = sum(read_kib(f"/proc/{p}/smaps_rollup", "Pss") for p in pids)
    return rss, pss


def raise_nofile():
    """Raises this process's descriptor limit, inherited by every relay it starts: 2,000 idle
    tunnels take 4,000 descriptors in a relay and 2,000 in the client and in the origin each."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = WANTED_NOFILE if hard == resource.RLIM_INFINITY else min(hard, WANTED_NOFILE)
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


@dataclass
class Subject:
    """One way to the origins: a relay (or none) and the route the client takes through it."""
    name: str
    route: str
    process: Process = None


CPU_TICKS = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def tree_cpu_seconds(pid):
    """User and system CPU seconds of `pid` and its descendants, with the time of the children
    they have reaped (socat serves each connection from a child that ends with it)."""
    total = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime: fields 14 to 17 of proc(5), 12 to 15 after the name.
        total += sum(int(value) for value in fields[11:15])
    return total / CPU_TICKS


def with_select(extra, select_byte):
    """The client's options, with the byte that picks the service of the mux port when given."""
    return extra + (["--select", select_byte] if select_byte else [])


@dataclass
class BenchBase:
    """What the proxy and the port mapper benchmarks share: the processes they start, the runs
    of the C++ client and the figures they gather."""
    args: argparse.Namespace
    workdir: str
    ports: dict = field(default_factory=dict)
    processes: list = field(default_factory=list)
    skipped: dict = field(default_factory=dict)
    results: dict = field(default_factory=dict)
    idle: dict = field(default_factory=dict)
    notes: list = field(default_factory=list)
    started: float = field(default_factory=time.monotonic)

    def spawn(self, name, argv, workdir=None, stdin=subprocess.DEVNULL):
        process = Process(name, argv, workdir or self.workdir, stdin)
        self.processes.append(process)
        return process

    def tool(self, name):
        return os.path.join(self.args.tools, name)

    def config_file(self, name, text):
        """Writes a peer's configuration `text` to `name` in the work directory; its path."""
        path = os.path.join(self.workdir, name)
        with open(path, "w") as handle:
            handle.write(text)
        return path

    def skip(self, name, reason):
        self.skipped[name] = reason
        log(f"SKIPPED {name}: {reason}")

    def read_ports(self, process, wanted):
        """Waits for the "<service> <port>" lines a bench origin prints first; True once every
        service in `wanted` has its port."""
        deadline = time.monotonic() + START_WAIT_S
        while time.monotonic() < deadline and process.is_running():
            with open(process.log_path) as handle:
                for line in handle:
                    service, _, port = line.partition(" ")
                    if service in wanted and port.strip().isdigit():
                        self.ports[service] = int(port)
            if all(service in self.ports for service in wanted):
                return True
            try:
                process.popen.wait(timeout=0.05)
            except subprocess.TimeoutExpired:
                pass
        return all(service in self.ports for service in wanted)

    def run_wendlock_commands(self, workdir, commands, names):
        """Runs the settings commands of one Wendlock process in `workdir` (the update check off
        and a loopback DNS server first); on a failure skips `names` and returns False."""
        commands = [["-config", "update", "-value", "0"], ["-config", "dns", "-value", WENDLOCK_DNS]] + commands
        os.makedirs(workdir, exist_ok=True)
        for command in commands:
            done = subprocess.run([self.args.wendlock] + command, cwd=workdir, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=30)
            if done.returncode != 0:
                output = done.stdout.decode(errors="replace").strip()
                for name in names:
                    self.skip(name, f"`wendlock {' '.join(command)}` exited {done.returncode}: {output}")
                return False
        return True

    def client(self, command, subjects, target, extra):
        """Runs the C++ client over `subjects` (they take turns inside the one run) towards
        `target` and returns one result per subject, each a dict with the figures or with "error"."""
        argv = [self.tool("proxy_bench_client"), command, "--target", target] + extra
        for subject in subjects:
            argv += ["--route", subject.route]
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=CLIENT_TIMEOUT_S)
            report = json.loads(done.stdout.decode(errors="replace").strip().splitlines()[-1])
        except subprocess.TimeoutExpired:
            report = {"error": f"the client did not finish within {CLIENT_TIMEOUT_S} s"}
        except (IndexError, ValueError):
            report = {"error": f"no result (exit {done.returncode}): {done.stderr.decode(errors='replace')[-300:]}"}
        return report.get("results") or [report] * len(subjects)

    def record(self, measurement, name, value, detail):
        self.results.setdefault(measurement, {}).setdefault(name, []).append(value)
        log(f"  {measurement:<18} {name:<18} {detail}")

    def failed(self, measurement, name, error):
        log(f"  {measurement:<18} {name:<18} FAILED: {error}")

    def bulk(self, subjects, target, streams, measurement_of, select_byte=None):
        """Bulk from the source to the client, the subjects taking turns slice by slice, and the
        CPU seconds each relay's processes spent per GiB relayed: the relays of one run are
        separate processes, each busy only in its own turns. `measurement_of(subject)` names the
        figure a subject's result goes to."""
        extra = with_select(["--bytes", str(self.args.bulk_bytes * streams), "--seconds", str(self.args.bulk_seconds),
                             "--slices", str(self.args.slices), "--streams", str(streams)], select_byte)
        pids = {s.name: s.process.pid for s in subjects if s.process}
        if len(set(pids.values())) != len(pids):
            raise ValueError("two subjects of one bulk run share a process; their CPU time cannot be told apart")
        before = {name: tree_cpu_seconds(pid) for name, pid in pids.items()}
        results = self.client("bulk", subjects, target, extra)
        after = {name: tree_cpu_seconds(pid) for name, pid in pids.items()}
        for subject, bulk in zip(subjects, results):
            measurement = measurement_of(subject)
            if "mib_per_s" not in bulk:
                self.failed(measurement, subject.name, bulk.get("error"))
                continue
            cpu = ""
            if subject.name in pids and bulk["bytes"]:
                per_gib = (after[subject.name] - before[subject.name]) / (bulk["bytes"] / GIB)
                self.results.setdefault(measurement + "_cpu", {}).setdefault(subject.name, []).append(per_gib)
                cpu = f", {per_gib:.2f} CPU s/GiB"
            self.record(measurement, subject.name, bulk["mib_per_s"],
                        f"{bulk['mib_per_s']:.0f} MiB/s ({bulk['bytes'] >> 20} MiB in {bulk['seconds']:.2f} s){cpu}")

    def rtt(self, measurement, subjects, target, select_byte=None):
        """64-byte round trips, the subjects taking turns ping by ping."""
        extra = with_select(["--count", str(self.args.pings), "--size", "64", "--seconds", "30"], select_byte)
        for subject, ping in zip(subjects, self.client("pingpong", subjects, target, extra)):
            if "median_us" not in ping:
                self.failed(measurement, subject.name, ping.get("error"))
                continue
            self.record(measurement, subject.name, ping["median_us"],
                        f"median {ping['median_us']:.1f} us, p99 {ping['p99_us']:.1f} us over {ping['rounds']}")

    def connrate(self, measurement, subjects, target, select_byte=None):
        """Connection rate, the subjects taking turns slice by slice."""
        extra = with_select(["--clients", str(self.args.clients), "--seconds", str(self.args.connrate_seconds),
                             "--count", str(self.args.connrate_count), "--slices", str(self.args.slices)], select_byte)
        for subject, rate in zip(subjects, self.client("connrate", subjects, target, extra)):
            if "per_s" not in rate:
                self.failed(measurement, subject.name, rate.get("error"))
                continue
            errors = f", {rate['errors']} errors (first: {rate['first_error']})" if rate["errors"] else ""
            self.record(measurement, subject.name, rate["per_s"], f"{rate['per_s']:.0f} conn/s{errors}")

    def measure_idle(self, subject, target, select_byte=None):
        """`--idle` connections through `subject` held at once, each proven by a round trip, and
        the relay's memory before and after, summed over its process tree."""
        argv = with_select([self.tool("proxy_bench_client"), "idle", "--route", subject.route, "--target", target,
                            "--count", str(self.args.idle), "--seconds", "60"], select_byte)
        before = tree_memory(subject.process.pid) if subject.process else None
        child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        after = None
        try:
            ready, _, _ = select.select([child.stdout], [], [], 90)
            line = child.stdout.readline() if ready else b""
            try:
                report = json.loads(line)
            except ValueError:
                report = {"error": "the client gave no report"}
            if subject.process:
                after = tree_memory(subject.process.pid)
        finally:
            child.stdin.close()  # releases the connections
            try:
                child.wait(timeout=2 * STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait(timeout=STOP_WAIT_S)
        entry = {"opened": report.get("opened", 0), "served": report.get("served", 0),
                 "error": report.get("error", "")}
        if before and after and entry["opened"]:
            entry["rss_before_kib"], entry["rss_after_kib"] = before[0], after[0]
            entry["rss_kib_per_conn"] = (after[0] - before[0]) / entry["opened"]
            entry["pss_kib_per_conn"] = (after[1] - before[1]) / entry["opened"]
        self.idle[subject.name] = entry
        memory = (f", {entry['rss_kib_per_conn']:.1f} KiB RSS and {entry['pss_kib_per_conn']:.1f} KiB PSS "
                  "per connection" if "rss_kib_per_conn" in entry else "")
        problem = f" ({entry['error']})" if entry["error"] else ""
        log(f"  {'idle':<18} {subject.name:<18} {entry['served']} of {self.args.idle} served{memory}{problem}")

    def time_left(self):
        return self.args.max_seconds - (time.monotonic() - self.started)

    def stop(self):
        for process in reversed(self.processes):
            process.stop()


@dataclass
class Bench(BenchBase):
    subjects: dict = field(default_factory=dict)

    # --- starting the subjects ------------------------------------------------------------------

    def start_origin(self):
        argv = [self.tool("proxy_bench_origin"), "--lifetime", str(int(self.args.max_seconds) + 60)]
        # The origin also ends by itself when this pipe closes, should this script die.
        process = self.spawn("origin", argv, stdin=subprocess.PIPE)
        if not self.read_ports(process, ("echo", "once", "source", "http")):
            raise SystemExit(f"the bench origin did not start: {process.log_tail()}")
        log("origins: " + ", ".join(f"{service} {port}" for service, port in self.ports.items()))

    def target(self, service):
        return f"{LOOPBACK}:{self.ports[service]}"

    def add(self, subject, probe_service):
        """Keeps `subject` when a short exchange through it works; else records why it is skipped."""
        if probe_service == "echo":
            probe = self.client("pingpong", [subject], self.target("echo"), ["--count", "10", "--seconds", "5"])[0]
        else:
            probe = self.client("bulk", [subject], self.target("source"), ["--bytes", "65536", "--seconds", "5"])[0]
        if "error" in probe:
            self.skip(subject.name, f"a first exchange through it failed: {probe['error']}")
            return
        self.subjects[subject.name] = subject

    def start_peer(self, name, argv, port, route, probe_service="echo"):
        if shutil.which(argv[0]) is None:
            self.skip(name, f"{argv[0]} is not installed (apt-get install microsocks dante-server tinyproxy wrk)")
            return
        process = self.spawn(name, argv)
        if not wait_listening(process, port):
            self.skip(name, f"did not start listening on port {port}: {process.log_tail()}")
            process.stop()
            return
        self.add(Subject(name, route, process), probe_service)

    def start_microsocks(self):
        port = free_port()
        self.start_peer("microsocks", ["microsocks", "-i", LOOPBACK, "-p", str(port)], port,
                        f"socks5://{LOOPBACK}:{port}")
        port = free_port()
        self.start_peer("microsocks+auth", ["microsocks", "-i", LOOPBACK, "-p", str(port),
                                            "-u", BENCH_USER, "-P", BENCH_PASS], port,
                        f"socks5://{BENCH_USER}:{BENCH_PASS}@{LOOPBACK}:{port}")

    def start_dante(self):
        # Dante's user name method checks system accounts, so it runs without authentication only.
        port = free_port()
        config = self.config_file(
            "danted.conf",
            "logoutput: stderr\n"
            f"internal: {LOOPBACK} port = {port}\n"
            f"external: {LOOPBACK}\n"
            "socksmethod: none\n"
            "clientmethod: none\n"
            "user.privileged: root\n"
            "user.unprivileged: nobody\n"
            "user.libwrap: nobody\n"
            "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: error }\n"
            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: error }\n")
        self.start_peer("dante", ["danted", "-f", config, "-p", os.path.join(self.workdir, "danted.pid")], port,
                        f"socks5://{LOOPBACK}:{port}")

    def start_tinyproxy(self):
        port = free_port()
        # Started as root, tinyproxy drops to nobody: give it a directory it may write to.
        own_dir = os.path.join(self.workdir, "tinyproxy")
        os.mkdir(own_dir)
        as_root = os.geteuid() == 0
        if as_root:
            shutil.chown(own_dir, "nobody", "nogroup")
        config = self.config_file(
            "tinyproxy.conf",
            ("User nobody\nGroup nogroup\n" if as_root else "")
            + f"Port {port}\n"
            f"Listen {LOOPBACK}\n"
            "Timeout 60\n"
            f"LogFile \"{own_dir}/tinyproxy.log\"\n"
            "LogLevel Error\n"
            f"PidFile \"{own_dir}/tinyproxy.pid\"\n"
            "MaxClients 4096\n"
            f"Allow {LOOPBACK}\n"
            f"ConnectPort {self.ports['source']}\n"
            "DisableViaHeader Yes\n")
        self.start_peer("tinyproxy", ["tinyproxy", "-d", "-c", config], port, f"http://{LOOPBACK}:{port}", "source")

    def start_wendlock(self):
        """Two Wendlock processes: the SOCKS5 items in one, the HTTP item in the other, so that the
        CPU time of SOCKS5 and of CONNECT bulk, measured in one run, can be told apart."""
        if not os.access(self.args.wendlock, os.X_OK):
            for name in WENDLOCK_SUBJECTS:
                self.skip(name, f"no Wendlock binary at {self.args.wendlock}")
            return
        names = [name for name in WENDLOCK_SUBJECTS
                 if self.args.wendlock_queue or name not in SOCKS_DEFAULT_QUEUE_SUBJECTS]
        ports = {name: free_port() for name in names}
        common = ["-host", LOOPBACK]
        if self.args.wendlock_queue:
            common += ["-queue", str(self.args.wendlock_queue)]
        socks = [
            ["-new", "proxy", "-name", "s5", "-port", str(ports["wendlock"]), "-prot", "socks5"] + common,
            ["-new", "proxy", "-name", "s5auth", "-port", str(ports["wendlock+auth"]), "-prot", "socks5",
             "-user", BENCH_USER, "-pass", BENCH_PASS] + common,
        ]
        if "wendlock@queue15" in ports:
            socks.append(["-new", "proxy", "-name", "s5q15", "-port", str(ports["wendlock@queue15"]), "-prot",
                          "socks5", "-host", LOOPBACK])
        web = [["-new", "proxy", "-name", "web", "-port", str(ports["wendlock-http"]), "-prot", "https"] + common]
        routes = {
            "wendlock": f"socks5://{LOOPBACK}:{ports['wendlock']}",
            "wendlock+auth": f"socks5://{BENCH_USER}:{BENCH_PASS}@{LOOPBACK}:{ports['wendlock+auth']}",
            "wendlock-http": f"http://{LOOPBACK}:{ports['wendlock-http']}",
            "wendlock@queue15": f"socks5://{LOOPBACK}:{ports.get('wendlock@queue15')}",
        }
        items = {"wendlock": "s5", "wendlock+auth": "s5auth", "wendlock-http": "web", "wendlock@queue15": "s5q15"}
        for process_name, commands, members in (("wendlock", socks, [n for n in names if n != "wendlock-http"]),
                                                ("wendlock-http", web, ["wendlock-http"])):
            workdir = os.path.join(self.workdir, process_name)
            if not self.run_wendlock_commands(workdir, commands, members):
                continue
            process = self.spawn(process_name, [self.args.wendlock, "-start"], workdir)
            for name in members:
                if not wait_listening(process, ports[name]):
                    state = "has exited" if not process.is_running() else "is running"
                    self.skip(name, f"Wendlock's proxy did not start (the process {state}; it said: "
                                    f"{process.log_tail(1, f'[{items[name]}]')})")
                    continue
                self.add(Subject(name, routes[name], process), "source" if name == "wendlock-http" else "echo")

    # --- measuring ------------------------------------------------------------------------------

    def measure_bulk(self, subjects, streams):
        """SOCKS5 and CONNECT bulk in one client run, the subjects taking turns slice by slice."""
        suffix = "" if streams == 1 else str(streams)

        def measurement_of(subject):
            return ("http_connect_bulk" if subject.route.startswith("http:") else "socks5_bulk") + suffix

        self.bulk(subjects, self.target("source"), streams, measurement_of)

    def measure_http_get(self, subject):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "proxy_bench_wrk.lua")
        origin = self.target("http")
        if subject.route == "none":
            url, path = f"http://{origin}/", "/"
        else:
            url, path = subject.route + "/", f"http://{origin}/"
        argv = ["wrk", "-t", str(self.args.wrk_threads), "-c", str(self.args.clients), "-d",
                f"{self.args.wrk_seconds}s", "-s", script, url, "--", path, origin]
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=self.args.wrk_seconds + 30)
            lines = [line for line in done.stdout.decode(errors="replace").splitlines() if line.startswith("{")]
            report = json.loads(lines[-1])
        except (subprocess.TimeoutExpired, IndexError, ValueError):
            self.failed("http_get", subject.name, "wrk gave no result")
            return
        rate = report["requests"] / (report["duration_us"] / 1e6)
        errors = {kind: count for kind, count in report["errors"].items() if count}
        self.record("http_get", subject.name, rate, f"{rate:.0f} req/s" + (f", errors {errors}" if errors else ""))

    def present(self, names):
        return [name for name in names if name in self.subjects]

    def run(self):
        self.start_origin()
        self.subjects["direct"] = Subject("direct", "none")
        self.start_microsocks()
        self.start_dante()
        self.start_tinyproxy()
        self.start_wendlock()
        has_wrk = shutil.which("wrk") is not None
        if not has_wrk:
            self.skip("http_get", "wrk is not installed (apt-get install wrk)")
        # Idle tunnels first, while every relay is fresh, so that memory freed by earlier load
        # cannot hide what the tunnels cost.
        log(f"idle tunnels, {self.args.idle} held at once")
        for name in self.present(SOCKS_SUBJECTS):
            self.measure_idle(self.subjects[name], self.target("echo"))
        for round_number in range(1, self.args.rounds + 1):
            if self.time_left() < self.args.round_budget:
                log(f"stopping before round {round_number}: the run's time budget is nearly spent")
                break
            log(f"round {round_number} of {self.args.rounds}")
            socks = [self.subjects[name] for name in self.present(SOCKS_SUBJECTS)]
            # Direct bulk is the same stream for both tables, so the HTTP list leaves it out.
            connect = [self.subjects[name] for name in self.present(HTTP_SUBJECTS) if name != "direct"]
            self.measure_bulk(socks + connect, 1)
            self.measure_bulk(socks + connect, 4)
            self.rtt("socks5_rtt", socks, self.target("echo"))
            self.connrate("socks5_connrate", socks + [self.subjects[name] for name in
                                                      self.present(SOCKS_AUTH_SUBJECTS + SOCKS_DEFAULT_QUEUE_SUBJECTS)],
                          self.target("once"))
            if has_wrk:
                for name in self.present(HTTP_SUBJECTS):
                    self.measure_http_get(self.subjects[name])


# --- report ---------------------------------------------------------------------------------------


def figure(bench, key, name):
    values = bench.results.get(key, {}).get(name)
    return statistics.median(values) if values else None


def best_peer(bench, key, peers, higher):
    figures = [(figure(bench, key, name), name) for name in peers if figure(bench, key, name) is not None]
    if not figures:
        return None, None
    return (max if higher else min)(figures)


def ratio_text(value, reference):
    return f"{value / reference:.2f}" if value is not None and reference else "-"


def rounds_text(bench):
    rounds = max((len(v) for table in bench.results.values() for v in table.values()), default=0)
    return "1 round" if rounds == 1 else f"median of {rounds} rounds"


def print_figure_tables(bench, tables, side_columns=None):
    """One table per figure: every subject with its value, x direct and x best peer. `tables`
    holds (key, title, unit, higher is better, peers, key of direct's figure or None);
    `side_columns` maps a key to (column title, key of the figure shown beside)."""
    side_columns = side_columns or {}
    for key, title, unit, higher, peers, direct_key in tables:
        table = bench.results.get(key)
        if not table:
            continue
        direct = figure(bench, direct_key, "direct") if direct_key else None
        best, best_name = best_peer(bench, key, peers, higher)
        side = side_columns.get(key)
        print(f"\n### {title} ({unit}, {rounds_text(bench)}; {'higher' if higher else 'lower'} is better)\n")
        print(f"| subject | {unit} | x direct | x best peer ({best_name or 'none'}) |" + (f" {side[0]} |" if side else ""))
        print("|---|---:|---:|---:|" + ("---:|" if side else ""))
        for name, values in table.items():
            value = statistics.median(values)
            cells = f"| {name} | {value:.1f} | {ratio_text(value, direct)} | {ratio_text(value, best)} |"
            if side:
                beside = figure(bench, side[1], name)
                cells += " - |" if beside is None else f" {beside:.2f} |"
            print(cells)


def print_cpu_table(bench, columns):
    """CPU seconds of each relay's processes per GiB relayed; `columns` holds (key, title)."""
    columns = [(key, label) for key, label in columns if bench.results.get(key)]
    if not columns:
        return
    names = []
    for key, _ in columns:
        names += [name for name in bench.results[key] if name not in names]
    print(f"\n### CPU seconds of the relay's processes per GiB relayed ({rounds_text(bench)}; lower is better)\n")
    print("| subject | " + " | ".join(label for _, label in columns) + " |")
    print("|---|" + "---:|" * len(columns))
    for name in names:
        cells = [figure(bench, key, name) for key, _ in columns]
        print(f"| {name} | " + " | ".join("-" if c is None else f"{c:.2f}" for c in cells) + " |")


def print_idle_table(bench, what):
    if not bench.idle:
        return
    print(f"\n### {bench.args.idle} {what} held at once (memory summed over the relay's processes)\n")
    print("| subject | served | RSS before (KiB) | RSS after (KiB) | KiB RSS per connection | KiB PSS per connection |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, entry in bench.idle.items():
        if "rss_kib_per_conn" in entry:
            memory = (f"{entry['rss_before_kib']} | {entry['rss_after_kib']} | "
                      f"{entry['rss_kib_per_conn']:.1f} | {entry['pss_kib_per_conn']:.1f}")
        else:
            memory = "- | - | - | -"
        print(f"| {name} | {entry['served']} of {bench.args.idle} | {memory} |")


class Goals:
    """The goal rows of a report: (goal, figure, verdict), judged on one run alone."""

    def __init__(self, bench):
        self.bench = bench
        self.rows = []

    def ratio(self, goal, value, reference, bound, at_least, missing="no figure in this run"):
        if value is None or reference is None:
            self.rows.append((goal, "-", f"not measured: {missing}"))
            return
        ratio = value / reference
        met = ratio >= bound if at_least else ratio <= bound
        self.rows.append((goal, f"{ratio:.2f}", "met" if met else "NOT met"))

    def idle(self, goal, name, max_kib=None):
        entry = self.bench.idle.get(name)
        if entry is None:
            self.rows.append((goal, "-", "not measured"))
            return
        met = entry["served"] == self.bench.args.idle
        text = f"{entry['served']} served"
        if max_kib is not None:
            per_conn = entry.get("rss_kib_per_conn")
            met = met and per_conn is not None and per_conn <= max_kib
            text += "" if per_conn is None else f", {per_conn:.1f} KiB"
        self.rows.append((goal, text, "met" if met else "NOT met"))


def print_report(bench, heading, print_tables, goals):
    print(f"\n## {heading}: one run on 127.0.0.1, ratios between subjects of this run only")
    if bench.skipped:
        print("\nSkipped:\n")
        for name, reason in bench.skipped.items():
            print(f"- {name}: {reason}")
    for note in bench.notes:
        print(f"\n{note}")
    print_tables(bench)
    print("\n### Goals\n")
    print("| goal | ratio | verdict |")
    print("|---|---:|---|")
    for goal, value, verdict in goals.rows:
        print(f"| {goal} | {value} | {verdict} |")
    print(f"\n(run took {time.monotonic() - bench.started:.0f} s)")


SOCKS_PEERS = ("microsocks", "dante")
TABLES = [
    # key, title, unit, higher is better, peers that count as "best peer", direct's figure
    ("socks5_bulk", "SOCKS5 bulk throughput, one stream, origin to client", "MiB/s", True, SOCKS_PEERS,
     "socks5_bulk"),
    ("socks5_bulk4", "SOCKS5 bulk throughput, four streams at once, origin to client", "MiB/s", True, SOCKS_PEERS,
     "socks5_bulk4"),
    ("socks5_rtt", "SOCKS5 round trip of 64 bytes, median", "us", False, SOCKS_PEERS, "socks5_rtt"),
    ("socks5_connrate", "SOCKS5 connection rate (connect, handshake, 32-byte request and reply, close)",
     "conn/s", True, SOCKS_PEERS, "socks5_connrate"),
    ("http_get", "HTTP GET rate through the proxy (wrk, absolute URI)", "req/s", True, ("tinyproxy",), "http_get"),
    ("http_connect_bulk", "HTTP CONNECT bulk throughput, one stream, origin to client", "MiB/s", True,
     ("tinyproxy",), "socks5_bulk"),
    ("http_connect_bulk4", "HTTP CONNECT bulk throughput, four streams at once, origin to client", "MiB/s", True,
     ("tinyproxy",), "socks5_bulk4"),
]
CPU_COLUMNS = [
    ("socks5_bulk_cpu", "SOCKS5, one stream"),
    ("socks5_bulk4_cpu", "SOCKS5, four streams"),
    ("http_connect_bulk_cpu", "CONNECT, one stream"),
    ("http_connect_bulk4_cpu", "CONNECT, four streams"),
]
IDLE_MAX_KIB = 12


def print_tables(bench):
    print_figure_tables(bench, TABLES)
    print_cpu_table(bench, CPU_COLUMNS)
    print_idle_table(bench, "idle SOCKS5 tunnels")


def goal_rows(bench):
    """The goals of the issues, judged on this run alone."""
    goals = Goals(bench)

    def absent(*names):
        for name in names:
            if name not in bench.subjects:
                return f"{name} was skipped" if name in bench.skipped else f"{name} was not measured"
        return "no figure in this run"

    w = lambda key, name="wendlock": figure(bench, key, name)  # noqa: E731
    best = lambda key, higher, peers=SOCKS_PEERS: best_peer(bench, key, peers, higher)[0]  # noqa: E731
    direct = lambda key: figure(bench, key, "direct")  # noqa: E731
    queue = bench.args.wendlock_queue or 15
    goals.ratio("SOCKS5 bulk >= 1.0 x best peer", w("socks5_bulk"), best("socks5_bulk", True), 1.0, True,
                absent("wendlock"))
    goals.ratio("SOCKS5 bulk >= 0.8 x direct", w("socks5_bulk"), direct("socks5_bulk"), 0.8, True, absent("wendlock"))
    goals.ratio("SOCKS5 bulk, four streams >= 0.8 x direct's four", w("socks5_bulk4"), direct("socks5_bulk4"), 0.8,
                True, absent("wendlock"))
    goals.ratio("SOCKS5 64-byte round trip <= 1.1 x best peer", w("socks5_rtt"), best("socks5_rtt", False), 1.1,
                False, absent("wendlock"))
    goals.ratio(f"SOCKS5 connection rate, queue {queue}, >= 1.0 x best peer", w("socks5_connrate"),
                best("socks5_connrate", True), 1.0, True, absent("wendlock"))
    if queue != 15:
        goals.ratio(f"SOCKS5 connection rate, queue {queue}, >= 1.2 x best peer", w("socks5_connrate"),
                    best("socks5_connrate", True), 1.2, True, absent("wendlock"))
        goals.ratio("SOCKS5 connection rate, default queue 15, >= 1.0 x best peer",
                    w("socks5_connrate", "wendlock@queue15"), best("socks5_connrate", True), 1.0, True,
                    absent("wendlock@queue15"))
    goals.ratio("SOCKS5 connection rate with user and password >= 0.8 x Wendlock without",
                w("socks5_connrate", "wendlock+auth"), w("socks5_connrate"), 0.8, True,
                absent("wendlock", "wendlock+auth"))
    goals.ratio("HTTP GET rate >= 1.0 x tinyproxy", w("http_get", "wendlock-http"), figure(bench, "http_get", "tinyproxy"),
                1.0, True, absent("wendlock-http", "tinyproxy"))
    goals.ratio("HTTP CONNECT bulk >= 1.0 x tinyproxy", w("http_connect_bulk", "wendlock-http"),
                figure(bench, "http_connect_bulk", "tinyproxy"), 1.0, True, absent("wendlock-http", "tinyproxy"))
    goals.ratio("HTTP CONNECT bulk >= 0.8 x direct", w("http_connect_bulk", "wendlock-http"), direct("socks5_bulk"),
                0.8, True, absent("wendlock-http"))
    goals.ratio("HTTP CONNECT bulk, four streams >= 0.8 x direct's four", w("http_connect_bulk4", "wendlock-http"),
                direct("socks5_bulk4"), 0.8, True, absent("wendlock-http"))
    goals.idle(f"{bench.args.idle} idle SOCKS5 tunnels at once, all served, <= {IDLE_MAX_KIB} KiB RSS each",
               "wendlock", IDLE_MAX_KIB)
    return goals


def common_arguments(description, defaults):
    """The options both benchmarks take; `defaults` gives each its own default values."""
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--wendlock", default=os.path.join(here, "..", "build", "wendlock"),
                        help="the Wendlock binary (default: build/wendlock)")
    parser.add_argument("--tools", default=os.path.join(here, "..", "build-bench", "bench"),
                        help="directory holding the bench origins and client")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds; each figure is their median")
    parser.add_argument("--bulk-bytes", type=int, default=1 << 30,
                        help="bulk bytes per stream, subject and round (default 1 GiB)")
    parser.add_argument("--bulk-seconds", type=float, default=3.0,
                        help="bulk time cap per subject and round (one stream or four)")
    parser.add_argument("--pings", type=int, default=2000, help="64-byte round trips per latency figure")
    parser.add_argument("--clients", type=int, default=32, help="concurrent clients of the rate tests")
    parser.add_argument("--connrate-seconds", type=float, default=defaults["connrate_seconds"],
                        help="per subject and round")
    parser.add_argument("--slices", type=int, default=4, help="turns the subjects take within one run of the client")
    parser.add_argument("--connrate-count", type=int, default=defaults["connrate_count"],
                        help="bound on the connections per subject and round")
    parser.add_argument("--idle", type=int, default=defaults["idle"], help="idle connections held at once")
    parser.add_argument("--max-seconds", type=float, default=defaults["max_seconds"], help="bound on the whole run")
    parser.add_argument("--round-budget", type=float, default=defaults["round_budget"],
                        help="a round starts only with this much of --max-seconds left")
    parser.add_argument("--quick", action="store_true", help="one short round, to check the harness")
    parser.add_argument("--json", help="also write every raw figure to this file")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory and its logs")
    return parser


def bounded(args, quick):
    """`quick`'s settings when --quick is given, then every count and time within its bounds."""
    if args.quick:
        common = {"rounds": 1, "bulk_bytes": 256 << 20, "pings": 500, "connrate_seconds": 1.0,
                  "round_budget": 20, "slices": 2}
        for name, value in {**common, **quick}.items():
            setattr(args, name, value)
    args.rounds = max(1, min(args.rounds, 10))
    args.slices = max(1, min(args.slices, 20))
    args.idle = max(1, min(args.idle, 10000))
    args.max_seconds = max(60.0, min(args.max_seconds, 1800.0))
    return args


def run_bench(bench, heading, print_tables, goal_rows):
    """Runs `bench`, stops every process it started whatever happens, prints the report."""
    args = bench.args
    nofile = raise_nofile()
    if nofile < 3 * args.idle + 256:
        log(f"warning: only {nofile} descriptors per process; {args.idle} idle connections may not fit")
    # A stop signal unwinds through the finally below, so every started process is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        bench.run()
    finally:
        bench.stop()
        if args.keep:
            log(f"logs kept in {bench.workdir}")
        else:
            shutil.rmtree(bench.workdir, ignore_errors=True)
    print_report(bench, heading, print_tables, goal_rows(bench))
    if args.json:
        with open(args.json, "w") as handle:
            json.dump({"results": bench.results, "idle": bench.idle, "skipped": bench.skipped}, handle, indent=1)


def main():
    parser = common_arguments(__doc__.split("\n\n")[0], {
        "connrate_seconds": 3.0, "connrate_count": 60000, "idle": 2000, "max_seconds": 540, "round_budget": 100})
    parser.add_argument("--wrk-seconds", type=int, default=3)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--wendlock-queue", type=int, default=WENDLOCK_BENCH_QUEUE,
                        help=f"listen queue given to Wendlock's items (default {WENDLOCK_BENCH_QUEUE}; 0: Wendlock's "
                             "own default, and no extra item at that default)")
    args = bounded(parser.parse_args(), {"bulk_seconds": 2.0, "wrk_seconds": 1, "idle": 500})
    workdir = tempfile.mkdtemp(prefix="wendlock-bench-")
    os.chmod(workdir, 0o755)  # tinyproxy, running as nobody, writes below it
    run_bench(Bench(args, workdir), "Proxy benchmark", print_tables, goal_rows)


if __name__ == "__main__":
    main()
