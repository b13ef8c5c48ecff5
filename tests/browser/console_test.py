#!/usr/bin/python3
"""The staff console (/admin/) driven in headless Chromium, as staff use it.

Runs inside the test command's environment (scripts/test.sh: the release
binary, MariaDB and Redis on loopback). Starts the service with a Redis
database of its own and rate limits that stay out of the way, a mail fake
(aiosmtpd) that records every message and can refuse a recipient, and no
Invoice Ninja. The data comes through the public quote route and the admin
API, with some quotes moved into earlier weeks in the database so that the
financing chart has several weeks.

    console_test.py SCREENSHOT_FOLDER

Prints each case with its result; exits 0 when all pass. Screenshots of
every view at 1280 and 390 px wide go to SCREENSHOT_FOLDER.
"""
import base64
import csv
import datetime
import email
import email.policy
import glob
import http.client
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from aiosmtpd.controller import Controller
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

c_mail = c_downloads = c_other_base = None  # set in main()

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import ports  # noqa: E402  (scripts/lib/ports.py)

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from service_process import ServiceProcess  # noqa: E402  (tests/support/service_process.py)

ADMIN_SECRET = "browser-console-admin-secret-0123456789"
WRONG_SECRET = "not-the-admin-secret-at-all"
SALES = "sales@console.test"
PROVIDER = "referrals@financing.example"  # the seeded financing provider's address
REDIS_DB = "3"
LIMITER_PREFIX = "foodbank:client:ratelimiter:"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'")
XSS_NAME = '<img src=x onerror="window.__pwned=1">'
XSS_FOODBANK = "<script>window.__pwned=2</script>"
WIDTHS = {1280: 900, 390: 844}
WAIT = 20


def log(msg):
    print(msg, flush=True)


# --------------------------------------------------------------------------
# Fakes and the service


class MailFake:
    """An SMTP server on loopback that records every message; a recipient
    can be refused with a reply of our choosing (451: try later)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = []  # (recipients, message)
        self.refused = {}
        for _ in range(5):
            self.port = ports.take(os.getpid())
            self.controller = Controller(self, hostname="127.0.0.1", port=self.port)
            try:
                self.controller.start()
                return
            except (OSError, RuntimeError) as e:  # the port went to another process meanwhile
                last = e
        raise RuntimeError(f"the mail fake could not start: {last}")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.lock:
            reply = self.refused.get(address.lower())
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        with self.lock:
            self.messages.append((list(envelope.rcpt_tos), message))
        return "250 Message accepted for delivery"

    def refuse(self, address, reply):
        with self.lock:
            self.refused[address.lower()] = reply

    def accept(self, address):
        with self.lock:
            self.refused.pop(address.lower(), None)

    def find(self, subject, text):
        """The messages with this subject whose body holds text."""
        with self.lock:
            found = []
            for rcpts, m in self.messages:
                body = m.get_body(preferencelist=("html", "plain"))
                if m["Subject"] == subject and body is not None and text in body.get_content():
                    found.append((rcpts, m))
            return found

    def stop(self):
        self.controller.stop()


class Service(ServiceProcess):
    """One copy of the service on a free loopback port."""

    def __init__(self, mail_port, extra_env=None):
        env = dict(os.environ)
        for name in ("INVOICE_NINJA_API_TOKEN", "INVOICE_NINJA_BASE_URL", "MAILCHIMP_API_KEY", "MAILCHIMP_LIST_ID",
                     "ADMIN_TOKENS_FILE", "OPS_ADDR", "TRUSTED_PROXIES", "ADMIN_CONSOLE", "BramlotSMTPUsername",
                     "BramlotSMTPPassword"):
            env.pop(name, None)
        env.update({
            "port": "127.0.0.1:0",
            "logToConsoleOnly": "true",
            "redisDB": REDIS_DB,
            "ADMIN_API_SECRET": ADMIN_SECRET,
            "BramlotSMTPHost": "127.0.0.1",
            "BramlotSMTPPort": str(mail_port),
            "BramlotSMTPSenderAddress": "website@console.test",
            "SALES_ALERT_ADDRESS": SALES,
            # Only the console's Retry sends an owed alert again in this test.
            "FOLLOWUP_RESUME_AFTER": "1h",
            "FOLLOWUP_PASS_EVERY": "1h",
        })
        env.update(extra_env or {})
        ServiceProcess.__init__(self, env, "velkaro-console-")
        self.base = f"http://127.0.0.1:{self.port}"

    def request(self, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = dict(headers or {})
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        conn.request(method, target, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        headers = {k.lower(): v for k, v in r.getheaders()}
        conn.close()
        return r.status, headers, data

    def admin(self, method, path, body=None):
        status, _, data = self.request(method, "/api/admin/" + path, body, {"Authorization": "Bearer " + ADMIN_SECRET})
        return status, (json.loads(data) if data else None)


def mariadb(sql):
    schema = os.environ["BRAMLOT_DB_SCHEMA"].split("?")[0]
    cmd = ["mariadb", "--no-defaults", "--socket=" + os.environ["VELKARO_TEST_DB_SOCKET"], "-uroot", "-N", schema]
    return subprocess.run(cmd + ["-e", sql], check=True, capture_output=True, text=True).stdout


def reset_database():
    """Empty tables, then the demo data (pricing, the financing provider,
    the codes RIVERSIDE and PT-WELCOME)."""
    tables = mariadb("SHOW TABLES").split()
    keep = {"schema_migrations"}
    mariadb("SET FOREIGN_KEY_CHECKS=0;" + "".join(f"TRUNCATE TABLE `{t}`;" for t in tables if t not in keep)
            + "SET FOREIGN_KEY_CHECKS=1;")
    schema = os.environ["BRAMLOT_DB_SCHEMA"].split("?")[0]
    with open(os.path.join(ROOT, "db", "seed.sql"), "rb") as seed:
        subprocess.run(["mariadb", "--no-defaults", "--socket=" + os.environ["VELKARO_TEST_DB_SOCKET"], "-uroot", schema],
                       stdin=seed, check=True)


def prepare_redis():
    """This test's own Redis database, with global limits that a browser
    loading a page and its modules from one address never reaches."""
    host, port = os.environ["redisAddr"].rsplit(":", 1)
    cli = ["redis-cli", "-h", host, "-p", port, "-n", REDIS_DB]
    subprocess.run(cli + ["FLUSHDB"], check=True, capture_output=True)
    subprocess.run(cli + ["SET", LIMITER_PREFIX + "limit:global", "100000"], check=True, capture_output=True)
    subprocess.run(cli + ["SET", LIMITER_PREFIX + "requestsPerSecond:global", "10000"], check=True, capture_output=True)


def wait_for(what, check, timeout=WAIT, every=0.1):
    deadline = time.time() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(every)


# --------------------------------------------------------------------------
# Test data


def quote_body(n, **fields):
    body = {
        "name": f"Requester {n}", "email": f"requester{n}@console.test", "phone": "+1 613 555 0100",
        "foodBankName": f"Pantry {n}", "countryID": 1, "provinceID": 7,
        "numberOfFamilies": 180, "numberOfVolunteers": 30, "numberOfItems": 600,
        "billingFrequency": "monthly", "hardware": [{"hardware_id": 3, "qty": 2}],
    }
    body.update(fields)
    return body


FINANCING_CONSENT = {"financingHelp": True, "financingConsent": True, "financingProviderId": 1,
                     "financingConsentVersion": "2026-01"}
FINANCING_NO_CONSENT = {"financingHelp": True, "financingConsent": False}


class Data:
    pass


def create_data(svc, mail):
    """Quotes through the public route; returns their ids by role."""
    d = Data()

    def put(body):
        status, _, data = svc.request("PUT", "/api/quote", body)
        assert status == 200, f"PUT /api/quote -> {status} {data[:200]!r}"
        answer = json.loads(data)
        qid = int(mariadb(f"SELECT MAX(id) FROM quote_requests WHERE email = '{body['email']}'").strip())
        return qid, answer

    def alerted(address):
        wait_for(f"the sales alert for {address}", lambda: mail.find("New quote request", address), timeout=30)

    d.convert, a = put(quote_body("convert", name="Ana Convert", email="ana.convert@console.test",
                                  foodBankName="Convert Pantry", referralCode="pt-welcome"))
    assert a["referral_applied"], "the PT-WELCOME code was not applied"
    d.close, a = put(quote_body("close", name="Bo Close", email="bo.close@console.test",
                                foodBankName="Close Pantry", referralCode="riverside"))
    assert a["referral_applied"], "the RIVERSIDE code was not applied"
    d.xss, _ = put(quote_body("xss", name=XSS_NAME, email="xss@console.test", foodBankName=XSS_FOODBANK))
    # Financing: referred and not consented, three weeks back and now; names
    # that a spreadsheet would take for a formula or that need CSV quoting.
    d.f_old_referred, _ = put(quote_body("f1", email="f1@console.test", foodBankName="=HYPERLINK(\"http://x.example\")",
                                         **FINANCING_CONSENT))
    d.f_old_none, _ = put(quote_body("f2", email="f2@console.test", foodBankName='Pantry "North", East',
                                     **FINANCING_NO_CONSENT))
    d.f_now_referred, _ = put(quote_body("f4", email="f4@console.test", foodBankName="@Eastside Hub", **FINANCING_CONSENT))
    d.f_now_none, _ = put(quote_body("f5", email="f5@console.test", foodBankName="-Westside\nPantry",
                                     **FINANCING_NO_CONSENT))
    # Enough others for a second page of the list.
    d.others = [put(quote_body(f"p{i}", email=f"page{i}@console.test"))[0] for i in range(48)]
    # Every follow-up so far has ended before the mail fake refuses anyone.
    for address in ["ana.convert@", "bo.close@", "xss@", "f1@", "f2@", "f4@", "f5@"] + [f"page{i}@" for i in range(48)]:
        alerted(address + "console.test")

    # Consented but not referred: the partner's mailbox refuses for good, so
    # the alert asks sales to send it by hand.
    mail.refuse(PROVIDER, "550 5.1.1 mailbox unavailable")
    d.f_mid_consented, _ = put(quote_body("f3", email="f3@console.test", foodBankName="Midtown Pantry", **FINANCING_CONSENT))
    alerted("f3@console.test")
    mail.accept(PROVIDER)

    # An owed sales alert: the sales mailbox says "try later".
    mail.refuse(SALES, "451 4.3.0 try again later")
    d.owed, _ = put(quote_body("owed", name="Owen Owed", email="owed@console.test", foodBankName="Owed Pantry"))

    def owed_listed():
        status, owed = svc.admin("GET", "followups")
        return status == 200 and any(f["quote_id"] == d.owed and f["attempts"] >= 1 for f in owed)

    wait_for("the owed sales alert in the follow-ups", owed_listed, timeout=30)

    # Several weeks for the chart: three and two weeks back, and this week
    # (the week between stays empty).
    mariadb(f"UPDATE quote_requests SET created_at = created_at - INTERVAL 21 DAY WHERE id IN ({d.f_old_referred}, {d.f_old_none})")
    mariadb(f"UPDATE quote_requests SET created_at = created_at - INTERVAL 14 DAY WHERE id = {d.f_mid_consented}")
    return d


# --------------------------------------------------------------------------
# The browser


CSP_WATCH = """
window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
});
window.addEventListener('error', (e) => {
  (window.__scriptErrors = window.__scriptErrors || []).push(String(e.message));
});
"""


RECOVER = """
const dialog = document.querySelector('#confirm');
if (dialog && dialog.open) dialog.close();
window.__cspViolations = [];
window.__scriptErrors = [];
"""


def start_browser(download_dir):
    opts = Options()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900",
                 "--disable-extensions", "--no-first-run", "--disable-background-networking"):
        opts.add_argument(flag)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    opts.add_experimental_option("prefs", {
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    # The Debian driver, named: Selenium must not go looking for one.
    driver = webdriver.Chrome(service=DriverService(executable_path="/usr/bin/chromedriver"), options=opts)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": CSP_WATCH})
    driver.set_page_load_timeout(WAIT)
    return driver


class Console:
    """The console in one browser tab, with the checks every view gets."""

    def __init__(self, driver, svc, shots):
        self.d = driver
        self.svc = svc
        self.shots = shots
        self.log_lines = []  # every browser log entry so far

    def wait(self, what, check, timeout=WAIT):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.1).until(lambda d: check())
        except TimeoutException:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}") from None

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def one(self, css):
        return self.d.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        """The text of the element now matching css (None without one): read
        in the page, so a redrawn element is never a stale reference."""
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def button(self, text, root=None):
        """The visible, enabled button with exactly this text."""
        root = root or self.d
        found = [b for b in root.find_elements(By.XPATH, f".//button[normalize-space()='{text}']") if b.is_displayed()]
        assert len(found) == 1, f"expected one visible button {text!r}, found {len(found)}"
        return found[0]

    def field(self, label):
        """The control that the <label> with exactly this text names."""
        labels = self.d.find_elements(By.XPATH, f"//label[normalize-space()='{label}']")
        assert len(labels) == 1, f"expected one label {label!r}, found {len(labels)}"
        return self.one("#" + labels[0].get_attribute("for"))

    def nav(self, text):
        link = self.d.find_element(By.XPATH, f"//nav//a[normalize-space()='{text}']")
        link.click()

    def type_into(self, label, text):
        f = self.field(label)
        f.clear()
        if text:
            f.send_keys(text)

    def visible_view(self):
        return self.js("return [...document.querySelectorAll('main > .view')].filter(v => !v.hidden).map(v => v.id)")

    def in_view(self, view_id):
        self.wait(f"the view {view_id}", lambda: self.visible_view() == [view_id])

    def rows(self, table_css):
        return self.js(
            "return [...document.querySelectorAll(arguments[0] + ' tbody tr')].map(tr => ({id: tr.dataset.id, "
            "cells: [...tr.cells].map(td => td.textContent)}))", table_css)

    def owed_count(self):
        return self.one('[aria-label="Owed follow-ups"]').text

    def alert_text(self, css):
        el = self.one(css)
        assert el.get_attribute("role") == "alert", f"{css} has no role=alert"
        return el.text if el.is_displayed() else ""

    def collect_log(self):
        self.log_lines += self.d.get_log("browser")

    def check_clean(self, view):
        """No CSP violation, no script error, no page wider than the screen."""
        v = self.js("return [window.__cspViolations || [], window.__scriptErrors || []]")
        assert not v[0], f"{view}: CSP violations {v[0]}"
        assert not v[1], f"{view}: script errors {v[1]}"
        self.collect_log()

    def screenshot(self, name):
        """The whole page at each width, with the page's own layout checked:
        at 390 px nothing may stick out sideways (tables scroll inside their
        frames)."""
        for width, height in WIDTHS.items():
            self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
            # Content wider than the screen makes a phone zoom the whole
            # page out (the layout viewport grows to hold it).
            wide, scale = self.js("return [document.documentElement.scrollWidth, visualViewport.scale]")
            assert wide <= width and scale == 1, f"{name} at {width} px: the page is {wide} px wide (zoomed to {scale:.2f})"
            full = self.js("return document.documentElement.scrollHeight")
            clip = {"x": 0, "y": 0, "width": width, "height": min(max(height, math.ceil(full)), 6000), "scale": 1}
            shot = self.d.execute_cdp_cmd("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True, "clip": clip})
            with open(os.path.join(self.shots, f"{name}-{width}.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.check_clean(name)


# --------------------------------------------------------------------------
# Cases


def iso_week(ts):
    y, w, _ = datetime.date.fromisoformat(ts[:10]).isocalendar()
    return f"{y}-W{w:02d}"


def case_headers(svc, c, d):
    """Every file the page loads answers 200 with its type and the headers."""
    index = svc.request("GET", "/admin/")[2].decode()
    files = set(re.findall(r'(?:href|src)="\.?/?([\w.-]+\.(?:css|js|svg))"', index))
    for js in [f for f in files if f.endswith(".js")]:
        source = svc.request("GET", "/admin/" + js)[2].decode()
        files |= set(re.findall(r"from '\./([\w.-]+\.js)'", source))
    types = {".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".svg": "image/svg+xml"}
    problems = []
    for path in ["", "index.html"] + sorted(files):
        status, h, _ = svc.request("GET", "/admin/" + path)
        want = types[os.path.splitext(path or "index.html")[1]]
        checks = {
            "status": (status, 200), "content-security-policy": (h.get("content-security-policy"), CSP),
            "x-frame-options": (h.get("x-frame-options"), "DENY"), "x-content-type-options": (h.get("x-content-type-options"), "nosniff"),
            "referrer-policy": (h.get("referrer-policy"), "no-referrer"), "cache-control": (h.get("cache-control"), "no-cache"),
            "content-type": ((h.get("content-type") or "").split(";")[0], want),
        }
        problems += [f"/admin/{path} {k}: {got!r}, expected {exp!r}" for k, (got, exp) in checks.items() if got != exp]
        if not h.get("etag"):
            problems.append(f"/admin/{path}: no ETag")
    assert not problems, "; ".join(problems)
    assert len(files) >= 5, f"index.html and its modules name only {sorted(files)}"
    return f"{len(files) + 2} paths"


def case_sign_in_wrong(svc, c, d):
    c.d.get(svc.base + "/admin/")
    c.in_view("view-signin")
    assert c.js("return document.activeElement.id") == "secret", "the Admin secret field has no focus"
    assert c.field("Admin secret").get_attribute("type") == "password"
    c.screenshot("signin")
    c.type_into("Admin secret", WRONG_SECRET)
    c.button("Sign in").click()
    c.wait("the reason for the refusal", lambda: "wrong secret" in c.alert_text("#signin-reason").lower())
    c.in_view("view-signin")
    assert not c.one("#top").is_displayed(), "the header shows although the secret was wrong"
    assert c.js("return sessionStorage.length") == 0, "a refused secret stayed in sessionStorage"
    c.screenshot("signin-refused")
    return c.alert_text("#signin-reason")


def case_sign_in_right(svc, c, d):
    c.type_into("Admin secret", ADMIN_SECRET)
    c.field("Admin secret").send_keys(Keys.ENTER)  # the keyboard way
    c.in_view("view-quotes")
    c.wait("who is signed in", lambda: c.one("#who").text == "Signed in as staff")
    stored = c.js("return Object.keys(sessionStorage).map(k => sessionStorage.getItem(k))")
    assert stored == [ADMIN_SECRET], f"sessionStorage holds {len(stored)} values, not the secret alone"
    assert not c.d.get_cookies(), f"cookies set: {c.d.get_cookies()}"
    assert ADMIN_SECRET not in c.d.current_url and ADMIN_SECRET not in c.d.page_source, "the secret is in the URL or the page"
    assert c.field("Admin secret").get_attribute("value") == "", "the secret stays in the form field"
    status, owed = svc.admin("GET", "followups")
    c.wait("the owed count", lambda: c.owed_count() == str(len(owed)))
    for name in ("Quotes", "Follow-ups", "Referral codes", "Financing"):
        c.d.find_element(By.XPATH, f"//nav//a[normalize-space()='{name}']")
    c.button("Sign out")
    return f"signed in as staff, {len(owed)} owed in the header"


def case_paging(svc, c, d):
    c.nav("Quotes")
    c.in_view("view-quotes")
    c.button("Search").click()
    c.wait("a full first page", lambda: len(c.rows("#quotes-table")) == 50)
    first = [r["id"] for r in c.rows("#quotes-table")]
    c.screenshot("quotes")
    c.button("Older").click()
    status, page1 = svc.admin("GET", "quotes?limit=500")
    everything = [str(q["id"]) for q in page1["quotes"]]
    c.wait("the older page", lambda: len(c.rows("#quotes-table")) == len(everything))
    ids = [r["id"] for r in c.rows("#quotes-table")]
    assert ids == everything, "the list with the older page differs from the API's, newest first"
    assert ids[:50] == first
    assert not c.d.find_elements(By.XPATH, "//button[normalize-space()='Older']")[0].is_displayed(), "Older shows on the last page"

    # Status and Since: from the day the quote two weeks back was stored.
    day = svc.admin("GET", f"quotes/{d.f_mid_consented}")[1]["created_at"][:10]
    want = [str(q["id"]) for q in svc.admin("GET", f"quotes?status=new&since={day}T00:00:00Z&limit=500")[1]["quotes"]]
    assert str(d.f_mid_consented) in want and str(d.f_old_referred) not in want, want
    Select(c.field("Status")).select_by_visible_text("new")
    c.js("arguments[0].value = arguments[1]", c.field("Since"), day)  # what the date picker sets
    c.button("Search").click()
    c.wait("the filtered list", lambda: [r["id"] for r in c.rows("#quotes-table")] == want[:50])
    Select(c.field("Status")).select_by_visible_text("Any")
    c.js("arguments[0].value = ''", c.field("Since"))
    return f"{len(first)} + {len(ids) - len(first)} rows; {len(want)} new since {day}"


def open_quote_by_email(c, address, qid, keyboard=False):
    c.nav("Quotes")
    c.in_view("view-quotes")
    c.type_into("E-mail", address)
    c.button("Search").click()
    c.wait(f"the one quote of {address}", lambda: [r["id"] for r in c.rows("#quotes-table")] == [str(qid)])
    row = f'#quotes-table tbody tr[data-id="{qid}"]'
    if keyboard:
        c.one(row + " a").send_keys(Keys.ENTER)  # the row's link
    else:
        c.one(row + " td:nth-child(4)").click()  # anywhere on the row
    c.in_view("view-quote")
    c.wait(f"quote {qid}'s detail", lambda: c.text("#quote-title") == f"Quote {qid}" and c.text("#quote-status"))


def detail_field(c, label):
    return c.js("""const dt = [...document.querySelectorAll('#quote-body dt')].find(e => e.textContent === arguments[0]);
                   return dt ? dt.nextElementSibling.textContent : null""", label)


def confirm_dialog(c, words):
    dialog = c.one("#confirm")
    c.wait("the confirmation", lambda: dialog.is_displayed())
    text = c.one("#confirm-text").text
    for w in words:
        assert w in text, f"the confirmation does not say {w!r}: {text!r}"
    return dialog


def case_convert(svc, c, d):
    open_quote_by_email(c, "ana.convert@console.test", d.convert)
    assert detail_field(c, "Referral") == "PT-WELCOME (pending)", detail_field(c, "Referral")
    assert re.fullmatch(r"\$\d{1,3}(,\d{3})*\.\d\d CAD", detail_field(c, "Estimate")), detail_field(c, "Estimate")
    c.button("Convert").click()
    dialog = confirm_dialog(c, ["converted", "PT-WELCOME", "granted", "sales"])
    c.screenshot("quote-confirm")
    c.button("Confirm", dialog).click()
    c.wait("the result", lambda: "Credits granted: yes" in c.text("#quote-result"))
    c.wait("the refreshed detail", lambda: c.text("#quote-status") == "converted"
           and detail_field(c, "Referral") == "PT-WELCOME (granted)")
    history = c.rows("#quote-history")
    assert len(history) == 1 and history[0]["cells"][1:3] == ["staff", "convert"], history
    status, q = svc.admin("GET", f"quotes/{d.convert}")
    assert (q["status"], q["redemption"]["status"]) == ("converted", "granted"), q
    wait_for("the referral credit alert", lambda: len(c_mail.find("Referral credits to apply", "ana.convert@console.test")) == 1)
    c.screenshot("quote-detail")
    c.nav("Quotes")
    c.wait("the refreshed list", lambda: c.rows("#quotes-table")[0]["cells"][2] == "converted")
    return "converted, redemption granted, one credit alert"


def case_close(svc, c, d):
    open_quote_by_email(c, "bo.close@console.test", d.close, keyboard=True)
    assert detail_field(c, "Referral") == "RIVERSIDE (pending)"
    # Keyboard: Enter on Close opens the dialog with Cancel focused; Escape
    # closes it and changes nothing.
    close = c.button("Close")
    close.send_keys(Keys.ENTER)
    confirm_dialog(c, ["closed", "RIVERSIDE", "voided"])
    assert c.js("return document.activeElement.id") == "confirm-cancel", "Cancel has no focus in the dialog"
    c.d.switch_to.active_element.send_keys(Keys.ESCAPE)
    c.wait("the dialog to close", lambda: not c.one("#confirm").is_displayed())
    assert c.js("return document.activeElement.id") == "quote-close", "focus did not come back to Close"
    assert svc.admin("GET", f"quotes/{d.close}")[1]["status"] == "new", "Escape changed the quote"
    c.button("Close").click()
    dialog = confirm_dialog(c, ["voided"])
    c.button("Cancel", dialog).click()
    assert svc.admin("GET", f"quotes/{d.close}")[1]["status"] == "new", "Cancel changed the quote"
    c.button("Close").click()
    dialog = confirm_dialog(c, ["voided"])
    c.button("Confirm", dialog).click()
    c.wait("the result", lambda: "Credits granted: no" in c.text("#quote-result"))
    c.wait("the refreshed detail", lambda: c.text("#quote-status") == "closed"
           and detail_field(c, "Referral") == "RIVERSIDE (void)")
    status, q = svc.admin("GET", f"quotes/{d.close}")
    assert (q["status"], q["redemption"]["status"]) == ("closed", "void"), q
    assert not c_mail.find("Referral credits to apply", "bo.close@console.test"), "a closed quote sent a credit alert"
    return "closed, redemption void"


def case_xss(svc, c, d):
    open_quote_by_email(c, "xss@console.test", d.xss)
    assert detail_field(c, "Name") == XSS_NAME, detail_field(c, "Name")
    assert detail_field(c, "Food bank") == XSS_FOODBANK, detail_field(c, "Food bank")
    c.nav("Quotes")
    c.wait("the list", lambda: c.rows("#quotes-table") and c.rows("#quotes-table")[0]["id"] == str(d.xss))
    shown = c.rows("#quotes-table")[0]["cells"][3]
    assert shown == XSS_NAME, f"the list shows the name as {shown!r}"
    time.sleep(0.5)  # an image error handler would have run by now
    assert c.js("return typeof window.__pwned") == "undefined", "the name's markup ran"
    assert not c.d.find_elements(By.CSS_SELECTOR, "main img, main script"), "the name became an element"
    c.check_clean("xss")
    return "shown as text, window.__pwned undefined"


def case_followups(svc, c, d):
    c.nav("Follow-ups")
    c.in_view("view-followups")
    status, owed = svc.admin("GET", "followups")
    c.wait("the owed table", lambda: [r["id"] for r in c.rows("#followups-table")] == [str(f["quote_id"]) for f in owed])
    row = [r for r in c.rows("#followups-table") if r["id"] == str(d.owed)]
    assert len(row) == 1 and row[0]["cells"][1] == "Sales alert" and int(row[0]["cells"][2]) >= 1, row
    assert "451" in row[0]["cells"][3], f"the last error is not shown: {row[0]['cells'][3]!r}"
    assert c.owed_count() == str(len(owed))
    assert not c_mail.find("New quote request", "owed@console.test"), "the refused alert was recorded as received"
    c_mail.accept(SALES)
    c.screenshot("followups")
    tr = c.one(f'#followups-table tbody tr[data-id="{d.owed}"]')
    c.button("Retry", tr).click()
    row_css = f'#followups-table tbody tr[data-id="{d.owed}"]'
    c.wait("the row to show queued", lambda: "queued" in (c.text(row_css) or ""), timeout=5)
    c.wait("the row to go", lambda: c.text(row_css) is None, timeout=60)
    status, owed = svc.admin("GET", "followups")
    assert not [f for f in owed if f["quote_id"] == d.owed], "the API still lists the alert as owed"
    c.wait("the owed count", lambda: c.owed_count() == str(len(owed)))
    time.sleep(1)  # a second send would arrive within this
    alerts = c_mail.find("New quote request", "owed@console.test")
    assert len(alerts) == 1, f"{len(alerts)} alerts received for the retried quote"
    assert alerts[0][0] == [SALES], alerts[0][0]
    c.check_clean("followups")
    return f"sent once, {len(owed)} still owed"


CODE_ERRORS = [
    # (code, partner, maximum uses, field whose message shows)
    ("X" * 65, "Console Partner", "", "#c-code-error"),
    ("pt-welcome", "Console Partner", "", "#c-code-error"),
    ("console-empty", "   ", "", "#c-partner-error"),
    ("console-zero", "Console Partner", "0", "#c-max-error"),
]


def case_codes(svc, c, d):
    c.nav("Referral codes")
    c.in_view("view-codes")
    c.wait("the codes", lambda: {"PT-WELCOME", "RIVERSIDE"} <= {r["id"] for r in c.rows("#codes-table")})
    before = svc.admin("GET", "referralCodes")[1]["codes"]
    shown = []
    for code, partner, max_uses, error_css in CODE_ERRORS:
        body = {"partner_name": partner, "code": code, "max_uses": int(max_uses) if max_uses else None}
        # The API's own answer to the same body is what the page must show.
        status, answer = svc.admin("POST", "referralCodes", body)
        assert status in (400, 409), f"{body} -> {status}"
        c.type_into("Code", code)
        c.type_into("Partner", partner)
        c.type_into("Maximum uses", max_uses)
        c.button("Create code").click()
        c.wait(f"the message for {code[:12]}", lambda: c.alert_text(error_css) == answer["error"])
        near = c.js("return document.querySelector(arguments[0]).closest('.field').contains(document.activeElement)", error_css)
        assert near, f"{error_css}: the message is not next to the focused field"
        others = [css for *_, css in CODE_ERRORS if css != error_css and c.alert_text(css)]
        assert not others, f"messages also in {others}"
        shown.append(answer["error"])
        if code == CODE_ERRORS[0][0]:
            c.screenshot("codes-error")
    assert svc.admin("GET", "referralCodes")[1]["codes"] == before, "a refused code changed the codes"

    c.type_into("Code", "console-spring")
    c.type_into("Partner", "Console Partner")
    c.type_into("Maximum uses", "5")
    c.button("Create code").click()
    c.wait("the new code's row", lambda: any(r["id"] == "CONSOLE-SPRING" for r in c.rows("#codes-table")))
    assert not any(c.alert_text(css) for *_, css in CODE_ERRORS), "an old message stayed"
    new = [x for x in svc.admin("GET", "referralCodes")[1]["codes"] if x["code"] == "CONSOLE-SPRING"]
    assert new and new[0]["active"] and new[0]["max_uses"] == 5 and new[0]["partner_name"] == "Console Partner", new
    tr = c.one('#codes-table tbody tr[data-id="CONSOLE-SPRING"]')
    c.button("Deactivate", tr).click()
    c.wait("Activate on the row", lambda: c.js(
        "const tr = document.querySelector('#codes-table tbody tr[data-id=\"CONSOLE-SPRING\"]');"
        "return !!tr && [...tr.querySelectorAll('button')].map(b => b.textContent).join() === 'Activate'"))
    new = [x for x in svc.admin("GET", "referralCodes")[1]["codes"] if x["code"] == "CONSOLE-SPRING"]
    assert not new[0]["active"], "the code is still active"
    c.screenshot("codes")
    return "shown: " + " | ".join(m[:40] for m in shown)


def case_chart(svc, c, d):
    c.nav("Financing")
    c.in_view("view-financing")
    report = svc.admin("GET", "reports/financing-referrals")[1]["referrals"]
    want = {}
    for r in report:
        series = "referred" if r.get("referred_at") else ("consented" if r["consented"] else "none")
        want.setdefault(iso_week(r["created_at"]), {"referred": 0, "consented": 0, "none": 0})[series] += 1
    c.wait("the chart", lambda: c.d.find_elements(By.CSS_SELECTOR, "#financing-chart svg g.week"))
    got = c.js("""return Object.fromEntries([...document.querySelectorAll('#financing-chart svg g.week')].map(g =>
        [g.dataset.week, Object.fromEntries([...g.querySelectorAll('rect[data-series]')].map(r =>
            [r.dataset.series, Number(r.dataset.count)]))]))""")
    assert got == want, f"chart {got} != report {want}"
    assert len(want) == 3, f"the data should span three weeks with data, not {sorted(want)}"
    texts = c.js("return [...document.querySelectorAll('#financing-chart svg text')].map(t => t.textContent)")
    for label in ("Referred", "Consented, not referred", "No consent", "Requests"):
        assert label in texts, f"the chart has no text {label!r}"
    c.screenshot("financing")
    return f"{len(want)} week groups: " + ", ".join(f"{w} {v['referred']}/{v['consented']}/{v['none']}" for w, v in sorted(want.items()))


def case_csv(svc, c, d):
    c.button("Download CSV").click()

    def downloaded():
        files = [f for f in glob.glob(os.path.join(c_downloads, "*.csv"))]
        return files if files and not glob.glob(os.path.join(c_downloads, "*.crdownload")) else None

    files = wait_for("the CSV download", downloaded)
    assert len(files) == 1, files
    with open(files[0], encoding="utf-8-sig", newline="") as f:
        text = f.read()
    assert text.endswith("\r\n"), "CSV lines end with CRLF"
    lines = list(csv.reader(io.StringIO(text)))
    header = c.js("return [...document.querySelectorAll('#financing-table thead th')].map(th => th.textContent)")
    table = [r["cells"] for r in c.rows("#financing-table")]
    assert lines[0] == header, f"CSV header {lines[0]} != table header {header}"
    unguarded = [[cell[1:] if cell[:2] in ("'=", "'+", "'-", "'@") else cell for cell in row] for row in lines[1:]]
    assert unguarded == table, "the CSV rows differ from the table's"
    report = svc.admin("GET", "reports/financing-referrals")[1]["referrals"]
    assert [row[0] for row in lines[1:]] == [str(r["quote_id"]) for r in report]
    guarded = [cell for row in lines[1:] for cell in row if cell and cell[0] in "=+-@"]
    assert not guarded, f"cells a spreadsheet would run: {guarded}"
    assert any(cell == "'=HYPERLINK(\"http://x.example\")" for row in lines for cell in row), "the formula cell is not guarded"
    assert any(cell == 'Pantry "North", East' for row in lines for cell in row), "quotes and commas did not survive"
    c.check_clean("csv")
    return f"{len(lines) - 1} rows, {os.path.basename(files[0])}"


def case_sign_out(svc, c, d):
    c.button("Sign out").click()
    c.in_view("view-signin")
    assert c.js("return sessionStorage.length") == 0, "the token outlived Sign out"
    left = c.js("return document.querySelectorAll('main tbody tr').length")
    assert left == 0, f"{left} table rows stay on the page after Sign out"
    # A later call with a token the server no longer takes (a secret
    # changed) brings back the sign-in form with the reason.
    c.js("sessionStorage.setItem('velkaro.adminToken', arguments[0])", WRONG_SECRET)
    c.d.get("about:blank")  # a load of the page, not a jump within it
    c.d.get(svc.base + "/admin/#codes")
    c.wait("the reason", lambda: "wrong secret" in c.alert_text("#signin-reason").lower())
    c.check_clean("sign-out")
    return "token gone, tables empty"


def case_not_configured(svc, c, d):
    global c_other_base
    other = Service(c_mail.port, {"ADMIN_API_SECRET": "CHANGEME"})
    c_other_base = other.base
    try:
        c.d.get(other.base + "/admin/")
        c.in_view("view-signin")
        c.type_into("Admin secret", ADMIN_SECRET)
        c.button("Sign in").click()
        c.wait("the reason", lambda: "not configured" in c.alert_text("#signin-reason"))
        text = c.alert_text("#signin-reason")
        c.check_clean("not-configured")
    finally:
        other.stop()
    return text


# The browser's own lines for the refusals that the cases provoke on
# purpose (the wrong secret, the refused codes, the copy without a secret),
# matched exactly.
def expected_log_lines(svc):
    resource = " - Failed to load resource: the server responded with a status of "
    return {
        f"{svc.base}/api/admin/whoami{resource}401 (Unauthorized)",
        f"{svc.base}/api/admin/referralCodes{resource}400 (Bad Request)",
        f"{svc.base}/api/admin/referralCodes{resource}409 (Conflict)",
        f"{c_other_base}/api/admin/whoami{resource}503 (Service Unavailable)",
    }


def case_browser_log(svc, c, d):
    c.collect_log()
    allowed = expected_log_lines(svc)
    bad, expected = [], 0
    for entry in c.log_lines:
        msg = entry.get("message", "")
        if entry.get("level") in ("SEVERE", "WARNING") or "Content Security Policy" in msg or "Refused to" in msg:
            if msg in allowed:
                expected += 1
            else:
                bad.append(f"{entry.get('level')}: {msg}")
    assert not bad, "browser log:\n  " + "\n  ".join(bad)
    return f"{len(c.log_lines)} entries, {expected} of them the provoked refusals (401, 400, 409, 503), nothing else"


CASES = [
    ("CSP and security headers on every /admin/ file", case_headers),
    ("sign-in with a wrong secret: refused with the reason", case_sign_in_wrong),
    ("sign-in with the right secret (Enter): header, token in sessionStorage only", case_sign_in_right),
    ("owed alert listed; Retry once mail accepts: row gone, one alert received", case_followups),
    ("quote list: a full page, then Older; the Status and Since filters", case_paging),
    ("find a quote by e-mail, open it, Convert: credits granted, status converted", case_convert),
    ("Close another (keyboard, Escape and Cancel change nothing): redemption voided", case_close),
    ("a name with markup shows as text and runs nothing", case_xss),
    ("referral codes: refused codes show the API's message by the field; create, deactivate", case_codes),
    ("financing chart: one bar group per week with data, counts as the report", case_chart),
    ("Download CSV: the table's rows, quoted and formula-guarded", case_csv),
    ("Sign out clears the token; a refused token returns to sign-in", case_sign_out),
    ("admin API not configured (503): the reason on the sign-in form", case_not_configured),
    ("browser log: no CSP violation or script error in any view", case_browser_log),
]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    for name in ("VELKARO_TEST_BINARY", "VELKARO_TEST_DB_SOCKET", "BRAMLOT_DB_SCHEMA", "redisAddr"):
        if not os.environ.get(name):
            print(f"{name} is not set: run this through scripts/test.sh", file=sys.stderr)
            return 1
    shots = sys.argv[1]
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    global c_mail, c_downloads
    c_downloads = tempfile.mkdtemp(prefix="velkaro-console-downloads-")
    reset_database()
    prepare_redis()
    c_mail = MailFake()
    svc = driver = None
    results = []
    try:
        svc = Service(c_mail.port)
        started = time.time()
        data = create_data(svc, c_mail)
        log(f"data: {len(data.others) + 9} quotes stored in {time.time() - started:.1f} s")
        driver = start_browser(c_downloads)
        console = Console(driver, svc, shots)
        for name, fn in CASES:
            t = time.time()
            try:
                detail = fn(svc, console, data)
                results.append((name, True))
                log(f"PASS  {name} ({time.time() - t:.1f} s){': ' + detail if detail else ''}")
            except Exception as e:  # every case is reported, the others still run
                results.append((name, False))
                msg = str(e) if isinstance(e, AssertionError) else "".join(traceback.format_exception(e)).strip()
                log(f"FAIL  {name} ({time.time() - t:.1f} s): {msg}")
                try:
                    console.collect_log()
                    driver.save_screenshot(os.path.join(shots, f"failed-{len(results):02d}.png"))
                    # The next case starts from a page without the failure's
                    # leftovers (reported already): no open dialog, no
                    # recorded violations.
                    driver.execute_script(RECOVER)
                except Exception:  # the browser itself may be gone
                    pass
    except Exception:
        log("FAIL  set-up: " + traceback.format_exc().strip())
        if svc:
            log("--- service log (last lines)\n" + "\n".join(svc.output().splitlines()[-40:]))
        return 1
    finally:
        if driver:
            driver.quit()
        if svc:
            failed = any(not ok for _, ok in results)
            if failed:
                log("--- service log (last lines)\n" + "\n".join(svc.output().splitlines()[-40:]))
            svc.stop()
        c_mail.stop()
        ports.release(os.getpid())
        shutil.rmtree(c_downloads, ignore_errors=True)
    passed = sum(ok for _, ok in results)
    log(f"{passed} of {len(CASES)} cases passed; screenshots in {shots}")
    return 0 if passed == len(CASES) else 1


if __name__ == "__main__":
    sys.exit(main())
