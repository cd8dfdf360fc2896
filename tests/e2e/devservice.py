"""The stand-in service (tools/devservice) for end-to-end tests.

Two pieces:

``DevService``
    One devservice.py process on free ports with its own data directory:
    ``start()`` / ``stop()``, the URLs it printed (``service_url``,
    ``idp_url``, ``cert``, ``data_dir``) and its admin API (``admin()`` plus
    shorthands: ``reset``, ``configure``, ``fault``, ``issue_tokens``,
    ``expire``, ``accounts``, ``create_account``, ``uploads``,
    ``skeletons``, ``requests``).

``DevServiceCase``
    A ``support.ScratchHome`` test case whose class starts one DevService
    (``cls.ds``) for all its tests and stops it afterwards. Before each test
    the service is reset, the scratch configuration directory gets a
    ``settings.toml`` whose ``api.url`` is the service, and the environment
    of every ``self.wyrl(...)`` run trusts the identity provider's
    certificate (``SSL_CERT_FILE``) and opens "browser" URLs with a small
    script that fetches the authorize URL and follows its redirect to the
    loopback callback (``BROWSER``). Helpers write and read credentials
    files and build the secrets list for leak checks.

Usage::

    from devservice import DevServiceCase

    class MyTest(DevServiceCase):
        def test_something(self):
            self.store_login()                 # credentials without a browser
            r = self.wyrl("auth", "status")
            self.assertEqual(r.code, 0, r)
            self.ds.fault("upload_urls", status=500)

A test class that needs a second service (for example a staff extra
endpoint) can start another ``DevService()`` in ``setUpClass`` and stop it in
``tearDownClass``.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from support import SOURCE_DIR, ScratchHome

DEVSERVICE = os.path.join(SOURCE_DIR, "tools", "devservice", "devservice.py")

# The "browser" that logs in: see its docstring for WYRL_E2E_BROWSER_MODE.
BROWSER = os.path.join(SOURCE_DIR, "tools", "devservice", "browser.py")


class DevService:
    """One stand-in service process on free ports."""

    def __init__(self, *extra_args):
        self.extra_args = list(extra_args)
        self.proc = None
        self.data_dir = None
        self.service_url = self.idp_url = self.cert = None

    def start(self):
        self.data_dir = tempfile.mkdtemp(prefix="wyrl-e2e-devservice-")
        self._log = open(os.path.join(self.data_dir, "devservice.log"), "w")
        self.proc = subprocess.Popen(
            [sys.executable, DEVSERVICE, "--port", "0", "--idp-port", "0", "--data", self.data_dir,
             *self.extra_args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log, text=True)
        info = {}
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            key, _, value = line.partition(": ")
            info[key] = value
        else:
            self.stop()
            raise RuntimeError("devservice did not start; see its log")
        self.service_url = info["service"]
        self.idp_url = info["idp"]
        self.cert = info["cert"]
        return self

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stdout.close()
            self.proc = None
        if self.data_dir is not None:
            self._log.close()
            shutil.rmtree(self.data_dir, ignore_errors=True)
            self.data_dir = None

    # -- admin API ----------------------------------------------------------

    def admin(self, method, path, body=None):
        """Calls /__admin/<path> and returns the decoded JSON answer."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.service_url + "/__admin/" + path.lstrip("/"), data=data,
                                     method=method)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                text = resp.read()
        except urllib.error.HTTPError as e:
            raise AssertionError(f"admin {method} {path}: {e.code} {e.read()!r}") from None
        return json.loads(text) if text else None

    def reset(self):
        self.admin("POST", "reset")

    def configure(self, **settings):
        return self.admin("POST", "config", settings)

    def fault(self, route, **fields):
        """The next requests of a route get this answer (see the README)."""
        return self.admin("POST", "faults", dict(route=route, **fields))

    def issue_tokens(self, account=None, expires_in=None):
        body = {}
        if account is not None:
            body["account"] = account
        if expires_in is not None:
            body["expires_in"] = expires_in
        return self.admin("POST", "tokens", body)

    def expire(self, token=None, account=None):
        body = {"token": token} if token is not None else {"account": account}
        return self.admin("POST", "tokens/expire", body)["expired"]

    def accounts(self):
        return self.admin("GET", "accounts")

    def create_account(self, email, **fields):
        return self.admin("POST", "accounts", dict(email=email, **fields))

    def uploads(self, **filters):
        return self.admin("GET", "uploads" + _query(filters))

    def skeletons(self, **filters):
        return self.admin("GET", "skeletons" + _query(filters))

    def requests(self, **filters):
        """Every non-admin request (route, method, path, query, headers, body, status)."""
        return self.admin("GET", "requests" + _query(filters))

    def service_get(self, path, token=None, user_agent="wyrl/e2e"):
        """A request to the service API; returns (status, decoded body or text)."""
        headers = {"User-Agent": user_agent}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        req = urllib.request.Request(self.service_url + path, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return resp.status, json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")


def _query(filters):
    filters = {k: v for k, v in filters.items() if v is not None}
    return "?" + urllib.parse.urlencode(filters) if filters else ""


def _listing(value):
    """Admin listings may come bare or wrapped in an object."""
    if isinstance(value, dict):
        for v in value.values():
            if isinstance(v, list):
                return v
    return value


class DevServiceCase(ScratchHome):
    """A scratch-HOME test case talking to one stand-in service per class."""

    service_args = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ds = DevService(*cls.service_args).start()

    @classmethod
    def tearDownClass(cls):
        cls.ds.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.ds.reset()
        os.makedirs(self.config_dir, exist_ok=True)
        self.write_settings()
        self.browser = BROWSER
        self.env["SSL_CERT_FILE"] = self.ds.cert
        self.env["BROWSER"] = self.browser

    # -- files ---------------------------------------------------------------

    def write_settings(self, extra=""):
        """settings.toml pointing at the service, plus any extra TOML."""
        with open(os.path.join(self.config_dir, "settings.toml"), "w") as f:
            f.write(f'[api]\nurl = "{self.ds.service_url}"\n{extra}')

    def credentials_path(self, profile=None):
        name = "credentials.json" if profile is None else f"credentials-{profile}.json"
        return os.path.join(self.config_dir, name)

    def credentials(self, profile=None):
        """The stored credentials as a dict, or None without a file."""
        try:
            with open(self.credentials_path(profile)) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def file_mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def store_login(self, account=None, expires_in=None, profile=None, **overrides):
        """Issues tokens through the admin API and writes them as a credentials
        file, as a browser login would have. Returns the credentials dict."""
        creds = self.ds.issue_tokens(account=account, expires_in=expires_in)["credentials"]
        creds.update(overrides)
        with open(self.credentials_path(profile), "w") as f:
            json.dump(creds, f, indent=2)
        os.chmod(self.credentials_path(profile), 0o600)
        return creds

    # -- assertions ------------------------------------------------------------

    def requests_of(self, route, since=None):
        return _listing(self.ds.requests(route=route, since=since))

    def assertNoSecrets(self, text, secrets, where):
        for s in secrets:
            if s:
                self.assertNotIn(s, text, f"a secret ({s[:6]}…) appears in {where}")

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return predicate()
