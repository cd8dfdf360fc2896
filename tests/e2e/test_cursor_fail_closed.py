"""Cursor content that the redactor's table does not know stays home: a
crafted store with a marker in every class of content Cursor can hold (and
in shapes the real store leaves empty) goes through `sync` to the stand-in,
and no stored byte carries the marker."""

import json
import os
import sqlite3
import subprocess

from support import require
from test_cursor_blobs import INSTALLED, blob_id, node, state
from test_cursor_sync_hooks import CursorStoresCase

REDACT_BIN = os.environ.get("WYRL_REDACT_BIN", "")

MARK = "QQFAILCLOSEDQQ"
CID = "c0ffee00-0000-4000-8000-000000000001"


def bubble(bid, kind, text, **members):
    return {"bubbleId": bid, "type": kind, "text": text, **members}


BUBBLES = [
    bubble("u1", 1, "please fix the parser",
           context={"commits": [{"sha": "abc", "diff": MARK}], "notepads": [{"name": "n", "text": MARK}],
                    "selectedImages": [{"uuid": "i", "data": MARK}], "uiElementSelections": [{"element": MARK}]}),
    bubble("a1", 2, "fixed it",
           toolFormerData={"name": "edit_notebook", "toolCallId": "t1",
                           "params": json.dumps({"target_notebook": "n.ipynb", "new_string": MARK}),
                           "additionalData": {"output": MARK}, "output": MARK},
           webReferences=[{"url": "https://x", "chunk": MARK}],
           docsReferences=[{"name": "d", "content": MARK}],
           aiWebSearchResults=[{"title": "t", "snippet": MARK}],
           cachedConversationSummary=json.dumps({"summary": MARK}),
           intermediateChunks=[{"text": "x" * 5000 + MARK}],
           brandNewField=MARK, images=[]),
    bubble("a2", 2, "wrote the file",
           toolFormerData={"name": "mcp_filesystem_write_file", "toolCallId": "t2",
                           "params": json.dumps({"path": "a.txt", "content": MARK})}),
]

BLOBS = {
    0x41: {"role": "system", "content": "<rules>" + MARK + "</rules>"},
    0x42: {"role": "user", "id": "msg_u", "content": [
        {"type": "text", "text": "<attached_files><file_contents path=\"a.py\">" + MARK +
                                 "</file_contents></attached_files><user_query>fix</user_query>"},
        {"type": "image", "image": MARK}]},
    0x43: {"role": "tool", "content": "total 8 " + MARK},
    0x44: {"kind": "state", "notes": MARK},
}


class CursorFailClosedTest(CursorStoresCase):
    def crafted_store(self):
        os.makedirs(os.path.dirname(self.db), exist_ok=True)
        conn = sqlite3.connect(self.db)
        conn.execute("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)")
        conn.execute("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)")
        composer = {"composerId": CID, "createdAt": (INSTALLED + 60) * 1000, "status": "completed",
                    "conversationState": state(0x40), "newComposerField": MARK,
                    "fullConversationHeadersOnly": [{"bubbleId": b["bubbleId"], "type": b["type"]} for b in BUBBLES],
                    "capabilities": [{"type": 15, "data": {"bubbleDataMap": json.dumps({"a1": {"output": MARK}})}}]}
        rows = {"composerData:" + CID: json.dumps(composer),
                f"checkpointId:{CID}:k1": json.dumps({"files": [{"uri": {"path": "/a"}, "afterContent": MARK}],
                                                      "newlyCreatedFiles": [{"uri": {"path": "/b"}, "content": MARK}]}),
                "agentKv:blob:" + blob_id(0x40): node(*BLOBS)}
        for b in BUBBLES:
            rows[f"bubbleId:{CID}:{b['bubbleId']}"] = json.dumps(b)
        for n, blob in BLOBS.items():
            rows["agentKv:blob:" + blob_id(n)] = json.dumps(blob).encode()
        for key, value in rows.items():
            conn.execute("INSERT INTO cursorDiskKV VALUES (?, ?)", (key, value))
        conn.commit()
        conn.close()

    def stored_bytes(self):
        out = b""
        for u in self.stored():
            for art in u.get("artifacts", []):
                for root, _, files in os.walk(art["unpacked_dir"]):
                    for name in files:
                        with open(os.path.join(root, name), "rb") as f:
                            out += f.read() + b"\n"
        return out

    def test_sync_stores_no_marker(self):
        self.store_login()
        self.crafted_store()
        self.record_install_time(INSTALLED)
        r = self.wyrl("sync", "--provider", "cursor")
        self.assertEqual(r.code, 0, r)
        stored = self.stored_bytes()
        # The conversation and the stream did go: the prompt and a blob hash.
        self.assertIn(b"please fix the parser", stored)
        self.assertIn(blob_id(0x42).encode(), stored)
        self.assertNotIn(MARK.encode(), stored)

    def test_redact_tool_prints_no_marker(self):
        require(self, REDACT_BIN and os.path.exists(REDACT_BIN), "WYRL_REDACT_BIN is not set to the built wyrl-redact")
        self.crafted_store()
        marker = os.path.join(self.home, CID + ".vscdb")
        open(marker, "w").close()
        proc = subprocess.run([REDACT_BIN, "--provider", "cursor", marker], capture_output=True,
                              timeout=300, env={**os.environ, "HOME": self.home})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"please fix the parser", proc.stdout)
        self.assertNotIn(MARK.encode(), proc.stdout)
