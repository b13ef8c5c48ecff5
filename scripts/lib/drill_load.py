"""The drill's load, its rate-limit probe and its report (scripts/drill.sh).

    drill_load.py load PORT CA CODE OUT.csv STOP-FILE
        a steady mixed load through nginx (HTTPS on 127.0.0.1:PORT) until
        STOP-FILE exists: estimates from many client addresses (sent as
        X-Forwarded-For), a few quotes per second with the referral code
        CODE, health checks and reads that the read pool serves. One CSV row
        per request: start, seconds taken, kind, status (0: no answer), the
        quote's food bank name.
    drill_load.py limited PORT CA [SECONDS]
        sends bursts of 25 requests from fresh client addresses every half
        second until one of them gets a 429; prints the time of that answer
        (epoch seconds) and exits 0, or exits 1 after SECONDS (default 60).
    drill_load.py report OUT.csv PHASES STORED MAIL-LOG REDIS-LIMIT READ-LIMIT
        the table, one row per phase, and the failures; exits 1 on any.
        PHASES: lines "name start end fault" (epoch seconds);
        STORED: the food bank names of the stored quotes, one a line;
        REDIS-LIMIT: seconds a request may be held during the Redis
        failover; READ-LIMIT: seconds a read may take while the replica is
        frozen.
"""
import csv
import http.client
import json
import os
import quopri
import random
import re
import ssl
import sys
import threading
import time


def connect(port, ca):
    ctx = ssl.create_default_context(cafile=ca)
    return http.client.HTTPSConnection("localhost", port, timeout=30, context=ctx)


class Client:
    """One keep-alive connection through nginx; a new one after any failure."""

    def __init__(self, port, ca):
        self.port, self.ca, self.conn = port, ca, None

    def request(self, method, path, body=None, address=None):
        headers = {"Content-Type": "application/json"}
        if address:
            headers["X-Forwarded-For"] = address
        try:
            if self.conn is None:
                self.conn = connect(self.port, self.ca)
            self.conn.request(method, path, body=body, headers=headers)
            r = self.conn.getresponse()
            r.read()
            return r.status
        except (OSError, http.client.HTTPException):
            if self.conn is not None:
                self.conn.close()
            self.conn = None
            return 0


def random_address():
    return f"10.{random.randint(0, 63)}.{random.randint(0, 255)}.{random.randint(1, 254)}"


def load(port, ca, code, out_path, stop_file):
    out = open(out_path, "a", newline="", buffering=1)
    writer = csv.writer(out)
    out_lock = threading.Lock()
    counter = [0]

    def estimate():
        body = json.dumps({"numberOfFamilies": random.randint(20, 900), "numberOfVolunteers": random.randint(2, 80),
                           "numberOfItems": random.randint(50, 3000), "billingFrequency": random.choice(["monthly", "yearly"])})
        return "estimate", "POST", "/api/quote/estimate", body, ""

    def quote():
        with out_lock:
            counter[0] += 1
            n = counter[0]
        name = f"Drill Pantry {os.getpid()}-{n}"
        body = json.dumps({"name": "Drill Visitor", "email": f"drill{n}@pantry.example", "foodBankName": name,
                           "numberOfFamilies": 120, "numberOfVolunteers": 12, "numberOfItems": 400,
                           "referralCode": code})
        return "quote", "PUT", "/api/quote", body, name

    def health():
        return "health", "GET", "/health", None, ""

    def read():
        return "read", "GET", "/api/countries", None, ""

    def run(make, per_second):
        c = Client(port, ca)
        interval = 1.0 / per_second
        next_at = time.time()
        while not os.path.exists(stop_file):
            kind, method, path, body, name = make()
            start = time.time()
            status = c.request(method, path, body, random_address())
            took = time.time() - start
            with out_lock:
                writer.writerow([f"{start:.3f}", f"{took:.4f}", kind, status, name])
            next_at = max(next_at + interval, time.time())
            time.sleep(max(0.0, next_at - time.time()))

    plan = [(estimate, 10)] * 4 + [(quote, 3), (health, 4), (read, 5)]
    threads = [threading.Thread(target=run, args=p, daemon=True) for p in plan]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def limited(port, ca, seconds):
    end = time.time() + seconds
    while time.time() < end:
        c = Client(port, ca)
        address = f"198.18.{random.randint(0, 255)}.{random.randint(1, 254)}"
        for _ in range(25):
            if c.request("GET", "/drill-limit-probe", address=address) == 429:
                print(f"{time.time():.3f}")
                return 0
        time.sleep(0.5)
    return 1


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))]


def report(csv_path, phases_path, stored_path, mail_path, redis_limit, read_limit):
    rows = []
    with open(csv_path) as f:
        for start, took, kind, status, name in csv.reader(f):
            rows.append((float(start), float(took), kind, int(status), name))
    phases = []
    with open(phases_path) as f:
        for line in f:
            name, start, end, fault = line.split()
            phases.append((name, float(start), float(end), float(fault)))
    stored = set(open(stored_path).read().split("\n")) - {""}
    mail = quopri.decodestring(open(mail_path, "rb").read().replace(b"\r\n", b"\n")).decode("utf-8", "replace")
    alerts = {}
    for m in re.finditer(r"from <strong>(Drill Pantry [0-9-]+)</strong>", mail):
        alerts[m.group(1)] = alerts.get(m.group(1), 0) + 1

    failures = []
    header = ["phase", "requests", "answers by status", "p50 ms", "p99 ms", "max ms", ">2 s",
              "quotes 200/stored", "alerts/stored", "normal after s"]
    table = [header]
    for name, start, end, fault in phases:
        mine = [r for r in rows if start <= r[0] < end]
        took = sorted(r[1] for r in mine)
        by_status = {}
        for r in mine:
            by_status[r[3]] = by_status.get(r[3], 0) + 1
        quotes = [r for r in mine if r[2] == "quote"]
        ok_quotes = [r[4] for r in quotes if r[3] == 200]
        stored_here = [r[4] for r in quotes if r[4] in stored]
        alerts_here = sum(alerts.get(q, 0) for q in stored_here)
        lost = [q for q in ok_quotes if q not in stored]
        if lost:
            failures.append(f"{name}: {len(lost)} quotes answered 200 have no row: {', '.join(lost[:5])}")
        for count, what in ((0, "no alert"), (2, "two alerts or more")):
            wrong = [q for q in stored_here if min(alerts.get(q, 0), 2) == count]
            if wrong:
                failures.append(f"{name}: {len(wrong)} stored quotes have {what}: {', '.join(wrong[:5])}")
        # Every request of the load comes from a client address of its own:
        # a 429 is as wrong as a failure.
        abnormal = [r[0] + r[1] for r in mine if r[3] in (0, 429) or r[3] >= 500 or r[1] > 2]
        normal_after = f"{max(abnormal) - fault:.1f}" if abnormal else "0"
        if name == "a-redis-failover":
            held = [r for r in mine if r[1] > redis_limit]
            if held:
                failures.append(f"{name}: {len(held)} requests held longer than {redis_limit:g} s "
                                f"(longest {max(r[1] for r in held):.2f} s)")
        if name == "b-replica-frozen":
            slow = [r for r in mine if r[2] == "read" and r[1] > read_limit]
            if slow:
                failures.append(f"{name}: {len(slow)} reads took longer than {read_limit:g} s "
                                f"(longest {max(r[1] for r in slow):.2f} s)")
        table.append([name, str(len(mine)), " ".join(f"{k}:{v}" for k, v in sorted(by_status.items())),
                      f"{percentile(took, 0.5) * 1000:.0f}", f"{percentile(took, 0.99) * 1000:.0f}",
                      f"{(took[-1] if took else 0) * 1000:.0f}", str(sum(1 for t in took if t > 2)),
                      f"{len(ok_quotes)}/{len(stored_here)}", f"{alerts_here}/{len(stored_here)}", normal_after])
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


def main():
    cmd = sys.argv[1]
    if cmd == "load":
        load(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])
        return 0
    if cmd == "limited":
        return limited(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 60)
    if cmd == "report":
        return report(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], float(sys.argv[6]), float(sys.argv[7]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
