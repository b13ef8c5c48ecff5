#!/usr/bin/python3
"""scripts/lib/ports.py and with_free_port (scripts/lib/common.sh): the ports
handed to the servers that the scripts start."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import ports  # noqa: E402


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class Ports(unittest.TestCase):
    def setUp(self):
        fd, self.book = tempfile.mkstemp(prefix="velkaro-ports-test-")
        os.close(fd)
        ports.BOOK = self.book

    def tearDown(self):
        os.unlink(self.book)

    def test_never_in_the_ephemeral_range_with_the_offset_port(self):
        cases = [  # (ephemeral range, offset, expect any port at all)
            ((32768, 60999), 0, True),
            ((32768, 60999), 10000, True),   # node below 22768, bus below 32768
            ((15000, 60999), 10000, True),   # the space below is too small: down to 1024
            ((1024, 60999), 0, True),        # only above the range
            ((1024, 60999), 10000, False),   # no room for a node and its bus
            ((20000, 65535), 0, True),
        ]
        for rng, offset, some in cases:
            with self.subTest(rng=rng, offset=offset):
                got = ports.allowed(offset, rng)
                self.assertEqual(bool(got), some)
                lo, hi = rng
                bad = [p for p in got if lo <= p <= hi or lo <= p + offset <= hi or p + offset > 65535 or p < 1024]
                self.assertEqual(bad, [])

    def test_the_running_kernels_range_is_read(self):
        lo, hi = ports.ephemeral_range()
        for offset in (0, 10000):
            p = ports.take(os.getpid(), offset)
            for q in {p, p + offset}:
                self.assertFalse(lo <= q <= hi, (q, lo, hi))

    def test_booked_ports_are_not_handed_out_again_while_their_owner_lives(self):
        # A small pool makes a repeat certain if the book were not read; the
        # machine's own use of these ports is left out.
        pool = list(range(25000, 25012))
        real, real_bindable = ports.allowed, ports.bindable
        ports.allowed = lambda offset=0, rng=None, floor=ports.FLOOR: [p for p in pool if p + offset <= 25011]
        ports.bindable = lambda port: True
        try:
            node = ports.take(os.getpid(), 4)
            others = {ports.take(os.getpid()) for _ in range(10)}
            self.assertNotIn(node, others)
            self.assertNotIn(node + 4, others)  # its second port is booked too
            self.assertEqual(len(others), 10)
            with self.assertRaises(RuntimeError):
                ports.take(os.getpid())
            # A dead owner's ports, and released ones, go back to the pool.
            with open(self.book, "a", encoding="ascii") as f:
                f.write(f"25000 {dead_pid()}\n")
            ports.release(os.getpid())
            with open(self.book, encoding="ascii") as f:
                self.assertEqual(f.read(), "")
            self.assertIn(ports.take(os.getpid()), pool)
        finally:
            ports.allowed, ports.bindable = real, real_bindable

    def test_a_port_something_holds_is_not_handed_out(self):
        import socket
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        real = ports.allowed
        ports.allowed = lambda offset=0, rng=None, floor=ports.FLOOR: [port, port + 1]
        try:
            for _ in range(20):
                self.assertNotEqual(ports.take(os.getpid()), port)
                ports.release(os.getpid())
        finally:
            ports.allowed = real
            held.close()

    def test_a_start_that_loses_its_port_is_retried_on_another(self):
        script = f"""
set -euo pipefail
source {ROOT}/scripts/lib/common.sh
tries=0
start() {{  # loses its first port, then binds
  tries=$((tries + 1)); echo "$2" >>"$1"
  [ "$tries" -ge 2 ] || return $PORT_LOST
}}
with_free_port 0 start {self.book}.tried "{{port}}"
echo "$FREE_PORT $tries"
fails() {{ return 3; }}
status=0; with_free_port 0 fails "{{port}}" || status=$?
echo "$status"
"""
        env = dict(os.environ, VELKARO_PORT_BOOK=self.book)
        out = subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True, check=True)
        with open(self.book + ".tried", encoding="ascii") as f:
            tried = f.read().split()
        os.unlink(self.book + ".tried")
        used, tries, other = out.stdout.split()
        self.assertEqual(tries, "2")
        self.assertEqual(len(tried), 2)
        self.assertNotEqual(tried[0], tried[1])
        self.assertEqual(used, tried[1])
        self.assertEqual(other, "3")  # any other failure is not retried
        self.assertIn(f"port {tried[0]} was taken", out.stderr)


if __name__ == "__main__":
    unittest.main()
