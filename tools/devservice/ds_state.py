"""In-memory state of the stand-in: accounts, OAuth codes and tokens, faults,
and what was received. One lock guards everything; handlers hold it only for
short bookkeeping, never while streaming bodies."""

import base64
import collections
import hashlib
import re
import secrets
import threading
import time

from ds_validate import PROVIDERS, STATUSLINE_TYPES

ACCOUNT_ID_RE = re.compile(r"^[A-Za-z0-9_.-]{1,64}$")


def now():
    return time.time()


def pkce_challenge(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class Account:
    def __init__(self, user_id, email, org_id, org_name):
        self.user_id = user_id
        self.email = email
        self.org_id = org_id
        self.org_name = org_name
        self.ingest_mode = False  # True = stats mode
        self.migration_done = False
        # Sessions the service "knew" before raw uploads existed; the migration
        # status reports those of them that still lack a raw upload.
        self.migration_legacy = {"claude": set(), "codex": set()}
        self.cursor_has_data = False
        self.seeded_existing = {p: set() for p in PROVIDERS}
        self.raw_sessions = {p: set() for p in PROVIDERS}
        self.skeleton_sessions = {p: set() for p in PROVIDERS}
        self.content_uploads = 0

    def public(self):
        return {
            "user_id": self.user_id,
            "email": self.email,
            "org_id": self.org_id,
            "org_name": self.org_name,
            "ingest_mode": self.ingest_mode,
            "migration_done": self.migration_done,
            "migration_legacy": {p: sorted(s) for p, s in self.migration_legacy.items()},
            "cursor_has_data": self.cursor_has_data,
            "existing_sessions": self.existing_sessions(),
            "content_uploads": self.content_uploads,
        }

    def existing_sessions(self):
        return {
            p: sorted(self.seeded_existing[p] | self.raw_sessions[p] | self.skeleton_sessions[p])
            for p in PROVIDERS
        }

    def migration_status(self):
        return {
            "done": self.migration_done,
            "claude": {"missing_session_ids": sorted(self.migration_legacy["claude"] - self.raw_sessions["claude"])},
            "codex": {"missing_session_ids": sorted(self.migration_legacy["codex"] - self.raw_sessions["codex"])},
            "cursor": {"has_data": self.cursor_has_data},
        }

    def data_conflict(self):
        if self.ingest_mode and self.content_uploads:
            return {
                "conflict": True,
                "ingest_mode": True,
                "conflicting_source": "raw_uploads",
                "recommended_action": "review_existing_content",
                "message": "This account already holds full session content uploaded before stats mode "
                "was turned on; it stays on the server until you delete it from the dashboard.",
            }
        skeleton_only = sum(len(self.skeleton_sessions[p] - self.raw_sessions[p]) for p in PROVIDERS)
        if not self.ingest_mode and skeleton_only:
            return {
                "conflict": True,
                "ingest_mode": False,
                "conflicting_source": "skeletons",
                "recommended_action": "upload_existing",
                "message": f"{skeleton_only} session(s) were recorded in stats mode and hold skeletons only. "
                "Upload their full content to complete them.",
            }
        return {
            "conflict": False,
            "ingest_mode": self.ingest_mode,
            "conflicting_source": "",
            "recommended_action": "",
            "message": "",
        }


class State:
    def __init__(self, defaults):
        self.lock = threading.RLock()
        self.defaults = dict(defaults)
        self.hmac_key = secrets.token_bytes(32)
        self.reset()

    # -- lifecycle -------------------------------------------------------

    def reset(self):
        with self.lock:
            d = self.defaults
            self.config = {
                "access_token_ttl": d["access_token_ttl"],
                "upload_url_ttl": 900,
                "auth_code_ttl": 600,
                "refresh_rotation": True,
                "require_user_agent": True,
                "upload_status": 200,
                "stats_mode_allowed_types": sorted(STATUSLINE_TYPES),
                "default_account": d["default_email"],
            }
            self.accounts = {}
            self.add_account(d["default_email"], "user_dev", "org_dev", d["default_org_name"])
            self.codes = {}
            self.grants = {}
            self.access_tokens = {}
            self.refresh_tokens = {}
            self.faults = collections.defaultdict(collections.deque)
            self.requests = collections.deque(maxlen=10000)
            self.request_seq = 0
            self.uploads = []
            self.skeleton_posts = []
            self.migration_completions = []
            self.upload_seq = 0
            self.releases = {}
            self.assets = {}
            self.asset_seq = 0

    # -- accounts --------------------------------------------------------

    def add_account(self, email, user_id=None, org_id=None, org_name=None):
        with self.lock:
            if not isinstance(email, str) or "@" not in email:
                raise ValueError("email must be an e-mail address")
            if self.find_account(email):
                raise ValueError(f"account {email} already exists")
            user_id = user_id or "user_" + hashlib.sha256(email.encode()).hexdigest()[:12]
            if not ACCOUNT_ID_RE.match(user_id):
                raise ValueError("user_id may hold only letters, digits, '_', '.', '-'")
            if user_id in self.accounts:
                raise ValueError(f"user_id {user_id} already exists")
            acct = Account(user_id, email, org_id or "org_dev", org_name or "Dev Org")
            self.accounts[user_id] = acct
            return acct

    def find_account(self, key):
        """An account by user_id or e-mail."""
        with self.lock:
            if key in self.accounts:
                return self.accounts[key]
            for a in self.accounts.values():
                if a.email == key:
                    return a
            return None

    def default_account(self):
        return self.find_account(self.config["default_account"])

    # -- OAuth -----------------------------------------------------------

    def new_code(self, account, client_id, redirect_uri, challenge, scope):
        with self.lock:
            code = "code_" + secrets.token_urlsafe(24)
            self.codes[code] = {
                "account": account.user_id,
                "client_id": client_id,
                "redirect_uri": redirect_uri,
                "challenge": challenge,
                "scope": scope,
                "expires_at": now() + self.config["auth_code_ttl"],
                "used": False,
            }
            return code

    def redeem_code(self, code, client_id, redirect_uri, verifier):
        """Returns (account, None) or (None, reason). A code is spent by its first
        presentation, whether or not that succeeds."""
        with self.lock:
            rec = self.codes.get(code)
            if rec is None:
                return None, "unknown authorization code"
            if rec["used"]:
                return None, "authorization code already used"
            rec["used"] = True
            if rec["expires_at"] < now():
                return None, "authorization code expired"
            if rec["client_id"] != client_id:
                return None, "authorization code was issued to another client"
            if rec["redirect_uri"] != redirect_uri:
                return None, "redirect_uri does not match the authorization request"
            if not re.fullmatch(r"[A-Za-z0-9._~-]{43,128}", verifier or ""):
                return None, "code_verifier must be 43-128 unreserved characters"
            if not secrets.compare_digest(pkce_challenge(verifier), rec["challenge"]):
                return None, "PKCE verification failed"
            return self.accounts.get(rec["account"]), None

    def issue_tokens(self, account, client_id, ttl=None, grant=None, with_refresh=True):
        with self.lock:
            ttl = self.config["access_token_ttl"] if ttl is None else ttl
            if grant is None:
                grant = "grant_" + secrets.token_hex(8)
                self.grants[grant] = {"account": account.user_id, "revoked": False}
            access = "wat_" + secrets.token_urlsafe(32)
            self.access_tokens[access] = {
                "account": account.user_id,
                "grant": grant,
                "expires_at": now() + ttl,
                "revoked": False,
            }
            out = {"access_token": access, "token_type": "Bearer", "expires_in": int(ttl), "scope": "profile email"}
            if with_refresh:
                refresh = "wrt_" + secrets.token_urlsafe(32)
                self.refresh_tokens[refresh] = {
                    "account": account.user_id,
                    "grant": grant,
                    "client_id": client_id,
                    "status": "active",
                }
                out["refresh_token"] = refresh
            return out

    def refresh(self, token, client_id):
        """Returns (token answer, None) or (None, reason)."""
        with self.lock:
            rec = self.refresh_tokens.get(token)
            if rec is None:
                return None, "unknown refresh token"
            if self.grants[rec["grant"]]["revoked"] or rec["status"] == "revoked":
                return None, "refresh token has been revoked"
            if rec["status"] == "used":
                return None, "refresh token was already used (rotated)"
            if rec["status"] == "expired":
                return None, "refresh token has expired"
            if rec["client_id"] != client_id:
                return None, "refresh token was issued to another client"
            account = self.accounts.get(rec["account"])
            if account is None:
                return None, "account no longer exists"
            rotate = self.config["refresh_rotation"]
            if rotate:
                rec["status"] = "used"
            return self.issue_tokens(account, client_id, grant=rec["grant"], with_refresh=rotate), None

    def revoke(self, token):
        """Revokes the whole grant the token belongs to; False for unknown tokens."""
        with self.lock:
            rec = self.access_tokens.get(token) or self.refresh_tokens.get(token)
            if rec is None:
                return False
            self.grants[rec["grant"]]["revoked"] = True
            return True

    def authenticate(self, token):
        """Returns (account, None) or (None, reason)."""
        with self.lock:
            rec = self.access_tokens.get(token)
            if rec is None:
                return None, "unknown access token"
            if rec["revoked"] or self.grants[rec["grant"]]["revoked"]:
                return None, "access token has been revoked"
            if rec["expires_at"] <= now():
                return None, "access token has expired"
            account = self.accounts.get(rec["account"])
            if account is None:
                return None, "account no longer exists"
            return account, None

    def expire(self, token=None, account=None):
        """Expires one token (access or refresh) or every access token of an
        account; returns how many tokens changed."""
        with self.lock:
            n = 0
            if token is not None:
                if token in self.access_tokens:
                    self.access_tokens[token]["expires_at"] = now() - 1
                    n += 1
                if token in self.refresh_tokens:
                    self.refresh_tokens[token]["status"] = "expired"
                    n += 1
            if account is not None:
                for rec in self.access_tokens.values():
                    if rec["account"] == account.user_id:
                        rec["expires_at"] = now() - 1
                        n += 1
            return n

    # -- faults ------------------------------------------------------------

    def add_fault(self, route, fault, count):
        with self.lock:
            for _ in range(count):
                self.faults[route].append(dict(fault))

    def take_fault(self, route):
        with self.lock:
            q = self.faults.get(route)
            if q:
                return q.popleft()
            return None

    def list_faults(self):
        with self.lock:
            return {r: list(q) for r, q in self.faults.items() if q}

    # -- records -----------------------------------------------------------

    def next_upload_id(self):
        with self.lock:
            self.upload_seq += 1
            return f"up{self.upload_seq:06d}"

    def log_request(self, entry):
        with self.lock:
            self.request_seq += 1
            entry["seq"] = self.request_seq
            self.requests.append(entry)
            return entry
