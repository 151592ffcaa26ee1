"""TLS towards the target with openssl s_server as the target: a self-signed target is accepted
and relays both ways, a target that offers only TLS 1.1 is refused at level tls12 with the
failure logged before and after the Disconnected line, and a target started with -Verify 1
receives the process's own certificate."""

import subprocess
import threading

from mapper_e2e import MapperTestCase
from proxy_e2e import (IO_TIMEOUT, OPENSSL, client_env, client_text, connect,
                       make_test_certificate, recv_exact, sees_close)
from wendlock_e2e import free_tcp_port, main


class SServer:
    """openssl s_server on 127.0.0.1 for one connection, echoing every line reversed (-rev).
    Its output is collected; `wait_for` waits for a text in it with a deadline."""

    def __init__(self, cert, key, *options):
        self.port = free_tcp_port()
        self.proc = subprocess.Popen(
            [OPENSSL, "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert", cert, "-key",
             key, "-naccept", "1", "-rev", *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=client_env())
        self._output = b""
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            with self._changed:
                if not chunk:
                    self._output += b"<end>"
                    self._changed.notify_all()
                    return
                self._output += chunk
                self._changed.notify_all()

    def wait_for(self, needle, timeout=IO_TIMEOUT):
        with self._changed:
            self._changed.wait_for(lambda: needle in self._output or b"<end>" in self._output,
                                   timeout)
            return needle in self._output

    def output(self):
        with self._changed:
            return self._output

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=IO_TIMEOUT)
        self._reader.join(timeout=IO_TIMEOUT)
        self.proc.stdout.close()


class TlsTargetTest(MapperTestCase):
    def setUp(self):
        super().setUp()
        self.require("openssl")
        self.ok("-config", "error", "-value", "1")
        self.cert, self.key = make_test_certificate(self.dir)

    def s_server(self, *options):
        server = SServer(self.cert, self.key, *options)
        self.addCleanup(server.close)
        self.assertTrue(server.wait_for(b"ACCEPT"), server.output())
        return server

    def mapped_answer(self, secure, request, *server_options):
        """Maps "t" with -secure `secure` to an s_server run with `server_options`, sends
        `request` through it and reads as many bytes back; returns the server, the run and the
        answer, with the client closed."""
        server = self.s_server(*server_options)
        port = self.add_mapper("t", server.port, "-secure", secure, prot="tcp")
        run = self.start_mappers("t")
        with connect(port) as sock:
            sock.sendall(request)
            answer = recv_exact(sock, len(request))
        return server, run, answer

    def test_a_self_signed_target_is_accepted_and_relays_both_ways(self):
        server, run, answer = self.mapped_answer("tls12", b"hello target\n")
        self.assertEqual(answer, b"tegrat olleh\n", "the target's answer")
        self.assertTrue(server.wait_for(b"CONNECTION ESTABLISHED"))
        self.assertNotIn(b"Exception: ", run.output().split(b"Disconnected")[0],
                         "no failure before the close")
        self.stopped_cleanly(run)

    def test_a_target_with_only_tls_1_1_is_refused_at_tls12(self):
        server = self.s_server("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
        port = self.add_mapper("t", server.port, "-secure", "tls12", prot="tcp")
        run = self.start_mappers("t")
        sock = connect(port)
        try:
            who = client_text(sock)
            self.assertTrue(sees_close(sock), "the client is closed")
        finally:
            sock.close()
        self.assertTrue(run.wait_for(b"[t] Disconnected: " + who))
        self.assertTrue(run.wait_until(lambda out: out.count(b"[t] Exception: ") == 2),
                        run.output())
        lines = [entry.split(b"] ", 1)[1] for entry in run.output().split(b"\n")
                 if b"[t] " in entry]
        at = lines.index(b"[t] Disconnected: " + who)
        self.assertTrue(lines[at - 1].startswith(b"[t] Exception: "), lines)
        self.assertEqual(lines[at - 1], lines[at + 1], "the same failure before and after")
        self.assertEqual(lines[at - 2], b"[t] Connected: " + who)
        self.stopped_cleanly(run)

    def test_a_target_that_demands_a_certificate_receives_the_processs_own(self):
        server, run, answer = self.mapped_answer("tls13", b"abc\n", "-Verify", "1")
        self.assertEqual(answer, b"cba\n", "the handshake succeeded")
        subject = subprocess.run([OPENSSL, "x509", "-in", self.path("WendlockTarn.crt"),
                                  "-noout", "-subject"], capture_output=True, check=True,
                                 env=client_env(), timeout=IO_TIMEOUT).stdout.strip()
        self.assertTrue(subject.startswith(b"subject="), subject)
        self.assertTrue(server.wait_for(b"depth=0 " + subject[len(b"subject="):]),
                        "the target saw the process's certificate: %r" % server.output())
        self.stopped_cleanly(run)


if __name__ == "__main__":
    main()
