"""The one-time raw-logs migration (`wyrl __raw-logs-migration`) against the
stand-in service: status, uploads of the sessions it lacks, completion, and
the lock that keeps runs from overlapping."""

import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import time

from support import require

import test_codex_sync_hooks
import test_cursor_blobs
import test_sync_hooks
from support import WYRL_BIN
from test_cursor_sync_hooks import CONVERSATIONS, CursorStoresCase


def lock_of(pid, started):
    return json.dumps({"pid": pid, "started": int(started)})


class MigrationCase(test_sync_hooks.ClaudeSessionsCase):
    def setUp(self):
        super().setUp()
        self.store_login()
        self.sessions = self.copy_sessions()
        self.ids = sorted(os.path.basename(p)[:-len(".jsonl")] for p in self.sessions)
        self.lock = os.path.join(self.data_dir, ".raw-logs-migration.lock")

    def seed(self, claude=(), codex=(), cursor=False, done=False):
        self.ds.admin("POST", "accounts/dev@example.com",
                      {"migration_legacy": {"claude": list(claude), "codex": list(codex)},
                       "cursor_has_data": cursor, "migration_done": done})

    def completions(self):
        return self.ds.admin("GET", "migration-completions")

    def routes(self):
        return [r["route"] for r in self.ds.requests()]

    def write_lock(self, content, mtime=None):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(self.lock, "w") as f:
            f.write(content)
        if mtime is not None:
            os.utime(self.lock, (mtime, mtime))


class MigrationTest(MigrationCase):
    def test_uploads_missing_sessions_then_completes(self):
        wanted = self.ids[:3]
        self.seed(claude=wanted + ["not-on-this-machine"])
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)

        self.assertEqual(self.uploaded_session_ids(upload_type="raw-migration"), sorted(wanted))
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-sync"), [])
        routes = [x for x in self.routes() if x != "upload"]
        self.assertEqual(routes, ["migration_status", "upload_urls", "migration_complete"])
        [done] = self.completions()
        self.assertEqual(done["keys"], ["cli_version", "hostname"])
        self.assertEqual(done["hostname"], socket.gethostname())
        self.assertFalse(os.path.exists(self.lock))

        # The service now answers "done": a later start only asks.
        self.ds.admin("DELETE", "requests")
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.routes(), ["migration_status"])

    def test_nothing_missing_sends_only_the_completion(self):
        self.seed()
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.routes(), ["migration_status", "migration_complete"])

    def test_failed_upload_leaves_no_completion_and_no_lock(self):
        self.seed(claude=self.ids[:2])
        self.ds.fault("upload_urls", count=5, status=500, body={"error": "down"})
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(self.completions(), [])
        self.assertFalse(os.path.exists(self.lock))
        self.assertNotIn("migration_complete", self.routes())

    def test_a_session_that_cannot_be_read_is_left_out_and_the_migration_completes(self):
        small = min(self.sessions, key=os.path.getsize)
        big = max(self.sessions, key=os.path.getsize)
        ids = [os.path.basename(p)[:-len(".jsonl")] for p in (small, big)]
        self.seed(claude=ids)

        def small_files():
            # Files past 256 KiB cannot be written: the big session's
            # redacted copy fails as a full disk would.
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        p = subprocess.run([WYRL_BIN, "__raw-logs-migration"], env=self.env, cwd=self.home,
                           stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=small_files, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-migration"), [ids[0]])
        self.assertEqual(len(self.completions()), 1)
        self.assertFalse(os.path.exists(self.lock))
        warnings = [line for line in self.read(os.path.join(self.data_dir, "wyrl.log")).splitlines()
                    if line.startswith("[warn]") and big in line]
        self.assertTrue(warnings, "the left-out file is not named in the log")

    def test_status_refused_ends_quietly(self):
        self.seed(claude=self.ids[:2])
        self.ds.fault("migration_status", status=503, body={"error": "down"})
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertEqual(self.routes(), ["migration_status"])
        self.assertFalse(os.path.exists(self.lock))

    def test_skipped_while_the_cached_mode_is_stats(self):
        self.seed(claude=self.ids[:2])
        os.makedirs(self.config_dir, exist_ok=True)
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump({"ingest_mode": True}, f)
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.routes(), [])
        self.assertEqual(self.completions(), [])


class MigrationLockTest(MigrationCase):
    # A pid no process has: the holder died.
    DEAD = 2 ** 22 + 12345

    def test_lock_of_a_dead_run_is_honoured_for_an_hour(self):
        self.seed(claude=self.ids[:1])
        young = lock_of(self.DEAD, time.time() - 59 * 60)
        self.write_lock(young)
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.routes(), [])
        self.assertEqual(self.read(self.lock), young)

        self.write_lock(lock_of(self.DEAD, time.time() - 61 * 60))
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-migration"), self.ids[:1])
        self.assertEqual(len(self.completions()), 1)
        self.assertFalse(os.path.exists(self.lock))

    def test_unreadable_lock_is_judged_by_its_age(self):
        self.seed()
        self.write_lock("{not json", mtime=time.time() - 30 * 60)
        self.assertEqual(self.wyrl("__raw-logs-migration").code, 0)
        self.assertEqual(self.routes(), [])
        self.write_lock("{not json", mtime=time.time() - 2 * 3600)
        self.assertEqual(self.wyrl("__raw-logs-migration").code, 0)
        self.assertEqual(self.routes(), ["migration_status", "migration_complete"])
        self.assertFalse(os.path.exists(self.lock))


class CodexMigrationTest(test_codex_sync_hooks.CodexSessionsCase):
    def test_codex_sessions_go_under_their_session_ids(self):
        self.store_login()
        rollouts = self.copy_rollouts()
        ids = {}
        for path in rollouts:
            meta = test_codex_sync_hooks.session_meta(path)
            if meta and meta.get("id"):
                ids[meta["id"]] = path
        self.assertGreaterEqual(len(ids), 2)
        wanted = sorted(ids)[:2]
        self.ds.admin("POST", "accounts/dev@example.com", {"migration_legacy": {"codex": wanted + ["gone"]}})
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.artifact_bases(provider="codex", upload_type="raw-migration"), wanted)
        self.assertEqual(len(self.ds.admin("GET", "migration-completions")), 1)

    def test_sessions_codex_compressed_or_archived_migrate_too(self):
        require(self, shutil.which("zstd") is not None, "the zstd command")
        self.store_login()
        rollouts = [p for p in self.copy_rollouts() if test_codex_sync_hooks.session_meta(p)]
        self.assertGreaterEqual(len(rollouts), 2)
        ids = [test_codex_sync_hooks.session_meta(p)["id"] for p in rollouts[:2]]
        test_codex_sync_hooks.compress(rollouts[0])
        archived = os.path.join(self.home, ".codex", "archived_sessions")
        os.makedirs(archived)
        os.rename(rollouts[1], os.path.join(archived, os.path.basename(rollouts[1])))
        self.ds.admin("POST", "accounts/dev@example.com", {"migration_legacy": {"codex": ids}})
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.artifact_bases(provider="codex", upload_type="raw-migration"), sorted(ids))


class CursorMigrationTest(CursorStoresCase):
    crafted_store = test_cursor_blobs.CursorBlobStreamTest.crafted_store
    streams = test_cursor_blobs.CursorBlobStreamTest.streams

    def setUp(self):
        super().setUp()
        self.store_login()
        self.lock = os.path.join(self.data_dir, ".raw-logs-migration.lock")
        self.ds.admin("POST", "accounts/dev@example.com", {"cursor_has_data": True})

    def sent(self):
        """The service calls in order, each upload request with its type."""
        out = []
        for r in self.ds.requests():
            if r["route"] == "upload_urls":
                # A request answered by a fault has no body on record.
                body = json.loads(r.get("body") or "{}")
                out.append(("upload_urls " + body.get("upload_type", "")).strip())
            elif r["route"] != "upload":
                out.append(r["route"])
        return out

    def test_every_conversation_goes_before_the_completion(self):
        self.copy_corpus()
        # Both conversations are older than the install: sync would not take them.
        self.record_install_time(time.time())
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.sent(), ["migration_status", "upload_urls raw-migration-cursordb", "migration_complete"])
        self.assertEqual([b for b, _ in self.artifacts(upload_type="raw-migration-cursordb")], sorted(CONVERSATIONS))
        self.assertIn("No new cursor agentKv blobs to upload", self.log_text())
        self.assertFalse(os.path.exists(self.lock))

    def test_every_blob_goes_before_the_completion_and_stays_unrecorded(self):
        self.crafted_store()
        self.record_install_time(test_cursor_blobs.INSTALLED)
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 0, r)
        sent = self.sent()
        self.assertEqual(sent[-2:], ["upload_urls raw-migration-cursor-agentkv", "migration_complete"], sent)
        [(_, records)] = self.streams("raw-migration-cursor-agentkv")
        # Blobs of conversations on both sides of the install, and of the one without a workspace.
        self.assertEqual(sorted(rec["hash"] for rec in records),
                         sorted(test_cursor_blobs.blob_id(n)
                                for n in (0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x25, 0x31)))
        text = json.dumps(records)
        for canary in (test_cursor_blobs.TOKEN, "THINKING-CANARY", "ARGS-CANARY", "FILE-BODY-CANARY"):
            self.assertNotIn(canary, text)

        # Nothing was recorded as shipped: sync still sends its own stream.
        checks = self.sent().count("migration_status")
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Uploading cursor agentKv stream [8 blobs]...\n  Done.\n", r.out)
        # The sync also started a detached migration check: it must end here,
        # not reach the service during the next test.
        self.assertTrue(self.wait_for(lambda: self.sent().count("migration_status") > checks
                                      and not os.path.exists(self.lock), timeout=30))

    def assert_left_open(self):
        r = self.wyrl("__raw-logs-migration")
        self.assertEqual(r.code, 1, r)
        self.assertTrue(r.err.startswith("Error: requesting upload URL: "), r)
        self.assertNotIn("migration_complete", self.sent())
        self.assertEqual(self.ds.admin("GET", "migration-completions"), [])
        self.assertEqual(self.stored(upload_type="raw-migration-cursor-agentkv"), [])
        self.assertFalse(os.path.exists(self.lock))

    def test_failed_cursor_upload_leaves_the_migration_open(self):
        self.copy_corpus()
        self.ds.fault("upload_urls", count=5, status=500, body={"error": "down"})
        self.assert_left_open()

    def test_stats_mode_refusal_of_the_blobs_is_a_failure(self):
        self.crafted_store()
        self.ds.admin("POST", "accounts/dev@example.com", {"ingest_mode": True})
        self.assert_left_open()
        self.assertIn("upload_urls raw-migration-cursor-agentkv", self.sent())
