"""Tests of the stand-in service, run against a real process on free ports."""

import base64
import gzip
import hashlib
import http.client
import io
import json
import os
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tarfile
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
UA = {"User-Agent": "wyrl/1.2.3"}
REDIRECT = "http://127.0.0.1:5555/callback"


def pkce_pair():
    verifier = base64.urlsafe_b64encode(secrets.token_bytes(64)).rstrip(b"=").decode()
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    return verifier, challenge


def tar_bytes(entries, fmt=tarfile.PAX_FORMAT):
    """entries: (name, data, mtime, mode) tuples."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tf:
        for name, data, mtime, mode in entries:
            ti = tarfile.TarInfo(name)
            ti.size = len(data)
            ti.mtime = mtime
            ti.mode = mode
            tf.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


def artifact(base, main, subagents=(), start="2025-03-04T05-06-07Z", mode=0o644, gzip_name=False):
    entries = [(n, d, 1700000000, mode) for n, d in subagents] + [(base + ".jsonl", main, 1700000000, mode)]
    raw = tar_bytes(entries)
    if gzip_name:
        out = io.BytesIO()
        with gzip.GzipFile(filename="x.tar", mode="wb", fileobj=out, mtime=0) as g:
            g.write(raw)
        data = out.getvalue()
    else:
        data = gzip.compress(raw, mtime=0)
    return f"{start}-{base}.jsonl.tar.gz", data


def batch(artifacts):
    return tar_bytes([(name, data, 1700000000.5, 0o644) for name, data in artifacts])


def cut_after_entries(tar, keep_zeros):
    """The archive up to its last entry's data plus keep_zeros zero bytes."""
    with tarfile.open(fileobj=io.BytesIO(tar)) as tf:
        last = tf.getmembers()[-1]
    end = last.offset_data + (last.size + 511) // 512 * 512
    return tar[:end] + b"\0" * keep_zeros


def skeleton(lines):
    return base64.b64encode(gzip.compress("".join(json.dumps(x) + "\n" for x in lines).encode())).decode()


def padded_skeleton():
    """A skeleton whose base64 text ends in padding, so dropping it is detectable."""
    for n in range(10):
        text = skeleton([{"type": "user", "pad": "x" * n}])
        if text.endswith("="):
            return text
    raise AssertionError("no padded encoding found")


class DevServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="devservice-test-")
        cls.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "devservice.py"), "--port", "0", "--idp-port", "0",
             "--data", cls.tmp],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        info = {}
        for line in cls.proc.stdout:
            line = line.strip()
            if line == "ready":
                break
            key, _, value = line.partition(": ")
            info[key] = value
        else:
            raise RuntimeError("devservice did not start: " + cls.proc.stderr.read())
        cls.service = urllib.parse.urlsplit(info["service"])
        cls.idp = urllib.parse.urlsplit(info["idp"])
        cls.cert = info["cert"]
        cls.tls = ssl.create_default_context(cafile=cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        try:
            cls.proc.wait(timeout=10)
        finally:
            if cls.proc.poll() is None:
                cls.proc.kill()
            cls.proc.stdout.close()
            cls.proc.stderr.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.admin("POST", "/__admin/reset")

    # -- HTTP helpers ---------------------------------------------------------

    def call(self, method, path, body=None, headers=None, idp=False, raw_url=None):
        """Returns (status, headers, parsed JSON or bytes)."""
        if raw_url:
            parts = urllib.parse.urlsplit(raw_url)
            path = parts.path + ("?" + parts.query if parts.query else "")
        if idp:
            conn = http.client.HTTPSConnection("localhost", self.idp.port, context=self.tls, timeout=30)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            if (resp.getheader("Content-Type") or "").startswith("application/json"):
                data = json.loads(data)
            return resp.status, resp, data
        finally:
            conn.close()

    def admin(self, method, path, obj=None):
        status, _, data = self.call(method, path, json.dumps(obj).encode() if obj is not None else None)
        self.assertEqual(status, 200, data)
        return data

    def api(self, method, path, token=None, obj=None, headers=None):
        h = dict(UA)
        if token is not None:
            h["Authorization"] = "Bearer " + token
        body = None
        if obj is not None:
            h["Content-Type"] = "application/json"
            body = json.dumps(obj).encode()
        h.update(headers or {})
        return self.call(method, path, body, h)

    def form(self, path, fields):
        return self.call("POST", path, urllib.parse.urlencode(sorted(fields.items())).encode(),
                         {"Content-Type": "application/x-www-form-urlencoded"}, idp=True)

    def authorize(self, **override):
        verifier, challenge = pkce_pair()
        q = {"client_id": "wyrl-dev-client", "code_challenge": challenge, "code_challenge_method": "S256",
             "redirect_uri": REDIRECT, "response_type": "code", "scope": "profile email", "state": "st4te"}
        q.update(override)
        q = {k: v for k, v in q.items() if v is not None}
        status, resp, body = self.call("GET", "/oauth/authorize?" + urllib.parse.urlencode(q), idp=True)
        location = resp.getheader("Location")
        params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(location).query)) if location else None
        return status, params, verifier, body

    def login(self):
        status, params, verifier, _ = self.authorize()
        self.assertEqual(status, 302)
        status, _, tok = self.form("/oauth/token", {
            "grant_type": "authorization_code", "client_id": "wyrl-dev-client", "code": params["code"],
            "code_verifier": verifier, "redirect_uri": REDIRECT})
        self.assertEqual(status, 200, tok)
        return tok

    def token(self, **kw):
        return self.admin("POST", "/__admin/tokens", kw)["access_token"]

    def upload_url(self, token, provider, name, size, upload_type):
        status, _, data = self.api("POST", f"/ai-usage/v1/{provider}/upload-urls", token, {
            "file_name": name, "file_size": size, "upload_type": upload_type, "cli_version": "1.2.3"})
        self.assertEqual(status, 200, data)
        return data

    def put(self, url, data, headers=None):
        h = {"Content-Type": "application/octet-stream", "Content-Length": str(len(data))}
        h.update(headers or {})
        return self.call("PUT", None, data, h, raw_url=url)

    def upload(self, token, provider, name, data, upload_type):
        u = self.upload_url(token, provider, name, len(data), upload_type)
        return self.put(u["upload_url"], data, u["headers"])

    # -- identity provider ------------------------------------------------------

    def test_login_with_pkce_then_me(self):
        tok = self.login()
        self.assertEqual(tok["token_type"], "Bearer")
        self.assertGreater(tok["expires_in"], 0)
        self.assertTrue(tok["refresh_token"])
        status, _, me = self.api("GET", "/api/me", tok["access_token"])
        self.assertEqual(status, 200)
        self.assertEqual(me, {"org_id": "org_dev", "org_name": "Dev Org", "email": "dev@example.com",
                              "user_id": "user_dev"})
        status, _, cfg = self.api("GET", "/api/auth/config")
        self.assertEqual(cfg, {"clerk_domain": f"localhost:{self.idp.port}", "oauth_client_id": "wyrl-dev-client"})

    def test_code_exchange_failures(self):
        def exchange(params, verifier, **override):
            fields = {"grant_type": "authorization_code", "client_id": "wyrl-dev-client", "code": params["code"],
                      "code_verifier": verifier, "redirect_uri": REDIRECT}
            fields.update(override)
            return self.form("/oauth/token", fields)

        cases = [
            ("wrong verifier", lambda p, v: exchange(p, v, code_verifier=pkce_pair()[0]), 400, "invalid_grant"),
            ("other redirect", lambda p, v: exchange(p, v, redirect_uri="http://127.0.0.1:6666/callback"), 400,
             "invalid_grant"),
            ("other client", lambda p, v: exchange(p, v, client_id="intruder"), 401, "invalid_client"),
            ("code used twice", lambda p, v: (exchange(p, v), exchange(p, v))[1], 400, "invalid_grant"),
        ]
        for label, run, want_status, want_error in cases:
            with self.subTest(label):
                _, params, verifier, _ = self.authorize()
                status, _, body = run(params, verifier)
                self.assertEqual((status, body["error"]), (want_status, want_error), body)

    def test_authorize_rejections(self):
        # Bad client or redirect target: answered on the spot, never redirected.
        for label, override in [("unknown client", {"client_id": "nope"}),
                                ("remote redirect", {"redirect_uri": "http://evil.example:80/cb"}),
                                ("https redirect", {"redirect_uri": "https://127.0.0.1:5555/cb"})]:
            with self.subTest(label):
                status, params, _, _ = self.authorize(**override)
                self.assertEqual((status, params), (400, None))
        # Other problems go back to the client as an OAuth error with the state.
        for label, override, error in [("plain PKCE", {"code_challenge_method": "plain"}, "invalid_request"),
                                       ("no challenge", {"code_challenge": None}, "invalid_request"),
                                       ("token flow", {"response_type": "token"}, "unsupported_response_type")]:
            with self.subTest(label):
                status, params, _, _ = self.authorize(**override)
                self.assertEqual(status, 302)
                self.assertEqual((params["error"], params["state"]), (error, "st4te"))
                self.assertNotIn("code", params)
        self.admin("POST", "/__admin/faults", {"route": "authorize", "oauth_error": "access_denied"})
        status, params, _, _ = self.authorize()
        self.assertEqual((status, params["error"], params["state"]), (302, "access_denied", "st4te"))
        self.assertEqual(self.authorize()[0], 302)

    def test_refresh_rotation_and_revocation(self):
        tok = self.login()
        refresh = {"grant_type": "refresh_token", "client_id": "wyrl-dev-client"}
        status, _, second = self.form("/oauth/token", dict(refresh, refresh_token=tok["refresh_token"]))
        self.assertEqual(status, 200, second)
        self.assertNotEqual(second["refresh_token"], tok["refresh_token"])
        self.assertNotEqual(second["access_token"], tok["access_token"])
        status, _, body = self.form("/oauth/token", dict(refresh, refresh_token=tok["refresh_token"]))
        self.assertEqual((status, body["error"]), (400, "invalid_grant"))
        status, _, third = self.form("/oauth/token", dict(refresh, refresh_token=second["refresh_token"]))
        self.assertEqual(status, 200, third)

        status, _, _ = self.form("/oauth/token/revoke", {"token": third["refresh_token"],
                                                         "client_id": "wyrl-dev-client"})
        self.assertEqual(status, 200)
        status, _, body = self.form("/oauth/token", dict(refresh, refresh_token=third["refresh_token"]))
        self.assertEqual((status, body["error"]), (400, "invalid_grant"))
        self.assertEqual(self.api("GET", "/api/me", third["access_token"])[0], 401)

    # -- service API --------------------------------------------------------------

    def test_bearer_and_user_agent_checks(self):
        good = self.token()
        expired = self.token()
        self.admin("POST", "/__admin/tokens/expire", {"token": expired})
        cases = [
            ("no token", None, UA, 401),
            ("unknown token", "wat_forged", UA, 401),
            ("empty token", "", UA, 401),
            ("expired token", expired, UA, 401),
            ("foreign agent", good, {"User-Agent": "curl/8"}, 400),
            ("valid", good, UA, 200),
        ]
        for label, token, headers, want in cases:
            with self.subTest(label):
                h = dict(headers)
                if token is not None:
                    h["Authorization"] = "Bearer " + token
                self.assertEqual(self.call("GET", "/ai-usage/v1/sessions/existing", None, h)[0], want)

    def test_upload_url_request_validation(self):
        token = self.token()
        base = {"file_name": "raw-sync-1700000000-42.tar", "file_size": 10, "upload_type": "raw-sync"}
        cases = [
            ("unknown type", "claude", {"upload_type": "raw-everything"}),
            ("zero size", "claude", {"file_size": 0}),
            ("size as text", "claude", {"file_size": "10"}),
            ("name for other type", "claude", {"upload_type": "raw-backfill"}),
            ("path in name", "claude", {"file_name": "../raw-sync-1-2.tar"}),
            ("empty hostname sent", "claude", {"hostname": ""}),
            ("cursor with file type", "cursor", {}),
            ("unknown provider", "gemini", {}),
        ]
        for label, provider, override in cases:
            with self.subTest(label):
                status, _, body = self.api("POST", f"/ai-usage/v1/{provider}/upload-urls", token,
                                           dict(base, **override))
                self.assertEqual(status, 400, body)
        status, _, body = self.api("POST", "/ai-usage/v1/claude/upload-urls", token, base)
        self.assertEqual((status, body["method"], body["headers"]),
                         (200, "PUT", {"Content-Type": "application/octet-stream"}))

    def test_signed_url_rejects_tampering_and_misuse(self):
        token = self.token()
        name, data = artifact("s1", b'{"type":"user"}\n')
        url = self.upload_url(token, "claude", name, len(data), "raw-hook")["upload_url"]
        parts = urllib.parse.urlsplit(url)
        q = dict(urllib.parse.parse_qsl(parts.query))

        def with_query(**kw):
            return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(dict(q, **kw))))

        renamed = url.replace("s1.jsonl.tar.gz", "s2.jsonl.tar.gz")
        cases = [
            ("bigger size", with_query(size=str(len(data) + 1)), data + b"\0", {}, 403),
            ("later expiry", with_query(exp=str(int(q["exp"]) + 3600)), data, {}, 403),
            ("other name", renamed, data, {}, 403),
            ("other account", url.replace("/user_dev/", "/user_other/"), data, {}, 403),
            ("token sent along", url, data, {"Authorization": "Bearer " + token}, 400),
            ("short body", url, data[:-1], {}, 400),
            ("wrong content type", url, data, {"Content-Type": "application/json"}, 400),
        ]
        for label, target, body, headers, want in cases:
            with self.subTest(label):
                status, _, answer = self.put(target, body, headers)
                self.assertEqual(status, want, answer)
        self.assertEqual(self.admin("GET", "/__admin/uploads"), [])
        self.assertEqual(self.put(url, data)[0], 200)

        self.admin("POST", "/__admin/config", {"upload_url_ttl": -1})
        stale = self.upload_url(token, "claude", name, len(data), "raw-hook")["upload_url"]
        status, _, answer = self.put(stale, data)
        self.assertEqual((status, answer["error"]), (403, "expired"))

    def test_malformed_uploads_are_rejected_with_reason(self):
        token = self.token()
        good = artifact("s1", b'{"a":1}\n')
        cases = [
            ("not a tar", b"hello world" * 100, "not a tar"),
            ("truncated", batch([good])[:1500], "truncated"),
            ("no end blocks", cut_after_entries(batch([good]), 512), "end-of-archive"),
            ("trailing garbage", cut_after_entries(batch([good]), 0) + b"\x07" * 2048, "after the last entry"),
            ("gzip with file name", batch([artifact("s1", b"{}\n", gzip_name=True)]), "file name"),
            ("main entry misnamed", batch([("2025-03-04T05-06-07Z-s9.jsonl.tar.gz", good[1])]), "last entry"),
            ("bad mode", batch([artifact("s1", b"{}\n", mode=0o600)]), "mode"),
            ("stray entry", batch([artifact("s1", b"{}\n", subagents=[("notes.txt", b"x")])]), "agent-"),
            ("artifact not gzip", batch([("notimestamp-s1.jsonl.tar.gz", b"plain bytes")]), "gzip"),
        ]
        for i, (label, data, reason) in enumerate(cases):
            with self.subTest(label):
                status, _, body = self.upload(token, "claude", f"raw-sync-1700000000-{i}.tar", data, "raw-sync")
                self.assertEqual(status, 400, body)
                self.assertIn(reason, body["message"])
        rejected = self.admin("GET", "/__admin/uploads?status=rejected")
        self.assertEqual(len(rejected), len(cases))
        self.assertEqual(self.admin("GET", "/__admin/uploads?status=stored"), [])

    def test_valid_uploads_are_stored_unpacked_and_listed(self):
        token = self.token()
        main = b'{"type":"user","message":"hi"}\n{"truncated'
        hook_name, hook = artifact("c1", main, subagents=[("agent-b.jsonl", b'{"x":1}\n')])
        self.assertEqual(self.upload(token, "claude", hook_name, hook, "raw-hook")[0], 200)

        codex = b'{"type":"session_meta","payload":{"id":"codex-uuid-1","cwd":"/p"}}\n'
        # The older rollout format: a first record without a type holds the id.
        old_codex = b'{"id":"codex-uuid-0","timestamp":"2025-01-01T00:00:00Z"}\n{"type":"message"}\n'
        data = batch([artifact("rollout-2025-01-01T00-00-00-x", codex, start="notimestamp"),
                      artifact("rollout-2024-01-01T00-00-00-codex-uuid-0", old_codex, start="notimestamp")])
        self.assertEqual(self.upload(token, "codex", "raw-backfill-1700000000-7.tar", data, "raw-backfill")[0], 200)

        stored = self.admin("GET", "/__admin/uploads?provider=claude")
        self.assertEqual(len(stored), 1)
        rec = stored[0]
        self.assertEqual((rec["status"], rec["kind"], rec["session_ids"]), ("stored", "artifact", ["c1"]))
        entries = {e["name"]: e for e in rec["artifacts"][0]["entries"]}
        self.assertEqual(list(entries), ["agent-b.jsonl", "c1.jsonl"])
        self.assertEqual(entries["c1.jsonl"]["invalid_json_lines"], 1)
        self.assertFalse(entries["c1.jsonl"]["ends_with_newline"])
        with open(os.path.join(rec["unpacked_dir"], "c1.jsonl"), "rb") as f:
            self.assertEqual(f.read(), main)
        with open(os.path.join(self.tmp, "accounts", "user_dev", "claude", "raw-hook", hook_name), "rb") as f:
            self.assertEqual(f.read(), hook)

        status, _, existing = self.api("GET", "/ai-usage/v1/sessions/existing", token)
        self.assertEqual(existing, {"claude": {"session_ids": ["c1"]}, "codex": {"session_ids": ["codex-uuid-0", "codex-uuid-1"]},
                                    "cursor": {"session_ids": []}})

    def test_stats_mode_switches_what_is_accepted(self):
        token = self.token()
        status, _, body = self.api("PUT", "/api/settings/ingest-mode", token, {"ingest_mode": True})
        self.assertEqual((status, body), (200, {"ingest_mode": True}))
        status, _, body = self.api("POST", "/ai-usage/v1/claude/upload-urls", token, {
            "file_name": "raw-sync-1700000000-1.tar", "file_size": 5, "upload_type": "raw-sync"})
        self.assertEqual(status, 409, body)
        status, _, _ = self.api("POST", "/ai-usage/v1/claude/upload-urls", token, {
            "file_name": "raw-sync-claude-statusline-1700000000-1.tar", "file_size": 5,
            "upload_type": "raw-sync-claude-statusline"})
        self.assertEqual(status, 200)

        sessions = [{"session_id": "s1", "recorded_at": "2025-01-01T00:00:00Z", "project_hash": "0123456789abcdef",
                     "skeleton_gz_b64": skeleton([{"type": "user"}])}]
        status, _, body = self.api("POST", "/ai-usage/v1/ai-stats/sessions", token,
                                   {"provider": "claude", "sessions": sessions})
        self.assertEqual((status, body), (200, {"accepted": 1}))
        bad = [
            ("too many", {"provider": "claude", "sessions": sessions * 501}),
            ("empty id present", {"provider": "claude", "sessions": [dict(sessions[0], session_id="")]}),
            ("unpadded base64", {"provider": "claude",
                                 "sessions": [dict(sessions[0], skeleton_gz_b64=padded_skeleton().rstrip("="))]}),
            ("not gzip", {"provider": "claude", "sessions": [dict(sessions[0], skeleton_gz_b64="aGVsbG8=")]}),
        ]
        for label, post in bad:
            with self.subTest(label):
                self.assertEqual(self.api("POST", "/ai-usage/v1/ai-stats/sessions", token, post)[0], 400)

        self.api("PUT", "/api/settings/ingest-mode", token, {"ingest_mode": False})
        status, _, body = self.api("POST", "/ai-usage/v1/ai-stats/sessions", token,
                                   {"provider": "claude", "sessions": sessions})
        self.assertEqual(status, 409, body)
        status, _, conflict = self.api("GET", "/api/settings/ingest-mode/data-conflict", token)
        self.assertEqual((conflict["conflict"], conflict["ingest_mode"]), (True, False))
        self.assertTrue(conflict["message"])
        status, _, existing = self.api("GET", "/ai-usage/v1/sessions/existing", token)
        self.assertEqual(existing["claude"], {"session_ids": ["s1"]})
        posts = self.admin("GET", "/__admin/skeletons")
        self.assertEqual([s["skeleton"] for s in posts[0]["sessions"]], ['{"type": "user"}\n'])

    def test_migration_status_follows_uploads(self):
        token = self.token()
        self.admin("POST", "/__admin/accounts/dev@example.com",
                   {"migration_legacy": {"claude": ["m1", "m2"]}, "cursor_has_data": True})
        status, _, st = self.api("GET", "/ai-usage/v1/raw-logs/migration-status", token)
        self.assertEqual(st, {"done": False, "claude": {"missing_session_ids": ["m1", "m2"]},
                              "codex": {"missing_session_ids": []}, "cursor": {"has_data": True}})
        data = batch([artifact("m1", b"{}\n")])
        self.assertEqual(self.upload(token, "claude", "raw-migration-1700000000-3.tar", data, "raw-migration")[0],
                         200)
        status, _, st = self.api("GET", "/ai-usage/v1/raw-logs/migration-status", token)
        self.assertEqual(st["claude"]["missing_session_ids"], ["m2"])
        status, _, _ = self.api("POST", "/ai-usage/v1/raw-logs/migration-complete", token,
                                {"cli_version": "1.2.3", "hostname": ""})
        self.assertEqual(status, 200)
        self.assertTrue(self.api("GET", "/ai-usage/v1/raw-logs/migration-status", token)[2]["done"])

    def test_fault_injection(self):
        token = self.token()
        self.admin("POST", "/__admin/faults", {"route": "me", "count": 2, "status": 503, "body": {"error": "down"}})
        answers = [self.api("GET", "/api/me", token)[:3:2] for _ in range(3)]
        self.assertEqual(answers[:2], [(503, {"error": "down"})] * 2)
        self.assertEqual(answers[2][0], 200)

        self.admin("POST", "/__admin/faults", {"route": "existing", "close": True})
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.api("GET", "/ai-usage/v1/sessions/existing", token)
        self.assertEqual(self.api("GET", "/ai-usage/v1/sessions/existing", token)[0], 200)

        self.admin("POST", "/__admin/faults", {"route": "token", "status": 500, "body": "boom"})
        status, _, body = self.form("/oauth/token", {"grant_type": "refresh_token", "client_id": "wyrl-dev-client",
                                                     "refresh_token": "x"})
        self.assertEqual((status, body), (500, b"boom"))

    def test_github_releases(self):
        binary = b"\x7fELF fake wyrl"
        self.admin("POST", "/__admin/releases", {"repo": "wyrlhaven/cli", "releases": [
            {"version": "2.0.0-rc1", "prerelease": True, "assets": [{"name": "wyrl_linux_amd64", "content": "rc"}]},
            {"version": "1.5.0", "assets": [{"name": "wyrl_linux_amd64",
                                             "content_b64": base64.b64encode(binary).decode()}]},
        ]})
        status, _, rels = self.call("GET", "/github/repos/wyrlhaven/cli/releases")
        self.assertEqual([r["tag_name"] for r in rels], ["v2.0.0-rc1", "v1.5.0"])
        status, _, latest = self.call("GET", "/github/repos/wyrlhaven/cli/releases/latest")
        self.assertEqual(latest["tag_name"], "v1.5.0")
        urls = {a["name"]: a["browser_download_url"] for a in latest["assets"]}
        self.assertEqual(set(urls), {"wyrl_linux_amd64", "checksums.txt"})
        _, _, got = self.call("GET", None, raw_url=urls["wyrl_linux_amd64"])
        _, _, sums = self.call("GET", None, raw_url=urls["checksums.txt"])
        self.assertEqual(got, binary)
        self.assertEqual(sums.decode(), f"{hashlib.sha256(binary).hexdigest()}  wyrl_linux_amd64\n")
        self.assertEqual(self.call("GET", "/github/repos/other/repo/releases")[0], 404)


if __name__ == "__main__":
    unittest.main()
