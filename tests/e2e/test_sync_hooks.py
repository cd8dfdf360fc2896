"""Sync, backfill and the Claude Code hook handlers against the stand-in
service: what is uploaded, what is remembered, and what the agent sees."""

import glob
import json
import os
import shutil
import time

from devservice import DevServiceCase
from support import CORPUS_DIR

CLAUDE_CORPUS = os.path.join(CORPUS_DIR, "agents", "claude")
STATUS_LINE_LOG = os.path.join(CORPUS_DIR, "agents", "hooks", "claude", "pattern-stack-task-patterns",
                               "logs", "status_line.json")
SESSION_END_LOG = os.path.join(CORPUS_DIR, "agents", "hooks", "claude", "tomselander-home-assistant-green-button",
                               "logs", "session_end.json")


class ClaudeSessionsCase(DevServiceCase):
    """A scratch HOME holding copies of the corpus' Claude Code sessions."""

    def setUp(self):
        super().setUp()
        self.projects = os.path.join(self.home, ".claude", "projects")
        os.makedirs(self.projects)

    def record_install_time(self, when=None):
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump({"installed_at": int(when if when is not None else time.time())}, f)

    def copy_sessions(self, mtime=None):
        """Copies the corpus sessions, modified now unless mtime is given."""
        mtime = time.time() if mtime is None else mtime
        for projects in glob.glob(os.path.join(CLAUDE_CORPUS, "*", "projects")):
            for entry in os.listdir(projects):
                shutil.copytree(os.path.join(projects, entry), os.path.join(self.projects, entry), dirs_exist_ok=True)
        for root, dirs, files in os.walk(self.projects):
            os.chmod(root, 0o755)
            for name in files:
                p = os.path.join(root, name)
                os.chmod(p, 0o644)
                os.utime(p, (mtime, mtime))
        return sorted(p for p in glob.glob(os.path.join(self.projects, "*", "*.jsonl")))

    def stored(self, **filters):
        return [u for u in self.ds.uploads(**filters) if u["status"] == "stored"]

    def uploaded_session_ids(self, **filters):
        return sorted(a["base"] for u in self.stored(**filters) for a in u.get("artifacts", []))


class SyncTest(ClaudeSessionsCase):
    def test_sync_uploads_once_then_skips_until_changed(self):
        self.store_login()
        self.record_install_time(time.time() - 60)
        sessions = self.copy_sessions()
        ids = sorted(os.path.basename(p)[:-len(".jsonl")] for p in sessions)

        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"Uploading raw batch raw-sync-\d+-\d+\.tar \[claude, %d files\]\.\.\.\n  Done\.\n" % len(sessions))
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-sync"), ids)

        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"claude raw-sync: skipped {len(sessions)} unchanged raw files\n", r.out)
        self.assertIn("No pending raw raw-sync files for claude\n", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-sync")), 1)

        # Touching one file makes it, and only it, pending again.
        os.utime(sessions[0], None)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertIn(f"skipped {len(sessions) - 1} unchanged raw files", r.out)
        self.assertIn("[claude, 1 files]", r.out)

    def test_uploaded_artifacts_hold_redacted_content(self):
        self.store_login()
        self.record_install_time(time.time() - 60)
        sessions = self.copy_sessions()
        self.assertEqual(self.wyrl("sync", "--provider", "claude").code, 0)
        [upload] = self.stored(upload_type="raw-sync")
        self.assertEqual(upload["kind"], "batch")
        uploaded = {}
        for art in upload["artifacts"]:
            for entry in art["entries"]:
                self.assertEqual(entry["invalid_json_lines"], 0, entry)
                self.assertTrue(entry["ends_with_newline"], entry)
            main = os.path.join(art["unpacked_dir"], art["base"] + ".jsonl")
            with open(main, "rb") as f:
                uploaded[art["base"]] = f.read()
        for path in sessions:
            base = os.path.basename(path)[:-len(".jsonl")]
            with open(path, "rb") as f:
                raw = f.read()
            self.assertIn(base, uploaded)
            self.assertEqual(uploaded[base].count(b"\n"), raw.count(b"\n") + (0 if raw.endswith(b"\n") else 1))
            for line in raw.splitlines():
                try:
                    obj = json.loads(line)
                except ValueError:
                    continue
                for block in (obj.get("message") or {}).get("content") or []:
                    if isinstance(block, dict) and block.get("type") == "thinking" and len(block.get("thinking", "")) > 40:
                        self.assertNotIn(block["thinking"].encode(), uploaded[base])

    def test_expansions_unknowns_and_cut_lines_stay_home(self):
        """Skill bodies, task results, unknown kinds and lines that do not
        parse leave only as stubs or statistics; a last line still being
        written is left out and keeps the file pending."""
        self.store_login()
        self.record_install_time(time.time() - 60)
        project = os.path.join(self.projects, "-home-u-proj")
        os.makedirs(project)
        session = os.path.join(project, "0b1c2d3e-0000-4000-8000-000000000001.jsonl")
        env = {"sessionId": "0b1c2d3e-0000-4000-8000-000000000001", "cwd": "/home/u/proj",
               "timestamp": "2026-04-01T10:00:00Z"}
        lines = [
            dict(env, type="user", uuid="u1", isMeta=True, message={"role": "user", "content": [
                {"type": "text", "text": "Base directory for this skill: /home/u/.claude/skills/x\n\nSKILLBODY"}]}),
            dict(env, type="user", uuid="u2", message={"role": "user", "content":
                 "<task-notification>\n<task-id>t1</task-id>\n<result>TASKRESULT</result>\n</task-notification>"}),
            dict(env, type="user", uuid="u3", isCompactSummary=True,
                 message={"role": "user", "content": "Summary: COMPACTBODY"}),
            dict(env, type="brand-new-kind", uuid="u4", note="UNKNOWNKIND"),
        ]
        with open(session, "w") as f:
            for obj in lines:
                f.write(json.dumps(obj) + "\n")
            f.write('{"type":"user","message":{"content":"CUTLINE\n')  # cut by a crash
            f.write('{"type":"user","message":{"content":"STILLWRITING')  # being written
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        [upload] = self.stored(upload_type="raw-sync")
        [art] = upload["artifacts"]
        with open(os.path.join(art["unpacked_dir"], art["base"] + ".jsonl"), "rb") as f:
            stored = f.read()
        for marker in (b"SKILLBODY", b"TASKRESULT", b"COMPACTBODY", b"UNKNOWNKIND", b"CUTLINE", b"STILLWRITING"):
            self.assertNotIn(marker, stored)
        self.assertIn(b"Base directory for this skill: /home/u/.claude/skills/x", stored)
        self.assertIn(b'{"unparsed_line":{"num_chars":', stored)
        self.assertEqual(stored.count(b"\n"), len(lines) + 1)
        # The cut last line kept the file from being marked: it goes again.
        r = self.wyrl("sync", "--provider", "claude")
        self.assertIn("[claude, 1 files]", r.out)

    def test_failed_upload_marks_nothing(self):
        self.store_login()
        self.record_install_time(time.time() - 60)
        sessions = self.copy_sessions()
        self.ds.fault("upload", status=500, body={"error": "boom"})
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 1, r)
        self.assertIn("  Failed: ", r.err)
        self.assertEqual(self.stored(), [])
        # Nothing was marked: the next sync sends every file.
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"[claude, {len(sessions)} files]", r.out)
        # The staging directory is left empty.
        self.assertEqual(os.listdir(os.path.join(self.data_dir, "uploads-raw", "claude")), [])

    def test_backfill_takes_files_before_install_and_keeps_no_tracker(self):
        self.store_login()
        old = time.time() - 3600
        sessions = self.copy_sessions(mtime=old)
        self.record_install_time(old + 60)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertIn("No pending raw raw-sync files for claude", r.out)
        for _ in range(2):
            r = self.wyrl("sync", "backfill", "--provider", "claude")
            self.assertEqual(r.code, 0, r)
            self.assertIn(f"[claude, {len(sessions)} files]", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-backfill")), 2)
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, ".claude-raw-upload-state.json")))

    def test_existing_reuploads_only_what_the_service_lists(self):
        self.store_login()
        sessions = self.copy_sessions()
        wanted = os.path.basename(sessions[0])[:-len(".jsonl")]
        self.ds.admin("POST", "accounts/user_dev", {"existing_sessions": {"claude": [wanted, "not-local"]}})
        r = self.wyrl("sync", "--existing")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Re-uploading 1 existing claude session(s) in full...", r.out)
        self.assertIn("No existing cursor sessions on the server; nothing to upload", r.out)
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-backfill"), [wanted])

    def test_provider_errors(self):
        r = self.wyrl("sync", "--provider", "vim")
        self.assertEqual((r.code, r.err), (1, 'Error: unknown provider "vim" (valid: claude, codex, cursor)\n'))
        self.store_login()
        self.record_install_time()
        # Every provider of a full run is tried; one's failure leaves the exit status alone.
        r = self.wyrl("sync")
        self.assertEqual(r.code, 0, r)
        self.assertIn("codex sync: ", r.err)
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 1, r)

    def test_not_logged_in_says_so_once_before_any_work(self):
        self.record_install_time(time.time() - 60)
        self.copy_sessions()
        for args in (["sync"], ["sync", "--provider", "claude"], ["sync", "upload"],
                     ["sync", "backfill", "--all"], ["sync", "--existing"], ["claude", "sync"]):
            with self.subTest(args=args):
                r = self.wyrl(*args)
                self.assertEqual((r.code, r.out), (1, ""), r)
                # Once, after the deprecation notice of an old spelling.
                self.assertTrue(r.err.endswith("Error: not logged in: run wyrl auth\n"), r)
                self.assertEqual(r.err.count("\n"), 2 if args[0] == "claude" else 1, r)
        # Nothing was asked, redacted or packed.
        self.assertEqual(self.ds.requests(), [])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "uploads-raw")))
        # The hook that starts a sync stays quiet for the agent.
        r = self.wyrl("hook", "claude", "OnSessionStart", stdin="{}")
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)

    def test_first_sync_names_the_sessions_from_before_the_install(self):
        self.store_login()
        old = time.time() - 3600
        sessions = self.copy_sessions(mtime=old)
        self.record_install_time(old + 60)
        hint = (f"{len(sessions)} session(s) from before wyrl was installed are not part of sync; "
                '"wyrl sync backfill" uploads them.\n')
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No pending raw raw-sync files for claude\n", r.out)
        self.assertTrue(r.out.endswith("files for claude\n" + hint), r.out)
        # The count is what backfill takes.
        r = self.wyrl("sync", "backfill", "--provider", "claude")
        self.assertIn(f"[claude, {len(sessions)} files]", r.out)
        # An agent with nothing from before says nothing.
        r = self.wyrl("sync", "--provider", "codex")
        self.assertNotIn("before wyrl was installed", r.out)

        # A session after the install: this sync still counts as the first,
        # the next one, with something synced, no longer does.
        new = os.path.join(os.path.dirname(sessions[0]), "0b7c5a52-dddd-4bbb-8ccc-000000000001.jsonl")
        shutil.copy(sessions[0], new)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertIn("[claude, 1 files]", r.out)
        self.assertTrue(r.out.endswith(hint), r.out)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("before wyrl was installed", r.out)


class HookTest(ClaudeSessionsCase):
    def session_end_payload(self, session_path):
        with open(SESSION_END_LOG) as f:
            payload = json.load(f)[0]
        payload["session_id"] = os.path.basename(session_path)[:-len(".jsonl")]
        payload["transcript_path"] = session_path
        payload["cwd"] = self.home
        return json.dumps(payload)

    def status_line_payload(self, session_id):
        with open(STATUS_LINE_LOG) as f:
            payload = json.load(f)[0]["input_data"]
        payload["session_id"] = session_id
        return payload

    def test_session_end_uploads_session_and_status_line(self):
        self.store_login()
        sessions = self.copy_sessions()
        session = sessions[0]
        sid = os.path.basename(session)[:-len(".jsonl")]
        r = self.wyrl("hook", "claude", "OnStatusLine", stdin=json.dumps(self.status_line_payload(sid)))
        self.assertEqual((r.code, r.out), (0, ""), r)
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=self.session_end_payload(session))
        self.assertEqual((r.code, r.out), (0, ""), r)
        [hook] = self.stored(upload_type="raw-hook")
        self.assertEqual(hook["kind"], "artifact")
        self.assertTrue(hook["file_name"].endswith("-" + sid + ".jsonl.tar.gz"), hook["file_name"])
        [capture] = self.stored(upload_type="raw-sync-claude-statusline")
        self.assertEqual(capture["artifacts"][0]["base"], sid)
        # The hook upload leaves the tracker alone: the next sync sends the session again.
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, ".claude-raw-upload-state.json")))
        self.assertEqual(os.listdir(os.path.join(self.data_dir, "uploads-raw", "claude")), [])

    def test_session_end_uploads_nothing_through_planted_links(self):
        self.store_login()
        session = self.copy_sessions()[0]
        project = os.path.dirname(session)
        # A log name in a project folder linked to another file kept there.
        notes = os.path.join(project, "notes.txt")
        shutil.copyfile(session, notes)
        named = os.path.join(project, "0b1e0000-0000-4000-8000-00000000aaaa.jsonl")
        os.symlink(notes, named)
        # A project folder linked to a folder outside the projects directory.
        outside = os.path.join(self.home, "elsewhere")
        os.makedirs(outside)
        shutil.copyfile(session, os.path.join(outside, "0b1e0000-0000-4000-8000-00000000bbbb.jsonl"))
        os.symlink(outside, os.path.join(self.projects, "linked"))
        for given, sid in ((named, None), (notes, None), ("", "0b1e0000-0000-4000-8000-00000000bbbb")):
            payload = json.loads(self.session_end_payload(named))
            payload["transcript_path"] = given
            if sid:
                payload["session_id"] = sid
            r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=json.dumps(payload))
            self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertEqual(self.stored(upload_type="raw-hook"), [])
        log = self.read(os.path.join(self.data_dir, "wyrl.log"))
        self.assertIn("transcript_path is not a session file in the Claude projects directories", log)
        self.assertIn("skipping session file: link leads outside the projects directory", log)

    def test_large_session_end_is_uploaded_by_a_detached_child(self):
        self.store_login()
        source = self.copy_sessions()[0]
        with open(source, "rb") as f:
            lines = f.read()
        big = os.path.join(os.path.dirname(source), "0b1e0000-0000-4000-8000-000000000001.jsonl")
        with open(big, "wb") as f:
            while f.tell() <= (2 << 20):  # past what the hook uploads itself
                f.write(lines)
        sid = os.path.basename(big)[:-len(".jsonl")]
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=self.session_end_payload(big))
        self.assertEqual((r.code, r.out), (0, ""), r)
        log = os.path.join(self.data_dir, "wyrl.log")
        self.assertIn("session-end upload handed to a detached child", self.read(log))
        self.assertTrue(self.wait_for(lambda: self.stored(upload_type="raw-hook"), timeout=300), self.read(log))
        [hook] = self.stored(upload_type="raw-hook")
        self.assertTrue(hook["file_name"].endswith("-" + sid + ".jsonl.tar.gz"), hook["file_name"])

    def test_denylisted_directory_uploads_nothing(self):
        self.store_login()
        session = self.copy_sessions()[0]
        with open(session) as f:
            cwd = next(json.loads(l)["cwd"] for l in f if '"cwd"' in l)
        self.write_settings(f'[directories]\ndenylist = ["{cwd}"]\n')
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=self.session_end_payload(session))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.stored(upload_type="raw-hook"), [])
        r = self.wyrl("hook", "claude", "CheckAuth", stdin=json.dumps({"cwd": cwd + "/sub"}))
        self.assertEqual(r.out, '{"systemMessage":"This session is NOT being monitored by Wyrlhaven: working '
                                'directory matched a denylist entry in your wyrl settings."}\n')

    def test_check_auth_messages(self):
        r = self.wyrl("hook", "claude", "CheckAuth", stdin=json.dumps({"cwd": "/x"}))
        self.assertEqual((r.code, r.out, r.err), (0, "", ""))  # not logged in: silent
        self.store_login()
        r = self.wyrl("hook", "claude", "CheckAuth", stdin=json.dumps({"cwd": "/x"}))
        self.assertEqual(r.out, '{"systemMessage":"This session is being monitored by Wyrlhaven: standard hook configurations."}\n')
        self.write_settings("[session]\nmonitoring_warning = false\n")
        self.assertEqual(self.wyrl("hook", "claude", "CheckAuth", stdin="{}").out, "")

    def test_hooks_without_login_or_with_broken_credentials(self):
        session = self.copy_sessions()[0]
        for args in (["CheckAuth"], ["OnSessionEnd"]):
            r = self.wyrl("hook", "claude", *args, stdin=self.session_end_payload(session))
            self.assertEqual((r.code, r.out, r.err), (0, "", ""), args)
        # An expired token whose refresh is refused.
        self.store_login(expires_at=1, refresh_token="wrt_revoked")
        want = '{"systemMessage": "Wyrlhaven: Authentication failed. Please run wyrl auth to login."}\n'
        for args in (["CheckAuth"], ["OnSessionEnd"], ["claude", "CheckAuth"]):
            path = ["hook", "claude", *args] if args[0] != "claude" else ["claude-hook", *args[1:]]
            r = self.wyrl(*path, stdin=self.session_end_payload(session))
            self.assertEqual((r.code, r.out), (0, want), path)
        self.assertEqual(self.stored(), [])

    def test_status_line_capture(self):
        payload = self.status_line_payload("abc-1")
        payload["rate_limits"] = {"five_hour": {"used_percentage": 3}}
        payload["unknown_key"] = "dropped"
        r = self.wyrl("hook", "claude", "OnStatusLine", stdin=json.dumps(payload))
        self.assertEqual((r.code, r.out), (0, ""))
        path = os.path.join(self.data_dir, "claude", "statusline", "abc-1.jsonl")
        with open(path) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1)
        obj = json.loads(lines[0])
        self.assertEqual(list(obj), sorted(obj))
        self.assertEqual(set(obj), {"cost", "model", "rate_limits", "timestamp", "version"})
        self.assertEqual(obj["model"], payload["model"])
        self.assertIsInstance(obj["timestamp"], int)
        for bad in ("a/b", "a.b", ""):
            r = self.wyrl("hook", "claude", "OnStatusLine", stdin=json.dumps({"session_id": bad, "model": {}}))
            self.assertEqual((r.code, r.out), (0, ""))
        self.assertEqual(os.listdir(os.path.dirname(path)), ["abc-1.jsonl"])
        with open(os.path.join(self.data_dir, "wyrl.log")) as f:
            self.assertEqual(f.read().count("statusline hook: invalid session_id"), 3)

    def test_session_start_returns_before_detached_sync(self):
        self.store_login()
        self.record_install_time(time.time() - 60)
        self.copy_sessions()
        # A slow service: the detached sync waits on it, the hook does not.
        self.ds.fault("upload_urls", delay=3, count=1)
        start = time.time()
        r = self.wyrl("hook", "claude", "OnSessionStart", stdin="{}")
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertLess(time.time() - start, 2.5)
        log = os.path.join(self.data_dir, "wyrl.log")
        self.assertTrue(self.wait_for(lambda: "  Done." in self.read(log), timeout=60), self.read(log))
        self.assertEqual(len(self.stored(upload_type="raw-sync")), 1)
