"""Logging in, keeping tokens fresh and logging out, against the stand-in
service: the browser login with its failure modes, refresh before use and
after a rejected upload, two processes sharing one refresh token, logout,
the staff dev profiles, and no secret in any log line or message."""

import json
import os
import shutil
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

from devservice import DevService, DevServiceCase
from support import CORPUS_DIR, WYRL_BIN, require

DASH = "\u2014"
UTC = {"TZ": "UTC"}
CRED_KEYS = ["access_token", "refresh_token", "expires_at", "email", "org_id", "org_name",
             "clerk_domain", "oauth_client_id"]
CLAUDE_SAMPLE = os.path.join(CORPUS_DIR, "agents", "claude", "d-kimuson-claude-code-viewer",
                             "projects", "sample-project")


def expiry_line(expires_at):
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(expires_at))


class AuthCase(DevServiceCase):
    def idp_host(self, ds=None):
        return urllib.parse.urlsplit((ds or self.ds).idp_url).netloc

    def form_of(self, request):
        return urllib.parse.parse_qs(request.get("body") or "")

    def token_requests(self, grant=None):
        reqs = self.requests_of("token")
        if grant is not None:
            reqs = [r for r in reqs if self.form_of(r).get("grant_type") == [grant]]
        return reqs

    def log_text(self):
        path = os.path.join(self.data_dir, "wyrl.log")
        return self.read(path) if os.path.exists(path) else ""

    def post_idp(self, path, form, ds=None):
        """A form post to the identity provider; returns (status, body)."""
        ctx = ssl.create_default_context(cafile=(ds or self.ds).cert)
        req = urllib.request.Request((ds or self.ds).idp_url + path,
                                     data=urllib.parse.urlencode(form).encode(), method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=30) as resp:
                return resp.status, resp.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def upload_with_sync(self):
        """Puts one Claude Code session under HOME and runs a backfill of
        everything."""
        target = os.path.join(self.home, ".claude", "projects", "sample-project")
        if not os.path.isdir(target):
            shutil.copytree(CLAUDE_SAMPLE, target)
        return self.wyrl("sync", "backfill", "--all", "--provider", "claude", env={"LOG_LEVEL": "debug"})


class BrowserLoginTest(AuthCase):
    def test_login_saves_every_field_and_status_prints_the_line(self):
        r = self.wyrl("auth", env=UTC)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "")
        head = "Fetching auth configuration... done.\n\nOpen this URL to authenticate:\n\n  https://"
        tail = ("\n\nWaiting for authentication in browser...\nExchanging code for token... done.\n"
                "Fetching user info... done.\n\nLogged in as dev@example.com (Dev Org)\n")
        self.assertTrue(r.out.startswith(head), r.out)
        self.assertTrue(r.out.endswith(tail), r.out)

        # The authorize request: PKCE S256, the scope, a loopback redirect, a state.
        (authorize,) = self.requests_of("authorize")
        q = urllib.parse.parse_qs(authorize["query"])
        self.assertEqual(q["code_challenge_method"], ["S256"])
        self.assertEqual(q["scope"], ["profile email"])
        self.assertEqual(q["response_type"], ["code"])
        self.assertRegex(q["redirect_uri"][0], r"^http://127\.0\.0\.1:\d+/callback$")
        self.assertEqual(len(q["state"][0]), 22)
        self.assertEqual(len(q["code_challenge"][0]), 43)
        self.assertIn(authorize["query"], r.out)

        path = self.credentials_path()
        self.assertEqual(self.file_mode(path), 0o600)
        text = self.read(path)
        self.assertFalse(text.endswith("\n"))
        creds = json.loads(text)
        self.assertEqual(list(creds), CRED_KEYS)
        (account,) = self.ds.accounts()
        self.assertEqual((creds["email"], creds["org_id"], creds["org_name"]),
                         (account["email"], account["org_id"], account["org_name"]))
        self.assertEqual(creds["clerk_domain"], self.idp_host())
        self.assertEqual(creds["oauth_client_id"], "wyrl-dev-client")
        self.assertAlmostEqual(creds["expires_at"], time.time() + 3600, delta=60)
        self.assertEqual(self.ds.service_get("/api/me", creds["access_token"])[0], 200)
        self.assertTrue(creds["refresh_token"])
        self.assertEqual(json.dumps(creds, indent=2), text)

        r = self.wyrl("auth", "status", env=UTC)
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(r.out, f"Logged in as dev@example.com (Dev Org) (token expires "
                                f"{expiry_line(creds['expires_at'])})\n")

        r = self.wyrl("auth")
        self.assertEqual((r.code, r.out), (0, "Already authenticated as dev@example.com (Dev Org)\n"), r)
        self.assertEqual(len(self.requests_of("authorize")), 1)

        r = self.wyrl("auth", "--force")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.requests_of("authorize")), 2)
        self.assertNotEqual(self.credentials()["access_token"], creds["access_token"])

    def test_failed_logins_end_with_their_message_and_save_nothing(self):
        cases = [
            ("state mismatch", {"WYRL_E2E_BROWSER_MODE": "tamper-state"}, None,
             f"Error: state mismatch {DASH} possible CSRF attack, aborting\n"),
            ("provider error", {}, dict(route="authorize", oauth_error="access_denied"),
             "Error: oauth error: access_denied\n"),
            ("timeout", {"WYRL_E2E_BROWSER_MODE": "ignore", "WYRL_TEST_LOGIN_TIMEOUT_MS": "1500"}, None,
             "Error: authentication timed out after 5 minutes\n"),
        ]
        for name, env, fault, want in cases:
            for existing in (False, True):
                with self.subTest(name, existing=existing):
                    self.ds.reset()
                    before = None
                    if existing:
                        self.store_login()
                        before = self.read(self.credentials_path())
                    elif os.path.exists(self.credentials_path()):
                        os.remove(self.credentials_path())
                    if fault:
                        self.ds.fault(**fault)
                    r = self.wyrl("auth", "--force", env=env)
                    self.assertEqual(r.code, 1, r)
                    self.assertEqual(r.err, want)
                    self.assertIn("Waiting for authentication in browser...\n", r.out)
                    self.assertNotIn("Exchanging code", r.out)
                    self.assertEqual(self.token_requests("authorization_code"), [])
                    if existing:
                        self.assertEqual(self.read(self.credentials_path()), before)
                    else:
                        self.assertIsNone(self.credentials())

    def test_user_info_failure_still_saves_the_tokens(self):
        self.ds.fault("me", status=500, body={"error": "boom"})
        r = self.wyrl("auth")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Fetching user info... \nWarning: could not fetch user info: /api/me returned 500\n"
                      "You may need to join an organization on the Wyrlhaven web app.\n"
                      "\nAuthenticated.\n", r.out)
        creds = self.credentials()
        self.assertEqual((creds["email"], creds["org_id"], creds["org_name"]), ("", "", ""))
        self.assertTrue(creds["access_token"] and creds["refresh_token"])

    def test_untrusted_provider_certificate_is_reported_plainly(self):
        system_bundle = "/etc/ssl/certs/ca-certificates.crt"
        require(self, os.path.exists(system_bundle), f"no system CA bundle at {system_bundle}")
        self.store_login(expires_in=10)
        r = self.wyrl("auth", "status", env={"SSL_CERT_FILE": system_bundle})
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r'^Token refresh failed: refreshing token: token request: Post '
                                r'"https://localhost:\d+/oauth/token": TLS certificate verification failed: ')


class TokenRefreshTest(AuthCase):
    def test_expired_token_is_refreshed_before_use_and_rotation_saved(self):
        old = self.store_login(expires_in=120)  # inside the five-minute margin
        r = self.wyrl("auth", "status", env=UTC)
        self.assertEqual(r.code, 0, r)
        new = self.credentials()
        self.assertNotEqual(new["access_token"], old["access_token"])
        self.assertNotEqual(new["refresh_token"], old["refresh_token"])
        self.assertAlmostEqual(new["expires_at"], time.time() + 3600, delta=60)
        for key in ("email", "org_id", "org_name", "clerk_domain", "oauth_client_id"):
            self.assertEqual(new[key], old[key])
        self.assertEqual(self.file_mode(self.credentials_path()), 0o600)
        self.assertEqual(r.out, f"Logged in as dev@example.com (Dev Org) (token expires "
                                f"{expiry_line(new['expires_at'])})\n")
        (refresh,) = self.token_requests("refresh_token")
        self.assertEqual(self.form_of(refresh)["refresh_token"], [old["refresh_token"]])
        # Fresh now: no further refresh.
        self.assertEqual(self.wyrl("auth", "status").code, 0)
        self.assertEqual(len(self.token_requests("refresh_token")), 1)
        # The old refresh token is spent; the saved one is the live one.
        status, _ = self.post_idp("/oauth/token", {"grant_type": "refresh_token",
                                                   "client_id": "wyrl-dev-client",
                                                   "refresh_token": old["refresh_token"]})
        self.assertEqual(status, 400)
        self.assertEqual(self.ds.service_get("/api/me", new["access_token"])[0], 200)

    def test_status_asks_the_service_and_names_a_revoked_login(self):
        def revoke(creds):
            self.post_idp("/oauth/token/revoke", {"token": creds["refresh_token"],
                                                  "client_id": "wyrl-dev-client"})

        def unreachable(_):
            sock = socket.socket()
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
            sock.close()
            with open(os.path.join(self.config_dir, "settings.toml"), "w") as f:
                f.write(f'[api]\nurl = "http://127.0.0.1:{port}"\n')

        revoked = ('^The service no longer accepts the login of dev@example\\.com \\(Dev Org\\): .+\\. '
                   'Run "wyrl auth --force" to log in again\\.\n$')
        cases = [
            ("revoked", revoke, revoked),
            # The service refuses the access token, its refresh works: still logged in.
            ("access token refused", lambda c: self.ds.expire(token=c["access_token"]), None),
            # The service cannot be asked: the stored login is all there is to show.
            ("service unreachable", unreachable, None),
        ]
        for name, inject, want in cases:
            with self.subTest(name):
                self.write_settings()
                creds = self.store_login()
                inject(creds)
                r = self.wyrl("auth", "status", env=UTC)
                self.assertEqual((r.code, r.err), (0, ""), r)
                if want is None:
                    self.assertEqual(r.out, "Logged in as dev@example.com (Dev Org) (token expires "
                                            f"{expiry_line(self.credentials()['expires_at'])})\n")
                else:
                    self.assertRegex(r.out, want)
                    self.assertEqual(self.credentials(), creds)

    def test_two_processes_spend_the_refresh_token_once(self):
        self.store_login(expires_in=1)
        # Each refresh takes a while, so both processes are at it together.
        self.ds.fault("token", delay=1.0, count=2)
        env = dict(self.env, TZ="UTC")
        procs = [subprocess.Popen([WYRL_BIN, "auth", "status"], env=env, cwd=self.home,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
                 for _ in range(2)]
        outs = [p.communicate(timeout=60) for p in procs]
        for p, (out, err) in zip(procs, outs):
            self.assertEqual(p.returncode, 0, err)
            self.assertTrue(out.startswith("Logged in as dev@example.com (Dev Org) (token expires "), out)
        self.assertEqual(len(self.token_requests("refresh_token")), 1)
        creds = self.credentials()
        self.assertEqual(self.ds.service_get("/api/me", creds["access_token"])[0], 200)

    def test_rejected_upload_token_is_refreshed_once_and_retried(self):
        creds = self.store_login()
        self.ds.expire(token=creds["access_token"])  # the service now answers 401
        r = self.upload_with_sync()
        self.assertEqual(r.code, 0, r)
        calls = self.requests_of("upload_urls")
        self.assertEqual([c["status"] for c in calls[:2]], [401, 200])
        self.assertEqual(len(self.token_requests("refresh_token")), 1)
        new = self.credentials()
        self.assertNotEqual(new["refresh_token"], creds["refresh_token"])
        self.assertEqual(calls[1]["headers"].get("Authorization"), "Bearer " + new["access_token"])
        self.assertTrue(any(u["status"] == "stored" for u in self.ds.uploads()))


class LogoutTest(AuthCase):
    def test_logout_revokes_at_the_provider_and_deletes_the_file(self):
        creds = self.store_login()
        r = self.wyrl("auth", "logout")
        self.assertEqual((r.code, r.out, r.err), (0, "Logged out.\n", ""), r)
        self.assertIsNone(self.credentials())
        (revoke,) = self.requests_of("revoke")
        self.assertEqual(self.form_of(revoke), {"token": [creds["refresh_token"]],
                                                "client_id": ["wyrl-dev-client"]})
        self.assertEqual(self.ds.service_get("/api/me", creds["access_token"])[0], 401)

        r = self.wyrl("auth", "logout")
        self.assertEqual((r.code, r.out), (0, "Not logged in.\n"), r)
        r = self.wyrl("auth", "status")
        self.assertEqual((r.code, r.out), (0, "Not authenticated. Run \"wyrl auth\" to log in.\n"), r)

    def test_logout_deletes_even_when_the_provider_fails(self):
        self.store_login()
        self.ds.fault("revoke", close=True)
        r = self.wyrl("auth", "logout")
        self.assertEqual((r.code, r.out), (0, "Logged out.\n"), r)
        self.assertIsNone(self.credentials())
        self.assertRegex(self.log_text(), r"\[warn\] .* server-side token revocation failed "
                                          r"err=revoking token: Post \"https://localhost:\d+/oauth/token/revoke\": ")


class NoSecretsTest(AuthCase):
    def test_nothing_secret_in_log_or_messages_after_login_refresh_upload_logout(self):
        env = {"LOG_LEVEL": "debug"}
        outputs = []

        def run(*args, **kw):
            r = self.wyrl(*args, env=dict(env, **kw))
            outputs.append((args, r))
            return r

        self.assertEqual(run("auth").code, 0)
        # Force a refresh: the stored expiry is moved into the margin.
        creds = self.credentials()
        creds["expires_at"] = int(time.time()) + 30
        with open(self.credentials_path(), "w") as f:
            json.dump(creds, f, indent=2)
        self.assertEqual(run("auth", "status").code, 0)
        # A refresh that fails, so its error text is printed.
        self.ds.fault("token", status=400, body={"error": "invalid_grant"})
        creds = self.credentials()
        creds["expires_at"] = 0
        with open(self.credentials_path(), "w") as f:
            json.dump(creds, f, indent=2)
        run("auth", "status")
        creds["expires_at"] = int(time.time()) + 3600
        with open(self.credentials_path(), "w") as f:
            json.dump(creds, f, indent=2)
        # A failed login: the provider refuses the code.
        self.ds.fault("token", status=400, body={"error": "invalid_grant"})
        self.assertEqual(run("auth", "--force").code, 1)
        # An upload: its signed URL is a secret too.
        self.ds.expire(token=self.credentials()["access_token"])
        upload = self.upload_with_sync()
        outputs.append((("sync", "backfill"), upload))
        self.assertEqual(upload.code, 0, upload)
        self.assertTrue(self.ds.uploads())
        self.assertEqual(run("auth", "logout").code, 0)

        secrets = set()
        states = set()
        for req in self.ds.requests():
            form = self.form_of(req)
            for key in ("code", "code_verifier", "refresh_token", "token"):
                secrets.update(form.get(key, []))
            auth = (req.get("headers") or {}).get("Authorization", "")
            if auth.startswith("Bearer "):
                secrets.add(auth[7:])
            if req["route"] == "upload":
                secrets.add(req["query"])
                secrets.update(v for vs in urllib.parse.parse_qs(req["query"]).values() for v in vs
                               if len(v) > 8)
            if req["route"] == "authorize":
                states.update(urllib.parse.parse_qs(req["query"]).get("state", []))
        secrets.update(v for k, v in creds.items() if k in ("access_token", "refresh_token"))
        self.assertGreaterEqual(len(secrets), 5, secrets)

        log = self.log_text()
        self.assertIn("http request method=POST url=https://", log)
        self.assertNoSecrets(log, secrets | states, "wyrl.log")
        for args, r in outputs:
            self.assertNoSecrets(r.err, secrets | states, f"stderr of {args}")
            # The authorize URL (with its state) is shown for manual opening;
            # nothing else secret is.
            self.assertNoSecrets(r.out, secrets, f"stdout of {args}")


def staff_domain():
    """The staff e-mail domain the binary was built with (its CMake cache)."""
    if os.environ.get("WYRL_E2E_STAFF_DOMAIN"):
        return os.environ["WYRL_E2E_STAFF_DOMAIN"]
    cache = os.path.join(os.path.dirname(WYRL_BIN or "."), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("WYRL_STAFF_EMAIL_DOMAIN:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


class DevProfileTest(AuthCase):
    """The staff-only auth-dev commands and the fan-out to a second deployment.
    Runs when the binary was built with a staff domain
    (-DWYRL_STAFF_EMAIL_DOMAIN=...)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dev = DevService().start()

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.domain = staff_domain()
        if not self.domain:
            self.skipTest("binary built without a staff e-mail domain")
        self.dev.reset()
        self.write_settings(f'[[dev.extra_endpoints]]\nname = "staging"\nurl = "{self.dev.service_url}"\n')
        bundle = os.path.join(self.home, "ca-bundle.pem")
        with open(bundle, "w") as f:
            f.write(self.read(self.ds.cert) + self.read(self.dev.cert))
        self.env["SSL_CERT_FILE"] = bundle
        email = "Me@" + self.domain
        self.ds.create_account(email)
        self.dev.create_account(email)
        self.dev.configure(default_account=email)
        self.staff_creds = self.store_login(account=email)

    def test_auth_dev_needs_staff_and_a_profile(self):
        r = self.wyrl("auth-dev")
        self.assertEqual((r.code, r.err), (1, "Error: --profile is required\n"), r)
        r = self.wyrl("auth-dev", "--profile", "qa")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err, f'Error: no dev endpoint found for profile "qa" {DASH} add '
                                f'[[dev.extra_endpoints]] with name = "qa" to settings.toml\n')
        # Staff is decided byte for byte: another case of the domain is not staff.
        self.store_login(account=self.ds.create_account("me@" + self.domain.upper())["email"])
        r = self.wyrl("auth-dev", "--profile", "staging")
        self.assertEqual(r.code, 1, r)

    def test_profile_login_status_upload_fan_out_and_logout(self):
        r = self.wyrl("auth-dev", "status", "--profile", "staging")
        self.assertEqual(r.out, f'Token refresh failed for profile "staging": not authenticated for '
                                f'profile "staging" {DASH} run \'wyrl auth-dev --profile staging\'. '
                                f'Run "wyrl auth-dev --profile staging" to re-authenticate.\n')

        r = self.wyrl("auth-dev", "--profile", "staging")
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.startswith(f"[profile: staging] authenticating against {self.dev.service_url}\n"
                                         "Fetching auth configuration... done.\n"), r.out)
        self.assertTrue(r.out.endswith(f"\nLogged in as Me@{self.domain} (Dev Org)\n"), r.out)
        profile = self.credentials("staging")
        self.assertEqual(self.file_mode(self.credentials_path("staging")), 0o600)
        self.assertEqual(profile["clerk_domain"], self.idp_host(self.dev))
        self.assertEqual(self.credentials()["access_token"], self.staff_creds["access_token"])
        self.assertEqual(self.requests_of("authorize"), [])

        r = self.wyrl("auth-dev", "status", "--profile", "staging", env=UTC)
        self.assertEqual(r.out, f'Profile "staging": logged in as Me@{self.domain} (Dev Org) (token '
                                f'expires {expiry_line(profile["expires_at"])})\n')

        r = self.wyrl("auth-dev", "--profile", "staging")
        self.assertEqual(r.out, f'Already authenticated as Me@{self.domain} (Dev Org) for profile "staging"\n')

        r = self.upload_with_sync()
        self.assertEqual(r.code, 0, r)
        self.assertTrue(self.ds.uploads() and self.dev.uploads())
        auths = {c["headers"].get("Authorization") for c in _requests(self.dev, "upload_urls")}
        self.assertEqual(auths, {"Bearer " + profile["access_token"]})

        r = self.wyrl("auth-dev", "logout", "--profile", "staging")
        self.assertEqual((r.code, r.out), (0, 'Logged out profile "staging".\n'), r)
        self.assertIsNone(self.credentials("staging"))
        self.assertIsNotNone(self.credentials())
        (revoke,) = _requests(self.dev, "revoke")
        self.assertEqual(self.form_of(revoke)["token"], [profile["refresh_token"]])
        r = self.wyrl("auth-dev", "logout", "--profile", "staging")
        self.assertEqual(r.out, 'Not logged in for profile "staging".\n')


def _requests(ds, route):
    return ds.requests(route=route)
