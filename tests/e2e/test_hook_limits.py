"""Hook processes end on their own: a stalled identity provider or service,
a credentials lock held elsewhere, or standard input that never closes or
never ends does not keep a hook running until its agent kills it.

The bounds below are generous (well above the hooks' own limits of 8 s at
session start and 25 s at session end) and well below the stalls, so they
check that a hook gives up at all, not how fast it is."""

import fcntl
import json
import os
import subprocess

from devservice import DevServiceCase
from support import WYRL_BIN

MONITORED = '{"systemMessage":"This session is being monitored by Wyrlhaven: standard hook configurations."}\n'


class HookLimitsTest(DevServiceCase):
    def log_text(self):
        path = os.path.join(self.data_dir, "wyrl.log")
        return self.read(path) if os.path.exists(path) else ""

    def capture_path(self, sid):
        return os.path.join(self.data_dir, "claude", "statusline", sid + ".jsonl")

    def test_session_start_check_gives_up_on_a_stalled_refresh_or_a_held_lock(self):
        creds = self.store_login(expires_at=1)  # stale: the check must refresh
        with open(self.credentials_path()) as f:
            before = f.read()

        # The provider takes the request and answers after a minute.
        self.ds.fault("token", delay=60, status=503, count=5)
        r = self.wyrl("hook", "claude", "CheckAuth", stdin=json.dumps({"cwd": self.home}), timeout=20)
        # Nothing says the login is bad: no "log in again" message.
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertIn("hook auth check ran out of time", self.log_text())
        self.ds.admin("DELETE", "faults")

        # Another process sits on the credentials lock.
        sent = len(self.requests_of("token"))
        with open(self.credentials_path() + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = self.wyrl("hook", "claude", "CheckAuth", stdin=json.dumps({"cwd": self.home}), timeout=20)
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertEqual(len(self.requests_of("token")), sent, "refreshed without the lock")
        with open(self.credentials_path()) as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.credentials()["refresh_token"], creds["refresh_token"])

    def test_session_end_gives_up_on_a_stalled_upload(self):
        self.store_login()
        projects = os.path.join(self.home, ".claude", "projects", "-p")
        os.makedirs(projects)
        session = os.path.join(projects, "5e551011-0000-4000-8000-000000000001.jsonl")
        with open(session, "w") as f:
            f.write(json.dumps({"type": "user", "sessionId": "5e551011-0000-4000-8000-000000000001",
                                "cwd": self.home, "message": {"role": "user", "content": "hi"}}) + "\n")
        self.ds.fault("upload_urls", delay=120, status=503, count=5)
        payload = {"session_id": "5e551011-0000-4000-8000-000000000001", "transcript_path": session,
                   "cwd": self.home, "hook_event_name": "SessionEnd", "reason": "exit"}
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=json.dumps(payload), timeout=50)
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertGreaterEqual(len(self.requests_of("upload_urls")), 1, "the upload never started")
        self.assertIn("deadline exceeded", self.log_text())
        self.assertEqual(os.listdir(os.path.join(self.data_dir, "uploads-raw", "claude")), [])

    def test_input_that_never_closes(self):
        """The agent writes its JSON and keeps the pipe open: the hook goes on
        with what it read."""
        self.store_login()
        cases = [
            (["OnStatusLine"], {"session_id": "abc-1", "model": {"id": "m"}}, ""),
            (["CheckAuth"], {"cwd": self.home}, MONITORED),
        ]
        for args, payload, want_out in cases:
            with self.subTest(args=args):
                proc = subprocess.Popen([WYRL_BIN, "hook", "claude", *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                        cwd=self.home)
                try:
                    proc.stdin.write(json.dumps(payload).encode())
                    proc.stdin.flush()
                    code = proc.wait(timeout=20)
                    out = proc.stdout.read().decode()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdin.close()
                    proc.stdout.close()
                    proc.stderr.close()
                self.assertEqual((code, out), (0, want_out))
        with open(self.capture_path("abc-1")) as f:
            [line] = f.read().splitlines()
        self.assertEqual(json.loads(line)["model"], {"id": "m"})

    def test_status_line_input_over_one_mebibyte_writes_nothing(self):
        big = {"session_id": "abc-2", "model": {"id": "x" * (1 << 20)}}
        r = self.wyrl("hook", "claude", "OnStatusLine", stdin=json.dumps(big))
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertFalse(os.path.exists(self.capture_path("abc-2")))
        self.assertIn("statusline hook: reading stdin", self.log_text())
        # Just under the bound is still captured.
        fits = {"session_id": "abc-3", "model": {"id": "x" * ((1 << 20) - 100)}}
        r = self.wyrl("hook", "claude", "OnStatusLine", stdin=json.dumps(fits))
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertTrue(os.path.exists(self.capture_path("abc-3")))
