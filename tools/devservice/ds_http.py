"""HTTP plumbing shared by the service and the identity provider: routing,
fault injection, request recording, body handling and JSON answers.

Connection rule: a response is only followed by another request on the same
connection when the request body was consumed; otherwise the connection is
closed, so a rejected 1 GB upload is never read just to keep the socket."""

import json
import os
import re
import socket
import ssl
import sys
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_SMALL_BODY = 16 << 20
DRAIN_LIMIT = 8 << 20
LOG_BODY_LIMIT = 64 << 10


class HttpError(Exception):
    def __init__(self, status, code, message, extra=None, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.extra = extra or {}
        self.headers = headers or {}

    def body(self):
        out = {"error": self.code, "message": self.message}
        out.update(self.extra)
        return out


class Route:
    def __init__(self, method, pattern, name, func, faultable=True):
        self.method = method
        self.regex = re.compile("^" + pattern + "$")
        self.name = name
        self.func = func
        self.faultable = faultable


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, handler, app, name, ssl_context=None):
        super().__init__(addr, handler)
        self.app = app
        self.name = name
        if ssl_context is not None:
            # The handshake runs in the handler thread, so a client that never
            # completes it cannot stall the accept loop.
            self.socket = ssl_context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, socket.timeout, TimeoutError)):
            self.app.debug(f"{self.name}: connection from {client_address[0]} ended: {exc!r}")
            return
        self.app.log(f"{self.name}: unexpected error on a connection from {client_address[0]}: {exc!r}")
        if self.app.verbose:
            traceback.print_exc(file=sys.stderr)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "wyrl-devservice/1"
    sys_version = ""
    timeout = 120
    routes = []

    @property
    def app(self):
        return self.server.app

    def setup(self):
        super().setup()
        # Headers and body go out as separate writes: without this, Nagle's
        # rule holds the body back until the client's delayed ACK (~40 ms on
        # every answer).
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    # -- request framing --------------------------------------------------

    def parse_request(self):
        self._expect_pending = False
        return super().parse_request()

    def handle_expect_100(self):
        # "100 Continue" is sent only when a handler starts reading the body, so
        # a request rejected on its headers never makes the client send it.
        self._expect_pending = True
        return True

    def log_message(self, fmt, *args):
        self.app.debug(f"{self.server.name}: {self.address_string()} {fmt % args}")

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def _match(self, method, path):
        allowed = []
        for route in self.routes:
            m = route.regex.match(path)
            if not m:
                continue
            if route.method == method or (method == "HEAD" and route.method == "GET"):
                return route, {k: urllib.parse.unquote(v) for k, v in m.groupdict().items()}
            allowed.append(route.method)
        if allowed:
            raise HttpError(405, "method_not_allowed", f"{method} is not allowed on {path}",
                            headers={"Allow": ", ".join(sorted(set(allowed)))})
        raise HttpError(404, "not_found", f"no endpoint at {path}")

    def _dispatch(self, method):
        self._body_read = False
        self._body = None
        self._responded = False
        self._status = None
        self.fault = None
        parts = urllib.parse.urlsplit(self.path)
        self.url_path = parts.path
        try:
            self.query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        except ValueError:
            self.query = {}
        record = None
        if not self.url_path.startswith("/__admin/"):
            record = self.app.state.log_request({
                "time": time.time(),
                "server": self.server.name,
                "route": None,
                "method": method,
                "path": self.url_path,
                "query": parts.query,
                "headers": {k: v for k, v in self.headers.items()},
            })
        try:
            route, params = self._match(method, self.url_path)
            if record is not None:
                record["route"] = route.name
            if route.faultable:
                fault = self.app.state.take_fault(route.name)
                if fault is not None and self._apply_fault(fault):
                    return
            getattr(self, route.func)(**params)
        except HttpError as e:
            if not self._responded:
                self.send_json(e.status, e.body(), e.headers)
        except (ConnectionError, socket.timeout, TimeoutError, ssl.SSLError):
            self.close_connection = True
        except Exception as e:  # a bug here must not take the process down
            self.app.log(f"{self.server.name}: internal error on {method} {self.url_path}: {e!r}")
            traceback.print_exc(file=sys.stderr)
            if not self._responded:
                try:
                    self.send_json(500, {"error": "internal", "message": f"internal error: {e!r}"})
                except OSError:
                    self.close_connection = True
            else:
                self.close_connection = True
        finally:
            if record is not None:
                with self.app.state.lock:
                    record["status"] = self._status
                    if self._body is not None and len(self._body) <= LOG_BODY_LIMIT:
                        record["body"] = self._body.decode("utf-8", "replace")

    def _apply_fault(self, fault):
        """Returns True when the fault produced the answer."""
        delay = fault.get("delay") or 0
        if delay > 0:
            time.sleep(delay)
        if fault.get("close"):
            self.close_connection = True
            self._responded = True
            self._status = 0
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if "oauth_error" in fault:
            self.fault = fault
            return False
        if "status" not in fault:
            return False
        body = fault.get("body")
        headers = fault.get("headers") or {}
        if isinstance(body, (dict, list)):
            self.send_json(fault["status"], body, headers)
        elif isinstance(body, str):
            self.send_raw(fault["status"], body.encode("utf-8"), "text/plain; charset=utf-8", headers)
        else:
            self.send_raw(fault["status"], b"", None, headers)
        return True

    # -- request bodies ---------------------------------------------------

    def content_length(self):
        """Declared body length; None when the body is chunked."""
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            return None
        raw = self.headers.get("Content-Length")
        if raw is None:
            return 0
        try:
            n = int(raw.strip())
        except ValueError:
            raise HttpError(400, "bad_request", f"invalid Content-Length {raw!r}")
        if n < 0:
            raise HttpError(400, "bad_request", f"invalid Content-Length {raw!r}")
        return n

    def send_continue(self):
        if self._expect_pending:
            self._expect_pending = False
            self.send_response_only(100)
            self.end_headers()

    def read_body(self, limit=MAX_SMALL_BODY):
        length = self.content_length()
        if length is None:
            raise HttpError(411, "length_required", "chunked request bodies are not accepted; send Content-Length")
        if length > limit:
            raise HttpError(413, "too_large", f"request body of {length} bytes exceeds {limit}")
        self.send_continue()
        chunks = []
        left = length
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                self.close_connection = True
                raise HttpError(400, "bad_request", f"request body ended after {length - left} of {length} bytes")
            chunks.append(chunk)
            left -= len(chunk)
        self._body_read = True
        self._body = b"".join(chunks)
        return self._body

    def read_json(self):
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/json":
            raise HttpError(400, "bad_request", f"Content-Type must be application/json, got {ctype or 'none'}")
        body = self.read_body()
        try:
            obj = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise HttpError(400, "bad_request", f"body is not valid JSON: {e}")
        if not isinstance(obj, dict):
            raise HttpError(400, "bad_request", "body must be a JSON object")
        return obj

    def read_form(self):
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            raise HttpError(400, "invalid_request",
                            f"Content-Type must be application/x-www-form-urlencoded, got {ctype or 'none'}")
        body = self.read_body(1 << 20)
        try:
            pairs = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True, strict_parsing=bool(body))
        except (UnicodeDecodeError, ValueError) as e:
            raise HttpError(400, "invalid_request", f"malformed form body: {e}")
        form = {}
        for k, v in pairs:
            if k in form:
                raise HttpError(400, "invalid_request", f"parameter {k} given more than once")
            form[k] = v
        return form

    def _settle_body(self):
        """Before answering: drain a small unread body, else close afterwards."""
        if self._body_read:
            return
        try:
            length = self.content_length()
        except HttpError:
            length = None
        if length == 0:
            return
        if self._expect_pending or length is None or length > DRAIN_LIMIT:
            self.close_connection = True
            return
        try:
            left = length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                left -= len(chunk)
            self._body_read = left == 0
            if left:
                self.close_connection = True
        except OSError:
            self.close_connection = True

    # -- responses ----------------------------------------------------------

    def send_raw(self, status, body, content_type, headers=None):
        self._settle_body()
        self.send_response(status)
        if content_type and status not in (204, 304):
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and body and status not in (204, 304):
            self.wfile.write(body)
        self._responded = True
        self._status = status

    def send_json(self, status, obj, headers=None):
        body = json.dumps(obj, indent=None, separators=(",", ":")).encode("utf-8")
        self.send_raw(status, body, "application/json", headers)

    def send_text(self, status, text, headers=None):
        self.send_raw(status, text.encode("utf-8"), "text/plain; charset=utf-8", headers)

    def send_html(self, status, html, headers=None):
        self.send_raw(status, html.encode("utf-8"), "text/html; charset=utf-8", headers)

    def send_file(self, status, path, content_type, headers=None):
        self._settle_body()
        size = os.path.getsize(path)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.send_header("Content-Length", str(size))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            with open(path, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
        self._responded = True
        self._status = status

    # -- helpers --------------------------------------------------------------

    def query_one(self, name, default=None):
        vals = self.query.get(name)
        if not vals:
            return default
        if len(vals) > 1:
            raise HttpError(400, "bad_request", f"query parameter {name} given more than once")
        return vals[0]

    def is_loopback_client(self):
        host = self.client_address[0]
        return host.startswith("127.") or host in ("::1", "::ffff:127.0.0.1")
