"""A loopback stand-in for the Invoice Ninja API (v1) for the drill: client
groups, clients and quotes, kept in memory, with the token checked.

    python3 fake_invoiceninja.py PORT TOKEN

Answers on 127.0.0.1:PORT until killed; prints one line per request.
"""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
lock = threading.Lock()
groups, clients, quotes = [], [], []
next_id = [1]


def new_id(prefix):
    next_id[0] += 1
    return f"{prefix}{next_id[0]}"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, data):
        body = json.dumps({"data": data} if status < 400 else data).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.headers.get("X-API-TOKEN") != TOKEN:
            return self.answer(401, {"message": "Invalid token"})
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.answer(422, {"message": "bad json"})
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        with lock:
            if path == "/api/v1/group_settings" and self.command == "GET":
                return self.answer(200, list(groups))
            if path == "/api/v1/group_settings" and self.command == "POST":
                g = {"id": new_id("grp"), "name": body.get("name", "")}
                groups.append(g)
                return self.answer(200, g)
            if path == "/api/v1/clients" and self.command == "GET":
                f = (query.get("filter") or [""])[0].lower()
                found = [c for c in clients if f in c["name"].lower()
                         or any(f in ct.get("email", "").lower() for ct in c["contacts"])]
                return self.answer(200, found)
            if path == "/api/v1/clients" and self.command == "POST":
                c = {"id": new_id("cli"), "name": body.get("name", ""),
                     "group_settings_id": body.get("group_settings_id", ""),
                     "private_notes": body.get("private_notes", ""), "balance": 0,
                     "contacts": body.get("contacts") or []}
                clients.append(c)
                return self.answer(200, c)
            if path.startswith("/api/v1/clients/"):
                c = next((c for c in clients if c["id"] == path.rsplit("/", 1)[1]), None)
                if c is None:
                    return self.answer(404, {"message": "Record not found"})
                if self.command == "PUT":
                    for k in ("group_settings_id", "private_notes"):
                        if k in body:
                            c[k] = body[k]
                return self.answer(200, c)
            if path == "/api/v1/quotes" and self.command == "POST":
                if not any(c["id"] == body.get("client_id") for c in clients):
                    return self.answer(422, {"message": "The given data was invalid."})
                q = {"id": new_id("quo"), "number": str(1000 + len(quotes) + 1), "status_id": "1"}
                quotes.append(q)
                return self.answer(200, q)
        return self.answer(404, {"message": "Record not found"})

    do_GET = do_POST = do_PUT = handle_any

    def log_message(self, fmt, *args):
        print(fmt % args, flush=True)


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
