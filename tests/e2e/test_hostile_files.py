"""Hostile files in the agents' log trees: FIFOs, links that lead out,
names that are not UTF-8 and transcript paths naming other files. None of
them may hang a command, ship a file from elsewhere or be sent twice."""

import json
import os
import shutil
import time

from test_sync_hooks import SESSION_END_LOG, ClaudeSessionsCase


class HostileFilesTest(ClaudeSessionsCase):
    def setUp(self):
        super().setUp()
        self.store_login()
        self.record_install_time(time.time() - 60)
        self.sessions = self.copy_sessions()
        self.ids = sorted(os.path.basename(p)[:-len(".jsonl")] for p in self.sessions)
        # Another tree on the machine holding a log of its own.
        self.elsewhere = os.path.join(self.home, "other-home", "enc")
        os.makedirs(self.elsewhere)
        shutil.copy(self.sessions[0], os.path.join(self.elsewhere, "foreign-session.jsonl"))

    def test_sync_skips_fifos_and_links_leading_out(self):
        project = os.path.dirname(self.sessions[0])
        os.mkfifo(os.path.join(project, "fifo-session.jsonl"))
        os.symlink("/", os.path.join(self.projects, "root"))
        os.symlink(os.path.dirname(self.elsewhere), os.path.join(self.projects, "other-home"))
        os.symlink(os.path.join(self.elsewhere, "foreign-session.jsonl"),
                   os.path.join(project, "linked-foreign.jsonl"))
        r = self.wyrl("sync", "--provider", "claude", timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.uploaded_session_ids(upload_type="raw-sync"), self.ids)
        # Allow-listing makes the listing read each log's working directory:
        # the FIFO must still never be opened for a blocking read.
        self.write_settings('[directories]\nallowlist = ["/"]\n')
        os.utime(self.sessions[0], None)
        r = self.wyrl("sync", "--provider", "claude", timeout=60)
        self.assertEqual(r.code, 0, r)
        self.assertIn("[claude, 1 files]", r.out)

    def test_name_that_is_not_utf8_is_sent_once(self):
        odd = os.path.join(os.fsencode(os.path.dirname(self.sessions[0])), b"odd-\xff-name.jsonl")
        shutil.copy(os.fsencode(self.sessions[0]), odd)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertIn("[claude, %d files]" % (len(self.sessions) + 1), r.out)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No pending raw raw-sync files for claude\n", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-sync")), 1)

    def test_more_sessions_than_the_state_cap_are_sent_once(self):
        self.assertGreater(len(self.sessions), 2)
        self.write_settings("[collector]\nmax_state_entries = %d\n" % (len(self.sessions) - 1))
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No pending raw raw-sync files for claude\n", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-sync")), 1)

    def test_session_end_ignores_transcript_paths_outside_the_projects(self):
        session = self.sessions[0]
        sid = os.path.basename(session)[:-len(".jsonl")]
        fifo = os.path.join(os.path.dirname(session), "fifo.jsonl")
        os.mkfifo(fifo)
        for transcript in ("/etc/passwd", "/dev/zero", fifo,
                           os.path.join(self.elsewhere, "foreign-session.jsonl")):
            with self.subTest(transcript=transcript):
                self.ds.reset()
                self.store_login()
                with open(SESSION_END_LOG) as f:
                    payload = json.load(f)[0]
                payload.update(session_id=sid, transcript_path=transcript, cwd=self.home)
                r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=json.dumps(payload), timeout=30)
                self.assertEqual((r.code, r.out), (0, ""), r)
                [hook] = self.stored(upload_type="raw-hook")
                self.assertTrue(hook["file_name"].endswith("-" + sid + ".jsonl.tar.gz"), hook["file_name"])
        with open(os.path.join(self.data_dir, "wyrl.log")) as f:
            self.assertIn("ignoring hook transcript_path", f.read())
