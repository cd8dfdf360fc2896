"""Cursor conversations for an account in stats mode: the corpus store's two
conversations leave as content-free skeletons with a project hash salted for
this installation, and the service's full-mode answer sends them as content
in the same run."""

import hashlib
import json
import os
import re
import unittest

from devservice import _listing
from test_cursor_sync_hooks import CONVERSATIONS, CursorStoresCase

# The workspace folder the corpus conversations belong to, and other text of
# the store that identifies the user or the project.
PROJECT = "vite"
PLACEHOLDER = re.compile(r"^f(\.[a-z0-9]{1,8})?$")
CONVERSATION_KEYS = {"cli_version", "conversation_id", "ended_at", "message_count", "project_hash", "provider",
                     "record_type", "recorded_at", "session_id", "started_at", "usage_by_model"}
MESSAGE_KEYS = {"cache_creation_tokens", "cache_read_tokens", "input_tokens", "model", "ordinal", "output_tokens",
                "record_type", "role", "session_id", "text_metrics", "timestamp", "timestamp_source", "tool_calls"}
# Text members a skeleton tool call may carry: names, enumerations and the
# file-type placeholder.
TOOL_TEXT_KEYS = {"tool_name", "category", "output_mode", "subagent_type", "task_status", "file_path"}


def sha16(data):
    return hashlib.sha256(data).hexdigest()[:16]


class CursorStatsModeCase(CursorStoresCase):
    def setUp(self):
        super().setUp()
        self.store_login()
        self.copy_corpus()

    def set_account_mode(self, stats):
        acct = _listing(self.ds.accounts())[0]
        self.ds.admin("POST", "accounts/" + acct["user_id"], {"ingest_mode": stats})

    def write_state(self, **fields):
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump(dict({"installed_at": 1_000_000_000}, **fields), f)

    def state(self):
        with open(os.path.join(self.config_dir, "state.json")) as f:
            return json.load(f)

    def posted(self):
        return [s for p in _listing(self.ds.skeletons(provider="cursor")) for s in p["sessions"]]


class CursorSkeletonsTest(CursorStatsModeCase):
    def test_corpus_conversations_go_as_skeletons_once(self):
        self.write_state()
        self.set_account_mode(True)
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Stats mode: uploading 2 cursor session skeleton(s)...\n", r.out)
        self.assertEqual(self.stored(upload_type="raw-sync-cursordb"), [])
        posted = sorted(self.posted(), key=lambda s: s["session_id"])
        self.assertEqual([s["session_id"] for s in posted], sorted(CONVERSATIONS))

        # The project's hash is salted for this installation: not the bare
        # hash of the folder name, which any machine could compute.
        salt = self.state()["project_hash_salt"]
        want_hash = sha16(salt.encode() + b"\0" + sha16(PROJECT.encode()).encode())
        version = self.wyrl("--version").out.strip()
        for s in posted:
            sid = s["session_id"]
            self.assertEqual(s["project_hash"], want_hash, sid)
            self.assertTrue(s["recorded_at"].replace(":", "-").startswith(CONVERSATIONS[sid]), s)
            lines = [json.loads(l) for l in s["skeleton"].splitlines()]
            head, messages = lines[0], lines[1:]
            self.assertEqual(set(head), CONVERSATION_KEYS, sid)
            self.assertEqual((head["record_type"], head["provider"], head["session_id"], head["conversation_id"]),
                             ("conversation", "cursor", sid, sid))
            self.assertEqual(head["project_hash"], want_hash)
            self.assertEqual(head["cli_version"], version)
            self.assertEqual(head["message_count"], len(messages))
            self.assertGreater(len(messages), 0)
            self.assertNotIn(PROJECT, s["skeleton"])
            self.assertNotIn(sha16(PROJECT.encode()), s["skeleton"])
            for i, m in enumerate(messages):
                self.assertLessEqual(set(m), MESSAGE_KEYS, m)
                self.assertEqual((m["record_type"], m["session_id"], m["ordinal"]), ("message", sid, i))
                self.assertIn(m["role"], ("user", "assistant", "system", "compaction"))
                for call in m.get("tool_calls", []):
                    for k, v in call.items():
                        if isinstance(v, str):
                            self.assertIn(k, TOOL_TEXT_KEYS, call)
                    if "file_path" in call:
                        self.assertRegex(call["file_path"], PLACEHOLDER)
        self.assertTrue(any("tool_calls" in json.loads(l) for s in posted for l in s["skeleton"].splitlines()))

        # Both are recorded as shipped: the next sync sends nothing.
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No pending raw raw-sync-cursordb files for cursor\n", r.out)
        self.assertEqual(len(self.posted()), 2)

    def test_full_mode_answer_uploads_content_in_the_same_run(self):
        self.write_state(ingest_mode=True)
        self.set_account_mode(False)
        # The mode refresh before the sync fails, so the cached stats mode
        # stands until the skeleton post is refused.
        self.ds.fault("ingest_mode_get", status=500)
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.posted(), [])
        self.assertEqual(self.state().get("ingest_mode"), False)
        self.assertEqual([b for b, _ in self.artifacts(upload_type="raw-sync-cursordb")], sorted(CONVERSATIONS))


if __name__ == "__main__":
    unittest.main()
