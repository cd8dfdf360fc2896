"""Holds the stats-mode promise on real logs: a unique marker is planted into
every string leaf and every object of every line of every corpus session,
the copies are reduced to skeletons (posted to the stand-in service for
Claude Code, built by wyrl-redact --skeleton for Codex, and posted too when
this build lists Codex sessions), and no marker may appear in a skeleton
except where the skeleton copies a value by design:

- identifiers and times: session, request, message, tool-use and call ids,
  time stamps;
- enumerations the agent writes: roles, models, stop reasons, the Codex
  originator, and the enumerated members of tool inputs ("output_mode",
  "subagent_type", "status", "type");
- tool names. They pass through as the agent wrote them (the service maps
  them to its categories), so a marker planted into a tool name survives in
  that tool call's "name" and nowhere else;
- usage counters ("usage", Codex token "info"), copied whole;
- the member names of tool inputs (the tool's own parameter names), which
  the input skeleton keeps with their non-text values.

Member "type" values are not planted: they are the line's structure and every
skeleton is keyed by them. Every other string in a skeleton must be one of
the fixed stubs or a file-extension placeholder."""

import json
import os
import re
import sqlite3
import subprocess
import tempfile
import time
import unittest

from devservice import DevServiceCase, _listing
from test_claude_census import MARKER, SEP, corpus_files
from test_claude_census import Planter as ClaudePlanter
from test_codex_census import corpus_rollouts
from test_cursor_sync_hooks import CONVERSATIONS, CursorStoresCase

REDACT_BIN = os.environ.get("WYRL_REDACT_BIN", "")

STUBS = {"", "x", "[Request interrupted]", "<local-command-", "<command-name>", "<task-notification>",
         "This session is being continued", "# AGENTS.md", "<environment_context>", "<INSTRUCTIONS>",
         "<turn_aborted></turn_aborted>"}
PLACEHOLDER = re.compile(r"^f(\.[a-z0-9]{1,8})?$")
PATH_KEYS = {"file_path", "filePath", "path", "notebook_path", "notebookPath"}


def rx(*patterns):
    return [re.compile("^" + p.replace(".", SEP).replace("[]", r"\[\]") + SEP + "$") for p in patterns]


ANY = "[^" + SEP + "]+"
DEEP = "(?:[^" + SEP + "]+" + SEP + ")*" + "[^" + SEP + "]+"
ENUM_IN_INPUT = "(?:[^" + SEP + "]+" + SEP + ")*(?:output_mode|subagent_type|status|type)"

CLAUDE_KEPT = rx("sessionId", "requestId", "timestamp", "message.id", "message.model", "message.role",
                 "message.stop_reason", "message.usage." + DEEP, "message.content.[].id",
                 "message.content.[].name", "message.content.[].tool_use_id",
                 "message.content.[].input." + ENUM_IN_INPUT)
CLAUDE_KEPT_NAMES = rx("message.usage." + DEEP, "message.content.[].input." + DEEP)
CODEX_KEPT = rx("timestamp", "payload.id", "payload.originator", "payload.model", "payload.info." + DEEP,
                "payload.name", "payload.call_id", "payload.role")
CODEX_KEPT_NAMES = rx("payload.info." + DEEP)


class Planter(ClaudePlanter):
    """The census planter, tool names and ids included: a skeleton must not
    depend on what redaction steers by."""

    def plant(self, v, key=None, parent=None):
        if isinstance(v, str):
            return v if key in ("type", "record_type") else v + " " + self.mark()
        if isinstance(v, list):
            return [self.plant(x, key, parent) for x in v]
        if isinstance(v, dict):
            out = {k: self.plant(x, k, v) for k, x in v.items()}
            out[self.mark()] = 0
            return out
        return v


def planted_copy(src, dst):
    planter = Planter()
    out = []
    with open(src, "rb") as f:
        for line in f.read().split(b"\n"):
            if not line.strip():
                continue
            try:
                out.append(json.dumps(planter.plant(json.loads(line))))
            except ValueError:
                continue
    with open(dst, "w") as f:
        f.write("".join(l + "\n" for l in out))


def strays(skeleton_text, kept, kept_names):
    """Where a skeleton holds a marker outside the kept paths, or a string
    that is neither kept nor a stub: {description: example}."""
    found = {}

    def walk(v, path):
        rel = "".join(p + SEP for p in path)
        if isinstance(v, str):
            if any(r.match(rel) for r in kept):
                return
            key = path[-1] if path else ""
            if key == "type" and not MARKER.search(v):
                return
            if key in PATH_KEYS and PLACEHOLDER.match(v):
                return
            if v not in STUBS:
                found.setdefault("string " + rel.replace(SEP, "."), v[:80])
        elif isinstance(v, list):
            for x in v:
                walk(x, path + ["[]"])
        elif isinstance(v, dict):
            for k, x in v.items():
                krel = rel + k + SEP
                if MARKER.search(k) and not any(r.match(krel) for r in kept_names):
                    found.setdefault("member name " + krel.replace(SEP, "."), k)
                walk(x, path + [k])

    for line in skeleton_text.splitlines():
        if line.strip():
            walk(json.loads(line), [])
    return found


class SkeletonCensusTest(DevServiceCase):
    def setUp(self):
        super().setUp()
        self.store_login()
        acct = _listing(self.ds.accounts())[0]
        self.ds.admin("POST", "accounts/" + acct["user_id"], {"ingest_mode": True})
        with open(os.path.join(self.config_dir, "state.json"), "w") as f:
            json.dump({"installed_at": int(time.time()) - 3600}, f)

    def check_posted(self, provider, kept, kept_names, want_sessions):
        posted = [s for p in _listing(self.ds.skeletons(provider=provider)) for s in p["sessions"]]
        self.assertEqual(len(posted), want_sessions)
        found = {}
        for s in posted:
            # The stand-in lists an absent hash (a session without a
            # working directory, such as an older-format rollout) as null.
            if s.get("project_hash") is not None:
                self.assertRegex(s["project_hash"], "^[0-9a-f]{16}$")
            for k, v in strays(s["skeleton"], kept, kept_names).items():
                found.setdefault(k, (s.get("session_id", "")[:40], v))
        self.assertEqual(found, {}, "skeletons hold planted text or free strings:\n" +
                         "\n".join(f"  {k}: {v}" for k, v in sorted(found.items())))

    def test_claude_sessions_posted(self):
        files = corpus_files()
        if not files:
            self.skipTest("no Claude Code corpus")
        d = os.path.join(self.home, ".claude", "projects", "-census")
        os.makedirs(d)
        want = 0
        for i, src in enumerate(files):
            dst = os.path.join(d, f"{i:04d}-{os.path.basename(src)}")
            planted_copy(src, dst)
            with open(dst) as f:
                want += any(json.loads(l).get("type") in ("user", "assistant") for l in f)
        self.assertGreater(want, 0)
        r = self.wyrl("sync", "--provider", "claude", timeout=900)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([u for u in self.ds.uploads() if u["upload_type"] == "raw-sync"], [])
        self.check_posted("claude", CLAUDE_KEPT, CLAUDE_KEPT_NAMES, want)

    def test_codex_rollouts(self):
        rollouts = corpus_rollouts()
        if not rollouts:
            self.skipTest("no Codex corpus")
        if not REDACT_BIN or not os.path.exists(REDACT_BIN):
            self.skipTest("WYRL_REDACT_BIN is not set to the built wyrl-redact")
        d = os.path.join(self.home, ".codex", "sessions", "2025", "01", "02")
        os.makedirs(d)
        found, built = {}, 0
        for i, src in enumerate(rollouts):
            dst = os.path.join(d, f"rollout-{i:04d}-{os.path.basename(src)}")
            planted_copy(src, dst)
            proc = subprocess.run([REDACT_BIN, "--skeleton", "codex", dst], capture_output=True, timeout=600)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            text = proc.stdout.decode()
            built += bool(text.strip())
            for k, v in strays(text, CODEX_KEPT, CODEX_KEPT_NAMES).items():
                found.setdefault(k, (os.path.basename(src), v))
        self.assertGreater(built, 0)
        self.assertEqual(found, {}, "skeletons hold planted text or free strings:\n" +
                         "\n".join(f"  {k}: {v}" for k, v in sorted(found.items())))
        r = self.wyrl("sync", "--provider", "codex", timeout=900)
        self.assertEqual(r.code, 0, r)
        self.check_posted("codex", CODEX_KEPT, CODEX_KEPT_NAMES, built)


class CursorPlanter(Planter):
    """The planter for Cursor's stores: ids keep their value (they pair a
    conversation's header list with its bubble rows), and a text that holds
    JSON (a tool's parameters) is planted inside so it stays JSON."""

    def plant(self, v, key=None, parent=None):
        if isinstance(v, str):
            if key == "type" or (key or "").lower().endswith("id"):
                return v
            try:
                inner = json.loads(v)
            except ValueError:
                inner = None
            if isinstance(inner, (dict, list)):
                return json.dumps(self.plant(inner, key, parent))
        return super().plant(v, key, parent)


# Where a Cursor skeleton copies what the store wrote: model names (also as
# the members of the usage table), tool names and the enumerated members of
# tool inputs.
CURSOR_RAW = {"model", "tool_name", "output_mode", "subagent_type", "task_status"}
# Text members the skeleton itself derives (ids of the row keys, times from
# numbers, fixed words, the salted hash); no marker may reach them.
CURSOR_DERIVED = {"cli_version", "conversation_id", "session_id", "ended_at", "started_at", "recorded_at",
                  "timestamp", "timestamp_source", "project_hash", "provider", "record_type", "role", "category"}


def cursor_strays(skeleton_text):
    found = {}

    def walk(v, path):
        where = ".".join(path)
        key = path[-1] if path else ""
        if isinstance(v, str):
            if key in CURSOR_RAW:
                return
            if key == "file_path" and PLACEHOLDER.match(v):
                return
            if key not in CURSOR_DERIVED or MARKER.search(v):
                found.setdefault("string " + where, v[:80])
        elif isinstance(v, list):
            for x in v:
                walk(x, path + ["[]"])
        elif isinstance(v, dict):
            for k, x in v.items():
                if MARKER.search(k) and path != ["usage_by_model"]:
                    found.setdefault("member name " + where + "." + k, k)
                walk(x, path + [k])

    for line in skeleton_text.splitlines():
        if line.strip():
            walk(json.loads(line), [])
    return found


class CursorSkeletonCensusTest(CursorStoresCase):
    def test_cursor_conversations_posted(self):
        self.store_login()
        self.copy_corpus()
        acct = _listing(self.ds.accounts())[0]
        self.ds.admin("POST", "accounts/" + acct["user_id"], {"ingest_mode": True})
        self.record_install_time(1_000_000_000)
        planter = CursorPlanter()
        conn = sqlite3.connect(self.db)
        rows = conn.execute("SELECT key, value FROM cursorDiskKV WHERE key LIKE 'composerData:%' "
                            "OR key LIKE 'bubbleId:%'").fetchall()
        planted = 0
        for key, value in rows:
            try:
                doc = json.loads(value)
            except (TypeError, ValueError):
                continue
            conn.execute("UPDATE cursorDiskKV SET value = ? WHERE key = ?", (json.dumps(planter.plant(doc)), key))
            planted += 1
        conn.commit()
        conn.close()
        self.assertGreater(planted, 0)

        r = self.wyrl("sync", "--provider", "cursor", timeout=600)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.stored(upload_type="raw-sync-cursordb"), [])
        posted = [s for p in _listing(self.ds.skeletons(provider="cursor")) for s in p["sessions"]]
        self.assertEqual(sorted(s["session_id"] for s in posted), sorted(CONVERSATIONS))
        found = {}
        for s in posted:
            self.assertRegex(s["project_hash"], "^[0-9a-f]{16}$")
            for k, v in cursor_strays(s["skeleton"]).items():
                found.setdefault(k, (s["session_id"], v))
        self.assertEqual(found, {}, "skeletons hold planted text or free strings:\n" +
                         "\n".join(f"  {k}: {v}" for k, v in sorted(found.items())))
        # The planted store is what was read: markers survive where values
        # are copied (model and tool names).
        self.assertTrue(any(MARKER.search(s["skeleton"]) for s in posted))


if __name__ == "__main__":
    unittest.main()
