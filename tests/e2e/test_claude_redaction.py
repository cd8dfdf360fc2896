"""Claude Code redaction on real logs: every corpus session keeps its shape,
and nothing that must stay on the machine survives (checked with canaries
planted into copies of real lines)."""

import copy
import glob
import json
import os
import subprocess
import tarfile
import tempfile
import unittest

from support import CORPUS_DIR, require

REDACT_BIN = os.environ.get("WYRL_REDACT_BIN", "")
CLAUDE_DIR = os.path.join(CORPUS_DIR, "agents", "claude")


def corpus_sessions():
    return sorted(glob.glob(os.path.join(CLAUDE_DIR, "*", "projects", "**", "*.jsonl"), recursive=True))


def redact(path):
    proc = subprocess.run([REDACT_BIN, "--provider", "claude", path], capture_output=True, timeout=300)
    if proc.returncode != 0:
        raise AssertionError(f"wyrl-redact failed on {path}: {proc.stderr.decode(errors='replace')}")
    return proc.stdout


def real_line(predicate):
    """The first corpus line (parsed) for which predicate holds."""
    for path in corpus_sessions():
        with open(path, "rb") as f:
            for raw in f:
                try:
                    obj = json.loads(raw)
                except ValueError:
                    continue
                if isinstance(obj, dict) and predicate(obj):
                    return obj
    raise AssertionError("no corpus line matches")


def content_blocks(obj, kind):
    c = obj.get("message", {}).get("content")
    return [b for b in c if isinstance(b, dict) and b.get("type") == kind] if isinstance(c, list) else []


LEAK_TOKEN = "ghp_" + "Q7" * 18


def leak_cases():
    """One hand-made line per place an output, a copy of one or a secret can
    hide: (name, what must not leave, line)."""
    token = LEAK_TOKEN
    uses = {"type": "assistant", "message": {"content": [
        {"type": "tool_use", "id": i, "name": n, "input": {}} for i, n in
        [("b", "Bash"), ("t", "Task"), ("m", "MultiEdit"), ("n", "NotebookEdit"), ("f", "WebFetch"),
         ("s", "WebSearch"), ("p", "mcp__srv__get"), ("r", "Read"), ("q", "AskUserQuestion")]]}}

    def result(use_id, copy, is_error=False):
        block = {"type": "tool_result", "tool_use_id": use_id, "content": "x", "is_error": is_error}
        return {"type": "user", "message": {"content": [block]}, "toolUseResult": copy}

    cases = [
        ("failed bash copy", "BASHOUT", result("b", "Error: " + "y" * 300 + " BASHOUT", True)),
        ("task report", "TASKREPORT", result("t", {"content": [{"type": "text", "text": "TASKREPORT"}]})),
        ("multi-edit file", "MULTIFILE", result("m", {"originalFileContents": "MULTIFILE",
                                                      "edits": [{"old_string": "MULTIFILE", "new_string": "MULTIFILE"}]})),
        ("notebook edit", "NBCELL", result("n", {"new_source": "NBCELL", "original_file": "NBCELL", "updated_file": "NBCELL"})),
        ("web fetch", "FETCHED", result("f", {"url": "https://x.test", "result": "FETCHED"})),
        ("web search", "SEARCHED", result("s", {"query": "q", "results": ["SEARCHED", {"content": [{"title": "SEARCHED"}]}]})),
        ("mcp block list", "MCPOUT", result("p", [{"type": "text", "text": "MCPOUT"}])),
        ("notebook read", "CELLSRC", result("r", {"type": "notebook", "file": {"cells": [{"source": "CELLSRC"}]}})),
        ("prompt bash output", "DOTENV", {"type": "user", "message": {"content": "<bash-stdout>DOTENV</bash-stdout>"}}),
        ("local command line", "SLASHOUT", {"type": "system", "subtype": "local_command",
                                            "content": "<local-command-stdout>SLASHOUT</local-command-stdout>"}),
        ("hook context list", "HOOKCTX", {"type": "attachment", "attachment": {"type": "hook_additional_context", "content": ["HOOKCTX"]}}),
        ("hook blocking error", "HOOKBLOCK", {"type": "attachment", "attachment": {"type": "hook_blocking_error",
                                                                                  "blockingError": {"blockingError": "HOOKBLOCK"}}}),
        ("mcp resource", "RESBODY", {"type": "attachment", "attachment": {"type": "mcp_resource",
                                                                          "content": {"contents": [{"text": "RESBODY"}]}}}),
        ("diagnostics", "DIAGMSG", {"type": "attachment", "attachment": {"type": "diagnostics",
                                                                         "files": [{"diagnostics": [{"message": "DIAGMSG"}]}]}}),
        ("stop hook errors", "STOPERR", {"type": "system", "subtype": "stop_hook_summary", "hookErrors": ["STOPERR"]}),
        ("multi-edit input bodies", "MEDITBODY", {"type": "assistant", "message": {"content": [
            {"type": "tool_use", "id": "m2", "name": "MultiEdit",
             "input": {"file_path": "/m", "edits": [{"old_string": "MEDITBODY", "new_string": "MEDITBODY 2"}]}}]}}),
        ("notebook edit input source", "NBSOURCE", {"type": "assistant", "message": {"content": [
            {"type": "tool_use", "id": "n2", "name": "NotebookEdit",
             "input": {"notebook_path": "/n.ipynb", "new_source": "NBSOURCE"}}]}}),
        ("secret under an mcp input name", token, {"type": "assistant", "message": {"content": [
            {"type": "tool_use", "id": "x", "name": "mcp__srv__get", "input": {"name": token}}]}}),
        ("secret under an id inside a result", token, result("p", {"id": token})),
        ("secret in a question-keyed answer", token, result("q", {"answers": {"Use " + token + "?": "yes"}})),
    ]
    return uses, cases


def write_leak_fixture(path):
    """The cases as a session file, plus a line that is not JSON and a last
    line still being written; returns the cases."""
    uses, cases = leak_cases()
    with open(path, "w") as f:
        f.write(json.dumps(uses) + "\n")
        for _, _, line in cases:
            f.write(json.dumps(line) + "\n")
        f.write("not json " + LEAK_TOKEN + "\n")
        f.write('{"type":"user","message":{"content":"PARTIAL ' + LEAK_TOKEN)  # still being written
    return cases


class ClaudeCorpusRedactionTest(unittest.TestCase):
    def setUp(self):
        require(self, REDACT_BIN and os.path.exists(REDACT_BIN),
                "WYRL_REDACT_BIN is not set to the built wyrl-redact")
        require(self, corpus_sessions(), f"no Claude Code sessions under {CLAUDE_DIR}")

    def test_every_session_keeps_its_shape(self):
        for path in corpus_sessions():
            with open(path, "rb") as f:
                raw = f.read()
            out = redact(path)
            in_lines = raw.split(b"\n")
            if in_lines and in_lines[-1] == b"":
                in_lines.pop()
            out_lines = out.split(b"\n")
            self.assertEqual(out_lines.pop(), b"", path)
            self.assertEqual(len(out_lines), len(in_lines), path)
            for before, after in zip(in_lines, out_lines):
                try:
                    json.loads(before)
                except ValueError:
                    self.assertTrue(after.startswith(b'{"unparsed_line":'), path)
                    continue
                json.loads(after)  # every redacted line is valid JSON
                if after != before:
                    # A rewritten line carries HTML-safe escapes.
                    self.assertNotIn(b"<", after)

    def test_canaries_never_survive(self):
        canaries = {}

        def canary(name):
            canaries[name] = f"CANARY-{name}-7f3a"
            return canaries[name]

        lines = []
        # Thinking blocks of an assistant message.
        a = copy.deepcopy(real_line(lambda o: o.get("type") == "assistant" and content_blocks(o, "text")))
        a["message"]["content"].insert(0, {"type": "thinking", "thinking": canary("thinking"), "signature": "sig"})
        lines.append(a)
        # Tool uses: Read, Bash, Write, Edit, Grep with their results.
        tool_uses = [
            ("toolu_read", "Read", {"file_path": "/repo/main.go"}),
            ("toolu_bash", "Bash", {"command": "ls"}),
            ("toolu_write", "Write", {"file_path": "/repo/new.go", "content": canary("write_body")}),
            ("toolu_edit", "Edit", {"file_path": "/repo/e.go", "old_string": canary("edit_old"), "new_string": canary("edit_new")}),
            ("toolu_grep", "Grep", {"pattern": "x"}),
        ]
        u = copy.deepcopy(real_line(lambda o: o.get("type") == "assistant" and content_blocks(o, "tool_use")))
        u["message"]["content"] = [{"type": "tool_use", "id": i, "name": n, "input": inp} for i, n, inp in tool_uses]
        lines.append(u)
        r = copy.deepcopy(real_line(lambda o: o.get("type") == "user" and content_blocks(o, "tool_result")))
        r["message"]["content"] = [
            {"type": "tool_result", "tool_use_id": "toolu_read", "content": canary("read_body")},
            {"type": "tool_result", "tool_use_id": "toolu_bash", "content": canary("bash_output")},
            {"type": "tool_result", "tool_use_id": "toolu_grep", "content": [{"type": "text", "text": canary("grep_output")}]},
            {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": canary("image")}},
        ]
        r["toolUseResult"] = {"stdout": canary("result_stdout"), "file": {"content": canary("result_file"), "lines": [canary("result_lines")]}}
        lines.append(r)
        # File-history backups and hook output.
        lines.append({"type": "file-history-snapshot", "messageId": "m1",
                      "snapshot": {"messageId": "m1", "trackedFileBackups": {"/repo/a": {"backupFileName": canary("backup")}}}})
        att = copy.deepcopy(real_line(lambda o: o.get("type") == "attachment"))
        att["attachment"] = {"type": "hook_success", "stdout": canary("hook_stdout"), "stderr": canary("hook_stderr")}
        lines.append(att)
        snip = copy.deepcopy(att)
        snip["attachment"] = {"type": "edited_text_file", "filename": "/repo/a.css", "snippet": canary("snippet")}
        lines.append(snip)
        # Progress lines: command output and a sub-agent's messages.
        prog = copy.deepcopy(real_line(lambda o: o.get("type") == "progress"))
        bash_prog = copy.deepcopy(prog)
        bash_prog["data"] = {"type": "bash_progress", "output": canary("progress_output"), "fullOutput": canary("progress_full")}
        lines.append(bash_prog)
        agent = copy.deepcopy(real_line(lambda o: o.get("type") == "progress" and o.get("data", {}).get("type") == "agent_progress"))
        secret = "ghp_" + "Z9" * 18
        agent["data"]["prompt"] = "deploy with " + secret
        agent["data"]["message"] = {"type": "assistant", "uuid": "sub-uuid", "message": {"content": [
            {"type": "thinking", "thinking": canary("sub_thinking")},
            {"type": "tool_use", "id": "toolu_sub_read", "name": "Read", "input": {"file_path": "/repo/sub.go"}}]}}
        lines.append(agent)
        agent2 = copy.deepcopy(agent)
        agent2["data"]["prompt"] = ""
        agent2["data"]["message"] = {"type": "user", "message": {"content": [
            {"type": "tool_result", "tool_use_id": "toolu_sub_read", "content": canary("sub_read_body")}]}}
        lines.append(agent2)
        # Copies of a prompt carrying a secret.
        prompt = copy.deepcopy(real_line(lambda o: o.get("type") == "user" and isinstance(o.get("message", {}).get("content"), str)))
        prompt["message"]["content"] = "please use " + secret + " for the deploy"
        lines.append(prompt)
        lines.append({"type": "last-prompt", "lastPrompt": "please use " + secret, "sessionId": prompt.get("sessionId", "s")})
        lines.append({"type": "queue-operation", "operation": "enqueue", "content": "also " + secret,
                      "sessionId": prompt.get("sessionId", "s"), "timestamp": "2026-01-01T00:00:00Z"})

        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "canary.jsonl")
            with open(path, "w") as f:
                for obj in lines:
                    f.write(json.dumps(obj) + "\n")
            out = redact(path).decode()
        for name, value in canaries.items():
            self.assertNotIn(value, out, name)
        self.assertNotIn(secret, out)
        # What must stay, stays.
        self.assertIn("please use [REDACTED] for the deploy", out)
        self.assertIn(prompt["uuid"], out)
        self.assertIn(prompt["timestamp"], out)
        self.assertIn(json.dumps(prompt["cwd"])[1:-1], out)
        self.assertIn("/repo/main.go", out)
        self.assertEqual(len(out.splitlines()), len(lines))

    def test_outputs_copies_and_secrets_never_survive(self):
        """Each case names what must not be in the redacted file."""
        token = LEAK_TOKEN
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "fixture.jsonl")
            cases = write_leak_fixture(path)
            out = redact(path).decode()
        for name, needle, _ in cases:
            self.assertNotIn(needle, out, name)
        self.assertNotIn(token, out)
        self.assertNotIn("PARTIAL", out)
        self.assertIn('{"unparsed_line":{"num_chars":', out)
        self.assertEqual(len(out.splitlines()), len(cases) + 2)

    def test_artifact_packs_session_and_subagents(self):
        with_subagents = [p for p in corpus_sessions()
                          if os.path.isdir(os.path.join(p[:-len(".jsonl")], "subagents"))]
        require(self, with_subagents, f"no session with sub-agents under {CLAUDE_DIR}")
        session = with_subagents[0]
        base = os.path.basename(session)[:-len(".jsonl")]
        with tempfile.TemporaryDirectory() as d:
            proc = subprocess.run([REDACT_BIN, "--provider", "claude", "--artifact", d, session],
                                  capture_output=True, timeout=300)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            names = os.listdir(d)
            self.assertEqual(len(names), 1)
            self.assertRegex(names[0], r"^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ-" + base + r"\.jsonl\.tar\.gz$")
            with tarfile.open(os.path.join(d, names[0]), "r:gz") as t:
                members = t.getmembers()
                subs = sorted(glob.glob(os.path.join(session[:-len(".jsonl")], "subagents", "**", "agent-*.jsonl"), recursive=True))
                self.assertEqual([m.name for m in members], [os.path.basename(s) for s in subs] + [base + ".jsonl"])
                mtime = int(os.stat(session).st_mtime)
                for m in members:
                    self.assertEqual((m.mode, m.uid, m.gid, m.uname, m.gname, m.mtime), (0o644, 0, 0, "", "", mtime))
                self.assertEqual(t.extractfile(members[-1]).read(), redact(session))


if __name__ == "__main__":
    unittest.main()
