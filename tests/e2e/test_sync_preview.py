"""What reaches the service: the preview shows exactly what a sync would
send; hand-made leaks never reach the service through sync or the
session-end hook; a crafted session id uploads nothing; status-line
captures are scrubbed."""

import glob
import json
import os
import tarfile
import time

from test_claude_redaction import LEAK_TOKEN, write_leak_fixture
from test_sync_hooks import ClaudeSessionsCase


def stored_texts(upload):
    """Every unpacked entry of a stored upload, by artifact and entry name."""
    out = {}
    for art in upload.get("artifacts", []):
        for entry in art["entries"]:
            with open(os.path.join(art["unpacked_dir"], entry["name"]), "rb") as f:
                out[(art["name"], entry["name"])] = f.read()
    return out


def preview_texts(directory):
    out = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.jsonl.tar.gz"))):
        with tarfile.open(path, "r:gz") as tf:
            for m in tf.getmembers():
                out[(os.path.basename(path), m.name)] = tf.extractfile(m).read()
    return out


class PreviewTest(ClaudeSessionsCase):
    def test_preview_writes_what_sync_uploads_and_marks_nothing(self):
        self.record_install_time(1)
        sessions = self.copy_sessions()
        preview = os.path.join(self.home, "preview")
        r = self.wyrl("sync", "--provider", "claude", "--preview", preview)  # no login
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Preview of claude raw-sync: {len(sessions)} session file(s)", r.out)
        self.assertRegex(r.out, r"\n  \S+\.jsonl\.tar\.gz: \d+ lines, \d+ bytes read, \d+ bytes would leave; "
                                r"replaced: \d+ bodies, \d+ outputs, \d+ images, \d+ secrets\n")
        self.assertEqual(self.ds.uploads(), [])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, ".claude-raw-upload-state.json")))
        previewed = preview_texts(preview)
        self.assertEqual(len({a for a, _ in previewed}), len(sessions))

        self.store_login()
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        [upload] = self.stored(upload_type="raw-sync")
        self.assertEqual(stored_texts(upload), previewed)

    def test_backfill_and_existing_previews_write_artifacts_and_send_nothing(self):
        old = time.time() - 3600
        sessions = self.copy_sessions(mtime=old)
        self.record_install_time(old + 60)
        preview = os.path.join(self.home, "backfill-preview")
        r = self.wyrl("sync", "backfill", "--provider", "claude", "--preview", preview)  # no login
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Preview of claude raw-backfill: {len(sessions)} session file(s)", r.out)
        self.assertEqual(len({a for a, _ in preview_texts(preview)}), len(sessions))
        self.assertEqual(self.ds.requests(), [])

        # --existing asks which sessions the service holds, and sends nothing else.
        self.store_login()
        wanted = os.path.basename(sessions[0])[:-len(".jsonl")]
        self.ds.admin("POST", "accounts/user_dev", {"existing_sessions": {"claude": [wanted]}})
        preview = os.path.join(self.home, "existing-preview")
        r = self.wyrl("sync", "--existing", "--provider", "claude", "--preview", preview)
        self.assertEqual(r.code, 0, r)
        self.assertIn("Preview of claude raw-backfill: 1 session file(s)", r.out)
        [artifact] = {a for a, _ in preview_texts(preview)}
        self.assertIn(wanted, artifact)
        self.assertEqual([q["route"] for q in self.ds.requests()], ["existing"])
        self.assertEqual(self.ds.uploads(), [])
        self.assertEqual(glob.glob(os.path.join(self.data_dir, "*upload-state.json")), [])

    def test_preview_counts_what_it_replaced(self):
        self.record_install_time(1)
        project = os.path.join(self.projects, "-tmp-leaks")
        os.makedirs(project)
        write_leak_fixture(os.path.join(project, "0b7c5a52-aaaa-4bbb-8ccc-000000000001.jsonl"))
        r = self.wyrl("sync", "--provider", "claude", "--preview", os.path.join(self.home, "p"))
        self.assertEqual(r.code, 0, r)
        line = [l for l in r.out.splitlines() if l.startswith("  ")][0]
        counts = dict((k, int(v)) for v, k in
                      (part.split(" ", 1) for part in line.split("replaced: ")[1].split(", ")))
        # Three secrets sit in JSON lines; the one in the line that is not
        # JSON leaves with the rest of that line as its statistics.
        self.assertGreaterEqual(counts["secrets"], 3, line)
        self.assertGreater(counts["outputs"], 5, line)
        self.assertGreaterEqual(counts["bodies"], 2, line)


class LeakTest(ClaudeSessionsCase):
    SID = "0b7c5a52-aaaa-4bbb-8ccc-000000000002"

    def fixture_session(self):
        project = os.path.join(self.projects, "-tmp-leaks")
        os.makedirs(project, exist_ok=True)
        path = os.path.join(project, self.SID + ".jsonl")
        return path, write_leak_fixture(path)

    def assertNothingLeaked(self, upload, cases):
        blob = b"".join(stored_texts(upload).values()).decode()
        for name, needle, _ in cases:
            self.assertNotIn(needle, blob, name)
        self.assertNotIn(LEAK_TOKEN, blob)
        self.assertNotIn("PARTIAL", blob)  # the line still being written stays home

    def test_sync_and_session_end_ship_no_leak(self):
        self.store_login()
        self.record_install_time(1)
        path, cases = self.fixture_session()
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        [upload] = self.stored(upload_type="raw-sync")
        self.assertNothingLeaked(upload, cases)

        payload = {"session_id": self.SID, "transcript_path": path, "cwd": self.home}
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=json.dumps(payload))
        self.assertEqual((r.code, r.out), (0, ""), r)
        [hook] = self.stored(upload_type="raw-hook")
        self.assertNothingLeaked(hook, cases)

    def test_crafted_session_id_uploads_nothing(self):
        self.store_login()
        session = self.copy_sessions()[0]
        rel = os.path.relpath(session[:-len(".jsonl")], os.path.join(self.data_dir, "claude", "statusline"))
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=json.dumps({"session_id": rel}))
        self.assertEqual((r.code, r.out), (0, ""), r)
        self.assertEqual(self.stored(), [])
        self.assertIn("invalid session_id", self.read(os.path.join(self.data_dir, "wyrl.log")))

    def test_status_line_capture_is_scrubbed(self):
        self.store_login()
        sid = "abc-2"
        payload = {"session_id": sid, "model": {"display_name": "m " + LEAK_TOKEN}, "version": "1"}
        r = self.wyrl("hook", "claude", "OnStatusLine", stdin=json.dumps(payload))
        self.assertEqual((r.code, r.out), (0, ""), r)
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=json.dumps({"session_id": sid}))
        self.assertEqual(r.code, 0, r)
        [capture] = self.stored(upload_type="raw-sync-claude-statusline")
        blob = b"".join(stored_texts(capture).values()).decode()
        self.assertIn("[REDACTED]", blob)
        self.assertNotIn(LEAK_TOKEN, blob)
