"""Holds docs/what-leaves-cursor.md true on the real Cursor store: a unique
marker is planted into every string and every object of every composer,
bubble and checkpoint row (texts that hold JSON are planted inside), the
sidecars of the store's conversations are built from the planted copy, and
every marker that survives must sit in a field the document lists as
leaving the machine. The copy's files must come out of the run unchanged."""

import glob
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from support import CORPUS_DIR, SOURCE_DIR, require
import test_claude_census
import test_codex_census

REDACT_BIN = os.environ.get("WYRL_REDACT_BIN", "")
CURSOR_DIR = os.path.join(CORPUS_DIR, "agents", "cursor")
DOC = os.path.join(SOURCE_DIR, "docs", "what-leaves-cursor.md")
FAMILIES = ("composerData:", "bubbleId:", "checkpointId:")
SEP = test_codex_census.SEP
MARKER = test_codex_census.MARKER


def corpus_stores():
    return sorted(glob.glob(os.path.join(CURSOR_DIR, "*", "globalStorage", "state.vscdb")))


def kept_rules():
    rules = []
    for line in test_claude_census.doc_block("Fields that leave", DOC):
        kind, path = line.split(None, 1)
        rules.append((kind, test_codex_census.kind_regex(kind), test_codex_census.pattern_regex(path.strip())))
    return rules


class Planter:
    """Appends a marker to every string and adds a marked member to every
    object. Values the redaction steers by keep their value: record and
    content types, tool names, bubble IDs (the conversation order)."""

    KEEP = ("type", "record_type", "name", "bubbleId", "status", "modelName")

    def __init__(self):
        self.n = 0

    def mark(self):
        self.n += 1
        return f"QQM{self.n}KQQ"

    def plant(self, v, key=None):
        if isinstance(v, str):
            if key in self.KEEP:
                return v
            try:
                inner = json.loads(v)
            except ValueError:
                inner = None
            if isinstance(inner, (dict, list)):
                return json.dumps(self.plant(inner))
            return v + " " + self.mark()
        if isinstance(v, list):
            return [self.plant(x, key) for x in v]
        if isinstance(v, dict):
            out = {k: self.plant(x, k) for k, x in v.items()}
            out[self.mark()] = 0  # only the name carries a marker
            return out
        return v


def plant_store(src, dst):
    shutil.copyfile(src, dst)
    con = sqlite3.connect(dst)
    planter = Planter()
    rows = con.execute("SELECT key, value FROM cursorDiskKV").fetchall()
    for key, value in rows:
        if value is None or not key.startswith(FAMILIES):
            continue
        try:
            obj = json.loads(value)
        except ValueError:
            continue
        con.execute("UPDATE cursorDiskKV SET value = ? WHERE key = ?", (json.dumps(planter.plant(obj)), key))
    con.commit()
    con.close()


def texts(v, out):
    """Every string of a value, looking into strings that hold JSON."""
    if isinstance(v, str):
        out.append(v)
        try:
            inner = json.loads(v)
        except ValueError:
            return
        if isinstance(inner, (dict, list)):
            texts(inner, out)
    elif isinstance(v, list):
        for x in v:
            texts(x, out)
    elif isinstance(v, dict):
        for k, x in v.items():
            out.append(k)
            texts(x, out)


BODY_KEYS = ("originalModelDiffWrtV0", "originalModelLines", "contents", "code_edit", "streamingContent")


def file_body_lines(db):
    """Lines of file content the store holds (checkpoint diffs, code blocks,
    edit inputs, original model lines), long enough to be unmistakable, that
    no turn's text repeats."""
    lines = set()

    def walk(v, key=None, parent=None):
        if isinstance(v, str):
            try:
                inner = json.loads(v)
            except ValueError:
                inner = None
            if isinstance(inner, (dict, list)):
                walk(inner, key, parent)
            elif key in BODY_KEYS or (parent == "codeBlocks" and key == "content"):
                lines.update(l.strip() for l in v.splitlines() if len(l.strip()) >= 24)
        elif isinstance(v, list):
            for x in v:
                walk(x, key if isinstance(x, str) else None, key)
        elif isinstance(v, dict):
            for k, x in v.items():
                walk(x, k, parent if k is None else key)

    words = []
    for key, value in sqlite3.connect(db).execute("SELECT key, value FROM cursorDiskKV"):
        if value is not None and key.startswith(FAMILIES):
            try:
                record = json.loads(value)
            except ValueError:
                continue
            walk(record)
            if isinstance(record, dict) and isinstance(record.get("text"), str):
                words.append(record["text"])
    # What the assistant wrote in its own words (a code block it proposes)
    # leaves with its words, like every assistant message.
    said = "\n".join(words)
    return {l for l in lines if l not in said}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CursorCensusTest(unittest.TestCase):
    def setUp(self):
        require(self, REDACT_BIN and os.path.exists(REDACT_BIN),
                "WYRL_REDACT_BIN is not set to the built wyrl-redact")
        require(self, corpus_stores(), f"no Cursor global store under {CURSOR_DIR}")

    def test_every_surviving_marker_sits_in_a_field_that_leaves(self):
        rules = kept_rules()
        names_kept = [r for k, _, r in rules if k == "name"]
        strays = {}
        seen_kinds = set()
        for store in corpus_stores():
            root = os.path.dirname(os.path.dirname(store))
            with tempfile.TemporaryDirectory() as home:
                user = os.path.join(home, ".config", "Cursor", "User")
                os.makedirs(os.path.join(user, "globalStorage"))
                db = os.path.join(user, "globalStorage", "state.vscdb")
                plant_store(store, db)
                if os.path.isdir(os.path.join(root, "workspaceStorage")):
                    shutil.copytree(os.path.join(root, "workspaceStorage"), os.path.join(user, "workspaceStorage"))
                ids = [k[len("composerData:"):] for (k,) in
                       sqlite3.connect(db).execute("SELECT key FROM cursorDiskKV WHERE key LIKE 'composerData:%'")]
                before = {p: digest(p) for p in glob.glob(db + "*")}
                for cid in ids:
                    marker = os.path.join(home, "markers", cid + ".vscdb")
                    os.makedirs(os.path.dirname(marker), exist_ok=True)
                    open(marker, "w").close()
                    proc = subprocess.run([REDACT_BIN, "--provider", "cursor", marker], capture_output=True,
                                          timeout=600, env={**os.environ, "HOME": home})
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    for out_line in proc.stdout.split(b"\n"):
                        if not out_line:
                            continue
                        obj = json.loads(out_line)
                        kind = obj.get("record_type", "?")
                        seen_kinds.add(kind)
                        found = []
                        test_codex_census.survivors(obj, [], found)
                        for rel, is_name in found:
                            if is_name:
                                ok = any(r.match(rel) for r in names_kept)
                            else:
                                ok = any(k != "name" and kr.match(kind) and r.match(rel)
                                         for k, kr, r in rules)
                            if not ok:
                                where = rel.rstrip(SEP).replace(SEP, ".")
                                strays.setdefault(("name " if is_name else "") + kind + " " + where, cid)
                self.assertEqual({p: digest(p) for p in glob.glob(db + "*")}, before)
        self.assertEqual(seen_kinds, {"conversation", "message", "bubble", "checkpoint"})
        self.assertEqual(strays, {}, "markers survive in fields the document does not list:\n" +
                         "\n".join(f"  {k}   ({v})" for k, v in sorted(strays.items())))


    def test_no_line_of_a_file_body_leaves(self):
        for store in corpus_stores():
            root = os.path.dirname(os.path.dirname(store))
            bodies = file_body_lines(store)
            self.assertTrue(bodies, store)
            with tempfile.TemporaryDirectory() as home:
                user = os.path.join(home, ".config", "Cursor", "User")
                os.makedirs(os.path.join(user, "globalStorage"))
                shutil.copyfile(store, os.path.join(user, "globalStorage", "state.vscdb"))
                if os.path.isdir(os.path.join(root, "workspaceStorage")):
                    shutil.copytree(os.path.join(root, "workspaceStorage"), os.path.join(user, "workspaceStorage"))
                ids = [k[len("composerData:"):] for (k,) in
                       sqlite3.connect(store).execute("SELECT key FROM cursorDiskKV WHERE key LIKE 'composerData:%'")]
                out = []
                for cid in ids:
                    marker = os.path.join(home, cid + ".vscdb")
                    open(marker, "w").close()
                    proc = subprocess.run([REDACT_BIN, "--provider", "cursor", marker], capture_output=True,
                                          timeout=600, env={**os.environ, "HOME": home})
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    for line in proc.stdout.split(b"\n"):
                        if line:
                            texts(json.loads(line), out)
            blob = "\n".join(out)
            leaked = sorted(l for l in bodies if l in blob)
            self.assertEqual(leaked, [], "lines of file bodies leave in the sidecars")


if __name__ == "__main__":
    unittest.main()
