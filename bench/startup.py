#!/usr/bin/env python3
"""Start-up cost of the wyrl binary: median wall time of short commands
beside /bin/true, in a scratch HOME. Hooks run the binary at every agent
session start/end and on every status-line refresh, so this must stay small.

usage: bench/startup.py [path/to/wyrl] [--runs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def median_ms(argv, env, runs, stdin=None):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples), min(samples)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("wyrl", nargs="?", default=os.path.join(here, "..", "build", "wyrl"))
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="wyrl-bench-")
    try:
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        subprocess.run([args.wyrl, "version"], env=env, stdout=subprocess.DEVNULL, check=True)
        cases = [
            ("/bin/true", ["/bin/true"]),
            ("wyrl -v", [args.wyrl, "-v"]),
            ("wyrl version", [args.wyrl, "version"]),
            ("wyrl config logs", [args.wyrl, "config", "logs"]),
        ]
        print(f"{'command':<24}{'median ms':>12}{'min ms':>10}   ({args.runs} runs)")
        for name, argv in cases:
            med, lo = median_ms(argv, env, args.runs)
            print(f"{name:<24}{med:>12.2f}{lo:>10.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
