"""Admin API for tests (loopback clients only): configure behaviour, inject
faults, create accounts and tokens, and read back what was received."""

import json
import os
import shutil
import time

from ds_github import configure_releases
from ds_http import HttpError, Route
from ds_validate import PROVIDERS, UPLOAD_TYPES

FAULT_ROUTES = (
    "auth_config", "me", "frontend_url", "ingest_mode_get", "ingest_mode_put", "data_conflict",
    "skeletons", "existing", "migration_status", "migration_complete", "upload_urls", "upload",
    "github_releases", "github_latest", "github_tag", "github_asset", "github_download",
    "authorize", "token", "revoke",
)

CONFIG_TYPES = {
    "access_token_ttl": int,
    "upload_url_ttl": int,
    "auth_code_ttl": int,
    "refresh_rotation": bool,
    "require_user_agent": bool,
    "upload_status": int,
    "stats_mode_allowed_types": list,
    "default_account": str,
}


def _admin(pattern, name, func, method):
    return Route(method, r"/__admin" + pattern, "admin_" + name, func, faultable=False)


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class AdminMixin:
    admin_routes = [
        _admin(r"/health", "health", "a_health", "GET"),
        _admin(r"/reset", "reset", "a_reset", "POST"),
        _admin(r"/config", "config_get", "a_config_get", "GET"),
        _admin(r"/config", "config_set", "a_config_set", "POST"),
        _admin(r"/accounts", "accounts_list", "a_accounts_list", "GET"),
        _admin(r"/accounts", "accounts_add", "a_accounts_add", "POST"),
        _admin(r"/accounts/(?P<key>[^/]+)", "account_set", "a_account_set", "POST"),
        _admin(r"/tokens", "tokens_add", "a_tokens_add", "POST"),
        _admin(r"/tokens/expire", "tokens_expire", "a_tokens_expire", "POST"),
        _admin(r"/faults", "faults_list", "a_faults_list", "GET"),
        _admin(r"/faults", "faults_add", "a_faults_add", "POST"),
        _admin(r"/faults", "faults_clear", "a_faults_clear", "DELETE"),
        _admin(r"/uploads", "uploads", "a_uploads", "GET"),
        _admin(r"/skeletons", "skeletons", "a_skeletons", "GET"),
        _admin(r"/migration-completions", "migration_completions", "a_migration_completions", "GET"),
        _admin(r"/requests", "requests_list", "a_requests", "GET"),
        _admin(r"/requests", "requests_clear", "a_requests_clear", "DELETE"),
        _admin(r"/releases", "releases_list", "a_releases_list", "GET"),
        _admin(r"/releases", "releases_set", "a_releases_set", "POST"),
    ]

    def _admin_body(self):
        if not self.is_loopback_client():
            raise HttpError(403, "forbidden", "the admin API answers loopback clients only")
        raw = self.read_body()
        if not raw.strip():
            return {}
        try:
            obj = json.loads(raw)
        except ValueError as e:
            raise HttpError(400, "bad_request", f"admin body is not JSON: {e}")
        if not isinstance(obj, dict):
            raise HttpError(400, "bad_request", "admin body must be a JSON object")
        return obj

    def _admin_get(self):
        if not self.is_loopback_client():
            raise HttpError(403, "forbidden", "the admin API answers loopback clients only")

    def _account(self, key):
        acct = self.app.state.default_account() if key is None else self.app.state.find_account(key)
        if acct is None:
            raise HttpError(404, "not_found", f"no account {key!r}")
        return acct

    # -- general ------------------------------------------------------------

    def a_health(self):
        self._admin_get()
        app = self.app
        self.send_json(200, {
            "ok": True,
            "service_url": app.service_url,
            "idp_url": f"https://{app.idp_domain}",
            "github_api_url": f"{app.service_url}/github",
            "data_dir": app.data_dir,
            "cert": app.cert_path,
            "client_id": app.client_id,
        })

    def a_reset(self):
        self._admin_body()
        state = self.app.state
        with state.lock:
            state.reset()
            for sub in ("accounts", "rejected", "incoming", "github"):
                shutil.rmtree(os.path.join(self.app.data_dir, sub), ignore_errors=True)
        self.send_json(200, {"reset": True})

    def a_config_get(self):
        self._admin_get()
        with self.app.state.lock:
            self.send_json(200, dict(self.app.state.config))

    def a_config_set(self):
        body = self._admin_body()
        state = self.app.state
        for key, value in body.items():
            want = CONFIG_TYPES.get(key)
            if want is None:
                raise HttpError(400, "bad_request", f"unknown config key {key!r}")
            if (want is int and not _is_int(value)) or (want is not int and not isinstance(value, want)):
                raise HttpError(400, "bad_request", f"{key} must be of type {want.__name__}")
        if "stats_mode_allowed_types" in body and not all(t in UPLOAD_TYPES for t in body["stats_mode_allowed_types"]):
            raise HttpError(400, "bad_request", "stats_mode_allowed_types holds an unknown upload type")
        if "upload_status" in body and not 100 <= body["upload_status"] <= 599:
            raise HttpError(400, "bad_request", "upload_status must be an HTTP status")
        if "default_account" in body and state.find_account(body["default_account"]) is None:
            raise HttpError(400, "bad_request", f"no account {body['default_account']!r}")
        with state.lock:
            state.config.update(body)
            self.send_json(200, dict(state.config))

    # -- accounts and tokens -----------------------------------------------------

    def a_accounts_list(self):
        self._admin_get()
        with self.app.state.lock:
            self.send_json(200, [a.public() for a in self.app.state.accounts.values()])

    def a_accounts_add(self):
        body = self._admin_body()
        try:
            acct = self.app.state.add_account(body.get("email"), body.get("user_id"), body.get("org_id"),
                                              body.get("org_name"))
        except ValueError as e:
            raise HttpError(400, "bad_request", str(e))
        with self.app.state.lock:
            self._patch_account(acct, {k: v for k, v in body.items()
                                       if k not in ("email", "user_id", "org_id", "org_name")})
            self.send_json(200, acct.public())

    def a_account_set(self, key):
        body = self._admin_body()
        acct = self._account(key)
        with self.app.state.lock:
            self._patch_account(acct, body)
            self.send_json(200, acct.public())

    @staticmethod
    def _id_lists(value, providers, key):
        if not isinstance(value, dict) or not all(
                p in providers and isinstance(ids, list) and all(isinstance(i, str) and i for i in ids)
                for p, ids in value.items()):
            raise HttpError(400, "bad_request", f"{key} maps {'/'.join(providers)} to lists of session ids")
        return {p: set(ids) for p, ids in value.items()}

    def _patch_account(self, acct, body):
        for key, value in body.items():
            if key in ("ingest_mode", "migration_done", "cursor_has_data"):
                if not isinstance(value, bool):
                    raise HttpError(400, "bad_request", f"{key} must be a boolean")
                setattr(acct, key, value)
            elif key in ("org_id", "org_name", "email"):
                if not isinstance(value, str) or not value:
                    raise HttpError(400, "bad_request", f"{key} must be a non-empty string")
                setattr(acct, key, value)
            elif key == "migration_legacy":
                acct.migration_legacy.update(self._id_lists(value, ("claude", "codex"), key))
            elif key == "existing_sessions":
                acct.seeded_existing.update(self._id_lists(value, PROVIDERS, key))
            else:
                raise HttpError(400, "bad_request", f"unknown account field {key!r}")

    def a_tokens_add(self):
        body = self._admin_body()
        acct = self._account(body.get("account"))
        ttl = body.get("expires_in")
        if ttl is not None and not _is_int(ttl):
            raise HttpError(400, "bad_request", "expires_in must be an integer")
        app = self.app
        answer = app.state.issue_tokens(acct, app.client_id, ttl=ttl)
        expires_at = int(time.time()) + answer["expires_in"]
        answer.update({
            "expires_at": expires_at,
            "account": acct.public(),
            # The collector's credentials-file record, ready to be written.
            "credentials": {
                "access_token": answer["access_token"],
                "refresh_token": answer["refresh_token"],
                "expires_at": expires_at,
                "email": acct.email,
                "org_id": acct.org_id,
                "org_name": acct.org_name,
                "clerk_domain": app.idp_domain,
                "oauth_client_id": app.client_id,
            },
        })
        self.send_json(200, answer)

    def a_tokens_expire(self):
        body = self._admin_body()
        token = body.get("token")
        acct = self._account(body["account"]) if "account" in body else None
        if token is None and acct is None:
            raise HttpError(400, "bad_request", "give token or account")
        n = self.app.state.expire(token=token, account=acct)
        self.send_json(200, {"expired": n})

    # -- faults ---------------------------------------------------------------

    def a_faults_list(self):
        self._admin_get()
        self.send_json(200, self.app.state.list_faults())

    def a_faults_add(self):
        body = self._admin_body()
        route = body.get("route")
        if route not in FAULT_ROUTES:
            raise HttpError(400, "bad_request", f"route must be one of {', '.join(FAULT_ROUTES)}")
        count = body.get("count", 1)
        if not _is_int(count) or count < 1:
            raise HttpError(400, "bad_request", "count must be a positive integer")
        fault = {}
        if "status" in body:
            if not _is_int(body["status"]) or not 100 <= body["status"] <= 599:
                raise HttpError(400, "bad_request", "status must be an HTTP status")
            fault["status"] = body["status"]
        if "body" in body:
            fault["body"] = body["body"]
        if "headers" in body:
            if not isinstance(body["headers"], dict):
                raise HttpError(400, "bad_request", "headers must be an object")
            fault["headers"] = body["headers"]
        if "delay" in body:
            if not isinstance(body["delay"], (int, float)) or isinstance(body["delay"], bool) or body["delay"] < 0:
                raise HttpError(400, "bad_request", "delay must be a non-negative number of seconds")
            fault["delay"] = body["delay"]
        if body.get("close"):
            fault["close"] = True
        if "oauth_error" in body:
            if route != "authorize" or not isinstance(body["oauth_error"], str) or not body["oauth_error"]:
                raise HttpError(400, "bad_request", "oauth_error is a non-empty string for route authorize")
            fault["oauth_error"] = body["oauth_error"]
            if "error_description" in body:
                fault["error_description"] = str(body["error_description"])
        if not fault:
            raise HttpError(400, "bad_request", "a fault needs status, delay, close or oauth_error")
        self.app.state.add_fault(route, fault, count)
        self.send_json(200, self.app.state.list_faults())

    def a_faults_clear(self):
        self._admin_body()
        with self.app.state.lock:
            self.app.state.faults.clear()
        self.send_json(200, {})

    # -- records --------------------------------------------------------------------

    def _filtered(self, items, keys):
        out = []
        for item in items:
            if all(self.query_one(k) is None or str(item.get(k)) == self.query_one(k) for k in keys):
                out.append(item)
        return out

    def a_uploads(self):
        self._admin_get()
        with self.app.state.lock:
            items = list(self.app.state.uploads)
        self.send_json(200, self._filtered(items, ("account", "provider", "upload_type", "status")))

    def a_skeletons(self):
        self._admin_get()
        with self.app.state.lock:
            items = list(self.app.state.skeleton_posts)
        self.send_json(200, self._filtered(items, ("account", "provider")))

    def a_migration_completions(self):
        self._admin_get()
        with self.app.state.lock:
            items = list(self.app.state.migration_completions)
        self.send_json(200, self._filtered(items, ("account",)))

    def a_requests(self):
        self._admin_get()
        try:
            since = int(self.query_one("since", "0"))
        except ValueError:
            raise HttpError(400, "bad_request", "since must be an integer")
        with self.app.state.lock:
            items = [dict(r) for r in self.app.state.requests if r["seq"] > since]
        self.send_json(200, self._filtered(items, ("route", "server", "method")))

    def a_requests_clear(self):
        self._admin_body()
        with self.app.state.lock:
            self.app.state.requests.clear()
        self.send_json(200, {})

    def a_releases_list(self):
        self._admin_get()
        with self.app.state.lock:
            self.send_json(200, {repo: rels for repo, rels in self.app.state.releases.items()})

    def a_releases_set(self):
        body = self._admin_body()
        try:
            built = configure_releases(self.app, body.get("repo", "wyrlhaven/cli"), body.get("releases"))
        except (ValueError, OSError, KeyError, TypeError, AttributeError) as e:
            raise HttpError(400, "bad_request", f"releases: {e}")
        self.send_json(200, built)
