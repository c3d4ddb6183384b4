"""Local stand-in for the hosted index service, for tests and offline use.

Run: python3 tests/service/server.py [--project-id P] [--project-key K]
                                     [--tls-cert CERT --tls-key KEY]
Binds 127.0.0.1 on a free port, prints "PORT <n>" as its first stdout line and serves until
SIGTERM/SIGINT or until its stdin reaches end of file. Nothing else is written to stdout.
"""

import argparse
import base64
import hmac
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from store import ActionError, Store

MANAGE_PATH = "/v1/manage"
_ANSWER_KEYS = {"status", "body", "bodyBase64", "headers", "delay", "drop", "truncate", "pass",
                "hang", "endless", "contentLength"}
_ENDLESS_CHUNK = b"x" * (64 << 10)


def _json_bytes(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


class Faults:
    """Scripted answers per action or path, used one per matching request."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = {}

    def clear(self):
        with self._lock:
            self._rules.clear()

    def add(self, desc):
        keys = [k for k in ("action", "path") if k in desc]
        answers = desc.get("answers")
        if len(keys) != 1 or not isinstance(desc[keys[0]], str):
            raise ActionError(400, "give exactly one of 'action' or 'path' as a string")
        if not isinstance(answers, list) or not answers or not all(
                isinstance(a, dict) and set(a) <= _ANSWER_KEYS for a in answers):
            raise ActionError(400, f"'answers' must be a non-empty list of objects with "
                                   f"keys from {sorted(_ANSWER_KEYS)}")
        for answer in answers:
            if not isinstance(answer.get("status", 200), int) or not isinstance(
                    answer.get("delay", 0), (int, float)):
                raise ActionError(400, "'status' must be an integer and 'delay' a number")
            length = answer.get("contentLength", 0)
            if not isinstance(length, int) or isinstance(length, bool) or length < 0:
                raise ActionError(400, "'contentLength' must be a non-negative integer")
        with self._lock:
            # A new script for the same action or path replaces the old one.
            self._rules[(keys[0], desc[keys[0]])] = {
                "answers": list(answers), "repeat": bool(desc.get("repeat"))}

    def take(self, action, path):
        """The next scripted answer for this request, or None to answer normally."""
        with self._lock:
            candidates = []
            if action is not None:
                candidates.append(self._rules.get(("action", action)))
            prefixes = sorted((p for kind, p in self._rules
                               if kind == "path" and path.startswith(p)), key=len, reverse=True)
            candidates += [self._rules[("path", p)] for p in prefixes]
            for rule in candidates:
                if rule is None:
                    continue
                if len(rule["answers"]) > 1 or (rule["answers"] and not rule["repeat"]):
                    return rule["answers"].pop(0)
                if rule["answers"]:
                    return rule["answers"][0]
            return None


class DoubleServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, args, tls_context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.project_id = args.project_id
        self.project_key = args.project_key
        self.store = Store(args.project_id, args.project_name, args.job_seconds, args.job_polls)
        self.faults = Faults()
        self.records = []
        self.records_lock = threading.Lock()
        if tls_context is not None:
            # Handshakes run in the handler threads, so a slow or refusing client
            # never stalls the accept loop.
            self.socket = tls_context.wrap_socket(self.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        scheme = "https" if tls_context is not None else "http"
        self.origin = f"{scheme}://127.0.0.1:{self.server_address[1]}"

    def handle_error(self, request, client_address):
        # Clients that hang up or refuse the certificate are part of the tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)

    def reset(self):
        self.store.reset()
        self.faults.clear()
        with self.records_lock:
            self.records.clear()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Without it a head and a body sent apart wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    server_version = "vorn-service-double"
    timeout = 120

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
        super().setup()

    def log_request(self, code="-", size="-"):
        pass  # Quiet by default; errors still go to stderr.

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = lambda self: self._handle()

    # ----- request flow -----

    def _handle(self):
        body = self._read_body()
        if body is None:
            return
        if self.path.startswith("/_control/"):
            return self._send_result(self._control)
        self._record(body)
        answer = self.server.faults.take(self._action_of(body), self.path) or {}
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("drop"):
            return self._drop()
        if answer.get("hang") and "status" not in answer:
            return self._hang()
        if answer.get("endless"):
            return self._send_endless(answer.get("contentLength"))
        if "status" in answer:
            payload = answer.get("body", "")
            if "bodyBase64" in answer:  # raw bytes, e.g. text that is not valid UTF-8
                data = base64.b64decode(answer["bodyBase64"])
                ctype = "application/octet-stream"
            elif isinstance(payload, str):
                data, ctype = payload.encode(), "text/plain; charset=utf-8"
            else:
                data, ctype = _json_bytes(payload), "application/json"
            return self._send(int(answer["status"]), data, ctype, answer.get("headers") or {},
                              truncate=bool(answer.get("truncate")), hang=bool(answer.get("hang")))
        status, data, ctype = self._route(body)
        self._send(status, data, ctype, {}, truncate=bool(answer.get("truncate")))

    def _route(self, body):
        """The normal answer: (status, bytes, content type)."""
        path, method = self.path, self.command
        try:
            if path == MANAGE_PATH:
                if method != "POST":
                    raise ActionError(405, f"{method} not allowed on {MANAGE_PATH}")
                status, value = self._manage(body)
            elif path.startswith("/uploads/"):
                if method != "PUT":
                    raise ActionError(405, f"{method} not allowed on upload URLs")
                status, value = 200, self.server.store.upload(path[len("/uploads/"):], body)
            elif path.startswith("/files/") and method == "GET":
                found = self.server.store.file(path)
                if found is None:
                    raise ActionError(404, "No such file")
                return 200, found[1], found[0]
            else:
                raise ActionError(404, f"No route for {method} {path}")
        except ActionError as err:
            status, value = err.status, {"error": str(err)}
        except Exception as err:  # a fault of the double itself: say so instead of hanging up
            self.log_error("internal error: %r", err)
            status, value = 500, {"error": f"service double failed: {err!r}"}
        return status, _json_bytes(value), "application/json"

    def _manage(self, raw):
        try:
            body = json.loads(raw.decode())
        except (UnicodeDecodeError, ValueError):
            raise ActionError(400, "Request body is not JSON") from None
        if not isinstance(body, dict) or not isinstance(body.get("action"), str):
            raise ActionError(400, "Request body must be an object with an 'action' string")
        action = body["action"]
        key = self.headers.get("X-Project-Key")  # header names are case-insensitive here
        if key is None:
            raise ActionError(401, "Missing project key")
        key_ok = hmac.compare_digest(key.encode(), self.server.project_key.encode())
        project_ok = body.get("projectId") == self.server.project_id
        if action == "validateCredentials":
            return 200, self.server.store.validate(key_ok and project_ok, body.get("projectId"))
        if not key_ok:
            raise ActionError(401, "Invalid project key")
        if not project_ok:
            raise ActionError(403, "Project key does not grant access to this project")
        if action == "reportUsage":
            return 200, {"ok": True}
        return self.server.store.dispatch(action, body, self.server.origin)

    def _control(self):
        server, path = self.server, self.path
        if path == "/_control/requests" and self.command == "GET":
            with server.records_lock:
                return list(server.records)
        if self.command != "POST":
            raise ActionError(405, f"{self.command} not allowed on {path}")
        desc = json.loads(self._body.decode() or "{}")
        if not isinstance(desc, dict):
            raise ActionError(400, "Control body must be a JSON object")
        if path == "/_control/reset":
            server.reset()
        elif path == "/_control/index":
            return server.store.put_index(desc)
        elif path == "/_control/fail":
            server.faults.add(desc)
        elif path == "/_control/config":
            server.store.configure(desc)
        else:
            raise ActionError(404, f"No control route {path}")
        return {"ok": True}

    # ----- helpers -----

    def _action_of(self, body):
        if self.path != MANAGE_PATH:
            return None
        try:
            action = json.loads(body.decode()).get("action")
        except (UnicodeDecodeError, ValueError, AttributeError):
            return None
        return action if isinstance(action, str) else None

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass  # trailers
                    break
                parts.append(self.rfile.read(size))
                self.rfile.readline()
            self._body = b"".join(parts)
        else:
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                self.send_error(400, "Bad Content-Length")
                return None
            self._body = self.rfile.read(length) if length > 0 else b""
        return self._body

    def _record(self, body):
        headers = {}
        for name, value in self.headers.items():
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        entry = {"method": self.command, "path": self.path, "headers": headers,
                 "body": base64.b64encode(body).decode()}
        with self.server.records_lock:
            self.server.records.append(entry)

    def _send_result(self, compute):
        try:
            status, value = 200, compute()
        except ActionError as err:
            status, value = err.status, {"error": str(err)}
        except (ValueError, TypeError, AttributeError) as err:
            status, value = 400, {"error": f"Control body is not valid: {err}"}
        self._send(status, _json_bytes(value), "application/json", {})

    def _send(self, status, data, ctype, headers, truncate=False, hang=False):
        self.send_response(status)
        given = {name.lower() for name in headers}
        if "content-type" not in given:
            self.send_header("Content-Type", ctype)
        bodiless = status < 200 or status in (204, 304)
        if bodiless:
            # No length may be declared here; close so that any body sent cannot be
            # mistaken for the next response on a reused connection.
            self.send_header("Connection", "close")
            self.close_connection = True
        elif "content-length" not in given:
            self.send_header("Content-Length", str(len(data) + (100 if truncate else 0)))
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.end_headers()
        self.wfile.write(data[:len(data) // 2] if truncate or hang else data)
        self.wfile.flush()
        if hang:
            self._hang()
        elif truncate:
            self._drop()

    def _hang(self):
        """Sends nothing more and keeps the connection open until the client closes it."""
        self.close_connection = True
        self.connection.settimeout(None)
        try:
            while self.connection.recv(1 << 16):
                pass
        except OSError:
            pass

    def _send_endless(self, content_length):
        """A 200 whose body never ends: as long as `content_length` declares, else until the
        client hangs up (no length: the body runs to the end of the connection)."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if content_length is not None:
            self.send_header("Content-Length", str(int(content_length)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        left = None if content_length is None else int(content_length)
        try:
            while left is None or left > 0:
                chunk = _ENDLESS_CHUNK if left is None else _ENDLESS_CHUNK[:left]
                self.wfile.write(chunk)
                if left is not None:
                    left -= len(chunk)
            self.wfile.flush()
        except OSError:
            pass  # the client hung up, as it should

    def _drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--project-id", default="test-project")
    parser.add_argument("--project-key", default="test-key")
    parser.add_argument("--project-name", default="Test Project")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--job-seconds", type=float, default=0.2,
                        help="a started build job completes after this long (default 0.2)")
    parser.add_argument("--job-polls", type=int, default=1,
                        help="... or at its N-th status request, whichever comes first "
                             "(default 1)")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="keep serving when stdin is closed (for background use)")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    server = DoubleServer(args, context)
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: sys.exit(0))
    try:
        sys.stdout.write(f"PORT {server.server_address[1]}\n")
        sys.stdout.flush()
        if not args.ignore_stdin:
            threading.Thread(target=_exit_on_stdin_eof, args=(server,), daemon=True).start()
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()


def _exit_on_stdin_eof(server):
    # The parent holds our stdin open; when it dies the pipe closes and we follow.
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        return  # no usable stdin: nothing to watch
    server.shutdown()


if __name__ == "__main__":
    main()
