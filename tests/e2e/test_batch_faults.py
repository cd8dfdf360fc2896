"""The batch flow under faults: a rejected batch goes one session at a time,
two syncs at once upload each session once, killed runs' staging files are
swept, and sessions left out by a local error make the sync fail."""

import glob
import os
import resource
import shutil
import signal
import subprocess
import time

from support import WYRL_BIN
from test_sync_hooks import CLAUDE_CORPUS, ClaudeSessionsCase


class BatchFaultTest(ClaudeSessionsCase):
    def test_rejected_batch_uploads_sessions_one_by_one(self):
        self.store_login()
        self.record_install_time(1)
        sessions = self.copy_sessions()
        self.ds.fault("upload", status=400, body={"error": "malformed_upload"})
        r = self.wyrl("sync", "--provider", "claude", timeout=240)
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"Rejected; uploading the {len(sessions)} sessions one by one", r.out)
        ids = sorted(os.path.basename(p)[:-len(".jsonl")] for p in sessions)
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-sync"), ids)
        # Every batch got a name of its own.
        names = [u["file_name"] for u in self.stored(upload_type="raw-sync")]
        self.assertEqual(len(names), len(set(names)))
        r = self.wyrl("sync", "--provider", "claude", timeout=240)
        self.assertIn("No pending raw raw-sync files for claude", r.out)

    def test_one_rejected_session_is_reported_and_the_rest_go(self):
        self.store_login()
        self.record_install_time(1)
        sessions = self.copy_sessions()
        # The batch, then the first single-session batch, are refused.
        self.ds.fault("upload", status=400, body={"error": "malformed_upload"}, count=2)
        r = self.wyrl("sync", "--provider", "claude", timeout=240)
        self.assertEqual(r.code, 1, r)
        self.assertIn(f"1 of {len(sessions)} claude sessions were not uploaded", r.err)
        self.assertEqual(len(self.uploaded_session_ids(upload_type="raw-sync")), len(sessions) - 1)
        # The refused one goes with the next sync.
        r = self.wyrl("sync", "--provider", "claude", timeout=240)
        self.assertEqual(r.code, 0, r)
        self.assertIn("[claude, 1 files]", r.out)

    def test_concurrent_syncs_upload_each_session_once(self):
        self.store_login()
        self.record_install_time(1)
        sessions = self.copy_sessions()
        env = dict(self.env)
        procs = [subprocess.Popen([WYRL_BIN, "sync", "--provider", "claude"], env=env, cwd=self.home,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(4)]
        for p in procs:
            p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0)
        ids = [a["base"] for u in self.stored(upload_type="raw-sync") for a in u["artifacts"]]
        self.assertEqual(sorted(ids), sorted(os.path.basename(p)[:-len(".jsonl")] for p in sessions))

    def test_stale_staging_files_are_swept(self):
        self.store_login()
        self.record_install_time(1)
        self.copy_sessions()
        staging = os.path.join(self.data_dir, "uploads-raw", "claude")
        os.makedirs(staging)
        dead = subprocess.Popen(["true"])
        dead.wait()
        leftovers = {
            f"raw-sync-1700000000-{dead.pid}.tar": time.time(),      # its process is gone
            ".wyrl-artifact.tmp-abc123": time.time() - 7200,          # untouched for two hours
            "2025-01-01T00-00-00Z-x.jsonl.tar.gz": time.time() - 7200,
        }
        for name, mtime in leftovers.items():
            path = os.path.join(staging, name)
            with open(path, "wb") as f:
                f.write(b"x" * 1024)
            os.utime(path, (mtime, mtime))
        keep = os.path.join(staging, "notes.txt")  # not ours: left alone
        with open(keep, "w") as f:
            f.write("mine")
        # A hook killed while building its artifact leaves its own directory;
        # a live hook's directory (this test's pid stands for one) is kept.
        dead_hook = os.path.join(staging, f"hook-{dead.pid}")
        live_hook = os.path.join(staging, f"hook-{os.getpid()}")
        for d in (dead_hook, live_hook):
            os.makedirs(d)
            for name in (".wyrl-artifact.tmp-x", "2025-01-01T00-00-00Z-y.jsonl.tar.gz"):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(b"y" * 512)
        r = self.wyrl("sync", "--provider", "claude", timeout=240)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sorted(os.listdir(staging)), [f"hook-{os.getpid()}", "notes.txt"])
        self.assertEqual(len(os.listdir(live_hook)), 2)

    def test_sessions_skipped_by_a_local_error_fail_the_sync(self):
        self.store_login()
        self.record_install_time(1)
        project = os.path.join(self.projects, "-p")
        os.makedirs(project)
        small = min(glob.glob(os.path.join(CLAUDE_CORPUS, "*", "projects", "*", "*.jsonl")), key=os.path.getsize)
        big = max(glob.glob(os.path.join(CLAUDE_CORPUS, "*", "projects", "*", "*.jsonl")), key=os.path.getsize)
        shutil.copy(small, project)
        shutil.copy(big, project)

        def small_files():
            # Files past 256 KiB cannot be written: the big session's
            # redacted copy fails as a full disk would.
            resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        p = subprocess.run([WYRL_BIN, "sync", "--provider", "claude"], env=self.env, cwd=self.home,
                           stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=small_files, timeout=300)
        err = p.stderr.decode()
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("1 claude session file(s) could not be read or packed", err)
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-sync"),
                         [os.path.basename(small)[:-len(".jsonl")]])
