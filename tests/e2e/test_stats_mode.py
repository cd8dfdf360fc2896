"""Stats mode against the stand-in service: an account in stats mode gets
content-free skeletons from sync, backfill and the hooks; the service's two
wrong-mode answers switch between skeletons and content within the same run;
and a project keeps one hash on this machine."""

import json
import os
import subprocess
import time
import unittest

from devservice import _listing
from support import WYRL_BIN
from test_sync_hooks import SESSION_END_LOG, STATUS_LINE_LOG, ClaudeSessionsCase

HEX16 = set("0123456789abcdef")


def session_lines(sid, cwd, prompt="add a test"):
    return [
        {"type": "user", "sessionId": sid, "cwd": cwd, "timestamp": "2025-03-04T05:06:07.000Z",
         "message": {"role": "user", "content": prompt}},
        {"type": "assistant", "sessionId": sid, "cwd": cwd, "timestamp": "2025-03-04T05:06:09.000Z",
         "message": {"role": "assistant", "model": "claude-x", "content": [{"type": "text", "text": "done"}]}},
    ]


def json_lines(path):
    with open(path, "rb") as f:
        for raw in f:
            try:
                obj = json.loads(raw)
            except ValueError:
                continue
            if isinstance(obj, dict):
                yield obj


def has_messages(path):
    return any(o.get("type") in ("user", "assistant") for o in json_lines(path))


def first_session_id(path):
    return next((o["sessionId"] for o in json_lines(path) if isinstance(o.get("sessionId"), str) and o["sessionId"]),
                "")


class StatsModeCase(ClaudeSessionsCase):
    def account(self):
        return _listing(self.ds.accounts())[0]

    def set_account_mode(self, stats):
        self.ds.admin("POST", "accounts/" + self.account()["user_id"], {"ingest_mode": stats})

    def state(self):
        with open(os.path.join(self.config_dir, "state.json")) as f:
            return json.load(f)

    def write_state(self, **fields):
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump(dict({"installed_at": int(time.time()) - 60}, **fields), f)

    def write_sessions(self, n, project="proj", cwd="/home/dev/proj"):
        d = os.path.join(self.projects, "-" + project)
        os.makedirs(d, exist_ok=True)
        paths = []
        for i in range(n):
            sid = f"{project}-{i:05d}"
            path = os.path.join(d, sid + ".jsonl")
            with open(path, "w") as f:
                f.write("".join(json.dumps(l) + "\n" for l in session_lines(sid, cwd)))
            paths.append(path)
        return paths

    def posts(self, provider="claude"):
        return _listing(self.ds.skeletons(provider=provider))

    def posted(self, provider="claude"):
        return [s for p in self.posts(provider) for s in p["sessions"]]

    def content_uploads(self):
        return [u for u in self.stored() if u["upload_type"] in ("raw-sync", "raw-backfill", "raw-hook")]


class SyncInStatsModeTest(StatsModeCase):
    def test_every_corpus_session_goes_as_a_skeleton_and_only_once(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        sessions = self.copy_sessions()
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.state().get("ingest_mode"), True)
        self.assertEqual(self.content_uploads(), [])
        posted = self.posted()
        # One skeleton per session file that holds a message; the others
        # have nothing to send.
        want = sorted(first_session_id(p) for p in sessions if has_messages(p))
        self.assertGreater(len(want), 0)
        self.assertEqual(sorted(s.get("session_id", "") for s in posted), want)
        for s in posted:
            self.assertGreater(s["skeleton_lines"], 0, s["session_id"])
            for line in s["skeleton"].splitlines():
                self.assertIn(json.loads(line)["type"], ("user", "assistant"))
            if "project_hash" in s:
                self.assertEqual(len(s["project_hash"]), 16)
                self.assertLessEqual(set(s["project_hash"]), HEX16)
        # Files are marked: the next sync sends nothing.
        before = len(self.posts())
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No pending raw raw-sync files for claude", r.out)
        self.assertEqual(len(self.posts()), before)

    def test_every_session_with_messages_is_posted(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        paths = self.write_sessions(3)
        with open(os.path.join(self.projects, "-proj", "empty.jsonl"), "w") as f:
            f.write(json.dumps({"type": "summary", "summary": "s"}) + "\n")
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        posted = self.posted()
        self.assertEqual(sorted(s["session_id"] for s in posted),
                         sorted(os.path.basename(p)[:-len(".jsonl")] for p in paths))
        self.assertEqual({s["recorded_at"] for s in posted}, {"2025-03-04T05:06:07.000Z"})
        # The file with nothing to send still counts as done.
        r = self.wyrl("sync", "--provider", "claude")
        self.assertIn("No pending raw raw-sync files for claude", r.out)

    def test_1001_sessions_go_in_chunks_of_500(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        self.write_sessions(1001)
        r = self.wyrl("sync", "--provider", "claude", timeout=600)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([p["count"] for p in sorted(self.posts(), key=lambda p: p["id"])], [500, 500, 1])

    def test_full_mode_answer_to_skeletons_uploads_content_in_the_same_run(self):
        self.store_login()
        self.write_state(ingest_mode=True)
        self.set_account_mode(False)
        # The mode refresh before the sync fails, so the cached stats mode
        # stands until the skeleton post is refused.
        self.ds.fault("ingest_mode_get", status=500)
        paths = self.write_sessions(2)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.posts(), [])
        self.assertEqual(self.state().get("ingest_mode"), False)
        [up] = self.content_uploads()
        self.assertEqual(up["upload_type"], "raw-sync")
        self.assertEqual(sorted(a["base"] for a in up["artifacts"]),
                         sorted(os.path.basename(p)[:-len(".jsonl")] for p in paths))

    def test_stats_mode_answer_to_content_sends_skeletons_in_the_same_run(self):
        self.store_login()
        self.write_state(ingest_mode=False)
        self.set_account_mode(True)
        self.ds.fault("ingest_mode_get", status=500)
        self.write_sessions(2)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.content_uploads(), [])
        self.assertEqual(self.state().get("ingest_mode"), True)
        self.assertEqual(len(self.posted()), 2)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertIn("No pending raw raw-sync files for claude", r.out)

    def test_failed_skeleton_post_marks_nothing(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        self.write_sessions(2)
        self.ds.fault("skeletons", status=500, body="busy")
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 1, r)
        self.assertIn("ai-stats post returned 500: busy", r.err)
        self.assertEqual(self.posts(), [])
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.posted()), 2)

    def test_status_line_captures_still_go_as_content(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        [path] = self.write_sessions(1)
        sid = os.path.basename(path)[:-len(".jsonl")]
        r = self.wyrl("hook", "claude", "OnStatusLine", stdin=json.dumps(self.status_line_payload(sid)))
        self.assertEqual(r.code, 0, r)
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.posted()), 1)
        self.assertEqual(len(self.stored(upload_type="raw-sync-claude-statusline")), 1)

    def test_backfill_sends_skeletons(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        self.write_sessions(2)
        r = self.wyrl("sync", "backfill", "--provider", "claude", "--all")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.posted()), 2)
        self.assertEqual(self.content_uploads(), [])

    def status_line_payload(self, sid):
        with open(STATUS_LINE_LOG) as f:
            payload = json.load(f)[0]["input_data"]
        payload["session_id"] = sid
        return payload


class ProjectHashTest(StatsModeCase):
    def test_one_project_one_hash_across_runs_and_concurrent_processes(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        self.write_sessions(3, project="a", cwd="/home/dev/a")
        self.write_sessions(2, project="b", cwd="/home/dev/b")
        # Two processes start at once with no salt stored yet.
        env = dict(self.env)
        procs = [subprocess.Popen([WYRL_BIN, "sync", "backfill", "--provider", "claude", "--all"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        for p in procs:
            out, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err)
        r = self.wyrl("sync", "backfill", "--provider", "claude", "--all")
        self.assertEqual(r.code, 0, r)
        posted = self.posted()
        self.assertEqual(len(posted), 15)
        by_project = {}
        for s in posted:
            by_project.setdefault(s["session_id"].split("-")[0], set()).add(s["project_hash"])
        self.assertEqual(len(by_project["a"]), 1, by_project)
        self.assertEqual(len(by_project["b"]), 1, by_project)
        self.assertNotEqual(by_project["a"], by_project["b"])
        salt = self.state()["project_hash_salt"]
        self.assertEqual(len(salt), 32)

    def test_a_session_without_working_directory_has_no_project_hash(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        self.write_sessions(1, project="nocwd", cwd="")
        r = self.wyrl("sync", "--provider", "claude")
        self.assertEqual(r.code, 0, r)
        [req] = self.requests_of("skeletons")
        body = req["body"] if isinstance(req["body"], dict) else json.loads(req["body"])
        [s] = body["sessions"]
        self.assertEqual(s["session_id"], "nocwd-00000")
        self.assertNotIn("project_hash", s)


class HookInStatsModeTest(StatsModeCase):
    def session_end(self, path):
        with open(SESSION_END_LOG) as f:
            payload = json.load(f)[0]
        payload["session_id"] = os.path.basename(path)[:-len(".jsonl")]
        payload["transcript_path"] = path
        payload["cwd"] = self.home
        return json.dumps(payload)

    def test_session_end_posts_the_skeleton(self):
        self.store_login()
        self.write_state(ingest_mode=True)
        self.set_account_mode(True)
        [path] = self.write_sessions(1)
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=self.session_end(path))
        self.assertEqual((r.code, r.out), (0, ""), r)
        [s] = self.posted()
        self.assertEqual(s["session_id"], "proj-00000")
        self.assertEqual(self.content_uploads(), [])

    def test_session_end_refused_as_content_posts_the_skeleton(self):
        self.store_login()
        self.write_state()
        self.set_account_mode(True)
        [path] = self.write_sessions(1)
        r = self.wyrl("hook", "claude", "OnSessionEnd", stdin=self.session_end(path))
        self.assertEqual((r.code, r.out), (0, ""), r)
        [s] = self.posted()
        self.assertEqual(s["session_id"], "proj-00000")
        self.assertEqual(self.state().get("ingest_mode"), True)
        self.assertEqual(self.content_uploads(), [])
        self.assertEqual(os.listdir(os.path.join(self.data_dir, "uploads-raw", "claude")), [])


if __name__ == "__main__":
    unittest.main()
