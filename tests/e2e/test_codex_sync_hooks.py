"""Codex sessions against the stand-in service: sync, backfill, --existing
and the Codex hook handlers (SessionStart, and Stop with its detached child)."""

import glob
import json
import os
import shutil
import subprocess
import time

from devservice import DevServiceCase, _listing
from support import CORPUS_DIR, require
from test_sync_preview import preview_texts, stored_texts

CODEX_CORPUS = os.path.join(CORPUS_DIR, "agents", "codex")
MONITORED = '{"systemMessage":"This session is being monitored by Wyrlhaven: standard hook configurations."}\n'


def session_meta(path):
    """The payload of the rollout's session_meta line, or None (older format)."""
    with open(path, "rb") as f:
        for raw in f:
            try:
                obj = json.loads(raw)
            except ValueError:
                continue
            if isinstance(obj, dict) and obj.get("type") == "session_meta":
                return obj.get("payload")
    return None


class CodexSessionsCase(DevServiceCase):
    """A scratch HOME whose ~/.codex/sessions holds copies of the corpus rollouts."""

    def setUp(self):
        super().setUp()
        require(self, os.path.isdir(CODEX_CORPUS), f"the Codex corpus at {CODEX_CORPUS}")
        self.sessions = os.path.join(self.home, ".codex", "sessions")
        self.log = os.path.join(self.data_dir, "wyrl.log")

    def record_install_time(self, when=None):
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump({"installed_at": int(when if when is not None else time.time())}, f)

    def copy_rollouts(self, mtime=None):
        """Copies every corpus rollout to its dated place below the sessions
        directory, modified now unless mtime is given; returns their paths."""
        mtime = time.time() if mtime is None else mtime
        out = []
        for src in glob.glob(os.path.join(CODEX_CORPUS, "*", "sessions", "**", "*.jsonl"), recursive=True):
            rel = src.split(os.sep + "sessions" + os.sep, 1)[1]
            dest = os.path.join(self.sessions, rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copyfile(src, dest)
            os.utime(dest, (mtime, mtime))
            out.append(dest)
        self.assertGreaterEqual(len(out), 2)
        return sorted(out)

    def stored(self, **filters):
        return [u for u in self.ds.uploads(**filters) if u["status"] == "stored"]

    def artifact_bases(self, **filters):
        return sorted(a["base"] for u in self.stored(**filters) for a in u.get("artifacts", []))

    def log_text(self):
        return self.read(self.log) if os.path.exists(self.log) else ""

    @staticmethod
    def base(path):
        return os.path.basename(path)[:-len(".jsonl")]


class CodexSyncTest(CodexSessionsCase):
    def test_sync_uploads_one_batch_then_skips(self):
        self.store_login()
        self.record_install_time(time.time() - 60)
        rollouts = self.copy_rollouts()
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"Uploading raw batch raw-sync-\d+-\d+\.tar \[codex, %d files\]\.\.\.\n  Done\.\n"
                         % len(rollouts))
        [upload] = self.stored(upload_type="raw-sync")
        self.assertEqual(upload["provider"], "codex")
        self.assertEqual(sorted(a["base"] for a in upload["artifacts"]), sorted(self.base(p) for p in rollouts))
        for art in upload["artifacts"]:
            for entry in art["entries"]:
                self.assertEqual(entry["invalid_json_lines"], 0, entry)
        # The service knows an enveloped rollout by the id of its session_meta line.
        by_base = {a["base"]: a["session_id"] for a in upload["artifacts"]}
        for p in rollouts:
            meta = session_meta(p)
            if meta:
                self.assertEqual(by_base[self.base(p)], meta["id"])

        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"codex raw-sync: skipped {len(rollouts)} unchanged raw files\n", r.out)
        self.assertIn("No pending raw raw-sync files for codex\n", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-sync")), 1)

    def test_sync_applies_the_directory_filter(self):
        self.store_login()
        self.record_install_time(time.time() - 60)
        rollouts = self.copy_rollouts()
        keep = next(p for p in rollouts if session_meta(p))
        self.write_settings(f'[directories]\nallowlist = ["{session_meta(keep)["cwd"]}"]\n')
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        # Only rollouts recorded in that directory; the older format records none.
        want = sorted(self.base(p) for p in rollouts
                      if session_meta(p) and session_meta(p)["cwd"] == session_meta(keep)["cwd"])
        self.assertEqual(self.artifact_bases(upload_type="raw-sync"), want)

    def test_backfill_takes_rollouts_before_install_without_tracker(self):
        self.store_login()
        old = time.time() - 3600
        rollouts = self.copy_rollouts(mtime=old)
        self.record_install_time(old + 60)
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No pending raw raw-sync files for codex", r.out)
        for _ in range(2):
            r = self.wyrl("sync", "backfill", "--provider", "codex")
            self.assertEqual(r.code, 0, r)
            self.assertIn(f"[codex, {len(rollouts)} files]", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-backfill")), 2)
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, ".codex-raw-upload-state.json")))

    def test_existing_reuploads_the_rollouts_the_service_knows(self):
        self.store_login()
        rollouts = self.copy_rollouts()
        wanted = next(p for p in rollouts if session_meta(p))
        wanted_id = session_meta(wanted)["id"]
        self.ds.admin("POST", "accounts/user_dev", {"existing_sessions": {"codex": ["only-remote"]}})
        r = self.wyrl("sync", "--existing", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No local codex session files match the server's existing sessions\n", r.out)

        self.ds.admin("POST", "accounts/user_dev", {"existing_sessions": {"codex": [wanted_id, "not-local"]}})
        r = self.wyrl("sync", "--existing")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No existing claude sessions on the server; nothing to upload\n", r.out)
        self.assertIn("Re-uploading 1 existing codex session(s) in full...\n", r.out)
        [upload] = self.stored(upload_type="raw-backfill")
        self.assertEqual([(a["base"], a["session_id"]) for a in upload["artifacts"]],
                         [(self.base(wanted), wanted_id)])


    def test_missing_sessions_directory_fails_the_codex_run(self):
        self.store_login()
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err, f"Error: Codex sessions directory not found: {self.sessions}\n")


MARK = "QQPLANTEDQQ"


def planted_rollout(path):
    """A rollout whose every class of content the redactor does not know,
    or knows only as a body, carries MARK; one line is cut short."""
    def line(kind, payload):
        return json.dumps({"timestamp": "2026-05-01T10:00:00Z", "type": kind, "payload": payload})
    lines = [
        line("session_meta", {"id": "0199aaaa-0000-7000-8000-000000000001", "timestamp": "2026-05-01T10:00:00Z",
                              "cwd": "/w/p", "new_member": MARK, "git": {"branch": "main", "note": MARK}}),
        line("turn_context", {"turn_id": "t1", "cwd": "/w/p", "approval_policy": {"text": MARK}}),
        line("event_msg", {"type": "user_message", "message": "hello", "new_member": MARK}),
        line("event_msg", {"type": "review_finished", "turn_id": "t1", "findings": MARK}),
        line("response_item", {"type": "web_search_call", "id": "w1", "action": {"query": MARK}}),
        line("response_item", {"type": "function_call", "name": "x" * 300 + MARK, "call_id": "c1", "arguments": "{}"}),
        line("response_item", {"type": "message", "role": "user", "content": [
            {"type": "input_text", "text": "<skill>\n<name>deploy</name>\n<path>/s/SKILL.md</path>\n" + MARK + "\n</skill>"},
            {"type": "input_image", "image_url": "https://example.test/" + MARK + ".png"}]}),
        line("response_item", {"type": "custom_tool_call_output", "call_id": "c2",
                               "output": json.dumps({"output": "x", "metadata": {"exit_code": 0}, "stderr": MARK})}),
        '{"timestamp":"2026-05-01T10:00:01Z","type":"response_item","payload":{"type":"function_call_output","output":"' + MARK,
        line("event_msg", {"type": "agent_message", "message": "done"}),
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class CodexPlantedTest(CodexSessionsCase):
    """What the Codex redactor does not know leaves no text, through the
    preview, sync and backfill; the preview counts the line cut short."""

    def test_planted_content_reaches_neither_preview_nor_service(self):
        self.record_install_time(time.time() - 60)
        path = os.path.join(self.sessions, "2026", "05", "01",
                            "rollout-2026-05-01T10-00-00-0199aaaa-0000-7000-8000-000000000001.jsonl")
        os.makedirs(os.path.dirname(path))
        planted_rollout(path)
        preview = os.path.join(self.home, "preview")
        r = self.wyrl("sync", "--provider", "codex", "--preview", preview)
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"secrets, 1 unparsed lines\n")
        previewed = preview_texts(preview)
        self.assertNotIn(MARK.encode(), b"".join(previewed.values()))

        self.store_login()
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        [upload] = self.stored(upload_type="raw-sync")
        self.assertEqual(stored_texts(upload), previewed)

        old = time.time() - 3600
        os.utime(path, (old, old))
        self.record_install_time(old + 60)
        r = self.wyrl("sync", "backfill", "--provider", "codex", "--preview", os.path.join(self.home, "b"))
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"secrets, 1 unparsed lines\n")
        r = self.wyrl("sync", "backfill", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        [upload] = self.stored(upload_type="raw-backfill")
        self.assertNotIn(MARK.encode(), b"".join(stored_texts(upload).values()))


def compress(path):
    """Compresses a rollout the way Codex does when it has been idle: the
    .zst beside it, the plain file removed, the time kept."""
    st = os.stat(path)
    subprocess.run(["zstd", "-q", "--rm", path, "-o", path + ".zst"], check=True)
    os.utime(path + ".zst", (st.st_atime, st.st_mtime))
    return path + ".zst"


def strip_last_newline(path):
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.rstrip(b"\n"))


class CodexMovedHistoryTest(CodexSessionsCase):
    """Rollouts Codex compresses in place or moves to archived_sessions."""

    def test_compressed_and_archived_rollouts_go_as_their_plain_form(self):
        require(self, shutil.which("zstd") is not None, "the zstd command")
        self.store_login()
        old = time.time() - 3600
        rollouts = self.copy_rollouts(mtime=old)
        self.assertGreaterEqual(len(rollouts), 3)
        self.record_install_time(old + 60)
        r = self.wyrl("sync", "backfill", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        [plain_upload] = self.stored(upload_type="raw-backfill")
        plain = stored_texts(plain_upload)
        self.assertEqual(len({a for a, _ in plain}), len(rollouts))

        # Idle for a week: compressed in place; archived: moved, compressed
        # or not.
        archived = os.path.join(self.home, ".codex", "archived_sessions")
        os.makedirs(archived)
        compress(rollouts[0])
        os.rename(rollouts[1], os.path.join(archived, os.path.basename(rollouts[1])))
        os.rename(compress(rollouts[2]), os.path.join(archived, os.path.basename(rollouts[2]) + ".zst"))
        r = self.wyrl("sync", "backfill", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"[codex, {len(rollouts)} files]", r.out)
        moved_upload = self.stored(upload_type="raw-backfill")[1]
        self.assertEqual(stored_texts(moved_upload), plain)
        self.assertEqual(sorted(a["session_id"] for a in moved_upload["artifacts"]),
                         sorted(a["session_id"] for a in plain_upload["artifacts"]))

        # What a sync would send of them is the same too.
        self.record_install_time(1)
        preview = os.path.join(self.home, "preview")
        r = self.wyrl("sync", "--provider", "codex", "--preview", preview)
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Preview of codex raw-sync: {len(rollouts)} session file(s)", r.out)
        self.assertEqual(preview_texts(preview), plain)

    def test_old_format_rollouts_sent_as_skeletons_reupload_by_existing(self):
        self.store_login()
        rollouts = self.copy_rollouts()
        older = [p for p in rollouts if not session_meta(p)]
        self.assertGreater(len(older), 0)
        self.record_install_time(time.time() - 60)
        self.ds.admin("POST", "accounts/user_dev", {"ingest_mode": True})
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        posted = sorted(s["session_id"] for p in _listing(self.ds.skeletons(provider="codex"))
                        for s in p["sessions"])
        self.assertEqual(len(posted), len(rollouts))

        # Back to full mode: every session the service holds only as a
        # skeleton is found locally, the older format's too.
        self.ds.admin("POST", "accounts/user_dev", {"ingest_mode": False})
        r = self.wyrl("sync", "--existing", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Re-uploading {len(rollouts)} existing codex session(s) in full...\n", r.out)
        [upload] = self.stored(upload_type="raw-backfill")
        self.assertEqual(sorted(a["base"] for a in upload["artifacts"]), sorted(self.base(p) for p in rollouts))
        # The service files each re-upload under the id its skeleton was
        # posted with, so no session is left holding a skeleton only.
        self.assertEqual(sorted(upload["session_ids"]), posted)

    def test_a_last_line_without_newline_goes_once_the_rollout_is_quiet(self):
        self.store_login()
        self.record_install_time(time.time() - 7200)
        rollout = next(p for p in self.copy_rollouts() if session_meta(p))
        for other in glob.glob(os.path.join(self.sessions, "**", "*.jsonl"), recursive=True):
            if other != rollout:
                os.remove(other)
        with open(rollout, "rb") as f:
            want_lines = f.read().count(b"\n")
        strip_last_newline(rollout)

        def uploaded_lines():
            upload = self.stored(upload_type="raw-sync")[-1]
            [(_, text)] = stored_texts(upload).items()
            return text.count(b"\n")

        # Still being written: the line waits, and the rollout stays pending.
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(uploaded_lines(), want_lines - 1)
        # Quiet since: the line goes, once.
        quiet = time.time() - 3600
        os.utime(rollout, (quiet, quiet))
        r = self.wyrl("sync", "--provider", "codex")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.stored(upload_type="raw-sync")), 2)
        self.assertEqual(uploaded_lines(), want_lines)
        r = self.wyrl("sync", "--provider", "codex")
        self.assertIn("No pending raw raw-sync files for codex\n", r.out)


class CodexHookTest(CodexSessionsCase):
    def stop_payload(self, rollout, **overrides):
        """A Stop payload as Codex sends it at the end of a turn."""
        meta = session_meta(rollout)
        payload = {
            "session_id": meta["id"],
            "transcript_path": rollout,
            "cwd": meta["cwd"],
            "hook_event_name": "Stop",
            "model": "gpt-5.1-codex",
            "turn_id": "1",
            "stop_hook_active": False,
            "last_assistant_message": "Done.",
        }
        payload.update(overrides)
        return json.dumps(payload)

    def hook_uploads(self):
        return self.stored(upload_type="raw-hook")

    def wait_for_log(self, text, count):
        return self.wait_for(lambda: self.log_text().count(text) >= count, timeout=60)

    def test_stop_uploads_through_its_child_once_per_change(self):
        self.store_login()
        rollout = next(p for p in self.copy_rollouts() if session_meta(p))
        r = self.wyrl("hook", "codex", "Stop", stdin=self.stop_payload(rollout))
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertTrue(self.wait_for(lambda: len(self.hook_uploads()) == 1, timeout=60), self.log_text())
        [hook] = self.hook_uploads()
        self.assertEqual((hook["kind"], hook["provider"]), ("artifact", "codex"))
        self.assertTrue(hook["file_name"].endswith("-" + self.base(rollout) + ".jsonl.tar.gz"), hook["file_name"])
        self.assertTrue(self.wait_for_log("codex stop: hook upload finished", 1), self.log_text())

        # Unchanged since that upload: the next Stop sends nothing.
        r = self.wyrl("hook", "codex", "Stop", stdin=self.stop_payload(rollout))
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertTrue(self.wait_for_log("codex stop: session unchanged since its last hook upload", 1),
                        self.log_text())
        self.assertEqual(len(self.hook_uploads()), 1)

        # A new turn changes the file; a transcript path outside the sessions
        # directory is not trusted, and the id finds the rollout.
        with open(rollout, "a") as f:
            f.write(json.dumps({"timestamp": "2026-04-08T15:00:00.000Z", "type": "event_msg",
                                "payload": {"type": "agent_message", "message": "next turn"}}) + "\n")
        outside = os.path.join(self.home, "elsewhere.jsonl")
        shutil.copyfile(rollout, outside)
        r = self.wyrl("codex-hook", "Stop", stdin=self.stop_payload(rollout, transcript_path=outside))
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertTrue(self.wait_for(lambda: len(self.hook_uploads()) == 2, timeout=60), self.log_text())
        self.assertTrue(self.wait_for_log("codex stop: hook upload finished", 2), self.log_text())
        self.assertIn("transcript_path is outside the Codex sessions directory", self.log_text())
        # Hook uploads leave the sync tracker alone.
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, ".codex-raw-upload-state.json")))

    def test_stop_uploads_nothing_through_a_planted_link(self):
        self.store_login()
        rollout = next(p for p in self.copy_rollouts() if session_meta(p))
        # A rollout name linked to another file kept below the sessions directory.
        notes = os.path.join(self.sessions, "notes.txt")
        shutil.copyfile(rollout, notes)
        sid = "0b1e0000-0000-4000-8000-00000000cccc"
        link = os.path.join(os.path.dirname(rollout), "rollout-2026-04-08T22-02-46-" + sid + ".jsonl")
        os.symlink(notes, link)
        r = self.wyrl("hook", "codex", "Stop", stdin=self.stop_payload(rollout, session_id=sid, transcript_path=link))
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertTrue(self.wait_for_log("resolving raw Codex hook session", 1), self.log_text())
        self.assertIn("transcript_path is not a session file in the Codex sessions directory", self.log_text())
        self.assertIn("skipping session file: link leads to a file not named as a rollout", self.log_text())
        self.assertEqual(self.hook_uploads(), [])

    def test_stop_without_login_is_silent(self):
        rollout = next(p for p in self.copy_rollouts() if session_meta(p))
        r = self.wyrl("hook", "codex", "Stop", stdin=self.stop_payload(rollout))
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        # No child was started: nothing of a Stop reaches the log.
        self.assertNotIn("codex stop", self.log_text())
        self.assertEqual(self.hook_uploads(), [])

    def test_stop_with_unknown_session_logs_and_uploads_nothing(self):
        self.store_login()
        self.copy_rollouts()
        r = self.wyrl("hook", "codex", "Stop", stdin=json.dumps({"session_id": "0000-unknown"}))
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertTrue(self.wait_for_log("resolving raw Codex hook session", 1), self.log_text())
        self.assertIn("no file found for session_id 0000-unknown", self.log_text())
        self.assertEqual(self.hook_uploads(), [])

    def test_session_start(self):
        rollouts = self.copy_rollouts()
        self.record_install_time(time.time() - 60)
        cwd = json.dumps({"cwd": "/somewhere", "hook_event_name": "SessionStart", "source": "startup"})
        r = self.wyrl("hook", "codex", "SessionStart", stdin=cwd)
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)

        self.store_login()
        r = self.wyrl("hook", "codex", "SessionStart", stdin=cwd)
        self.assertEqual((r.code, r.out, r.err), (0, MONITORED, ""), r)
        # The detached sync uploads every rollout.
        self.assertTrue(self.wait_for(lambda: len(self.stored(upload_type="raw-sync")) == 1, timeout=120),
                        self.log_text())
        self.assertEqual(self.artifact_bases(upload_type="raw-sync"), sorted(self.base(p) for p in rollouts))

        self.write_settings('[directories]\ndenylist = ["/somewhere"]\n')
        r = self.wyrl("codex-hook", "SessionStart", stdin=cwd)
        self.assertEqual(r.out, '{"systemMessage":"This session is NOT being monitored by Wyrlhaven: working '
                                'directory matched a denylist entry in your wyrl settings."}\n')
        # Its sync finds nothing new (and is done before the scratch HOME goes).
        self.assertTrue(self.wait_for_log("No pending raw raw-sync files for codex", 1), self.log_text())
        self.assertEqual(len(self.stored(upload_type="raw-sync")), 1)

    def test_broken_credentials(self):
        rollout = next(p for p in self.copy_rollouts() if session_meta(p))
        self.store_login(expires_at=1, refresh_token="wrt_revoked")
        want = '{"systemMessage": "Wyrlhaven: Authentication failed. Please run wyrl auth to login."}\n'
        r = self.wyrl("hook", "codex", "SessionStart", stdin="{}")
        self.assertEqual((r.code, r.out), (0, want), r)
        # Stop checks the login as SessionStart does and starts no child.
        r = self.wyrl("hook", "codex", "Stop", stdin=self.stop_payload(rollout))
        self.assertEqual((r.code, r.out), (0, want), r)
        self.assertTrue(self.wait_for_log("hook auth refresh failed", 2), self.log_text())
        self.assertEqual(self.stored(), [])
