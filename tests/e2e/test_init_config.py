"""`wyrl init` and `wyrl config` against the stand-in service: answers piped
on standard input, logins through the stand-in's identity provider with the
scripted browser."""

import json
import os
import shutil

from devservice import DevServiceCase
from support import WYRL_BIN

CREATED = "Created {path}\n\nCopy or rename to settings.toml to make changes.\n"
AUTO_UPDATE = "\nAuto updates are enabled by default. Set updater.auto_update to false to disable.\n\n"
MODES = (
    "\nChoose how wyrl reports your AI coding activity:\n\n"
    "  full   Full ingest — your session content (prompts, responses, diffs) is\n"
    "         uploaded, so every dashboard and Monitor feature works.\n"
    "  stats  Stats ingest — only content-free numeric metrics leave your machine;\n"
    "         no transcripts or prompts are ever uploaded (privacy mode).\n\n"
)
CODEX_NOTICE = (
    "\n  ACTION REQUIRED FOR CODEX HOOKS\n"
    "  Open Codex, run /hooks, and approve the Wyrlhaven hooks.\n"
    "  Codex will not run these hooks until you approve them there.\n"
)


class InitTest(DevServiceCase):
    def setUp(self):
        super().setUp()
        self.exe = os.path.realpath(WYRL_BIN)
        self.example = os.path.join(self.config_dir, "settings.example.toml")

    def detect(self, *agents):
        for a in agents:
            os.makedirs(os.path.join(self.home, a), exist_ok=True)

    def account_mode(self):
        return [a for a in self.ds.accounts() if a["email"] == "dev@example.com"][0]["ingest_mode"]

    def login_output(self, out):
        """The part of the output the browser login printed, and the rest
        around it."""
        start = out.index("Fetching auth configuration... done.\n")
        end_marker = "Logged in as dev@example.com (Dev Org)\n"
        end = out.index(end_marker) + len(end_marker)
        return out[:start], out[end:]

    def test_first_run_writes_installs_logs_in_and_sets_the_mode(self):
        self.detect(".claude", ".codex")
        r = self.wyrl("init", stdin="\nStats\n")
        self.assertEqual((r.code, r.err), (0, ""), r)

        before, after = self.login_output(r.out)
        claude = os.path.join(self.home, ".claude", "settings.json")
        codex = os.path.join(self.home, ".codex", "config.toml")
        self.assertEqual(before,
                         CREATED.format(path=self.example)
                         + "\nDetected: Claude Code, Codex\n"
                         + "Set up hooks for detected providers? [Y/n]: "
                         + f"  Claude Code: hooks installed → {claude}\n"
                         + f"  Codex: hooks installed → {codex}\n" + CODEX_NOTICE + AUTO_UPDATE)
        self.assertEqual(after, MODES + "Which mode? [full/stats] (full): Stats mode: stats\n")

        # The example file: private, and usable as settings.toml as it is.
        self.assertEqual(self.file_mode(self.example), 0o600)
        self.assertTrue(self.read(self.example).startswith("# Wyrlhaven wyrl settings\n# Generated: "))
        # The hooks run this executable; the login and the mode reached the service.
        self.assertIn(f"{self.exe} hook claude OnSessionEnd", self.read(claude))
        self.assertIn(f'command = "{self.exe} hook codex Stop"', self.read(codex))
        self.assertEqual(self.credentials()["email"], "dev@example.com")
        self.assertTrue(self.account_mode())
        with open(os.path.join(self.config_dir, "state.json")) as f:
            self.assertIs(json.load(f)["ingest_mode"], True)
        # settings.toml itself is never written.
        self.assertEqual(self.read(os.path.join(self.config_dir, "settings.toml")),
                         f'[api]\nurl = "{self.ds.service_url}"\n')

    def test_skip_flags(self):
        self.detect(".claude")
        cases = [
            (["--no-hooks"], '\nRun "wyrl auth" to log in once the API URL is set.\n'),
            (["--no-hooks", "--no-auth"], ""),
            # The hook question is asked; no update note, no login.
            (["--no-auth"], "\nDetected: Claude Code\nSet up hooks for detected providers? [Y/n]: \n"
                            'Run "wyrl init setup-hooks" at any time to install automatically.\n\n'
                            "Or add manually:\n"),
        ]
        for flags, tail in cases:
            r = self.wyrl("init", *flags, stdin="no\n")
            self.assertEqual((r.code, r.err), (0, ""), (flags, r))
            self.assertTrue(r.out.startswith(CREATED.format(path=self.example) + tail), (flags, r.out))
            if flags == ["--no-auth"]:
                self.assertIn('  Claude Code (~/.claude/settings.json):\n', r.out)
            else:
                self.assertEqual(r.out, CREATED.format(path=self.example) + tail, flags)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".claude", "settings.json")))
        self.assertEqual(self.requests_of("authorize"), [])
        self.assertIsNone(self.credentials())

    def test_force_notice_and_overwrite(self):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(self.example, "w") as f:
            f.write("old")
        r = self.wyrl("init", "-f", "--no-hooks", "--no-auth")
        self.assertEqual(r.out, f"Settings example file already exists at {self.example} — force flag set, "
                                "overwriting.\n" + CREATED.format(path=self.example))
        # Without the flag the file is overwritten all the same, silently.
        with open(self.example, "w") as f:
            f.write("old")
        r = self.wyrl("init", "--no-hooks", "--no-auth")
        self.assertEqual(r.out, CREATED.format(path=self.example))
        self.assertNotEqual(self.read(self.example), "old")

    def test_stats_mode_answers(self):
        # No agent: no hook output at all, straight to the note and the login.
        cases = [
            ("", "Stats mode: full\n", False),
            ("  FULL \n", "Stats mode: full\n", False),
            ("both\n", 'Unrecognized mode "both" — keeping full. Change it later with "wyrl config statsmode".\n',
             False),
        ]
        for answer, tail, sent in cases:
            r = self.wyrl("init", "--force", stdin=answer)
            self.assertEqual((r.code, r.err), (0, ""), (answer, r))
            before, after = self.login_output(r.out)
            self.assertTrue(before.endswith(CREATED.format(path=self.example) + AUTO_UPDATE), before)
            self.assertEqual(after, MODES + "Which mode? [full/stats] (full): " + tail, answer)
            self.assertEqual(self.requests_of("ingest_mode_put"), [], answer)
            self.assertFalse(self.account_mode())

    def test_mode_service_failures_are_reported_and_init_succeeds(self):
        self.ds.fault("ingest_mode_get", status=503, body={"error": "down", "message": "maintenance"})
        r = self.wyrl("init", stdin="")
        self.assertEqual(r.code, 0, r)
        _, after = self.login_output(r.out)
        self.assertRegex(after, r'^\nCould not fetch your stats mode \(.*503.*\)\.\n'
                                r'Set it later with "wyrl config statsmode --mode full\|stats"\.\n$')

        self.ds.fault("ingest_mode_put", status=500, body={"error": "boom", "message": "boom"})
        r = self.wyrl("init", stdin="stats\n")
        self.assertEqual(r.code, 0, r)
        _, after = self.login_output(r.out)
        self.assertRegex(after, r'Which mode\? \[full/stats\] \(full\): Could not set stats mode \(.*\)\. '
                                r'Try again later with "wyrl config statsmode --mode stats"\.\n$')
        self.assertFalse(self.account_mode())

    def test_broken_settings_point_to_auth_and_a_failed_login_fails(self):
        self.write_settings("[collector\n")
        r = self.wyrl("init", stdin="")
        self.assertEqual(r.code, 0, r)
        self.assertTrue(r.out.endswith(AUTO_UPDATE + '\nNext: run "wyrl auth" to log in.\n'), r.out)

        self.write_settings()
        self.ds.fault("auth_config", status=500, body={"error": "x", "message": "x"})
        r = self.wyrl("init", stdin="")
        self.assertEqual(r.code, 1, r)
        self.assertTrue(r.err.startswith('\nThe login failed; run "wyrl auth" to finish the set-up.\n'
                                         "Error: could not reach backend"), r)
        self.assertIsNone(self.credentials())

    def test_a_failed_login_says_what_is_in_place_and_how_to_finish(self):
        self.detect(".claude")
        claude = os.path.join(self.home, ".claude", "settings.json")
        self.ds.fault("auth_config", count=10, status=500, body={"error": "x", "message": "x"})
        cases = [
            ("\n", '\nThe hooks are installed, but the login failed; run "wyrl auth" to finish the set-up.\n'),
            ("no\n", '\nThe login failed; run "wyrl auth" to finish the set-up.\n'),
        ]
        for answer, hint in cases:
            with self.subTest(answer=answer):
                if os.path.exists(claude):
                    os.remove(claude)
                r = self.wyrl("init", stdin=answer)
                self.assertEqual(r.code, 1, r)
                self.assertTrue(r.err.startswith(hint + "Error: could not reach backend"), r)
                self.assertEqual(os.path.exists(claude), answer == "\n")
                self.assertIsNone(self.credentials())


class ConfigTest(DevServiceCase):
    def expected(self, api_line, collector, claude, codex, cursor, auto_update, remote, staff=""):
        return (f"Config file: {os.path.join(self.config_dir, 'settings.toml')}\n\n"
                f"[api]\n{api_line}\n"
                f"[collector]\n  {'max_state_entries':<20} = {collector}\n\n"
                f"[collector.claude]\n  {'session_dir':<20} = {claude}\n\n"
                f"[collector.codex]\n  {'session_dir':<20} = {codex}\n\n"
                f"[collector.cursor]\n  {'db_path':<20} = {cursor}\n\n"
                f"[updater]\n  {'auto_update':<12} = {auto_update}\n\n"
                "# ── Remote settings (stored on the server) ─────────────────────────\n"
                f"[remote]\n  {'stats_mode':<12} = {remote}\n" + staff)

    def test_defaults_and_the_remote_mode(self):
        self.store_login()
        r = self.wyrl("config")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual(r.out, self.expected(
            f'  {"url":<12} = "{self.ds.service_url}"\n',
            "(default: 10000)",
            f'"{self.home}/.claude/projects" (default)',
            "(default: ~/.codex/sessions)",
            "(default: ~/.config/Cursor/User/globalStorage/state.vscdb)",
            "true", '"full"'))

    def test_configured_values_and_the_staff_section(self):
        self.write_settings('[collector]\nmax_state_entries = 250\n'
                            '[collector.claude]\nsession_dir = [" /a ", "", "/b \\"q\\""]\n'
                            '[collector.codex]\nsession_dir = "/c"\n'
                            '[collector.cursor]\ndb_path = "/d/state.vscdb"\n'
                            '[updater]\nauto_update = false\n'
                            '[[dev.extra_endpoints]]\nname = "staging"\nurl = "http://127.0.0.1:9"\n')
        self.ds.admin("POST", "accounts/dev@example.com", {"ingest_mode": True})
        self.store_login(email="ann@staff.wyrl.test")
        r = self.wyrl("config")
        self.assertEqual((r.code, r.err), (0, ""), r)
        staff = ("\n# ── Wyrlhaven employees only ─────────────────────────────────────\n"
                 "[dev]  (visible only to @staff.wyrl.test accounts)\n"
                 '  [[dev.extra_endpoints]]  name = "staging"  url = "http://127.0.0.1:9"\n'
                 "# ───────────────────────────────────────────────────────────────────\n")
        self.assertEqual(r.out, self.expected(
            f'  {"url":<12} = "{self.ds.service_url}"\n', "250", '["/a", "/b \\"q\\""]', '"/c"',
            '"/d/state.vscdb"', "false", '"stats"', staff))

    def test_not_logged_in_and_blank_session_dirs(self):
        self.write_settings('[collector.claude]\nsession_dir = ["  ", ""]\n')
        r = self.wyrl("config")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f'  {"session_dir":<20} = "{self.home}/.claude/projects" (default)\n', r.out)
        self.assertRegex(r.out, r"\n\[remote\]\n  stats_mode   = \(unavailable: .+\)\n$")

    def test_the_example_file_is_a_working_settings_file(self):
        self.wyrl("init", "--no-hooks", "--no-auth")
        shutil.copy(os.path.join(self.config_dir, "settings.example.toml"),
                    os.path.join(self.config_dir, "settings.toml"))
        r = self.wyrl("config")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"  {'max_state_entries':<20} = 1000\n", r.out)

    def test_broken_settings_fail(self):
        self.write_settings("[collector\n")
        r = self.wyrl("config")
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertTrue(r.err.startswith("Error: loading settings: "), r)
