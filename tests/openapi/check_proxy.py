#!/usr/bin/python3
"""Sends a table of requests through Prism, a validating proxy that reads
docs/openapi.yaml on its own, to the real service.

Prism (tools/prism, installed by scripts/install-prism.sh) runs in proxy mode
with --errors: a request that the document says is invalid is answered by
Prism itself (422, or 401 for a missing bearer token) without reaching the
service, and an answer that breaks the document is replaced by Prism's 500.
Both come as application/problem+json; what Prism only warns about (an
undocumented status, for one) is in its log, which is read after each
request. Each row of the table says which status the service answers, or
that the document itself refuses the request (the service's own answer to it
is checked by check_answers.py). Every route has rows for success and for
failure; the failures that need a broken database run against a second
service copy on the same port. Paths with a final slash match no operation
for Prism; check_answers.py checks their redirects.
"""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import ports  # noqa: E402
from check_answers import ADMIN_SECRET, DOC, ROOT, WEBHOOK_SECRET, Service, deref, load_demo_data, new_client  # noqa: E402

PRISM = os.path.join(ROOT, "tools", "prism", "node_modules", ".bin", "prism")
REFUSED = "refused by the document"
JSON = {"Content-Type": "application/json"}
ADMIN = {"Authorization": "Bearer " + ADMIN_SECRET, **JSON}
WRONG_ADMIN = {"Authorization": "Bearer not-the-admin-secret-0123", **JSON}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def free_port():
    # Prism and the service bind the port later, after this check has let it
    # go: it comes from outside the kernel's ephemeral range, booked for this
    # process, so that no connection's local port takes it meanwhile.
    return ports.take()


class Prism:
    def __init__(self, upstream_port):
        self.port = free_port()
        self.log = tempfile.NamedTemporaryFile(prefix="velkaro-prism-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(
            [PRISM, "proxy", os.path.join(ROOT, "docs", "openapi.yaml"), f"http://127.0.0.1:{upstream_port}",
             "--errors", "--host", "127.0.0.1", "--port", str(self.port)],
            stdout=self.log, stderr=subprocess.STDOUT)

    def wait(self):
        deadline = time.time() + 60
        while "Prism is listening" not in self.output():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("Prism did not start:\n" + self.output())
            time.sleep(0.1)

    def output(self):
        return open(self.log.name, encoding="utf-8", errors="replace").read()

    def request(self, method, target, body, headers):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"X-Forwarded-For": new_client()}
        h.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        logged = len(self.output())
        conn.request(method, target, body=body, headers=h)
        r = conn.getresponse()
        status, ctype, data = r.status, r.getheader("Content-Type", ""), r.read()
        conn.close()
        # Prism logs what it only warns about (an undocumented status, for
        # one) and still passes the answer on.
        violations = [line for line in self.output()[logged:].splitlines() if "Violation" in line]
        return status, ctype, data, violations

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        os.unlink(self.log.name)


def public_rows():
    """(method, target, body, headers, expected) with the database up."""
    quote = deref(DOC["paths"]["/api/quote"]["put"]["requestBody"])["content"]["application/json"]["example"]
    estimate = deref(DOC["paths"]["/api/quote/estimate"]["post"]["requestBody"])["content"]["application/json"]["example"]
    return [
        ("GET", "/", None, None, 200),
        ("GET", "/health", None, None, 200),
        ("GET", "/api/testimonials?limit=2&random=true", None, None, 200),
        ("GET", "/api/testimonials?limit=abc", None, None, REFUSED),
        ("GET", "/api/countries", None, None, 200),
        ("GET", "/api/provinces/1", None, None, 200),
        ("GET", "/api/provinces/-5", None, None, 200),
        ("GET", "/api/provinces/abc", None, None, REFUSED),
        ("GET", "/api/quote/options", None, None, 200),
        ("POST", "/api/quote/estimate", estimate, JSON, 200),
        ("POST", "/api/quote/estimate", {"numberOfFamilies": 5000, "hardware": [None], "billingFrequency": None}, JSON, 200),
        ("POST", "/api/quote/estimate", {"hardware": [{"hardware_id": 3, "qty": 9007199254740991}]}, JSON, 400),
        ("POST", "/api/quote/estimate", {"numberOfFamilies": "12"}, JSON, REFUSED),
        ("POST", "/api/quote/referral/validate", {"code": " riverside "}, JSON, 200),
        ("POST", "/api/quote/referral/validate", {"code": None}, JSON, 200),
        ("PUT", "/api/quote", quote, JSON, 200),
        ("PUT", "/api/quote", {k: None for k in deref(DOC["components"]["schemas"]["Quote"])["properties"]}, JSON, 200),
        ("PUT", "/api/quote", {"name": "n" * 301}, JSON, REFUSED),
        ("PUT", "/api/quote", quote, {**JSON, "Idempotency-Key": "proxy-key-1"}, 200),
        ("PUT", "/api/quote", quote, {**JSON, "Idempotency-Key": "proxy-key-1"}, 200),
        ("PUT", "/api/quote", {"name": "Other"}, {**JSON, "Idempotency-Key": "proxy-key-1"}, 422),
        ("PUT", "/api/quote", quote, {**JSON, "Idempotency-Key": "has blanks"}, REFUSED),
        ("PUT", "/api/newsletter", {"first_name": "Ana", "email": "ana@riverside.example", "organization": None}, JSON, 200),
        ("PUT", "/api/newsletter", {"email": "e" * 321}, JSON, REFUSED),
        ("POST", "/api/newsletter/webhook?secret=" + WEBHOOK_SECRET,
         "type=unsubscribe&data%5Bemail%5D=ana%40riverside.example", FORM, 200),
        ("POST", "/api/newsletter/webhook?secret=wrong", "type=unsubscribe", FORM, 401),
        ("GET", "/api/newsletter/webhook?secret=" + WEBHOOK_SECRET, None, None, 200),
        ("GET", "/api/newsletter/webhook?secret=wrong", None, None, 401),
    ]


def admin_rows(quote_id):
    return [
        ("POST", "/api/admin/referralCodes", {"partner_name": "Food Banks Network", "max_uses": None}, ADMIN, 200),
        ("POST", "/api/admin/referralCodes", {"partner_name": "Again", "code": "riverside"}, ADMIN, 409),
        ("POST", "/api/admin/referralCodes", {"partner_name": " "}, ADMIN, 400),
        ("POST", "/api/admin/referralCodes", {"partner_name": "x"}, WRONG_ADMIN, 401),
        ("POST", "/api/admin/referralCodes", {"partner_name": "x", "max_uses": 0}, ADMIN, REFUSED),
        ("GET", "/api/admin/referralCodes?type=partner", None, ADMIN, 200),
        ("GET", "/api/admin/referralCodes", None, WRONG_ADMIN, 401),
        ("GET", "/api/admin/referralCodes?type=Partner", None, ADMIN, REFUSED),
        ("PUT", "/api/admin/referralCodes/+01/active", {"active": None}, ADMIN, 200),
        ("PUT", "/api/admin/referralCodes/999999/active", {"active": True}, ADMIN, 404),
        ("PUT", "/api/admin/referralCodes/0/active", {"active": True}, ADMIN, REFUSED),
        ("POST", f"/api/admin/quotes/{quote_id}/convert", None, ADMIN, 200),
        ("POST", "/api/admin/quotes/999999/convert", None, ADMIN, 404),
        ("POST", f"/api/admin/quotes/0{quote_id}/close", None, ADMIN, 200),
        ("POST", "/api/admin/quotes/999999/close", None, WRONG_ADMIN, 401),
        ("POST", "/api/admin/quotes/abc/close", None, ADMIN, REFUSED),
        ("GET", "/api/admin/reports/financing-referrals", None, ADMIN, 200),
        ("GET", "/api/admin/reports/financing-referrals", None, WRONG_ADMIN, 401),
        ("GET", "/api/admin/reports/financing-referrals", None, None, REFUSED),
        ("GET", "/api/admin/quotes?status=new&limit=2", None, ADMIN, 200),
        ("GET", "/api/admin/quotes?email=ana%40riverside.example&since=2026-01-01T00:00:00Z", None, ADMIN, 200),
        ("GET", "/api/admin/quotes?limit=0", None, ADMIN, REFUSED),
        ("GET", "/api/admin/quotes?status=pending", None, ADMIN, REFUSED),
        ("GET", f"/api/admin/quotes/{quote_id}", None, ADMIN, 200),
        ("GET", "/api/admin/quotes/999999", None, ADMIN, 404),
        ("GET", "/api/admin/followups", None, ADMIN, 200),
        ("POST", "/api/admin/quotes/999999/followup/retry", None, ADMIN, 404),
    ]


# With the database unreachable.
DOWN_ROWS = [
    ("GET", "/health", None, None, 500),
    ("GET", "/", None, None, 500),
    ("GET", "/api/testimonials", None, None, 500),
    ("GET", "/api/countries", None, None, 500),
    ("GET", "/api/provinces/1", None, None, 500),
    ("GET", "/api/quote/options", None, None, 500),
    ("POST", "/api/quote/estimate", {}, JSON, 500),
    ("PUT", "/api/quote", {}, JSON, 500),
    ("PUT", "/api/newsletter", {}, JSON, 500),
    ("POST", "/api/newsletter/webhook?secret=" + WEBHOOK_SECRET, "type=unsubscribe&data%5Bemail%5D=a%40b.example",
     FORM, 200),
    ("GET", "/api/admin/referralCodes", None, ADMIN, 500),
    ("POST", "/api/admin/referralCodes", {"partner_name": "x"}, ADMIN, 500),
    ("PUT", "/api/admin/referralCodes/1/active", {}, ADMIN, 500),
    ("POST", "/api/admin/quotes/1/convert", None, ADMIN, 500),
    ("POST", "/api/admin/quotes/1/close", None, ADMIN, 500),
    ("GET", "/api/admin/reports/financing-referrals", None, ADMIN, 500),
]


def run(prism, table, failures):
    for method, target, body, headers, expected in table:
        status, ctype, data, violations = prism.request(method, target, body, headers)
        from_prism = ctype.startswith("application/problem+json")
        where = f"{method} {target} -> {status}"
        if expected == REFUSED:
            if not from_prism or status not in (401, 422):
                failures.append(f"{where}: the document should refuse this request; got {data[:200]!r}")
        elif from_prism:
            failures.append(f"{where}: {data[:600].decode('utf-8', 'replace')}")
        elif violations:
            failures.extend(f"{where}: {v.strip()}" for v in violations)
        elif status != expected:
            failures.append(f"{where}: expected {expected}; body {data[:120]!r}")


def main():
    for name in ("VELKARO_TEST_BINARY", "VELKARO_TEST_DB_SOCKET", "BRAMLOT_DB_SCHEMA", "redisAddr"):
        if not os.environ.get(name):
            print(f"{name} is not set: run this through scripts/test.sh", file=sys.stderr)
            return 1
    if not os.access(PRISM, os.X_OK):
        print(f"{PRISM} is missing: scripts/install-prism.sh installs it (Node.js 18.20.1 or later)", file=sys.stderr)
        return 77
    started = time.time()
    port = free_port()
    # Prism starts (several seconds of Node.js) while the data loads.
    prism = Prism(port)
    failures = []
    svc = None
    try:
        scalar = load_demo_data()
        svc = Service({"port": f"127.0.0.1:{port}"})
        prism.wait()
        ready = time.time() - started
        public = public_rows()
        run(prism, public, failures)
        admin = admin_rows(scalar("SELECT MAX(id) FROM quote_requests"))
        run(prism, admin, failures)
        # One client over the global limit, another over the referral limit.
        for method, target, body, times in (("GET", "/api/countries", None, 25),
                                            ("POST", "/api/quote/referral/validate", {"code": "x"}, 12)):
            burst = {"X-Forwarded-For": new_client(), **JSON}
            for _ in range(times):
                prism.request(method, target, body, burst)
            run(prism, [(method, target, body, burst, 429)], failures)
        svc.stop()
        svc = None
        svc = Service({"port": f"127.0.0.1:{port}", "BRAMLOT_DB_URL": "tcp(127.0.0.1:1)",
                       "BRAMLOT_READ_DB_URL": "tcp(127.0.0.1:1)"})
        run(prism, DOWN_ROWS, failures)
        count = len(public) + len(admin) + 2 + len(DOWN_ROWS)
    finally:
        if svc:
            svc.stop()
        if failures:
            print(prism.output()[-4000:], file=sys.stderr)
        prism.stop()
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    if failures:
        return 1
    print(f"{count} requests through Prism, no violation ({time.time() - started:.1f} s, {ready:.1f} s of it to start)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
