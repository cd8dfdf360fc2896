#!/usr/bin/env python3
"""Redaction + artifact packing throughput and peak memory on large sessions
built from the corpus.

For each agent (Claude Code sessions, Codex rollouts) builds a session of
--size MB (default 200) by repeating the corpus lines, and one ten times
larger (unless --no-tenfold), packs each with
`wyrl-redact --provider P --artifact`, and reports MB/s and the peak RSS of
the packing process. Peak RSS must stay flat as the session grows: memory is
bounded by the longest line.

usage: bench/redact_pack.py [path/to/wyrl-redact] [--size MB] [--no-tenfold]
                            [--provider claude|codex]
"""

import argparse
import glob
import os
import resource
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
AGENTS = os.path.join(HERE, "..", "..", "shared", "corpus", "agents")
# Where each agent's corpus sessions lie, below its corpus directory.
SESSION_GLOBS = {
    "claude": os.path.join("claude", "*", "projects", "*", "*.jsonl"),
    "codex": os.path.join("codex", "*", "sessions", "**", "*.jsonl"),
}

# The benchmark session's file name, shaped as the agent names its files.
SESSION_NAMES = {
    "claude": "bench-session.jsonl",
    "codex": "rollout-2026-01-01T00-00-00-0b1e2c3d-0000-4000-8000-000000000000.jsonl",
}


def corpus_lines(provider):
    lines = []
    pattern = os.path.join(AGENTS, SESSION_GLOBS[provider])
    for path in sorted(glob.glob(pattern, recursive=True)):
        with open(path, "rb") as f:
            lines.extend(l if l.endswith(b"\n") else l + b"\n" for l in f)
    if not lines:
        raise SystemExit("no corpus sessions match " + pattern)
    return lines


def build_session(path, size_bytes, lines):
    block = b"".join(lines)
    written = 0
    with open(path, "wb") as f:
        while written < size_bytes:
            f.write(block)
            written += len(block)
    return written


def run_child(argv):
    """Runs argv and returns (seconds, peak RSS in KiB of that child)."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv} failed")
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("redact", nargs="?", default=os.path.join(HERE, "..", "build", "wyrl-redact"))
    ap.add_argument("--size", type=int, default=200, help="session size in MB")
    ap.add_argument("--no-tenfold", action="store_true")
    ap.add_argument("--provider", choices=sorted(SESSION_GLOBS), action="append",
                    help="agent to measure (repeatable; default: all)")
    args = ap.parse_args()
    sizes = [args.size] if args.no_tenfold else [args.size, args.size * 10]
    work = tempfile.mkdtemp(prefix="wyrl-bench-")
    try:
        for provider in args.provider or sorted(SESSION_GLOBS):
            lines = corpus_lines(provider)
            longest = max(len(l) for l in lines)
            print(f"{provider}: longest corpus line: {longest / 1e6:.2f} MB")
            print(f"{'provider':>9}{'session MB':>11}{'seconds':>10}{'MB/s':>9}{'peak RSS MB':>13}{'artifact MB':>13}")
            for mb in sizes:
                session = os.path.join(work, SESSION_NAMES[provider])
                size = build_session(session, mb * 1_000_000, lines)
                out = os.path.join(work, "out")
                os.mkdir(out)
                secs, rss_kib = run_child([args.redact, "--provider", provider, "--artifact", out, session])
                artifact = sum(os.path.getsize(os.path.join(out, n)) for n in os.listdir(out))
                print(f"{provider:>9}{size / 1e6:>11.0f}{secs:>10.2f}{size / 1e6 / secs:>9.1f}"
                      f"{rss_kib / 1024:>13.1f}{artifact / 1e6:>13.1f}")
                shutil.rmtree(out)
                os.remove(session)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
