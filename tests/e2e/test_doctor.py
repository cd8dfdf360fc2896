"""`wyrl config doctor` against the stand-in service: a healthy installation,
one injected fault at a time, warnings only, and an unreadable state.json."""

import json
import os
import re
import socket
import time

from devservice import DevServiceCase

HOOKS_ANSWERS = "\n\n\n"


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


class DoctorTest(DevServiceCase):
    def healthy(self):
        """All three agents with the hooks installed and approved in Codex,
        and a stored login."""
        for d in (".claude", ".cursor", ".codex"):
            os.makedirs(os.path.join(self.home, d))
        r = self.wyrl("init", "setup-hooks", stdin=HOOKS_ANSWERS)
        self.assertEqual(r.code, 0, r)
        with open(os.path.join(self.home, ".codex", "config.toml"), "a") as f:
            f.write('\n[hooks.state."wyrl-stop"]\ntrusted_hash = "sha256:0f0f"\n')
        return self.store_login()

    def expected_healthy(self, creds):
        until = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(creds["expires_at"]))
        return [
            "  [OK]   config directory found (~/.config/wyrlhaven)",
            "  [OK]   settings.toml loaded without errors (~/.config/wyrlhaven/settings.toml)",
            f"  [OK]   API reachable ({self.ds.service_url})",
            "  [OK]   Claude Code directory found (~/.claude)",
            "  [OK]   Cursor directory found (~/.cursor)",
            "  [OK]   Codex directory found (~/.codex)",
            "  [OK]   Codex hooks feature flag enabled (~/.codex/config.toml)",
            "  [OK]   Codex hook trust state present (~/.codex/config.toml)",
            "  [OK]   Claude Code hooks installed (~/.claude/settings.json)",
            "  [OK]   Cursor hooks installed (~/.cursor/hooks.json)",
            "  [OK]   Codex hooks installed (~/.codex/config.toml)",
            f"  [OK]   authenticated as dev@example.com (Dev Org), token valid until {until}",
        ]

    def doctor(self):
        return self.wyrl("config", "doctor", env={"TZ": "UTC"})

    def test_healthy_installation(self):
        creds = self.healthy()
        r = self.doctor()
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(r.out, "\n".join(self.expected_healthy(creds)) + "\n\nNo problems found.\n")

    def write_settings_url(self, url, extra=""):
        with open(os.path.join(self.config_dir, "settings.toml"), "w") as f:
            f.write(f'[api]\nurl = "{url}"\n{extra}')

    def rewrite(self, rel, old, new):
        path = os.path.join(self.home, rel)
        text = self.read(path)
        self.assertIn(old, text)
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1))

    def test_each_fault_is_one_error_and_exit_1(self):
        def expire_login(creds):
            # The access token is due and its refresh token spent.
            self.ds.expire(token=creds["refresh_token"])
            creds["expires_at"] = int(time.time()) - 60
            with open(self.credentials_path(), "w") as f:
                json.dump(creds, f)

        def drop_claude_hook(_):
            text = self.read(os.path.join(self.home, ".claude", "settings.json"))
            command = re.search(r'"command": "([^"]* hook claude OnSessionEnd)"', text).group(1)
            self.rewrite(".claude/settings.json", command, "/usr/bin/true")

        def revoke_login(creds):
            # Both tokens refused: the access token by the service, the
            # refresh token by the identity provider.
            self.ds.expire(token=creds["access_token"])
            self.ds.expire(token=creds["refresh_token"])

        cases = [
            ("revoked login", revoke_login,
             r"  \[ERR\]  the service no longer accepts the login of dev@example\.com: .+\n"
             r"         → run: wyrl auth --force\n"),
            ("expired login", expire_login,
             r"  \[ERR\]  auth refresh failed: .+\n         → run: wyrl auth to re-authenticate\n"),
            ("missing hook", drop_claude_hook,
             r"  \[ERR\]  Claude Code hooks not fully installed \(1 missing\)\n"
             r"         → run: wyrl init setup-hooks\n"),
            ("codex flag off", lambda _: self.rewrite(".codex/config.toml", "hooks = true", "hooks = false"),
             r"  \[ERR\]  Codex hooks feature flag is not enabled\n"
             r"         → set \[features\] hooks = true in ~/.codex/config.toml or run: wyrl init setup-hooks\n"),
            ("unreachable", lambda _: self.write_settings_url(closed_port_url()),
             r"  \[ERR\]  API not reachable \(http://127\.0\.0\.1:\d+\): .+\n"
             r"         → check your network connection or the api.url setting\n"),
            # Any HTTP status is not enough: the answer must be the service's.
            ("not the service",
             lambda _: self.ds.fault("auth_config", status=502, body="<html>Bad Gateway</html>"),
             r"  \[ERR\]  API not reachable \(http://localhost:\d+\): the address answered HTTP 502, not as "
             r"the Wyrlhaven service\n         → check your network connection or the api.url setting\n"),
        ]
        self.healthy()
        agent_files = [os.path.join(self.home, rel)
                       for rel in (".claude/settings.json", ".cursor/hooks.json", ".codex/config.toml")]
        snapshot = {p: self.read(p) for p in agent_files}
        for name, inject, finding in cases:
            with self.subTest(name):
                self.ds.reset()
                self.write_settings()
                for p, text in snapshot.items():
                    with open(p, "w") as f:
                        f.write(text)
                inject(self.store_login())
                r = self.doctor()
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err, "Error: doctor found problems — see above\n", r)
                self.assertRegex(r.out, finding)
                self.assertEqual(r.out.count("[ERR]"), 1, r.out)
                self.assertTrue(r.out.endswith("\n\n1 error(s) found.\n"), r.out)

    def test_warnings_only_exit_0(self):
        r = self.doctor()
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertIn("  [WARN] Claude Code directory not found (~/.claude)\n"
                      "         → install Claude Code or ignore this if you don't use it\n", r.out)
        self.assertIn("  [WARN] not authenticated\n         → run: wyrl auth\n", r.out)
        self.assertNotIn("hooks", r.out)
        self.assertTrue(r.out.endswith("\n\n4 warning(s) found.\n"), r.out)

    def test_frontend_urls_and_codex_not_approved(self):
        os.makedirs(os.path.join(self.home, ".codex"))
        self.assertEqual(self.wyrl("init", "setup-hooks", stdin="\n").code, 0)
        self.store_login()
        self.write_settings_url("http://LOCALHOST:5173/",
                                '[[dev.extra_endpoints]]\nname = "staging"\nurl = "http://127.0.0.1:5173"\n')
        r = self.doctor()
        self.assertEqual(r.code, 1, r)
        hint = "         → the app server returns HTML, not JSON — use the API URL instead, e.g. http://localhost:4000\n"
        self.assertIn("  [ERR]  api.url points at a frontend (app) URL: http://LOCALHOST:5173/\n" + hint, r.out)
        self.assertIn('  [ERR]  dev endpoint "staging" points at a frontend (app) URL: http://127.0.0.1:5173\n'
                      + hint, r.out)
        self.assertIn("  [OK]   Codex hooks feature flag enabled (~/.codex/config.toml)\n"
                      "  [ERR]  Codex hook trust state is missing\n"
                      "         → open Codex, run /hooks, and approve the Wyrlhaven hooks\n"
                      "  [OK]   Codex hooks installed (~/.codex/config.toml)\n", r.out)
        self.assertTrue(r.out.endswith("\n\n4 error(s), 2 warning(s) found.\n"), r.out)

    def test_runs_and_reports_an_unreadable_state_file(self):
        state = os.path.join(self.config_dir, "state.json")
        with open(state, "w") as f:
            f.write("{not json")
        r = self.doctor()
        self.assertEqual(r.code, 1, r)
        self.assertRegex(r.out, r"  \[ERR\]  state.json unreadable \(~/.config/wyrlhaven/state.json\): .+\n"
                                r"         → every other wyrl command stops on this file; fix or delete "
                                r"~/.config/wyrlhaven/state.json\n")
        self.assertIn("  [OK]   API reachable", r.out)
        self.assertEqual(self.read(state), "{not json")

    def test_broken_settings(self):
        self.write_settings("[collector\n")
        r = self.doctor()
        self.assertIn("  [ERR]  settings.toml has errors (~/.config/wyrlhaven/settings.toml): ", r.out)
        self.assertIn("         → fix the TOML syntax or run: wyrl init to regenerate\n", r.out)
        # Without settings there is no URL to try.
        self.assertIn("  [ERR]  api.url is not configured\n"
                      "         → set [api] url in settings.toml or run: wyrl init\n", r.out)
