"""Cursor conversations against the stand-in service: sync, backfill,
--existing and the Cursor hook handlers (sessionStart, sessionEnd)."""

import glob
import hashlib
import json
import os
import shutil
import sqlite3
import time

from devservice import DevServiceCase
from support import CORPUS_DIR, require

CURSOR_CORPUS = os.path.join(CORPUS_DIR, "agents", "cursor")
GLOBAL_STORE = os.path.join(CURSOR_CORPUS, "aleksey0x-cursorsync")
OLDER_TRANSCRIPTS = os.path.join(CURSOR_CORPUS, "zunattang-taptosync", "cursor", "projects")
MONITORED = '{"systemMessage":"This session is being monitored by Wyrlhaven: standard hook configurations."}\n'
# The two conversations of the corpus's global store that rebuild, with the
# second of their creation.
CONVERSATIONS = {
    "22b57e58-4764-45d1-8303-21d00aaa6ec5": "2025-05-25T13-20-28",
    "6b4c3d09-b30f-4bf8-862f-39b6307657f7": "2025-05-25T15-55-31",
}
TRANSCRIPT_ID = "0a1b2c3d-0000-4000-8000-00000000abcd"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CursorStoresCase(DevServiceCase):
    """A scratch HOME with Cursor's directories where a dev build looks."""

    def setUp(self):
        super().setUp()
        self.user_dir = os.path.join(self.home, ".config", "Cursor", "User")
        self.db = os.path.join(self.user_dir, "globalStorage", "state.vscdb")
        self.projects = os.path.join(self.home, ".cursor", "projects")
        self.chats = os.path.join(self.home, ".cursor", "chats")
        self.markers = os.path.join(self.data_dir, "cursor", "vscdb-only")
        self.log = os.path.join(self.data_dir, "wyrl.log")

    def copy_corpus(self):
        require(self, os.path.isdir(GLOBAL_STORE), f"the Cursor corpus at {GLOBAL_STORE}")
        for part in ("globalStorage", "workspaceStorage"):
            shutil.copytree(os.path.join(GLOBAL_STORE, part), os.path.join(self.user_dir, part))
        shutil.copytree(OLDER_TRANSCRIPTS, self.projects)
        # The corpus is read-only; Cursor's own files are not.
        for top in (self.user_dir, self.projects):
            for root, dirs, files in os.walk(top):
                for name in dirs:
                    os.chmod(os.path.join(root, name), 0o755)
                for name in files:
                    os.chmod(os.path.join(root, name), 0o644)

    def write_transcript(self, conversation_id=TRANSCRIPT_ID, workspace="/home/me/app"):
        """A transcript in the layout Cursor's agent writes today."""
        project = os.path.join(self.projects, "home-me-app")
        os.makedirs(os.path.join(project, "agent-transcripts", "s"), exist_ok=True)
        with open(os.path.join(project, "worker.log"), "w") as f:
            f.write(f"INFO started workspacePath={workspace} pid=1\n")
        path = os.path.join(project, "agent-transcripts", "s", conversation_id + ".jsonl")
        with open(path, "w") as f:
            f.write(json.dumps({"role": "user", "message": {"content": [
                {"type": "text", "text": "<user_query>make the build faster</user_query>"}]}}) + "\n")
            f.write(json.dumps({"role": "assistant", "message": {"content": [
                {"type": "text", "text": "Looking at it."}]}}) + "\n")
        return path

    def record_install_time(self, when):
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump({"installed_at": int(when)}, f)

    def stored(self, **filters):
        return [u for u in self.ds.uploads(**filters) if u["status"] == "stored"]

    def artifacts(self, **filters):
        return sorted(((a["base"], a["start"]) for u in self.stored(**filters) for a in u.get("artifacts", [])))

    def log_text(self):
        return self.read(self.log) if os.path.exists(self.log) else ""

    def store_files(self):
        return sorted(glob.glob(self.db + "*")) + sorted(glob.glob(os.path.join(self.user_dir, "workspaceStorage", "*", "*")))


class CursorSyncTest(CursorStoresCase):
    def test_sync_uploads_the_conversations_once(self):
        self.store_login()
        self.copy_corpus()
        self.record_install_time(1_000_000_000)
        before = {p: digest(p) for p in self.store_files()}

        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertRegex(r.out, r"Uploading raw batch raw-sync-cursordb-\d+-\d+\.tar \[cursor, 2 files\]\.\.\.\n  Done\.\n")
        [upload] = self.stored(upload_type="raw-sync-cursordb")
        self.assertEqual(upload["provider"], "cursor")
        got = self.artifacts(upload_type="raw-sync-cursordb")
        self.assertEqual([b for b, _ in got], sorted(CONVERSATIONS))
        for base, start in got:
            self.assertTrue(start.startswith(CONVERSATIONS[base]), (base, start))
        # Markers for those two only, dated at their last update.
        self.assertEqual(sorted(os.listdir(self.markers)), sorted(c + ".vscdb" for c in CONVERSATIONS))
        self.assertEqual(int(os.stat(os.path.join(self.markers, "22b57e58-4764-45d1-8303-21d00aaa6ec5.vscdb")).st_mtime),
                         1748188503)

        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("cursor raw-sync-cursordb: skipped 2 unchanged raw files\n", r.out)
        self.assertIn("No pending raw raw-sync-cursordb files for cursor\n", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-sync-cursordb")), 1)
        self.assertEqual({p: digest(p) for p in before}, before)

    def test_a_left_over_write_ahead_log_stays_as_it_is(self):
        self.store_login()
        self.copy_corpus()
        self.record_install_time(1_000_000_000)
        # The state a crash leaves: a committed change still only in the -wal.
        live = self.db + ".live"
        shutil.copyfile(self.db, live)
        conn = sqlite3.connect(live, isolation_level=None)
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA wal_autocheckpoint=0")
        conn.execute("INSERT OR REPLACE INTO ItemTable (key, value) VALUES ('wyrl.e2e', 'in the wal only')")
        shutil.copyfile(live, self.db)
        shutil.copyfile(live + "-wal", self.db + "-wal")
        conn.close()
        for p in glob.glob(live + "*"):
            os.unlink(p)
        before = {p: digest(p) for p in (self.db, self.db + "-wal")}
        self.assertGreater(os.path.getsize(self.db + "-wal"), 0)

        for _ in range(2):
            r = self.wyrl("sync", "--provider", "cursor")
            self.assertEqual(r.code, 0, r)
        self.assertEqual({p: digest(p) for p in before}, before)
        self.assertEqual(len(self.stored(upload_type="raw-sync-cursordb")), 1)

    def test_backfill_takes_conversations_created_before_install(self):
        self.store_login()
        self.copy_corpus()
        self.record_install_time(time.time())
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No pending raw raw-sync-cursordb files for cursor\n", r.out)
        for _ in range(2):
            r = self.wyrl("sync", "backfill", "--provider", "cursor")
            self.assertEqual(r.code, 0, r)
            self.assertIn("[cursor, 2 files]", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-backfill-cursordb")), 2)
        self.assertEqual(self.stored(upload_type="raw-sync-cursordb"), [])

    def test_a_conversation_continued_after_install_goes_with_sync(self):
        self.store_login()
        self.copy_corpus()
        continued, finished = "6b4c3d09-b30f-4bf8-862f-39b6307657f7", "22b57e58-4764-45d1-8303-21d00aaa6ec5"
        # Both conversations started before the install; one was last
        # updated after it (2025-05-25T20:53:30Z), the other before.
        self.record_install_time(1_748_200_000)
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("[cursor, 1 files]", r.out)
        self.assertEqual([b for b, _ in self.artifacts(upload_type="raw-sync-cursordb")], [continued])
        r = self.wyrl("sync", "backfill", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertEqual([b for b, _ in self.artifacts(upload_type="raw-backfill-cursordb")], [finished])

        # Unchanged: skipped. The conversation goes on in the editor: sent again.
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertIn("skipped 1 unchanged raw files", r.out)
        conn = sqlite3.connect(self.db, isolation_level=None)
        (value,) = conn.execute("SELECT value FROM cursorDiskKV WHERE key = ?", ("composerData:" + continued,)).fetchone()
        composer = json.loads(value)
        composer["lastUpdatedAt"] += 60_000
        conn.execute("UPDATE cursorDiskKV SET value = ? WHERE key = ?", (json.dumps(composer), "composerData:" + continued))
        conn.execute("INSERT INTO cursorDiskKV (key, value) VALUES (?, ?)",
                     (f"bubbleId:{continued}:0e2e0000-0000-4000-8000-000000000001",
                      json.dumps({"bubbleId": "0e2e0000-0000-4000-8000-000000000001", "type": 1, "text": "one more thing"})))
        conn.close()
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("[cursor, 1 files]", r.out)
        self.assertEqual([b for b, _ in self.artifacts(upload_type="raw-sync-cursordb")], [continued, continued])
        self.assertEqual(len(self.stored(upload_type="raw-backfill-cursordb")), 1)

    def test_existing_reuploads_the_conversations_the_service_knows(self):
        self.store_login()
        self.copy_corpus()
        wanted = "6b4c3d09-b30f-4bf8-862f-39b6307657f7"
        self.ds.admin("POST", "accounts/user_dev", {"existing_sessions": {"cursor": ["only-remote"]}})
        r = self.wyrl("sync", "--existing", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No local cursor session files match the server's existing sessions\n", r.out)

        self.ds.admin("POST", "accounts/user_dev", {"existing_sessions": {"cursor": [wanted, "not-local"]}})
        r = self.wyrl("sync", "--existing", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Re-uploading 1 existing cursor session(s) in full...\n", r.out)
        [upload] = self.stored(upload_type="raw-backfill-cursordb")
        self.assertEqual([a["base"] for a in upload["artifacts"]], [wanted])

    def test_unreadable_global_stores_never_cause_endless_uploads(self):
        def missing(db):
            pass

        def without_table(db):
            os.makedirs(os.path.dirname(db), exist_ok=True)
            sqlite3.connect(db).execute("CREATE TABLE ItemTable (key TEXT, value BLOB)").connection.close()

        def null_rows(db):
            os.makedirs(os.path.dirname(db), exist_ok=True)
            conn = sqlite3.connect(db)
            conn.execute("CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB)")
            for key in (f"composerData:{TRANSCRIPT_ID}", f"bubbleId:{TRANSCRIPT_ID}:b1", "composerData:other"):
                conn.execute("INSERT INTO cursorDiskKV VALUES (?, NULL)", (key,))
            conn.commit()
            conn.close()

        self.record_install_time(1_000_000_000)
        for setup in (missing, without_table, null_rows):
            with self.subTest(setup.__name__):
                self.ds.reset()
                self.store_login()
                shutil.rmtree(os.path.join(self.home, ".config", "Cursor"), ignore_errors=True)
                shutil.rmtree(self.data_dir, ignore_errors=True)
                setup(self.db)
                self.write_transcript()
                r = self.wyrl("sync", "--provider", "cursor")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(self.artifacts(upload_type="raw-sync-cursordb")[0][0], TRANSCRIPT_ID)
                r = self.wyrl("sync", "--provider", "cursor")
                self.assertEqual(r.code, 0, r)
                self.assertIn("No pending raw raw-sync-cursordb files for cursor\n", r.out)
                self.assertEqual(len(self.stored(upload_type="raw-sync-cursordb")), 1)
                self.assertFalse(os.path.exists(self.markers) and os.listdir(self.markers))


class CursorHookTest(CursorStoresCase):
    def session_end(self, **fields):
        payload = {"hook_event_name": "sessionEnd", "conversation_id": "", "transcript_path": "",
                   "reason": "completed", "final_status": "completed", "duration_ms": 1200}
        payload.update(fields)
        return self.wyrl("hook", "cursor", "sessionEnd", stdin=json.dumps(payload))

    def hook_uploads(self):
        return self.stored(upload_type="raw-hook")

    def test_session_end_uploads_the_conversation_file(self):
        self.store_login()
        path = self.write_transcript()
        r = self.session_end(conversation_id=TRANSCRIPT_ID, transcript_path=path)
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        [hook] = self.hook_uploads()
        self.assertEqual((hook["kind"], hook["provider"]), ("artifact", "cursor"))
        self.assertEqual([a["base"] for a in hook["artifacts"]], [TRANSCRIPT_ID])
        # Hook uploads leave the sync tracker alone.
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, ".cursor-raw-upload-state.json")))

    def test_session_end_refuses_files_outside_cursors_projects(self):
        self.store_login()
        path = self.write_transcript()
        outside = os.path.join(self.home, "elsewhere", TRANSCRIPT_ID + ".jsonl")
        os.makedirs(os.path.dirname(outside))
        shutil.copyfile(path, outside)
        # An outside path with an unknown id: nothing goes.
        r = self.session_end(conversation_id="99999999-0000-4000-8000-000000000009", transcript_path=outside)
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertIn("ignoring Cursor hook transcript_path outside Cursor's projects directory", self.log_text())
        self.assertEqual(self.hook_uploads(), [])
        # A directory, or a link leading out of the projects directory, is no transcript either.
        link = os.path.join(self.projects, "home-me-app", "agent-transcripts", "s", "11111111-0000-4000-8000-000000000001.jsonl")
        os.symlink(outside, link)
        for given in (self.projects, link):
            r = self.session_end(transcript_path=given)
            self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertEqual(self.hook_uploads(), [])
        # With the conversation's id, its own transcript is found instead.
        r = self.session_end(conversation_id=TRANSCRIPT_ID, transcript_path=outside)
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertEqual([a["base"] for u in self.hook_uploads() for a in u["artifacts"]], [TRANSCRIPT_ID])

    def test_session_end_uploads_nothing_through_planted_links(self):
        self.store_login()
        path = self.write_transcript()
        project = os.path.join(self.projects, "home-me-app")
        # A private key outside Cursor's directories, linked under a transcript name.
        key = os.path.join(self.home, ".ssh", "id_ed25519")
        os.makedirs(os.path.dirname(key))
        shutil.copyfile(path, key)
        planted = "0b1e0000-0000-4000-8000-00000000dddd"
        os.makedirs(os.path.join(project, "agent-transcripts", "s2"))
        os.symlink(key, os.path.join(project, "agent-transcripts", "s2", planted + ".jsonl"))
        # Cursor's other files: its worker log and a terminal capture.
        terminal = os.path.join(project, "terminals", "1.txt")
        os.makedirs(os.path.dirname(terminal))
        shutil.copyfile(path, terminal)
        r = self.session_end(conversation_id=planted)
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        for given in (os.path.join(project, "worker.log"), terminal):
            r = self.session_end(transcript_path=given)
            self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertEqual(self.hook_uploads(), [])
        log = self.log_text()
        self.assertIn("skipping Cursor conversation file: link leads outside Cursor's directories", log)
        self.assertIn("ignoring Cursor hook transcript_path that names no Cursor conversation file", log)

    def test_session_end_with_unknown_conversation_uploads_nothing(self):
        self.store_login()
        self.write_transcript()
        r = self.session_end(conversation_id="99999999-0000-4000-8000-000000000009")
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertIn("cursor session end: no conversation file to upload", self.log_text())
        self.assertEqual(self.hook_uploads(), [])

    def test_session_start(self):
        self.copy_corpus()
        self.record_install_time(1_000_000_000)
        start = json.dumps({"hook_event_name": "sessionStart", "conversation_id": "c1", "cwd": "/somewhere"})
        r = self.wyrl("hook", "cursor", "sessionStart", stdin=start)
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertEqual(self.session_end(conversation_id=TRANSCRIPT_ID).out, "")

        self.store_login()
        r = self.wyrl("cursor-hook", "sessionStart", stdin=start)
        self.assertEqual((r.code, r.out, r.err), (0, MONITORED, ""), r)
        # The detached sync uploads both conversations.
        self.assertTrue(self.wait_for(lambda: len(self.stored(upload_type="raw-sync-cursordb")) == 1, timeout=120),
                        self.log_text())
        self.assertEqual([b for b, _ in self.artifacts(upload_type="raw-sync-cursordb")], sorted(CONVERSATIONS))

    def test_broken_credentials(self):
        path = self.write_transcript()
        self.store_login(expires_at=1, refresh_token="wrt_revoked")
        want = '{"systemMessage": "Wyrlhaven: Authentication failed. Please run wyrl auth to login."}\n'
        r = self.wyrl("hook", "cursor", "sessionStart", stdin="{}")
        self.assertEqual((r.code, r.out), (0, want), r)
        r = self.session_end(conversation_id=TRANSCRIPT_ID, transcript_path=path)
        self.assertEqual((r.code, r.out), (0, want), r)
        self.assertEqual(self.stored(), [])
