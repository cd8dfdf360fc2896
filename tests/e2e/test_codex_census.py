"""Holds docs/what-leaves-codex.md true on real rollouts: a unique marker is
planted into every string and every object of every line of every corpus
rollout, the copy is redacted, and every marker that survives must sit in a
field the document lists as leaving the machine."""

import glob
import json
import os
import re
import subprocess
import tempfile
import unittest

from support import CORPUS_DIR, SOURCE_DIR, require
import test_claude_census

REDACT_BIN = os.environ.get("WYRL_REDACT_BIN", "")
CODEX_DIR = os.path.join(CORPUS_DIR, "agents", "codex")
DOC = os.path.join(SOURCE_DIR, "docs", "what-leaves-codex.md")

MARKER = re.compile(r"QQM(\d+)KQQ")
SEP = "\x1f"  # joins path segments: member names may hold dots


def corpus_rollouts():
    return sorted(glob.glob(os.path.join(CODEX_DIR, "*", "sessions", "**", "*.jsonl"), recursive=True))


def doc_block(name):
    """The lines of the fenced block that follows the heading `name`."""
    return test_claude_census.doc_block(name, DOC)


def pattern_regex(pattern):
    """A path pattern of the document ("." between segments, "[]" any list
    element, "*" any one member, "**" any run of segments) as a regular
    expression over SEP-joined paths."""
    rx = []
    for seg in pattern.split("."):
        if seg == "**":
            rx.append("(?:[^" + SEP + "]+" + SEP + ")*")
        elif seg == "*":
            rx.append("[^" + SEP + "]+" + SEP)
        else:
            rx.append(re.escape(seg) + SEP)
    return re.compile("^" + "".join(rx) + "$")


def kind_regex(kind):
    """A record kind of the document ("*" any, "x/*" any item of x)."""
    return re.compile("^" + re.escape(kind).replace(r"\*", ".*") + "$")


def kept_rules():
    rules = []
    for line in doc_block("Fields that leave"):
        kind, path = line.split(None, 1)
        rules.append((kind, kind_regex(kind), pattern_regex(path.strip())))
    return rules


def record_kind(obj):
    """"<line type>/<item type>" of an enveloped line; "older/<type>" (or
    "older/meta", "older/state") of a line without envelope."""
    if not isinstance(obj, dict):
        return "?"
    if "payload" in obj:
        p = obj["payload"]
        item = p.get("type", "") if isinstance(p, dict) else ""
        return f"{obj.get('type', '')}/{item if isinstance(item, str) else ''}"
    if "type" in obj:
        return f"older/{obj['type']}"
    return "older/state" if "record_type" in obj else "older/meta"


class Planter:
    """Appends a unique marker to every string and adds a marked member to
    every object. The values redaction steers by (line and item types, the
    tool name) keep their value: the document keeps them whole."""

    def __init__(self):
        self.n = 0

    def mark(self):
        self.n += 1
        return f"QQM{self.n}KQQ"

    def plant(self, v, key=None):
        if isinstance(v, str):
            if key in ("type", "record_type") or (key == "name" and v == "apply_patch"):
                return v
            return v + " " + self.mark()
        if isinstance(v, list):
            return [self.plant(x, key) for x in v]
        if isinstance(v, dict):
            out = {k: self.plant(x, k) for k, x in v.items()}
            out[self.mark()] = 0  # only the name carries a marker
            return out
        return v


def survivors(v, path, out):
    """(path, is member name) for every marker in the redacted value."""
    if isinstance(v, str):
        if MARKER.search(v):
            out.append(("".join(p + SEP for p in path), False))
    elif isinstance(v, list):
        for x in v:
            survivors(x, path + ["[]"], out)
    elif isinstance(v, dict):
        for k, x in v.items():
            if MARKER.search(k):
                out.append(("".join(p + SEP for p in path + [k]), True))
            survivors(x, path + [k], out)


class CodexCensusTest(unittest.TestCase):
    def setUp(self):
        require(self, REDACT_BIN and os.path.exists(REDACT_BIN),
                "WYRL_REDACT_BIN is not set to the built wyrl-redact")
        require(self, corpus_rollouts(), f"no Codex rollouts under {CODEX_DIR}")

    def test_every_surviving_marker_sits_in_a_field_that_leaves(self):
        rules = kept_rules()
        names_kept = [r for k, _, r in rules if k == "name"]
        strays = {}
        for path in corpus_rollouts():
            planter = Planter()
            with open(path, "rb") as f:
                planted = [json.dumps(planter.plant(json.loads(l))) for l in f.read().split(b"\n") if l.strip()]
            with tempfile.TemporaryDirectory() as d:
                tmp = os.path.join(d, "census.jsonl")
                with open(tmp, "w") as f:
                    f.write("\n".join(planted) + "\n")
                proc = subprocess.run([REDACT_BIN, "--provider", "codex", tmp], capture_output=True, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            for out_line in proc.stdout.split(b"\n"):
                if not out_line:
                    continue
                obj = json.loads(out_line)
                kind = record_kind(obj)
                found = []
                survivors(obj, [], found)
                for rel, is_name in found:
                    if is_name:
                        ok = any(r.match(rel) for r in names_kept)
                    else:
                        ok = any(k != "name" and kr.match(kind) and r.match(rel) for k, kr, r in rules)
                    if not ok:
                        where = rel.rstrip(SEP).replace(SEP, ".")
                        strays.setdefault(("name " if is_name else "") + kind + " " + where,
                                          os.path.relpath(path, CODEX_DIR))
        self.assertEqual(strays, {}, "markers survive in fields the document does not list:\n" +
                         "\n".join(f"  {k}   ({v})" for k, v in sorted(strays.items())))


def known_rules():
    """(kind regex, path regex, kind) of the document's table of what the
    redactor knows (the program's own table, by a unit test)."""
    rules = []
    for line in doc_block("What the redactor knows"):
        kind, path, _fate = line.split()
        kr = re.compile(".*") if kind == "*" else kind_regex(kind)
        rules.append((kind, kr, pattern_regex(path)))
    return rules


def table_key(obj):
    """The kind the table knows a line's record by, and the record."""
    if "payload" in obj:
        kind, p = obj.get("type", ""), obj["payload"]
    elif "type" in obj:
        kind, p = "response_item", obj
    else:
        kind, p = ("state" if "record_type" in obj else "session_meta"), obj
    if kind in ("response_item", "event_msg"):
        item = p.get("type", "") if isinstance(p, dict) else ""
        return f"{kind}/{item}", p
    return kind, p


def leaf_paths(v, path, out):
    """Every path to a value that is no container; an empty list stands for
    its elements, an empty object for nothing (it leaves nothing)."""
    if isinstance(v, dict):
        for k, x in v.items():
            leaf_paths(x, path + [k], out)
    elif isinstance(v, list) and v:
        for x in v:
            leaf_paths(x, path + ["[]"], out)
    elif isinstance(v, list):
        out.append("".join(p + SEP for p in path + ["[]"]))
    else:
        out.append("".join(p + SEP for p in path))


class CodexTableCensusTest(unittest.TestCase):
    """Every record kind and member the corpus holds has a row in the table:
    failing closed loses nothing Codex is known to write."""

    def setUp(self):
        require(self, corpus_rollouts(), f"no Codex rollouts under {CODEX_DIR}")

    def test_every_member_of_the_corpus_is_known(self):
        rules = known_rules()
        envelope = [r for k, _, r in rules if k == "line"]
        unknown = {}
        for path in corpus_rollouts():
            with open(path, "rb") as f:
                for raw in f.read().split(b"\n"):
                    if not raw.strip():
                        continue
                    obj = json.loads(raw)
                    key, record = table_key(obj)
                    mine = [r for k, kr, r in rules if k not in ("line", "*") and kr.match(key)]
                    if not mine:
                        unknown.setdefault("kind " + key, os.path.relpath(path, CODEX_DIR))
                        continue
                    mine += [r for k, _, r in rules if k == "*"]
                    if "payload" in obj:
                        for member in obj:
                            if member != "payload" and not any(r.match(member + SEP) for r in envelope):
                                unknown.setdefault("line " + member, os.path.relpath(path, CODEX_DIR))
                    found = []
                    leaf_paths(record, [], found)
                    for rel in found:
                        if rel and not any(r.match(rel) for r in mine):
                            unknown.setdefault(key + " " + rel.rstrip(SEP).replace(SEP, "."),
                                               os.path.relpath(path, CODEX_DIR))
        self.assertEqual(unknown, {}, "the corpus holds what the table does not name:\n" +
                         "\n".join(f"  {k}   ({v})" for k, v in sorted(unknown.items())))


if __name__ == "__main__":
    unittest.main()
