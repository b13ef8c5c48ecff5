#!/usr/bin/python3
"""Checks the running service's real answers against docs/openapi.yaml.

Starts the service binary (VELKARO_TEST_BINARY) against the test command's
MariaDB and Redis with the demo data loaded, sends a table of requests that
covers every documented operation, and checks each answer: its status is
documented for the operation, a documented body has the documented media type
and matches the schema, an answer documented without a body has none, and the
documented headers carry their values. A second service copy with an
unreachable database shows the documented failure answers. Every operation of
the document must be exercised, every operation's path sent with a final
slash must get the documented redirect, and every other method on a
documented path must get the plain-text 404.
"""
import http.client
import json
import os
import random
import re
import subprocess
import sys

import yaml
from jsonschema import Draft202012Validator, RefResolver

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from service_process import ServiceProcess  # noqa: E402  (tests/support/service_process.py)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = yaml.safe_load(open(os.path.join(ROOT, "docs", "openapi.yaml"), encoding="utf-8"))
RESOLVER = RefResolver(base_uri="", referrer=DOC)
METHODS = ["get", "put", "post", "delete", "patch"]
ADMIN_SECRET = "openapi-check-admin-secret-0123456789"
WEBHOOK_SECRET = "openapi-check-webhook-secret"

failures = []
exercised = set()


def new_client():
    return "10.{}.{}.{}".format(*(random.randint(0, 255) for _ in range(3)))


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg, file=sys.stderr)


def deref(node):
    while isinstance(node, dict) and "$ref" in node:
        target = DOC
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def validate(schema, value, where):
    errors = sorted(Draft202012Validator(schema, resolver=RESOLVER).iter_errors(value), key=str)
    for e in errors:
        fail(f"{where}: {'/'.join(map(str, e.absolute_path)) or '(body)'}: {e.message}")


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = {k.lower(): v for k, v in headers}
        self.body = body


class Service(ServiceProcess):
    """One service process on a free loopback port."""

    def __init__(self, extra_env):
        env = dict(os.environ)
        env.update({
            "port": "127.0.0.1:0",
            "logToConsoleOnly": "true",
            "TRUSTED_PROXIES": "127.0.0.1",
            "ADMIN_API_SECRET": ADMIN_SECRET,
            "MAILCHIMP_WEBHOOK_SECRET": WEBHOOK_SECRET,
        })
        env.update(extra_env)
        for name in ("MAILCHIMP_API_KEY", "MAILCHIMP_LIST_ID", "INVOICE_NINJA_API_TOKEN"):
            env.pop(name, None)
        ServiceProcess.__init__(self, env, "velkaro-openapi-", start_timeout=15)

    def request(self, method, target, body=None, headers=None, client=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        # The service trusts loopback as a proxy: every request is a client of
        # its own unless told otherwise, so that rate limits (and buckets left
        # in Redis by earlier runs) do not interfere.
        h = {"X-Forwarded-For": client or new_client()}
        h.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn.request(method, target, body=body, headers=h)
        r = conn.getresponse()
        answer = Answer(r.status, r.getheaders(), r.read())
        conn.close()
        return answer


def check_response(where, documented, a):
    """Checks one answer against one documented response."""
    documented = deref(documented)
    content = documented.get("content")
    ctype = a.headers.get("content-type", "")
    if content and documented.get("x-empty-body-allowed") and not a.body and not ctype:
        content = None  # the documented body is one of two answers; this is the empty one
    if not content:
        if a.body:
            fail(f"{where}: documented without a body, got {a.body[:80]!r}")
        if ctype:
            fail(f"{where}: documented without a body, got Content-Type {ctype}")
    else:
        media = ctype.split(";")[0].strip()
        if media not in content:
            fail(f"{where}: Content-Type {ctype!r} is not one of {sorted(content)}")
        else:
            if media == "application/json":
                if ctype != "application/json; charset=utf-8":
                    fail(f"{where}: JSON answers are 'application/json; charset=utf-8', got {ctype!r}")
                try:
                    value = json.loads(a.body)
                except ValueError as e:
                    fail(f"{where}: body is not JSON ({e}): {a.body[:80]!r}")
                    return
                if re.search(rb"[<>&]", a.body):
                    fail(f"{where}: <, > and & must be escaped in JSON text")
            else:
                value = a.body.decode("utf-8")
            if "schema" in content[media]:
                validate(content[media]["schema"], value, where)
    for name, header in (documented.get("headers") or {}).items():
        schema = deref(header).get("schema", {})
        got = a.headers.get(name.lower())
        if got is None:
            fail(f"{where}: header {name} missing")
        elif "const" in schema and got != schema["const"]:
            fail(f"{where}: header {name} is {got!r}, documented {schema['const']!r}")


def find_operation(method, path):
    """The operation of a path, or of the path without the final slash that
    the redirect answers document."""
    for candidate in (path, path[:-1] if len(path) > 1 and path.endswith("/") else None):
        for template, item in DOC["paths"].items():
            pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
            if candidate and re.match(pattern, candidate) and method.lower() in item:
                return template, item[method.lower()]
    return None, None


def check(svc, method, target, expect, body=None, headers=None, client=None, exercising=True):
    """Sends one request; its answer must be the expected status and documented."""
    a = svc.request(method, target, body, headers, client)
    path = target.split("?")[0]
    template, op = find_operation(method, path)
    where = f"{method} {target} -> {a.status}"
    if op is None:
        fail(f"{where}: no documented operation")
        return a
    if exercising:
        exercised.add((method.lower(), template))
    if a.status != expect:
        fail(f"{where}: expected {expect}; body {a.body[:120]!r}")
    documented = op["responses"].get(str(a.status))
    if documented is None:
        fail(f"{where}: status not documented for {method} {template}")
        return a
    check_response(where, documented, a)
    return a


def load_demo_data():
    schema = os.environ["BRAMLOT_DB_SCHEMA"].split("?")[0]
    mariadb = ["mariadb", "--no-defaults", "--socket=" + os.environ["VELKARO_TEST_DB_SOCKET"], "-uroot", schema]
    tables = subprocess.run(mariadb + ["-N", "-e", "SHOW TABLES"], check=True, capture_output=True, text=True).stdout.split()
    reset = "SET FOREIGN_KEY_CHECKS=0;" + "".join(f"TRUNCATE TABLE `{t}`;" for t in tables) + "SET FOREIGN_KEY_CHECKS=1;"
    subprocess.run(mariadb + ["-e", reset], check=True)
    with open(os.path.join(ROOT, "db", "seed.sql"), "rb") as seed:
        subprocess.run(mariadb, stdin=seed, check=True)

    def scalar(sql):
        return subprocess.run(mariadb + ["-N", "-e", sql], check=True, capture_output=True, text=True).stdout.strip()

    return scalar


def main():
    for name in ("VELKARO_TEST_BINARY", "VELKARO_TEST_DB_SOCKET", "BRAMLOT_DB_SCHEMA", "redisAddr"):
        if not os.environ.get(name):
            print(f"{name} is not set: run this through scripts/test.sh", file=sys.stderr)
            return 1
    scalar = load_demo_data()
    admin = {"Authorization": "Bearer " + ADMIN_SECRET}
    quote = deref(DOC["paths"]["/api/quote"]["put"]["requestBody"])["content"]["application/json"]["example"]
    estimate = deref(DOC["paths"]["/api/quote/estimate"]["post"]["requestBody"])["content"]["application/json"]["example"]

    svc = Service({})
    try:
        check(svc, "GET", "/", 200)
        check(svc, "GET", "/health", 200)
        check(svc, "GET", "/api/testimonials", 200)
        check(svc, "GET", "/api/testimonials?limit=10&random=true", 200)
        check(svc, "GET", "/api/testimonials?limit=abc", 400)
        check(svc, "GET", "/api/countries", 200)
        check(svc, "GET", "/api/provinces/1", 200)
        check(svc, "GET", "/api/provinces/999999", 200)
        check(svc, "GET", "/api/provinces/abc", 400)
        check(svc, "GET", "/api/provinces/-007", 200)
        check(svc, "GET", "/api/provinces/1%2F2", 404)
        check(svc, "GET", "/api/quote/options", 200)
        check(svc, "POST", "/api/quote/estimate", 200, estimate)
        check(svc, "POST", "/api/quote/estimate", 200, {"numberOfFamilies": 900, "numberOfItems": 9000, "numberOfVolunteers": 10})
        check(svc, "POST", "/api/quote/estimate", 200, {"numberOfFamilies": 5000, "billingFrequency": "Yearly"})
        check(svc, "POST", "/api/quote/estimate", 400, {"numberOfFamilies": "12"})
        check(svc, "POST", "/api/quote/referral/validate", 200, {"code": " riverside "})
        check(svc, "POST", "/api/quote/referral/validate", 200, {"code": "NO-SUCH-CODE"})
        check(svc, "POST", "/api/quote/referral/validate", 200, "not json")
        check(svc, "PUT", "/api/quote", 200, quote)
        check(svc, "PUT", "/api/quote", 200, {})
        check(svc, "PUT", "/api/quote", 200, "null")
        nulls = {k: None for k in deref(DOC["components"]["schemas"]["Quote"])["properties"]}
        check(svc, "PUT", "/api/quote", 200, nulls)
        check(svc, "PUT", "/api/quote", 200, {"hardware": [None, {"hardware_id": None, "qty": None}]})
        # Length limits count characters, not bytes.
        check(svc, "PUT", "/api/quote", 200, {"name": "é" * 300, "email": "a" * 320})
        check(svc, "PUT", "/api/quote", 400, {"name": "é" * 301})
        check(svc, "PUT", "/api/quote", 400, "not json")
        keyed = {"Idempotency-Key": "answers-check-key"}
        check(svc, "PUT", "/api/quote", 200, quote, keyed)
        check(svc, "PUT", "/api/quote", 200, quote, keyed)
        check(svc, "PUT", "/api/quote", 422, {"name": "Other"}, keyed)
        check(svc, "PUT", "/api/quote", 400, quote, {"Idempotency-Key": "has blanks"})
        check(svc, "PUT", "/api/quote", 413, "x" * (1024 * 1024 + 1))
        check(svc, "PUT", "/api/newsletter", 200, {"first_name": "Ana", "email": "ana@riverside.example"})
        check(svc, "PUT", "/api/newsletter", 400, "[1")
        check(svc, "PUT", "/api/newsletter", 200, {"first_name": None, "email": "ana@riverside.example"})
        check(svc, "PUT", "/api/newsletter", 400, {"email": "a" * 321})
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        check(svc, "POST", "/api/newsletter/webhook?secret=" + WEBHOOK_SECRET, 200,
              "type=unsubscribe&data%5Bemail%5D=ana%40riverside.example", form)
        check(svc, "POST", "/api/newsletter/webhook?secret=wrong", 401, "type=unsubscribe", form)
        check(svc, "GET", "/api/newsletter/webhook?secret=" + WEBHOOK_SECRET, 200)
        check(svc, "GET", "/api/newsletter/webhook", 401)

        quote_id = scalar("SELECT MAX(id) FROM quote_requests") or "1"
        check(svc, "GET", "/api/admin/whoami", 200, headers=admin)
        check(svc, "GET", "/api/admin/audit?limit=1", 200, headers=admin)
        check(svc, "GET", "/api/admin/audit?action=delete", 400, headers=admin)
        check(svc, "GET", "/api/admin/whoami", 401, headers={"Authorization": "Bearer wrong"})
        check(svc, "POST", "/api/admin/referralCodes", 200, {"partner_name": "Food Banks Network", "max_uses": 5}, admin)
        check(svc, "POST", "/api/admin/referralCodes", 409, {"partner_name": "Again", "code": "riverside"}, admin)
        check(svc, "POST", "/api/admin/referralCodes", 400, {"partner_name": " "}, admin)
        check(svc, "POST", "/api/admin/referralCodes", 200, {"partner_name": " " + "p" * 200 + " ", "code": None}, admin)
        check(svc, "POST", "/api/admin/referralCodes", 400, {"partner_name": "p", "code": "c" * 65}, admin)
        check(svc, "POST", "/api/admin/referralCodes", 401, {"partner_name": "x"})
        check(svc, "GET", "/api/admin/referralCodes", 200, headers=admin)
        check(svc, "GET", "/api/admin/referralCodes?type=Partner", 400, headers=admin)
        check(svc, "PUT", "/api/admin/referralCodes/1/active", 200, {"active": True}, admin)
        check(svc, "PUT", "/api/admin/referralCodes/+01/active", 200, {"active": None}, admin)
        check(svc, "PUT", "/api/admin/referralCodes/abc/active", 400, {"active": True}, admin)
        check(svc, "PUT", "/api/admin/referralCodes/999999/active", 404, {}, admin)
        check(svc, "POST", f"/api/admin/quotes/+0{quote_id}/convert", 200, headers=admin)
        check(svc, "POST", "/api/admin/quotes/999999/close", 404, headers=admin)
        check(svc, "POST", "/api/admin/quotes/0/close", 400, headers=admin)
        check(svc, "GET", "/api/admin/reports/financing-referrals", 200, headers=admin)
        check(svc, "GET", "/api/admin/reports/financing-referrals", 401, headers={"Authorization": "bearer " + ADMIN_SECRET})
        check(svc, "GET", "/api/admin/followups", 200, headers=admin)
        check(svc, "GET", "/api/admin/quotes?limit=2", 200, headers=admin)
        check(svc, "GET", "/api/admin/quotes?status=new&email=%20ANA%40riverside.example", 200, headers=admin)
        check(svc, "GET", "/api/admin/quotes?limit=0", 400, headers=admin)
        check(svc, "GET", "/api/admin/quotes?since=yesterday", 400, headers=admin)
        check(svc, "GET", f"/api/admin/quotes/{quote_id}", 200, headers=admin)
        check(svc, "GET", f"/api/admin/audit?target={quote_id}", 200, headers=admin)
        check(svc, "GET", "/api/admin/quotes/999999", 404, headers=admin)
        check(svc, "POST", "/api/admin/quotes/999999/followup/retry", 404, headers=admin)
        check(svc, "POST", "/api/admin/quotes/x/followup/retry", 400, headers=admin)

        # Every other method on a documented path, and unknown paths, get the
        # plain-text 404.
        not_found = DOC["components"]["responses"]["NotFound"]
        for template, item in DOC["paths"].items():
            path = re.sub(r"\{[^}]+\}", "1", template)
            for method in METHODS:
                if method not in item:
                    a = svc.request(method.upper(), path)
                    if a.status != 404:
                        fail(f"{method.upper()} {path} -> {a.status}: an undocumented method must get 404")
                    else:
                        check_response(f"{method.upper()} {path} -> 404", not_found, a)
        for target in ("/api/nothing", "/health/x"):
            a = svc.request("GET", target)
            if a.status != 404:
                fail(f"GET {target} -> {a.status}, expected 404")
            else:
                check_response(f"GET {target} -> 404", not_found, a)

        # An operation's path with a final slash: the redirect to the path.
        for template, item in DOC["paths"].items():
            if template == "/":
                continue
            path = re.sub(r"\{[^}]+\}", "1", template)
            for method in (m for m in METHODS if m in item):
                a = check(svc, method.upper(), path + "/?x=1", 301 if method == "get" else 307, exercising=False)
                if a.headers.get("location") != path + "?x=1":
                    fail(f"{method.upper()} {path}/ -> Location {a.headers.get('location')!r}, expected {path + '?x=1'!r}")

        # One client over the global limit: 429 with an empty body.
        burst = new_client()
        answers = [svc.request("GET", "/api/countries", client=burst) for _ in range(25)]
        if answers[-1].status != 429:
            fail(f"a burst of 25 requests ends with {answers[-1].status}, expected 429")
        check(svc, "GET", "/api/countries", 429, client=burst)
    finally:
        svc.stop()

    # Without a reachable database: the documented failure answers.
    down = Service({"BRAMLOT_DB_URL": "tcp(127.0.0.1:1)", "BRAMLOT_READ_DB_URL": "tcp(127.0.0.1:1)"})
    try:
        check(down, "GET", "/health", 500)
        check(down, "GET", "/api/countries", 500)
        check(down, "GET", "/api/quote/options", 500)
        check(down, "POST", "/api/quote/estimate", 500, {})
        check(down, "PUT", "/api/newsletter", 500, {})
    finally:
        down.stop()

    documented = {(m, t) for t, item in DOC["paths"].items() for m in item if m in METHODS}
    for method, template in sorted(documented - exercised):
        fail(f"{method.upper()} {template}: documented but not exercised by this check")
    if failures:
        print(f"{len(failures)} answers differ from docs/openapi.yaml", file=sys.stderr)
        return 1
    print(f"{len(exercised)} operations answered as docs/openapi.yaml describes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
