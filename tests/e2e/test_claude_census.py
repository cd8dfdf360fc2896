"""Holds docs/what-leaves.md true on real logs: a unique marker is planted
into every string and every object of every line of every corpus session and
sub-agent file, the copy is redacted, and every marker that survives must sit
in a field the document lists as leaving the machine."""

import glob
import json
import os
import re
import subprocess
import tempfile
import unittest

from support import CORPUS_DIR, SOURCE_DIR

REDACT_BIN = os.environ.get("WYRL_REDACT_BIN", "")
CLAUDE_DIR = os.path.join(CORPUS_DIR, "agents", "claude")
DOC = os.path.join(SOURCE_DIR, "docs", "what-leaves.md")

MARKER = re.compile(r"QQM(\d+)KQQ")


def corpus_files():
    return sorted(glob.glob(os.path.join(CLAUDE_DIR, "*", "projects", "**", "*.jsonl"), recursive=True))


def doc_block(name, doc=DOC):
    """The lines of the fenced block that follows the heading `name` in `doc`."""
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^#+ " + re.escape(name) + r"\n.*?^```\n(.*?)^```", text, re.S | re.M)
    if not m:
        raise AssertionError(f"{doc} has no block under '{name}'")
    return [l for l in m.group(1).splitlines() if l.strip() and not l.startswith("#")]


SEP = "\x1f"  # joins path segments: member names may hold dots


def pattern_regex(pattern, naming):
    """A path pattern of the document ("." between segments, "[]" any list
    element, "*" any one member, "**" any run of segments, "<naming>" a
    naming member) as a regular expression over SEP-joined paths."""
    rx = []
    for seg in pattern.split("."):
        if seg == "**":
            rx.append("(?:[^" + SEP + "]+" + SEP + ")*")
            continue
        if seg == "*":
            part = "[^" + SEP + "]+"
        elif seg == "<naming>":
            part = naming
        else:
            part = re.escape(seg)
        rx.append(part + SEP)
    return re.compile("^" + "".join(rx) + "$")


def naming_regex():
    exact, suffixes = [], []
    for line in doc_block("Naming members"):
        kind, _, words = line.partition(":")
        (exact if kind.strip() == "exact" else suffixes).extend(words.split())
    words = [re.escape(w) for w in exact] + ["[^" + SEP + "]+" + re.escape(s) for s in suffixes]
    return "(?:" + "|".join(words) + ")(?:" + SEP + r"\[\])*"


def kept_rules():
    naming = naming_regex()
    rules = []
    for line in doc_block("Fields that leave"):
        kind, path = line.split()[:2]  # the third word says how the field leaves
        rules.append((kind, path, pattern_regex(path, naming)))
    return rules


class Planter:
    """Appends a unique marker to every string and adds a marked member to
    every object. Values the redaction steers by (line and block types,
    subtypes and the ids that pair a tool result with its tool use) keep their
    value: they are the line's structure and the document keeps them whole."""

    def __init__(self):
        self.n = 0

    def mark(self):
        self.n += 1
        return f"QQM{self.n}KQQ"

    def plant(self, v, key=None, parent=None):
        if isinstance(v, str):
            if key in ("type", "subtype", "tool_use_id") or (
                    key in ("id", "name") and isinstance(parent, dict) and parent.get("type") == "tool_use"):
                return v
            return v + " " + self.mark()
        if isinstance(v, list):
            return [self.plant(x, key, parent) for x in v]
        if isinstance(v, dict):
            out = {k: self.plant(x, k, v) for k, x in v.items()}
            out[self.mark()] = 0  # only the name carries a marker
            return out
        return v


def survivors(v, path, out):
    """(path, is member name) for every marker in the redacted value."""
    if isinstance(v, str):
        if MARKER.search(v):
            try:
                inner = json.loads(v)
            except ValueError:
                inner = None
            if isinstance(inner, (dict, list)):
                survivors(inner, path + ["{json}"], out)
            else:
                out.append(("".join(p + SEP for p in path), False))
    elif isinstance(v, list):
        for x in v:
            survivors(x, path + ["[]"], out)
    elif isinstance(v, dict):
        for k, x in v.items():
            if MARKER.search(k):
                out.append(("".join(p + SEP for p in path + [k]), True))
            survivors(x, path + [k], out)


def line_survivors(obj):
    """(line kind, path, is member name) for every marker in a redacted line.
    A line a progress line carries answers to its own kind."""
    kind = obj.get("type", "") if isinstance(obj, dict) else ""
    nested = []
    if kind == "progress" and isinstance(obj.get("data"), dict):
        data = dict(obj["data"])
        if isinstance(data.get("message"), dict):
            nested.append(data.pop("message"))
        if isinstance(data.get("normalizedMessages"), list):
            nested.extend(m for m in data.pop("normalizedMessages") if isinstance(m, dict))
        obj = dict(obj, data=data)
    found = []
    survivors(obj, [], found)
    out = [(kind, where, is_name) for where, is_name in found]
    for inner in nested:
        out.extend(line_survivors(inner))
    return out


class ClaudeCensusTest(unittest.TestCase):
    def setUp(self):
        if not REDACT_BIN or not os.path.exists(REDACT_BIN):
            self.skipTest("WYRL_REDACT_BIN is not set")
        if not corpus_files():
            self.skipTest("no Claude Code corpus")

    def test_every_surviving_marker_sits_in_a_field_that_leaves(self):
        rules = kept_rules()
        names_kept = [r for k, p, r in rules if k == "name"]
        strays = {}
        for path in corpus_files():
            planter = Planter()
            with open(path, "rb") as f:
                raw = f.read().split(b"\n")
            planted = []
            for line in raw:
                if not line.strip():
                    continue
                try:
                    obj = json.loads(line)
                except ValueError:
                    continue
                planted.append(json.dumps(planter.plant(obj)))
            with tempfile.TemporaryDirectory() as d:
                tmp = os.path.join(d, "census.jsonl")
                with open(tmp, "w") as f:
                    f.write("\n".join(planted) + "\n")
                proc = subprocess.run([REDACT_BIN, "--provider", "claude", tmp], capture_output=True, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            for out_line in proc.stdout.split(b"\n"):
                if not out_line:
                    continue
                for kind, rel, is_name in line_survivors(json.loads(out_line)):
                    if is_name:
                        ok = any(r.match(rel) for r in names_kept)
                    else:
                        ok = any(k in (kind, "*") and r.match(rel) for k, _, r in rules if k != "name")
                    if not ok:
                        where = rel.rstrip(SEP).replace(SEP, ".")
                        strays.setdefault(("name " if is_name else "") + kind + " " + where,
                                          os.path.relpath(path, CLAUDE_DIR))
        self.assertEqual(strays, {}, "markers survive in fields the document does not list:\n" +
                         "\n".join(f"  {k}   ({v})" for k, v in sorted(strays.items())))


if __name__ == "__main__":
    unittest.main()
