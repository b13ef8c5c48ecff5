#!/usr/bin/python3
"""Loopback ports for the servers that the test command, the drill and the
test programs start.

A port that the kernel hands out for a bind to port 0 comes from its
ephemeral range, the same range it takes the local port of every outgoing
connection from. Released and given to a server a moment later, such a port
may by then be some connection's local port, and the server's bind fails. So
the ports handed out here lie outside that range (read from
/proc/sys/net/ipv4/ip_local_port_range), together with the port at OFFSET
above them when a server needs two (a Redis cluster node listens on its port
+ 10000 for the cluster bus). Each port is checked free by binding it, and is
written in a book shared by every process on the machine (one line "PORT
OWNER-PID", under a file lock) so that two runs, or two servers of one run,
never get the same port while its owner lives. A server can still lose its
port to a process that does not use this book; its start is then retried on
another port (the callers look for "Address already in use").

    ports.py take OWNER-PID [OFFSET]   prints a port, booked for OWNER-PID
    ports.py release OWNER-PID         forgets OWNER-PID's ports
"""
import fcntl
import os
import random
import socket
import sys

BOOK = os.environ.get("VELKARO_PORT_BOOK", "/tmp/velkaro-ports.book")
# Below this lie the well-known ports and the usual development defaults
# (3306, 6379, 8080, 9090, ...).
FLOOR = 10000
LAST = 65535


def ephemeral_range(path="/proc/sys/net/ipv4/ip_local_port_range"):
    try:
        with open(path, encoding="ascii") as f:
            lo, hi = (int(x) for x in f.read().split())
        return lo, hi
    except (OSError, ValueError):
        return 32768, 60999  # Linux's default


def allowed(offset=0, rng=None, floor=FLOOR):
    """The ports P such that neither P nor P + OFFSET is ephemeral."""
    lo, hi = rng or ephemeral_range()
    out = []
    for start, end in ((floor, lo - 1), (hi + 1, LAST)):
        # P in [start, end] and P + OFFSET in a range that excludes [lo, hi].
        for p in range(max(start, 1024), end - offset + 1):
            q = p + offset
            if q < lo or q > hi:
                out.append(p)
    if not out and floor > 1024:
        return allowed(offset, (lo, hi), 1024)
    return out


def bindable(port):
    """True when 127.0.0.1:PORT can be bound now (no SO_REUSEADDR: a port that
    a listener, a connection or a TIME_WAIT holds is not taken)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _with_book(change):
    fd = os.open(BOOK, os.O_RDWR | os.O_CREAT, 0o666)
    with os.fdopen(fd, "r+", encoding="ascii") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        entries = []
        for line in f.read().splitlines():
            try:
                port, pid = (int(x) for x in line.split())
            except ValueError:
                continue
            if alive(pid):
                entries.append((port, pid))
        result = change(entries)
        f.seek(0)
        f.truncate()
        f.write("".join(f"{port} {pid}\n" for port, pid in entries))
        return result


def take(owner=None, offset=0):
    """A port (and PORT + OFFSET) outside the ephemeral range, free now and
    booked for OWNER (default: this process) until OWNER ends or releases."""
    owner = owner or os.getpid()
    pool = allowed(offset)

    def pick(entries):
        booked = {p for p, _ in entries}
        for _ in range(500):
            p = random.choice(pool)
            if p in booked or (p + offset) in booked:
                continue
            if bindable(p) and (not offset or bindable(p + offset)):
                entries.append((p, owner))
                if offset:
                    entries.append((p + offset, owner))
                return p
        raise RuntimeError("no free loopback port outside the ephemeral range")

    return _with_book(pick)


def release(owner):
    def drop(entries):
        entries[:] = [(p, pid) for p, pid in entries if pid != owner]

    _with_book(drop)


def main(argv):
    if len(argv) >= 3 and argv[1] == "take":
        print(take(int(argv[2]), int(argv[3]) if len(argv) > 3 else 0))
        return 0
    if len(argv) == 3 and argv[1] == "release":
        release(int(argv[2]))
        return 0
    print(__doc__.split("\n\n")[-1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except RuntimeError as e:
        print(f"ports.py: {e}", file=sys.stderr)
        sys.exit(1)
