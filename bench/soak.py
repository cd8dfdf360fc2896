#!/usr/bin/env python3
"""Soak run: random kills, concurrent syncs and hooks against the stand-in.

    bench/soak.py build/wyrl [--rounds N] [--seconds S] [--seed K]

A scratch HOME holds copies of the corpus' Claude Code sessions and a login
whose access token expires at once (so runs refresh it). Each round starts
a few syncs and session-end hooks at the same time, kills some of them with
SIGKILL or SIGTERM after a random delay, lets the rest finish, and appends
a line to one session (as an agent still writing would). At the end one
last sync runs alone, and the script reports:

  sessions lost      sessions whose latest content the service never stored
  corrupt files      state, tracker or credentials files that do not parse
  logins lost        0 or 1: the last sync could not use the login
  leftover staging   files left in the staging directory after the last sync
  duplicate uploads  session artifacts stored more than once (a figure, not a fault)

Bounded: --rounds (default 12) and --seconds (default 240) whichever comes
first. Exits 1 when anything but duplicates is non-zero.
"""

import argparse
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from devservice import DevService  # noqa: E402

CORPUS = os.environ.get("WYRL_CORPUS_DIR", os.path.join(ROOT, "..", "shared", "corpus"))


def copy_sessions(projects):
    for src in glob.glob(os.path.join(CORPUS, "agents", "claude", "*", "projects")):
        for entry in os.listdir(src):
            shutil.copytree(os.path.join(src, entry), os.path.join(projects, entry), dirs_exist_ok=True)
    return sorted(glob.glob(os.path.join(projects, "*", "*.jsonl")))


def parses(path):
    try:
        with open(path) as f:
            json.load(f)
        return True
    except (OSError, ValueError):
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wyrl")
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=240)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    wyrl = os.path.abspath(args.wyrl)

    ds = DevService().start()
    home = tempfile.mkdtemp(prefix="wyrl-soak-")
    try:
        config = os.path.join(home, ".config", "wyrlhaven")
        data = os.path.join(home, ".wyrlhaven")
        os.makedirs(config)
        with open(os.path.join(config, "settings.toml"), "w") as f:
            f.write(f'[api]\nurl = "{ds.service_url}"\n')
        with open(os.path.join(config, "state.json"), "w") as f:
            json.dump({"installed_at": 1}, f)
        creds = ds.issue_tokens(expires_in=1)["credentials"]
        with open(os.path.join(config, "credentials.json"), "w") as f:
            json.dump(creds, f)
        os.chmod(os.path.join(config, "credentials.json"), 0o600)
        sessions = copy_sessions(os.path.join(home, ".claude", "projects"))
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "SSL_CERT_FILE": ds.cert,
               "LANG": "C.UTF-8", "ASAN_OPTIONS": "detect_leaks=0"}

        def start(argv, stdin=b""):
            p = subprocess.Popen([wyrl, *argv], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=env, cwd=home)
            p.stdin.write(stdin)
            p.stdin.close()
            return p

        deadline = time.time() + args.seconds
        rounds = kills = 0
        while rounds < args.rounds and time.time() < deadline:
            rounds += 1
            procs = [start(["sync", "--provider", "claude"]) for _ in range(rnd.randint(1, 3))]
            for _ in range(rnd.randint(0, 2)):
                s = rnd.choice(sessions)
                sid = os.path.basename(s)[:-len(".jsonl")]
                payload = json.dumps({"session_id": sid, "transcript_path": s, "cwd": home}).encode()
                procs.append(start(["hook", "claude", "OnSessionEnd"], payload))
            time.sleep(rnd.uniform(0.0, 0.8))
            for p in procs:
                if p.poll() is None and rnd.random() < 0.4:
                    p.send_signal(rnd.choice([signal.SIGKILL, signal.SIGTERM]))
                    kills += 1
            # An agent still writing: one more line in some session.
            with open(rnd.choice(sessions), "a") as f:
                f.write(json.dumps({"type": "summary", "summary": f"round {rounds}"}) + "\n")
            for p in procs:
                try:
                    p.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

        final = subprocess.run([wyrl, "sync", "--provider", "claude"], capture_output=True, env=env, cwd=home,
                               timeout=300)
        stored = [u for u in ds.uploads() if u.get("status") == "stored"]
        seen = {}
        latest = {}
        for u in stored:
            for art in u.get("artifacts", []):
                seen[art["base"]] = seen.get(art["base"], 0) + 1
                main = os.path.join(art["unpacked_dir"], art["base"] + ".jsonl")
                if os.path.exists(main):
                    with open(main, "rb") as f:
                        latest.setdefault(art["base"], set()).add(f.read().count(b"\n"))
        lost = 0
        for s in sessions:
            sid = os.path.basename(s)[:-len(".jsonl")]
            with open(s, "rb") as f:
                lines = f.read().count(b"\n")
            if lines not in latest.get(sid, set()):
                lost += 1
        state_files = [os.path.join(config, n) for n in ("state.json", "credentials.json")]
        state_files += glob.glob(os.path.join(data, ".*-upload-state.json"))
        corrupt = sum(1 for p in state_files if os.path.exists(p) and not parses(p))
        login_lost = 1 if final.returncode != 0 and b"invalid_grant" in final.stderr else 0
        staging = os.path.join(data, "uploads-raw", "claude")
        leftover = len(os.listdir(staging)) if os.path.isdir(staging) else 0
        duplicates = sum(n - 1 for n in seen.values() if n > 1)
        print(f"rounds {rounds}, processes killed {kills}, final sync exit {final.returncode}")
        print(f"sessions lost      {lost}")
        print(f"corrupt files      {corrupt}")
        print(f"logins lost        {login_lost}")
        print(f"leftover staging   {leftover}")
        print(f"duplicate uploads  {duplicates}")
        return 1 if lost or corrupt or login_lost or leftover else 0
    finally:
        shutil.rmtree(home, ignore_errors=True)
        ds.stop()


if __name__ == "__main__":
    sys.exit(main())
