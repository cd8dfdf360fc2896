#!/usr/bin/env python3
"""Wall time of the Claude Code hook handlers, which run inside the agent's
own time budget: the status line refreshes several times a second and a
session-end hook may be cut off after a second or two.

Starts the stand-in service on free ports, logs a scratch HOME in with a
fresh token and reports the median of:
  - `wyrl hook claude OnStatusLine` with a real status-line payload,
  - `wyrl hook claude CheckAuth` (logged in, fresh token),
  - `wyrl hook claude OnSessionEnd` for a 10 MB session (redaction, artifact
    and upload to the local stand-in),
  - the same for a 100 MB session, which the hook hands to a detached child:
    when the hook returns and when the upload arrives.

usage: bench/hooks.py [path/to/wyrl] [--runs N]
"""

import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from devservice import DevService  # noqa: E402

CORPUS = os.path.join(ROOT, "..", "shared", "corpus", "agents")


def timed(argv, env, stdin, runs):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples), min(samples), max(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wyrl", nargs="?", default=os.path.join(ROOT, "build", "wyrl"))
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()
    ds = DevService().start()
    home = tempfile.mkdtemp(prefix="wyrl-bench-hooks-")
    try:
        cfg = os.path.join(home, ".config", "wyrlhaven")
        os.makedirs(cfg)
        with open(os.path.join(cfg, "settings.toml"), "w") as f:
            f.write(f'[api]\nurl = "{ds.service_url}"\n')
        with open(os.path.join(cfg, "credentials.json"), "w") as f:
            json.dump(ds.issue_tokens()["credentials"], f)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_CONFIG_HOME": os.path.join(home, ".config")}

        with open(os.path.join(CORPUS, "hooks", "claude", "pattern-stack-task-patterns", "logs", "status_line.json")) as f:
            status = json.load(f)[0]["input_data"]
        status["session_id"] = "bench-session"

        # A 10 MB session built from the corpus sessions.
        lines = []
        for p in sorted(glob.glob(os.path.join(CORPUS, "claude", "*", "projects", "*", "*.jsonl"))):
            with open(p, "rb") as f:
                lines.extend(l if l.endswith(b"\n") else l + b"\n" for l in f)
        block = b"".join(lines)
        session_dir = os.path.join(home, ".claude", "projects", "-bench")
        os.makedirs(session_dir)
        session = os.path.join(session_dir, "bench-session.jsonl")
        with open(session, "wb") as f:
            written = 0
            while written < 10_000_000:
                f.write(block)
                written += len(block)
        end_payload = json.dumps({"session_id": "bench-session", "transcript_path": session, "cwd": "/bench",
                                  "hook_event_name": "SessionEnd", "reason": "other"}).encode()

        cases = [
            ("OnStatusLine", ["hook", "claude", "OnStatusLine"], json.dumps(status).encode(), args.runs),
            ("CheckAuth", ["hook", "claude", "CheckAuth"], b'{"cwd": "/bench"}', args.runs),
            (f"OnSessionEnd ({written / 1e6:.0f} MB)", ["hook", "claude", "OnSessionEnd"], end_payload, max(3, args.runs // 6)),
        ]
        print(f"{'hook':<28}{'median ms':>11}{'min ms':>9}{'max ms':>9}")
        for name, argv, stdin, runs in cases:
            med, lo, hi = timed([args.wyrl, *argv], env, stdin, runs)
            print(f"{name:<28}{med:>11.1f}{lo:>9.1f}{hi:>9.1f}")

        # A 100 MB session: the hook returns at once and a detached child
        # uploads it; report both times.
        big = os.path.join(session_dir, "bench-big.jsonl")
        with open(big, "wb") as f:
            while f.tell() < 100_000_000:
                f.write(block)
        big_payload = json.dumps({"session_id": "bench-big", "transcript_path": big, "cwd": "/bench",
                                  "hook_event_name": "SessionEnd", "reason": "other"}).encode()
        def big_uploads():
            return [u for u in ds.uploads(upload_type="raw-hook") if "bench-big" in u.get("file_name", "")]
        before = len(big_uploads())
        start = time.perf_counter()
        subprocess.run([args.wyrl, "hook", "claude", "OnSessionEnd"], env=env, input=big_payload,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        returned = time.perf_counter() - start
        while len(big_uploads()) == before and time.perf_counter() - start < 600:
            time.sleep(0.2)
        arrived = time.perf_counter() - start
        state = "arrived" if len(big_uploads()) > before else "NOT arrived"
        print(f"{'OnSessionEnd (100 MB)':<28}{returned * 1000:>11.1f}  returned; upload {state} after {arrived:.1f} s")
    finally:
        ds.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
