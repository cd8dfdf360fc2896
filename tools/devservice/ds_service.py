"""The Wyrlhaven service API as the collector uses it, plus the signed upload
endpoint whose URLs it hands out."""

import hashlib
import hmac
import json
import os
import secrets
import shutil
import time
import urllib.parse

from ds_admin import AdminMixin
from ds_github import GithubMixin
from ds_http import Handler, HttpError, Route
from ds_validate import (
    NON_SESSION_TYPES,
    PROVIDERS,
    STATUSLINE_TYPES,
    UPLOAD_TYPES,
    Invalid,
    check_file_name,
    provider_accepts,
    validate_skeleton_post,
    validate_upload,
)

UPLOAD_CONTENT_TYPE = "application/octet-stream"
COPY_CHUNK = 1 << 20

APP_PAGE = """<!doctype html>
<html><head><title>Wyrlhaven (local stand-in)</title></head>
<body style="font-family:sans-serif;padding:2em"><h1>Wyrlhaven</h1>
<p>Local development stand-in of the web app.</p></body></html>
"""


def sign_upload(key, account, provider, name, size, upload_type, exp, nonce):
    msg = "\n".join([account, provider, name, str(size), upload_type, str(exp), nonce]).encode("utf-8")
    return hmac.new(key, msg, hashlib.sha256).hexdigest()


class ServiceHandler(AdminMixin, GithubMixin, Handler):
    api_routes = [
        Route("GET", r"/api/auth/config", "auth_config", "h_auth_config"),
        Route("GET", r"/api/me", "me", "h_me"),
        Route("GET", r"/api/frontend-url", "frontend_url", "h_frontend_url"),
        Route("GET", r"/app(?:/.*)?", "app", "h_app", faultable=False),
        Route("GET", r"/api/settings/ingest-mode", "ingest_mode_get", "h_ingest_get"),
        Route("PUT", r"/api/settings/ingest-mode", "ingest_mode_put", "h_ingest_put"),
        Route("GET", r"/api/settings/ingest-mode/data-conflict", "data_conflict", "h_data_conflict"),
        Route("POST", r"/ai-usage/v1/ai-stats/sessions", "skeletons", "h_skeletons"),
        Route("GET", r"/ai-usage/v1/sessions/existing", "existing", "h_existing"),
        Route("GET", r"/ai-usage/v1/raw-logs/migration-status", "migration_status", "h_migration_status"),
        Route("POST", r"/ai-usage/v1/raw-logs/migration-complete", "migration_complete", "h_migration_complete"),
        Route("POST", r"/ai-usage/v1/(?P<provider>[^/]+)/upload-urls", "upload_urls", "h_upload_urls"),
        Route("PUT", r"/upload/(?P<account>[^/]+)/(?P<provider>[^/]+)/(?P<upload_type>[^/]+)/(?P<name>[^/]+)",
              "upload", "h_upload"),
    ]

    @property
    def routes(self):
        return self.api_routes + self.github_routes + self.admin_routes

    # -- shared checks ----------------------------------------------------

    def require_agent(self):
        if not self.app.state.config["require_user_agent"]:
            return
        ua = self.headers.get("User-Agent") or ""
        if not ua.startswith("wyrl/") or len(ua) == len("wyrl/"):
            raise HttpError(400, "bad_user_agent", f"User-Agent must be wyrl/<version>, got {ua!r}")

    def require_account(self):
        self.require_agent()
        auth = self.headers.get("Authorization")
        if auth is None:
            raise HttpError(401, "unauthorized", "missing Authorization header")
        if not auth.startswith("Bearer "):
            raise HttpError(401, "unauthorized", "Authorization must be a Bearer token")
        token = auth[len("Bearer "):]
        if not token:
            raise HttpError(401, "unauthorized", "empty bearer token")
        account, reason = self.app.state.authenticate(token)
        if account is None:
            raise HttpError(401, "unauthorized", reason)
        return account

    # -- identity and settings ----------------------------------------------

    def h_auth_config(self):
        self.require_agent()
        self.send_json(200, {"clerk_domain": self.app.idp_domain, "oauth_client_id": self.app.client_id})

    def h_me(self):
        a = self.require_account()
        self.send_json(200, {"org_id": a.org_id, "org_name": a.org_name, "email": a.email, "user_id": a.user_id})

    def h_frontend_url(self):
        self.require_agent()
        self.send_json(200, {"url": f"{self.app.service_url}/app"})

    def h_app(self):
        self.send_html(200, APP_PAGE)

    def h_ingest_get(self):
        a = self.require_account()
        self.send_json(200, {"ingest_mode": a.ingest_mode})

    def h_ingest_put(self):
        a = self.require_account()
        body = self.read_json()
        mode = body.get("ingest_mode")
        if not isinstance(mode, bool):
            raise HttpError(400, "bad_request", "ingest_mode must be a boolean")
        with self.app.state.lock:
            a.ingest_mode = mode
        self.send_json(200, {"ingest_mode": mode})

    def h_data_conflict(self):
        a = self.require_account()
        with self.app.state.lock:
            answer = a.data_conflict()
        self.send_json(200, answer)

    # -- sessions -----------------------------------------------------------

    def h_existing(self):
        a = self.require_account()
        with self.app.state.lock:
            ids = a.existing_sessions()
        self.send_json(200, {p: {"session_ids": ids[p]} for p in PROVIDERS})

    def h_migration_status(self):
        a = self.require_account()
        with self.app.state.lock:
            answer = a.migration_status()
        self.send_json(200, answer)

    def h_migration_complete(self):
        a = self.require_account()
        body = self.read_json()
        cli_version = body.get("cli_version")
        hostname = body.get("hostname")
        if not isinstance(cli_version, str) or not cli_version:
            raise HttpError(400, "bad_request", "cli_version must be a non-empty string")
        if not isinstance(hostname, str):
            raise HttpError(400, "bad_request", "hostname must be a string")
        with self.app.state.lock:
            a.migration_done = True
            self.app.state.migration_completions.append({
                "account": a.user_id,
                "cli_version": cli_version,
                "hostname": hostname,
                "keys": list(body.keys()),
                "received_at": time.time(),
            })
        self.send_json(200, {"done": True})

    def h_skeletons(self):
        a = self.require_account()
        body = self.read_json()
        try:
            provider, sessions = validate_skeleton_post(body)
        except Invalid as e:
            raise HttpError(400, "invalid_skeletons", str(e))
        if not a.ingest_mode:
            raise HttpError(409, "not_in_stats_mode", "account is not in stats mode; upload full content instead",
                            extra={"ingest_mode": False})
        state = self.app.state
        with state.lock:
            post_id = f"sk{len(state.skeleton_posts) + 1:06d}"
            record = {
                "id": post_id,
                "account": a.user_id,
                "provider": provider,
                "count": len(sessions),
                "received_at": time.time(),
                "sessions": sessions,
            }
            state.skeleton_posts.append(record)
            for s in sessions:
                if s["session_id"]:
                    a.skeleton_sessions[provider].add(s["session_id"])
        out_dir = os.path.join(self.app.data_dir, "accounts", a.user_id, provider, "skeletons")
        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, post_id + ".json"), "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump(record, f, indent=2)
        self.send_json(200, {"accepted": len(sessions)})

    # -- uploads ------------------------------------------------------------

    def h_upload_urls(self, provider):
        a = self.require_account()
        if provider not in PROVIDERS:
            raise HttpError(400, "bad_request", f"unknown provider {provider!r}")
        body = self.read_json()
        name = body.get("file_name")
        size = body.get("file_size")
        upload_type = body.get("upload_type")
        if upload_type not in UPLOAD_TYPES:
            raise HttpError(400, "bad_request", f"unknown upload_type {upload_type!r}")
        problem = check_file_name(name, upload_type) or provider_accepts(provider, upload_type)
        if problem:
            raise HttpError(400, "bad_request", problem)
        if not isinstance(size, int) or isinstance(size, bool) or size <= 0:
            raise HttpError(400, "bad_request", "file_size must be a positive integer")
        for key in ("hostname", "cli_version"):
            if key in body and (not isinstance(body[key], str) or body[key] == ""):
                raise HttpError(400, "bad_request", f"{key} must be a non-empty string or omitted")
        state = self.app.state
        with state.lock:
            in_stats = a.ingest_mode
            allowed = upload_type in state.config["stats_mode_allowed_types"]
            ttl = int(state.config["upload_url_ttl"])
        if in_stats and not allowed:
            raise HttpError(409, "stats_mode", "account is in stats mode: content uploads are disabled",
                            extra={"ingest_mode": True})
        exp = int(time.time()) + ttl
        nonce = secrets.token_hex(8)
        sig = sign_upload(state.hmac_key, a.user_id, provider, name, size, upload_type, exp, nonce)
        query = urllib.parse.urlencode({"size": size, "exp": exp, "id": nonce, "sig": sig})
        url = (f"{self.app.service_url}/upload/{a.user_id}/{provider}/{upload_type}/"
               f"{urllib.parse.quote(name, safe='')}?{query}")
        self.send_json(200, {
            "upload_url": url,
            "method": "PUT",
            "headers": {"Content-Type": UPLOAD_CONTENT_TYPE},
            "expires_in": ttl,
        })

    def _check_upload_request(self, account, provider, upload_type, name):
        """Everything that can be judged before the body arrives."""
        try:
            size = int(self.query_one("size", ""))
            exp = int(self.query_one("exp", ""))
        except ValueError:
            raise HttpError(403, "bad_signature", "upload URL is missing its size/exp parameters")
        nonce = self.query_one("id", "")
        sig = self.query_one("sig", "")
        want = sign_upload(self.app.state.hmac_key, account, provider, name, size, upload_type, exp, nonce)
        if not nonce or not hmac.compare_digest(sig, want):
            raise HttpError(403, "bad_signature", "upload URL signature does not match")
        if exp < time.time():
            raise HttpError(403, "expired", "upload URL has expired")
        if "Authorization" in self.headers:
            raise HttpError(400, "bad_request", "the upload URL is pre-signed: send no Authorization header")
        ctype = self.headers.get("Content-Type")
        if ctype != UPLOAD_CONTENT_TYPE:
            raise HttpError(400, "bad_request", f"Content-Type must be {UPLOAD_CONTENT_TYPE}, got {ctype!r}")
        length = self.content_length()
        if length is None:
            raise HttpError(411, "length_required", "send the file with a Content-Length, not chunked")
        if "Content-Length" not in self.headers:
            raise HttpError(411, "length_required", "Content-Length is required")
        if length != size:
            raise HttpError(400, "size_mismatch", f"Content-Length {length} does not match the signed size {size}")
        return size, nonce

    def h_upload(self, account, provider, upload_type, name):
        size, nonce = self._check_upload_request(account, provider, upload_type, name)
        app = self.app
        incoming = os.path.join(app.data_dir, "incoming")
        os.makedirs(incoming, exist_ok=True)
        part = os.path.join(incoming, f"{nonce}-{secrets.token_hex(4)}.part")
        self.send_continue()
        digest = hashlib.sha256()
        left = size
        try:
            with open(part, "wb") as out:
                while left > 0:
                    chunk = self.rfile.read(min(left, COPY_CHUNK))
                    if not chunk:
                        break
                    out.write(chunk)
                    digest.update(chunk)
                    left -= len(chunk)
        except OSError:
            left = left or 1
        if left:
            # The client went away mid-body; nobody is left to answer.
            self.close_connection = True
            self._responded = True
            os.unlink(part)
            app.log(f"upload {name}: body ended {left} bytes short")
            return
        self._body_read = True

        upload_id = app.state.next_upload_id()
        record = {
            "id": upload_id,
            "url_id": nonce,
            "account": account,
            "provider": provider,
            "upload_type": upload_type,
            "file_name": name,
            "size": size,
            "sha256": digest.hexdigest(),
            "received_at": time.time(),
        }
        final_dir = os.path.join(app.data_dir, "accounts", account, provider, upload_type)
        os.makedirs(final_dir, exist_ok=True)
        final = os.path.join(final_dir, name)
        unpacked = final + ".unpacked"
        shutil.rmtree(unpacked, ignore_errors=True)
        try:
            result = validate_upload(part, name, provider, upload_type, unpacked)
        except Exception as e:  # anything the readers choke on is the upload's fault
            reason = str(e) if isinstance(e, Invalid) else f"unreadable upload: {e!r}"
            shutil.rmtree(unpacked, ignore_errors=True)
            rejected = os.path.join(app.data_dir, "rejected")
            os.makedirs(rejected, exist_ok=True)
            kept = os.path.join(rejected, f"{nonce}-{name}")
            os.replace(part, kept)
            record.update({"status": "rejected", "reason": reason, "path": kept})
            with app.state.lock:
                app.state.uploads.append(record)
            raise HttpError(400, "malformed_upload", reason)
        os.replace(part, final)
        record.update({
            "status": "stored",
            "path": final,
            "unpacked_dir": unpacked,
            "kind": result["kind"],
            "artifacts": result["artifacts"],
            "warnings": result["warnings"],
        })
        session_ids = [art["session_id"] for art in result["artifacts"] if art.get("session_id")]
        record["session_ids"] = session_ids
        with app.state.lock:
            app.state.uploads.append(record)
            acct = app.state.find_account(account)
            if acct is not None:
                if upload_type not in NON_SESSION_TYPES:
                    acct.raw_sessions[provider].update(session_ids)
                if upload_type not in STATUSLINE_TYPES:
                    acct.content_uploads += 1
            status = int(app.state.config["upload_status"])
        with open(os.path.join(app.data_dir, "accounts", account, "uploads.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        if status == 204:
            self.send_raw(204, b"", None)
        else:
            self.send_json(status, {"stored": True, "upload_id": upload_id})
