"""Codex redaction on real rollouts: every corpus rollout keeps its shape,
and nothing that must stay on the machine survives (checked with canaries
planted into copies of real lines, in both rollout formats)."""

import copy
import glob
import json
import os
import subprocess
import tempfile
import unittest

from support import CORPUS_DIR, require

REDACT_BIN = os.environ.get("WYRL_REDACT_BIN", "")
CODEX_DIR = os.path.join(CORPUS_DIR, "agents", "codex")
LEAK_TOKEN = "ghp_" + "R8" * 18


def corpus_rollouts():
    return sorted(glob.glob(os.path.join(CODEX_DIR, "*", "sessions", "**", "*.jsonl"), recursive=True))


def redact(path):
    proc = subprocess.run([REDACT_BIN, "--provider", "codex", path], capture_output=True, timeout=300)
    if proc.returncode != 0:
        raise AssertionError(f"wyrl-redact failed on {path}: {proc.stderr.decode(errors='replace')}")
    return proc.stdout


def real_line(predicate):
    """The first corpus record (parsed) for which predicate holds."""
    for path in corpus_rollouts():
        with open(path, "rb") as f:
            for raw in f:
                obj = json.loads(raw)
                if isinstance(obj, dict) and predicate(obj):
                    return obj
    raise AssertionError("no corpus line matches")


def of_type(line_type, item_type=None):
    def pred(o):
        p = o.get("payload")
        return o.get("type") == line_type and isinstance(p, dict) and (item_type is None or p.get("type") == item_type)
    return pred


class CodexCorpusRedactionTest(unittest.TestCase):
    def setUp(self):
        require(self, REDACT_BIN and os.path.exists(REDACT_BIN),
                "WYRL_REDACT_BIN is not set to the built wyrl-redact")
        require(self, corpus_rollouts(), f"no Codex rollouts under {CODEX_DIR}")

    def test_every_rollout_keeps_its_shape(self):
        changed = 0
        for path in corpus_rollouts():
            with open(path, "rb") as f:
                in_lines = f.read().split(b"\n")
            if in_lines and in_lines[-1] == b"":
                in_lines.pop()
            out_lines = redact(path).split(b"\n")
            self.assertEqual(out_lines.pop(), b"", path)
            self.assertEqual(len(out_lines), len(in_lines), path)
            for before, after in zip(in_lines, out_lines):
                json.loads(after)  # every redacted line is valid JSON
                if _untouched_kind(json.loads(before)):
                    self.assertEqual(after, before, path)  # copied byte for byte
                if after == before:
                    continue
                changed += 1
                # A rewritten line is compact, HTML-safe, its objects in key
                # order (patch statistics aside: they keep their member order).
                self.assertNotIn(b"<", after)
                self.assertNotIn(b'", "', after)
                for keys in _object_key_lists(after):
                    if "total_num_lines" not in keys and "patch_type" not in keys:
                        self.assertEqual(keys, sorted(keys, key=lambda k: k.encode()), path)
        self.assertGreater(changed, 0)

    def test_canaries_and_secrets_never_survive(self):
        canaries = {}

        def canary(name):
            canaries[name] = f"CANARY-{name}-5e2b"
            return canaries[name]

        lines = []

        def add(pred, **payload):
            line = copy.deepcopy(real_line(pred))
            line["payload"].update(payload)
            lines.append(line)

        add(of_type("session_meta"), base_instructions={"text": canary("base_instructions")},
            instructions=canary("meta_instructions"),
            git={"branch": "main", "repository_url": canary("repository_url")})
        add(of_type("turn_context"), user_instructions=canary("user_instructions"),
            developer_instructions=canary("developer_instructions"),
            collaboration_mode={"mode": "default", "settings": {"developer_instructions": canary("mode_instructions")}})
        add(of_type("response_item", "reasoning"), summary=[{"type": "summary_text", "text": canary("summary")}],
            content=[{"type": "reasoning_text", "text": canary("reasoning_content")}])
        add(of_type("event_msg", "agent_reasoning"), text=canary("agent_reasoning"))
        add(of_type("event_msg", "exec_command_end"), stdout=canary("stdout"), stderr=canary("stderr"),
            aggregated_output=canary("aggregated"), formatted_output=canary("formatted"))
        add(of_type("response_item", "function_call_output"),
            output="Exit code: 0\nWall time: 0 seconds\n" + canary("no_marker_body"))
        add(of_type("response_item", "function_call_output"),
            output="Process exited with code 0\nOutput:\n" + canary("marker_body"))
        add(of_type("response_item", "function_call_output"),
            output=[{"type": "input_text", "text": canary("list_output")}])
        add(of_type("response_item", "custom_tool_call"), name="apply_patch",
            input="*** Begin Patch\n*** Add File: a\n+" + canary("patch_body") + "\n*** End Patch")
        add(of_type("response_item", "custom_tool_call_output"),
            output=json.dumps({"output": canary("custom_output"), "metadata": {"exit_code": 0}}))
        add(of_type("event_msg", "patch_apply_end"), stdout=canary("patch_stdout"),
            changes={"a.py": {"type": "update", "unified_diff": "@@\n+" + canary("diff") + "\n"}})
        add(of_type("event_msg", "user_message"), message="prompt with " + LEAK_TOKEN,
            images=["data:image/png;base64," + canary("image")])
        msg = copy.deepcopy(real_line(lambda o: of_type("response_item", "message")(o) and o["payload"].get("role") == "user"))
        msg["payload"]["content"] = [{"type": "input_text", "text": "# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\n"
                                      + canary("agents_md") + "\n</INSTRUCTIONS>"}]
        lines.append(msg)
        lines.append({"timestamp": "2026-01-01T00:00:00Z", "type": "compacted",
                      "payload": {"message": canary("compacted"), "replacement_history": [
                          {"type": "message", "role": "user", "content": [{"type": "input_text", "text": canary("history")}]}]}})
        # Older-format records.
        old_meta = copy.deepcopy(real_line(lambda o: "git" in o and "payload" not in o))
        old_meta["instructions"] = canary("old_instructions")
        lines.append(old_meta)
        old_msg = copy.deepcopy(real_line(lambda o: o.get("type") == "message" and "payload" not in o))
        old_msg["content"][0]["text"] = "older prompt " + LEAK_TOKEN
        lines.append(old_msg)
        lines.append({"type": "reasoning", "id": "r", "summary": [{"type": "summary_text", "text": canary("old_summary")}]})
        lines.append({"type": "function_call_output", "call_id": "c", "output": "Exit code: 0\nOutput:\n" + canary("old_output")})

        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "rollout-2026-01-01T00-00-00-x.jsonl")
            with open(path, "w") as f:
                for line in lines:
                    f.write(json.dumps(line) + "\n")
                f.write("not json " + LEAK_TOKEN + "\n")
                f.write('{"type":"event_msg","payload":{"type":"agent_message","message":"PARTIAL ' + LEAK_TOKEN)
            out = redact(path)
        text = out.decode()
        for name, c in canaries.items():
            self.assertNotIn(c, text, f"{name} survives redaction")
        self.assertNotIn(LEAK_TOKEN, text)
        self.assertNotIn("PARTIAL", text)  # the line still being written stays behind
        out_lines = out.split(b"\n")[:-1]
        self.assertEqual(len(out_lines), len(lines) + 1)
        # A line that is no JSON leaves as its size only.
        cut = "not json " + LEAK_TOKEN
        self.assertEqual(json.loads(out_lines[-1]), {"unparsed_line": {
            "num_chars": len(cut), "num_lines": 1, "num_words": len(cut.split())}})
        for l in out_lines[:-1]:
            json.loads(l)


def _untouched_kind(obj):
    """Records no rule rewrites (the corpus holds no secret in them)."""
    p = obj.get("payload") if isinstance(obj, dict) else None
    if not isinstance(p, dict):
        return isinstance(obj, dict) and obj.get("record_type") == "state"
    if (obj.get("type"), p.get("type")) == ("response_item", "function_call"):
        # A command that writes a file's body itself loses the body.
        args = p.get("arguments")
        return not isinstance(args, str) or not any(w in args for w in ("<<", "apply_patch", ">"))
    return (obj.get("type"), p.get("type")) in {
        ("event_msg", "token_count"), ("event_msg", "task_started"), ("event_msg", "turn_aborted"),
        ("event_msg", "agent_message")}


def _object_key_lists(raw):
    """The member names of every object of a JSON text, in written order."""
    found = []

    def hook(pairs):
        found.append([k for k, _ in pairs])
        return dict(pairs)

    json.loads(raw, object_pairs_hook=hook)
    return found


if __name__ == "__main__":
    unittest.main()
