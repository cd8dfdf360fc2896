#!/usr/bin/env python3
"""Peak memory and throughput of `wyrl-redact --scrub` on large inputs built
from the corpus agent logs, beside `cat` of the same file in the same run.

Builds an input of --size MB (default 60) by repeating every Claude Code and
Codex log of the corpus, and one four times larger (unless --no-scale), and
runs, interleaved --rounds times (default 3), `wyrl-redact --scrub` and
`cat` on each, stdin from the file and stdout to /dev/null, under /usr/bin/time;
the scrub also with stdin from a pipe (`cat FILE |`), which it must copy
aside before reading it again, where a file it reads in place. Reports
the median seconds, MB/s and peak RSS of each. The peak RSS of the scrub must
stay flat as the input grows.

With --reference OTHER (another build of wyrl-redact, e.g. before a change)
that binary is measured in the same rounds, and the outputs are compared
byte for byte once (untimed), from the file and from a pipe.

usage: bench/scrub_memory.py [path/to/wyrl-redact] [--size MB] [--no-scale]
                             [--rounds N] [--reference path/to/wyrl-redact]
"""

import argparse
import glob
import hashlib
import os
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
AGENTS = os.path.join(HERE, "..", "..", "shared", "corpus", "agents")
LOG_GLOBS = [
    os.path.join("claude", "*", "projects", "**", "*.jsonl"),
    os.path.join("codex", "*", "sessions", "**", "*.jsonl"),
]


def corpus_block():
    parts = []
    for pattern in LOG_GLOBS:
        for path in sorted(glob.glob(os.path.join(AGENTS, pattern), recursive=True)):
            with open(path, "rb") as f:
                parts.append(f.read())
    if not parts:
        raise SystemExit("no corpus logs under " + AGENTS)
    return b"".join(parts)


def build_input(path, size_bytes, block):
    written = 0
    with open(path, "wb") as f:
        while written < size_bytes:
            piece = block[: size_bytes - written]
            f.write(piece)
            written += len(piece)
    return written


def run_child(argv, stdin_path, stdout_path=os.devnull, pipe=False):
    """Runs argv with stdin from a file, or from a pipe `cat` fills from it;
    returns (seconds, peak RSS in KiB).

    The peak comes from /usr/bin/time (the child's own ru_maxrss would count
    the pages of this Python process it was forked from)."""
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        feeder = None
        if pipe:
            feeder = subprocess.Popen(["cat"], stdin=fin, stdout=subprocess.PIPE)
            source = feeder.stdout
        else:
            source = fin
        proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=source, stdout=fout,
                              stderr=subprocess.PIPE)
        if feeder:
            feeder.stdout.close()
            feeder.wait()
        elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{argv} failed: {proc.stderr.decode(errors='replace')}")
    return elapsed, int(proc.stderr.decode().strip().splitlines()[-1])


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("redact", nargs="?", default=os.path.join(HERE, "..", "build", "wyrl-redact"))
    ap.add_argument("--size", type=int, default=60, help="input size in MB")
    ap.add_argument("--no-scale", action="store_true", help="skip the input four times larger")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--reference", help="another wyrl-redact measured in the same rounds")
    args = ap.parse_args()
    cat = shutil.which("cat")
    # name -> (argv, stdin from a pipe)
    commands = {"wyrl-redact --scrub": ([os.path.abspath(args.redact), "--scrub"], False),
                "... from a pipe": ([os.path.abspath(args.redact), "--scrub"], True)}
    if args.reference:
        commands["reference --scrub"] = ([os.path.abspath(args.reference), "--scrub"], False)
        commands["... from a pipe "] = ([os.path.abspath(args.reference), "--scrub"], True)
    commands["cat"] = ([cat], False)
    sizes = [args.size] if args.no_scale else [args.size, args.size * 4]
    block = corpus_block()
    work = tempfile.mkdtemp(prefix="wyrl-bench-")
    try:
        print(f"load average at start: {os.getloadavg()[0]:.2f}")
        print(f"{'command':>22}{'input MB':>10}{'seconds':>10}{'MB/s':>9}{'peak RSS MB':>13}")
        for mb in sizes:
            path = os.path.join(work, "input.jsonl")
            size = build_input(path, mb * 1_000_000, block)
            if args.reference:
                ours, theirs = os.path.join(work, "ours"), os.path.join(work, "theirs")
                for pipe in (False, True):
                    run_child(commands["wyrl-redact --scrub"][0], path, ours, pipe)
                    run_child(commands["reference --scrub"][0], path, theirs, pipe)
                    same = sha256(ours) == sha256(theirs)
                    print(f"{mb} MB{' from a pipe' if pipe else ''}: output "
                          f"{'identical to' if same else 'DIFFERS from'} the reference")
                os.remove(ours)
                os.remove(theirs)
            results = {name: [] for name in commands}
            for _ in range(args.rounds):
                for name, (argv, pipe) in commands.items():
                    results[name].append(run_child(argv, path, pipe=pipe))
            for name, runs in results.items():
                secs = statistics.median(r[0] for r in runs)
                rss = statistics.median(r[1] for r in runs)
                print(f"{name:>22}{size / 1e6:>10.0f}{secs:>10.2f}{size / 1e6 / secs:>9.1f}"
                      f"{rss / 1024:>13.1f}")
            os.remove(path)
        print(f"load average at end: {os.getloadavg()[0]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
