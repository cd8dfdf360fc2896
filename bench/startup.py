#!/usr/bin/env python3
"""Start-up cost of the wyrl binary: median wall time of short commands and
of the Claude Code status-line hook, each beside a trivial dynamically
linked C++ program (built here with the system compiler) measured in the same
run. Hooks run the binary at every agent session start/end and on every
status-line refresh, so this must stay small. Beside them, `wyrl-redact
--scrub` of one byte against `wyrl-redact --help` (from the same build
directory): the difference is what building the rule set and loading the
prefilter cost a fresh process.

Runs are interleaved (one of each command per round) so that a busy machine
slows every command alike; the ratio column is median / median of the
trivial program.

With the bench build beside it (build-bench/bench/wyrl_bench_fresh, or
--fresh PATH), the same cost is also timed inside a fresh process: building
the rule set, then loading the prefilter and the first scrub's scratch. That
leaves out what the difference above also holds (the scrub command's own
start, reading and writing its streams).

usage: bench/startup.py [path/to/wyrl] [--runs N] [--fresh path/to/wyrl_bench_fresh]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "shared", "corpus", "agents")

TRIVIAL_CPP = r"""
#include <iostream>
#include <string>
int main(int argc, char** argv) {
  std::string v = argc > 1 ? argv[1] : "dev";
  std::cout << "trivial " << v << "\n";
}
"""


def build_trivial(workdir):
    src = os.path.join(workdir, "trivial.cpp")
    exe = os.path.join(workdir, "trivial")
    with open(src, "w") as f:
        f.write(TRIVIAL_CPP)
    subprocess.run([os.environ.get("CXX", "g++"), "-O2", "-o", exe, src], check=True)
    return exe


def status_payload():
    path = os.path.join(CORPUS, "hooks", "claude", "pattern-stack-task-patterns", "logs", "status_line.json")
    try:
        with open(path) as f:
            status = json.load(f)[0]["input_data"]
    except (OSError, ValueError, KeyError, IndexError):
        return None
    status["session_id"] = "bench-session"
    return json.dumps(status).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wyrl", nargs="?", default=os.path.join(HERE, "..", "build", "wyrl"))
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--fresh", default=os.path.join(HERE, "..", "build-bench", "bench", "wyrl_bench_fresh"))
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="wyrl-bench-")
    try:
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config")}
        subprocess.run([args.wyrl, "version"], env=env, stdout=subprocess.DEVNULL, check=True)
        trivial = build_trivial(home)
        cases = [
            ("trivial C++ (reference)", [trivial], None),
            ("/bin/true", ["/bin/true"], None),
            ("wyrl -v", [args.wyrl, "-v"], None),
            ("wyrl version", [args.wyrl, "version"], None),
            ("wyrl config logs", [args.wyrl, "config", "logs"], None),
        ]
        status = status_payload()
        if status is not None:
            cases.append(("status-line hook", [args.wyrl, "hook", "claude", "OnStatusLine"], status))
        else:
            print(f"(no status-line payload under {CORPUS}: hook case skipped)")
        # What a process pays to scrub at all: building the rule set and
        # loading the prefilter, in a fresh process (a loop inside one
        # process reuses memory a new process must fault in).
        redact = os.path.join(os.path.dirname(os.path.abspath(args.wyrl)), "wyrl-redact")
        if os.path.exists(redact):
            cases.append(("wyrl-redact --help", [redact, "--help"], None))
            cases.append(("wyrl-redact --scrub 'x'", [redact, "--scrub"], b"x"))
        samples = {name: [] for name, _, _ in cases}
        fresh = [] if os.path.exists(args.fresh) else None
        for _ in range(args.runs):
            for name, argv, stdin in cases:
                start = time.perf_counter()
                subprocess.run(argv, env=env, input=stdin, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
                samples[name].append((time.perf_counter() - start) * 1000)
            if fresh is not None:
                out = subprocess.run([args.fresh], env=env, capture_output=True, text=True, check=True)
                fresh.append([float(x) for x in out.stdout.split()])
        ref = statistics.median(samples[cases[0][0]])
        print(f"{'command':<26}{'median ms':>10}{'min ms':>9}{'x trivial':>11}   ({args.runs} interleaved runs)")
        for name, _, _ in cases:
            med = statistics.median(samples[name])
            print(f"{name:<26}{med:>10.2f}{min(samples[name]):>9.2f}{med / ref:>11.2f}")
        if "wyrl-redact --help" in samples:
            cost = statistics.median(samples["wyrl-redact --scrub 'x'"]) - statistics.median(samples["wyrl-redact --help"])
            print(f"{'rule set + prefilter':<26}{cost:>10.2f}   (scrubbing one byte minus --help)")
        if fresh:
            rules = statistics.median(f[0] for f in fresh)
            loaded = statistics.median(f[1] for f in fresh)
            total = statistics.median(f[0] + f[1] for f in fresh)
            print(f"{'  timed inside':<26}{total:>10.2f}   (rule set {rules:.2f} + prefilter and first "
                  f"scratch {loaded:.2f}, medians)")
        else:
            print(f"(no {args.fresh}: build the bench targets for the timing inside a fresh process)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
