"""Cursor's agentKv blobs against the stand-in service: the stream that rides
along with Cursor's sync and backfill."""

import base64
import json
import os
import sqlite3

from devservice import _listing
from test_cursor_sync_hooks import CursorStoresCase

INSTALLED = 1_700_000_000
TOKEN = "ghp_" + "aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5"


def blob_id(n):
    return f"{n:02x}" * 32


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def field(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def node(*children):
    """An opaque node: a header, then one nested reference per child."""
    return field(3, b"node header") + b"".join(field(2, field(1, bytes.fromhex(blob_id(c)))) for c in children)


def state(root, leading_tilde=True):
    text = base64.b64encode(field(1, bytes.fromhex(blob_id(root))) + field(4, b"pa")).decode().rstrip("=")
    return ("~" if leading_tilde else "") + text


MESSAGES = {
    0x21: {"role": "user", "id": "msg_user1", "content": "please deploy with " + TOKEN},
    0x22: {"role": "assistant", "id": "msg_asst1", "content": [
        {"type": "reasoning", "text": "THINKING-CANARY private plan"},
        {"type": "text", "text": "Running it."},
        {"type": "tool-call", "toolName": "run_terminal_cmd", "toolCallId": "call_1",
         "args": "ARGS-CANARY make deploy"}]},
    0x23: {"role": "tool", "content": [
        {"type": "tool-result", "toolCallId": "call_1", "result": "Error: deploy failed RESULT-TAIL"}]},
    0x31: {"kind": "checkpoint", "result": "FILE-BODY-CANARY"},
}


class CursorBlobStreamTest(CursorStoresCase):
    def crafted_store(self):
        """new (after the install, /w/app): 0x11 -> 0x21, 0x12 ; 0x12 -> 0x11 (a cycle), 0x22, 0x23, 0x31
        old (before the install, /w/old): 0x13 -> 0x24
        lost (after the install, no workspace): 0x14 -> 0x25"""
        os.makedirs(os.path.dirname(self.db), exist_ok=True)
        conn = sqlite3.connect(self.db)
        conn.execute("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)")
        conn.execute("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)")
        for cid, created, root, tilde in (("new", INSTALLED + 60, 0x11, True), ("old", INSTALLED - 60, 0x13, False),
                                          ("lost", INSTALLED + 90, 0x14, True)):
            conn.execute("INSERT INTO cursorDiskKV VALUES (?, ?)", (
                "composerData:" + cid,
                json.dumps({"createdAt": created * 1000, "conversationState": state(root, tilde)})))
        blobs = {0x11: node(0x21, 0x12), 0x12: node(0x11, 0x22, 0x23, 0x31), 0x13: node(0x24), 0x14: node(0x25),
                 0x24: json.dumps({"role": "user", "content": "old question"}).encode(),
                 0x25: json.dumps({"role": "user", "content": "lost question"}).encode()}
        blobs.update({k: json.dumps(v).encode() for k, v in MESSAGES.items()})
        for n, value in blobs.items():
            conn.execute("INSERT INTO cursorDiskKV VALUES (?, ?)", ("agentKv:blob:" + blob_id(n), value))
        conn.commit()
        conn.close()
        for name, folder, cid in (("ws-app", "/w/app", "new"), ("ws-old", "/w/old", "old")):
            ws = os.path.join(self.user_dir, "workspaceStorage", name)
            os.makedirs(ws)
            with open(os.path.join(ws, "workspace.json"), "w") as f:
                json.dump({"folder": "file://" + folder}, f)
            conn = sqlite3.connect(os.path.join(ws, "state.vscdb"))
            conn.execute("CREATE TABLE ItemTable (key TEXT, value BLOB)")
            conn.execute("INSERT INTO ItemTable VALUES ('composer.composerData', ?)",
                         (json.dumps({"allComposers": [{"composerId": cid}]}),))
            conn.commit()
            conn.close()

    def streams(self, upload_type):
        """(artifact name, records) of every stored upload of the type."""
        out = []
        for u in self.stored(upload_type=upload_type):
            [art] = u["artifacts"]
            [entry] = art["entries"]
            with open(os.path.join(art["unpacked_dir"], entry["name"])) as f:
                out.append((art["name"], [json.loads(line) for line in f]))
        return out

    def test_sync_uploads_the_blobs_once_and_redacted(self):
        self.store_login()
        self.crafted_store()
        self.record_install_time(INSTALLED)
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Uploading cursor agentKv stream [8 blobs]...\n  Done.\n", r.out)
        [(name, records)] = self.streams("raw-sync-cursor-agentkv")
        self.assertRegex(name, r"^notimestamp-agentkv-[0-9a-f]{16}\.jsonl\.tar\.gz$")
        by_hash = {rec["hash"]: rec for rec in records}
        # Every conversation after the install (lost has no workspace, but no filter is set).
        self.assertEqual(sorted(by_hash), sorted(blob_id(n) for n in (0x11, 0x12, 0x21, 0x22, 0x23, 0x31, 0x14, 0x25)))
        self.assertEqual(by_hash[blob_id(0x12)]["encoding"], "protobuf-opaque")
        self.assertEqual(by_hash[blob_id(0x12)]["ref_hashes"], sorted(blob_id(n) for n in (0x11, 0x22, 0x23, 0x31)))
        user = by_hash[blob_id(0x21)]
        self.assertEqual((user["role"], user["provider_message_id"]), ("user", "msg_user1"))
        asst = by_hash[blob_id(0x22)]
        self.assertEqual(asst["tool_call_ids"], ["call_1"])
        self.assertEqual(asst["content"][0], {"present": True, "type": "reasoning"})
        self.assertEqual(set(asst["content"][2]["args"]), {"num_chars", "num_lines", "num_words"})
        self.assertEqual(by_hash[blob_id(0x23)]["content"],
                         [{"failure": "Error: deploy failed RESULT-TAIL", "toolCallId": "call_1", "type": "tool-result"}])
        self.assertEqual(by_hash[blob_id(0x31)]["encoding"], "json")
        text = json.dumps(records)
        for canary in (TOKEN, "THINKING-CANARY", "ARGS-CANARY", "FILE-BODY-CANARY", "old question"):
            self.assertNotIn(canary, text)

        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No new cursor agentKv blobs to upload\n", r.out)
        self.assertEqual(len(self.stored(upload_type="raw-sync-cursor-agentkv")), 1)

        r = self.wyrl("sync", "backfill", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        [(_, older)] = self.streams("raw-backfill-cursor-agentkv")
        self.assertEqual(sorted(rec["hash"] for rec in older), sorted(blob_id(n) for n in (0x13, 0x24)))

    def test_denylist_keeps_the_blobs_of_denied_and_unknown_workspaces(self):
        self.store_login()
        self.crafted_store()
        self.write_settings('[directories]\ndenylist = ["/w/old"]\n')
        r = self.wyrl("sync", "backfill", "--all", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        [(_, records)] = self.streams("raw-backfill-cursor-agentkv")
        self.assertEqual(sorted(rec["hash"] for rec in records),
                         sorted(blob_id(n) for n in (0x11, 0x12, 0x21, 0x22, 0x23, 0x31)))

    def test_stats_mode_skips_the_stream(self):
        self.store_login()
        self.crafted_store()
        self.record_install_time(INSTALLED)
        [account] = _listing(self.ds.accounts())
        self.ds.admin("POST", "accounts/" + account["user_id"], {"ingest_mode": True})
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("Stats mode: skipping cursor agentKv stream (content)\n", r.out)
        self.assertEqual(self.stored(upload_type="raw-sync-cursor-agentkv"), [])

    def test_corpus_store_has_no_blobs(self):
        self.store_login()
        self.copy_corpus()
        self.record_install_time(1_000_000_000)
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        self.assertIn("No new cursor agentKv blobs to upload\n", r.out)


class CursorEmptyAgentStoreTest(CursorStoresCase):
    """An agent store is created with the conversation, before its first
    message, and the sessionStart hook syncs right then."""

    crafted_store = CursorBlobStreamTest.crafted_store
    streams = CursorBlobStreamTest.streams

    AGENT_ID = "7c0ffee0-0000-4000-8000-000000000001"

    def agent_store(self, messages=(), agent_id=AGENT_ID):
        """Cursor's agent store of one conversation: hex metadata naming a root
        blob that lists the message blobs and the workspace."""
        path = os.path.join(self.chats, "ws1", agent_id, "store.db")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.remove(path)
        conn = sqlite3.connect(path)
        conn.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)")
        conn.execute("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)")
        root = b""
        for n, message in enumerate(messages, start=0x41):
            conn.execute("INSERT INTO blobs VALUES (?, ?)", (blob_id(n), json.dumps(message).encode()))
            root += field(1, bytes.fromhex(blob_id(n)))
        root += field(9, b"file:///w/app")
        conn.execute("INSERT INTO blobs VALUES (?, ?)", (blob_id(0x40), root))
        meta = {"agentId": agent_id, "latestRootBlobId": blob_id(0x40), "name": "New Agent",
                "createdAt": (INSTALLED + 120) * 1000}
        conn.execute("INSERT INTO meta VALUES ('0', ?)", (json.dumps(meta).encode().hex(),))
        conn.commit()
        conn.close()
        return path

    def test_session_start_with_an_empty_store_still_sends_the_blobs(self):
        self.store_login()
        self.crafted_store()
        self.record_install_time(INSTALLED)
        self.agent_store()
        start = json.dumps({"hook_event_name": "sessionStart", "conversation_id": self.AGENT_ID, "cwd": "/w/app"})
        r = self.wyrl("hook", "cursor", "sessionStart", stdin=start)
        self.assertEqual((r.code, r.err), (0, ""), r)
        # The detached sync sends the blob stream although the new
        # conversation has nothing to send yet.
        self.assertTrue(self.wait_for(lambda: len(self.stored(upload_type="raw-sync-cursor-agentkv")) == 1,
                                      timeout=120), self.log_text())
        self.assertIn("skipping raw file (no content yet)", self.log_text())
        self.assertNotIn("could not be read or packed", self.log_text())
        self.assertEqual(self.stored(upload_type="raw-sync-cursordb"), [])

        # By hand: no failure, nothing skipped for good.
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertIn("No raw files readable for cursor\n", r.out)
        self.assertIn("No new cursor agentKv blobs to upload\n", r.out)

        # Once the conversation has a message, it goes.
        self.agent_store([{"role": "user", "content": "deploy with " + TOKEN},
                          {"role": "assistant", "content": [{"type": "text", "text": "Deploying."}]}])
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertEqual([b for u in self.stored(upload_type="raw-sync-cursordb") for b in
                          (a["base"] for a in u["artifacts"])], [self.AGENT_ID])

    def test_a_store_that_cannot_be_read_fails_the_sync_but_not_the_blobs(self):
        self.store_login()
        self.crafted_store()
        self.record_install_time(INSTALLED)
        path = self.agent_store()
        with open(path, "wb") as f:
            f.write(b"this is no database " * 300)
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 1, r)
        self.assertIn("1 cursor session file(s) could not be read or packed", r.err)
        self.assertIn("Uploading cursor agentKv stream [8 blobs]...\n  Done.\n", r.out)
        [(_, records)] = self.streams("raw-sync-cursor-agentkv")
        self.assertEqual(len(records), 8)
        # The stream is recorded as shipped, the store stays pending.
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 1, r)
        self.assertIn("No new cursor agentKv blobs to upload\n", r.out)

    def test_session_end_of_a_conversation_without_messages_sends_nothing_quietly(self):
        self.store_login()
        self.agent_store()
        end = json.dumps({"hook_event_name": "sessionEnd", "conversation_id": self.AGENT_ID,
                          "transcript_path": "", "reason": "completed"})
        r = self.wyrl("hook", "cursor", "sessionEnd", stdin=end)
        self.assertEqual((r.code, r.out, r.err), (0, "", ""), r)
        self.assertIn("hook upload: nothing to send yet", self.log_text())
        self.assertNotIn("raw Cursor hook upload failed", self.log_text())
        self.assertEqual(self.stored(), [])

    def test_preview_says_an_empty_store_has_nothing_to_send(self):
        self.record_install_time(INSTALLED)
        path = self.agent_store()
        preview = os.path.join(self.home, "preview")
        r = self.wyrl("sync", "--provider", "cursor", "--preview", preview)
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertIn("  " + path + ": nothing to send yet\n", r.out)
        self.assertEqual(os.listdir(preview), [])

    def test_stats_mode_passes_an_empty_store_over(self):
        self.store_login()
        self.record_install_time(INSTALLED)
        self.agent_store()
        [account] = _listing(self.ds.accounts())
        self.ds.admin("POST", "accounts/" + account["user_id"], {"ingest_mode": True})
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual((r.code, r.err), (0, ""), r)
        self.assertIn("No cursor skeletons to send\n", r.out)
        self.assertIn("skipping skeleton (no content yet)", self.log_text())
