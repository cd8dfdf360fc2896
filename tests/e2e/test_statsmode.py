"""`wyrl config statsmode`, `wyrl dashboard` and `wyrl config logs` against
the stand-in service: what is printed, what is sent, what is opened."""

import json
import os
import pty
import subprocess

from devservice import DevServiceCase
from support import WYRL_BIN, Result

LONG_HELP = (
    "Stats mode is a per-account setting stored on the server and shared with the\n"
    "Wyrlhaven web dashboard. It has two values:\n\n"
    "  full   send full session content\n"
    "  stats  send content-free skeleton metrics only (privacy mode)\n\n"
    "Run without arguments to toggle between the two modes:\n  wyrl config statsmode\n\n"
    "Set a specific mode:\n  wyrl config statsmode --mode full\n  wyrl config statsmode --mode stats\n\n"
    "Print the current mode without changing it (fetched from the server):\n  wyrl config statsmode --status"
)
QUESTION = "Would you like to upload your conversations to Wyrlhaven? [Yn] "


class StatsModeCase(DevServiceCase):
    def set_mode(self, stats):
        self.ds.admin("POST", "accounts/dev@example.com", {"ingest_mode": stats})

    def account_mode(self):
        return [a for a in self.ds.accounts() if a["email"] == "dev@example.com"][0]["ingest_mode"]

    def cached_mode(self):
        with open(os.path.join(self.config_dir, "state.json")) as f:
            return json.load(f).get("ingest_mode")

    def puts(self):
        return [json.loads(r["body"]) for r in self.requests_of("ingest_mode_put")]

    def conflict(self, message, ingest_mode=False):
        self.ds.fault("data_conflict", status=200,
                      body={"conflict": True, "ingest_mode": ingest_mode, "conflicting_source": "skeletons",
                            "recommended_action": "upload_existing", "message": message})

    def wyrl_tty(self, *args, answer):
        """Runs wyrl with a terminal as standard input, `answer` already typed."""
        master, slave = pty.openpty()
        try:
            os.write(master, answer.encode())
            e = dict(self.env)
            proc = subprocess.run([WYRL_BIN, *args], stdin=slave, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=e, cwd=self.home, timeout=60)
        finally:
            os.close(slave)
            os.close(master)
        return Result(proc)


class StatsModeTest(StatsModeCase):
    def test_toggle_flips_the_mode_and_caches_the_answer(self):
        self.store_login()
        r = self.wyrl("config", "statsmode")
        self.assertEqual((r.code, r.out), (0, "Stats mode: stats\n"), r)
        self.assertEqual(self.puts(), [{"ingest_mode": True}])
        self.assertEqual(len(self.requests_of("ingest_mode_get")), 1)
        self.assertTrue(self.account_mode())
        self.assertIs(self.cached_mode(), True)

        r = self.wyrl("config", "statsmode")
        self.assertEqual((r.code, r.out), (0, "Stats mode: full\n"), r)
        self.assertFalse(self.account_mode())
        self.assertIs(self.cached_mode(), False)

    def test_mode_flag(self):
        self.store_login()
        cases = [
            # (account in stats mode, --mode value, exit, stdout, stderr part, PUT body or None)
            (False, "stats", 0, "Stats mode: stats\n", "", {"ingest_mode": True}),
            (True, "stats", 0, "Stats mode: stats\n", "", {"ingest_mode": True}),  # sent even when unchanged
            (True, "full", 0, "Stats mode: full\n", "", {"ingest_mode": False}),
            (False, "Stats", 1, "", 'Error: invalid --mode "Stats": want "full" or "stats"\n', None),
            (False, "bad", 1, "", 'Error: invalid --mode "bad": want "full" or "stats"\n', None),
            (False, "", 1, "", 'Error: invalid --mode "": want "full" or "stats"\n', None),
        ]
        for stats, value, code, out, err, put in cases:
            with self.subTest(stats=stats, mode=value):
                self.ds.admin("DELETE", "requests")
                self.set_mode(stats)
                r = self.wyrl("config", "statsmode", "--mode", value)
                self.assertEqual((r.code, r.out), (code, out), r)
                self.assertIn(err, r.err)
                self.assertEqual(self.puts(), [] if put is None else [put])

    def test_status_only_reads(self):
        self.store_login()
        self.set_mode(True)
        self.conflict("would warn")
        r = self.wyrl("config", "statsmode", "--status")
        self.assertEqual((r.code, r.out, r.err), (0, "Stats mode: stats\n", ""), r)
        self.assertEqual(self.puts(), [])
        self.assertEqual(self.requests_of("data_conflict"), [])

        r = self.wyrl("config", "statsmode", "--status", "--mode", "full")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(self.puts(), [])

    def test_refusals_are_the_commands_error(self):
        # Not logged in: the request goes out without a usable token.
        r = self.wyrl("config", "statsmode", "--status")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Error: stats-mode endpoint returned 401\n", r.err)
        self.store_login()
        self.assertEqual(self.wyrl("config", "statsmode", "--status").out, "Stats mode: full\n")
        self.ds.fault("ingest_mode_put", status=500, body={"error": "down"})
        r = self.wyrl("config", "statsmode", "--mode", "stats")
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertIn("Error: stats-mode endpoint returned 500\n", r.err)
        self.assertIs(self.cached_mode(), False)  # a failed change keeps the cached mode
        self.assertEqual(self.requests_of("data_conflict"), [])

    def test_long_help(self):
        r = self.wyrl("config", "statsmode", "--help")
        self.assertEqual(r.code, 0, r)
        self.assertIn(LONG_HELP, r.out)


class ConflictTest(StatsModeCase):
    def test_warning_without_a_terminal_asks_nothing_and_uploads_nothing(self):
        self.store_login()
        self.set_mode(True)
        self.conflict("You have 3 sessions stored as skeletons only.")
        r = self.wyrl("config", "statsmode", "--mode", "full", stdin="y\n")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.out, "Stats mode: full\n\nWarning: You have 3 sessions stored as skeletons only.\n")
        self.assertEqual(self.requests_of("existing"), [])

    def test_yes_at_the_terminal_uploads_existing_sessions(self):
        for answer in ["\n", "y\n", " YES \n"]:
            with self.subTest(answer=answer):
                self.ds.admin("DELETE", "requests")
                self.store_login()
                self.set_mode(True)
                self.conflict("Skeletons only.")
                r = self.wyrl_tty("config", "statsmode", "--mode", "full", answer=answer)
                self.assertEqual(r.code, 0, r)
                self.assertTrue(r.out.startswith("Stats mode: full\n\nWarning: Skeletons only.\n" + QUESTION), r)
                self.assertEqual(len(self.requests_of("existing")), 1, r)

    def test_no_at_the_terminal_uploads_nothing(self):
        self.store_login()
        self.set_mode(True)
        self.conflict("")  # no text: no warning, but the question is still asked
        r = self.wyrl_tty("config", "statsmode", "--mode", "full", answer="n\n")
        self.assertEqual((r.code, r.out), (0, "Stats mode: full\n" + QUESTION), r)
        self.assertEqual(self.requests_of("existing"), [])

    def test_stats_mode_conflict_warns_without_asking(self):
        self.store_login()
        self.conflict("Content uploads are stored for this account.", ingest_mode=True)
        r = self.wyrl_tty("config", "statsmode", "--mode", "stats", answer="y\n")
        self.assertEqual((r.code, r.out), (0, "Stats mode: stats\n\nWarning: Content uploads are stored for this account.\n"), r)
        self.assertEqual(self.requests_of("existing"), [])

    def test_failed_upload_is_reported_and_the_command_succeeds(self):
        self.store_login()
        self.set_mode(True)
        self.conflict("Skeletons only.")
        self.ds.fault("existing", status=500, body={"error": "down"})
        r = self.wyrl_tty("config", "statsmode", "--mode", "full", answer="y\n")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Upload failed: sessions/existing returned 500\n", r.err)

    def test_failed_conflict_check_only_logs(self):
        self.store_login()
        self.ds.fault("data_conflict", status=503, body={"error": "down"})
        r = self.wyrl("config", "statsmode", "--mode", "stats")
        self.assertEqual((r.code, r.out), (0, "Stats mode: stats\n"), r)
        log = self.read(os.path.join(self.data_dir, "wyrl.log"))
        self.assertIn("could not check ingest-mode data conflict", log)
        self.assertIn("data-conflict endpoint returned 503", log)


class DashboardTest(DevServiceCase):
    def setUp(self):
        super().setUp()
        self.opened = os.path.join(self.home, "opened")
        self.fake_browser = os.path.join(self.home, "fake-browser")
        with open(self.fake_browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{self.opened}.tmp" && mv "{self.opened}.tmp" "{self.opened}"\n'
                    'echo "browser chatter"\necho "browser errors" >&2\n')
        os.chmod(self.fake_browser, 0o755)
        self.env["BROWSER"] = self.fake_browser

    def test_opens_the_web_app_through_browser(self):
        r = self.wyrl("dashboard")
        url = self.ds.service_url + "/app"
        self.assertEqual((r.code, r.out, r.err), (0, f"Opening dashboard: {url}\n", ""), r)
        self.assertTrue(self.wait_for(lambda: os.path.exists(self.opened)))
        self.assertEqual(self.read(self.opened), url + "\n")
        req = self.requests_of("frontend_url")[0]
        self.assertNotIn("authorization", {k.lower() for k in req["headers"]})

    def test_answers_that_open_nothing(self):
        cases = [
            ({"status": 200, "body": {"url": ""}}, "Error: frontend URL response was empty\n"),
            ({"status": 503, "body": {"error": "down"}}, "Error: frontend-url endpoint returned 503\n"),
            ({"status": 200, "body": {"url": "file:///etc/passwd"}},
             'Error: frontend URL is not an http or https address: "file:///etc/passwd"\n'),
            ({"status": 200, "body": {"url": "--help"}},
             'Error: frontend URL is not an http or https address: "--help"\n'),
            ({"status": 200, "body": "not json"}, "Error: decoding frontend URL: "),
        ]
        for fault, err in cases:
            with self.subTest(fault=fault):
                self.ds.fault("frontend_url", **fault)
                r = self.wyrl("dashboard")
                self.assertEqual((r.code, r.out), (1, ""), r)
                self.assertIn(err, r.err)
        self.assertFalse(os.path.exists(self.opened))

    def test_unreachable_service(self):
        with open(os.path.join(self.config_dir, "settings.toml"), "w") as f:
            f.write('[api]\nurl = "http://127.0.0.1:9"\n')  # nothing listens there
        r = self.wyrl("dashboard")
        self.assertEqual(r.code, 1, r)
        self.assertIn("Error: fetching frontend URL: ", r.err)
        self.assertFalse(os.path.exists(self.opened))

    def test_no_browser_prints_the_url_and_succeeds(self):
        self.env["BROWSER"] = os.path.join(self.home, "no-such-browser")
        self.env["PATH"] = self.home  # no xdg-open either
        r = self.wyrl("dashboard")
        self.assertEqual((r.code, r.out), (0, f"Opening dashboard: {self.ds.service_url}/app\n"), r)
        self.assertIn("browser open failed, printed dashboard URL", self.read(os.path.join(self.data_dir, "wyrl.log")))


class ConfigLogsTest(DevServiceCase):
    def test_negative_count_is_refused(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "wyrl.log"), "w") as f:
            f.write("one\ntwo\n")
        r = self.wyrl("config", "logs", "-n", "-1")
        self.assertEqual((r.code, r.out), (1, ""), r)
        self.assertIn("Error: invalid --lines -1: must be 0 or more\n", r.err)
        r = self.wyrl("config", "logs", "-n", "0")
        self.assertEqual((r.code, r.out), (0, ""), r)
