#!/usr/bin/env python3
"""Wall time of a sync that finds nothing new, over many session files.

Builds a scratch HOME with N small Claude Code sessions spread over project
directories, logs it in against the stand-in, runs one sync that ships them
all, then times further syncs (nothing new) beside the reference: a `find`
listing with a stat of every file of the same tree.

usage: bench/sync_idle.py [path/to/wyrl] [--files N] [--runs R]
"""

import argparse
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


def timed(argv, env, runs, cwd=None):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        samples.append((time.perf_counter() - start) * 1000)
        if r.returncode != 0:
            sys.exit(f"{argv[0]} failed: {r.stderr.decode(errors='replace')}")
    return statistics.median(samples), r.stdout.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wyrl", nargs="?", default=os.path.join(ROOT, "build", "wyrl"))
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--wrap", default="", help="command line to run the idle syncs under (e.g. perf)")
    args = ap.parse_args()
    wyrl = os.path.abspath(args.wyrl)
    ds = DevService().start()
    home = tempfile.mkdtemp(prefix="wyrl-bench-sync-")
    try:
        cfg = os.path.join(home, ".config", "wyrlhaven")
        os.makedirs(cfg)
        with open(os.path.join(cfg, "settings.toml"), "w") as f:
            f.write(f'[api]\nurl = "{ds.service_url}"\n')
        with open(os.path.join(cfg, "credentials.json"), "w") as f:
            json.dump(ds.issue_tokens(expires_in=86400)["credentials"], f)
        data = os.path.join(home, ".wyrlhaven")
        os.makedirs(data)
        with open(os.path.join(data, "state.json"), "w") as f:
            json.dump({"installed_at": "2000-01-01T00:00:00Z"}, f)
        projects = os.path.join(home, ".claude", "projects")
        per_dir = 500
        for i in range(args.files):
            d = os.path.join(projects, f"-home-dev-proj{i // per_dir:04d}")
            if i % per_dir == 0:
                os.makedirs(d)
            sid = f"{i:08d}-0000-4000-8000-000000000000"
            with open(os.path.join(d, sid + ".jsonl"), "w") as f:
                f.write(json.dumps({"type": "user", "sessionId": sid, "cwd": "/home/dev",
                                    "timestamp": "2026-01-01T00:00:00Z",
                                    "message": {"role": "user", "content": "hello"}}) + "\n")
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config")}
        start = time.perf_counter()
        r = subprocess.run([wyrl, "sync", "--provider", "claude"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, check=False)
        first = time.perf_counter() - start
        if r.returncode != 0:
            sys.exit("first sync failed: " + r.stderr.decode(errors="replace"))
        idle, out = timed(args.wrap.split() + [wyrl, "sync", "--provider", "claude"], env, args.runs)
        if "No pending raw raw-sync files for claude" not in out:
            sys.exit("the idle sync found something to send:\n" + out)
        ref, _ = timed(["find", projects, "-name", "*.jsonl", "-printf", "%s %T@ %p\n"], env, args.runs)
        print(f"files                         {args.files}")
        print(f"first sync (ships everything) {first:8.1f} s")
        print(f"sync with nothing new         {idle:8.1f} ms (median of {args.runs})")
        print(f"find listing with stat        {ref:8.1f} ms (reference)")
        print(f"ratio                         {idle / ref:8.2f}x")
    finally:
        ds.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
