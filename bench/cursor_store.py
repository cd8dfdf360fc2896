#!/usr/bin/env python3
"""Cursor's global store at the sizes users have: a sync with everything
already shipped and backfills of N and 10N conversations, beside the floor.

Builds a scratch HOME whose Cursor global database holds C conversations of
B bubbles each (default 2,000 x 100 bubbles of about 7.5 kB: a store of about
1.5 GB), logs it in against the stand-in and ships every conversation with a
first sync. Then it measures, with processor time and peak RSS of each run:

- the floor: reading every row of the store once (a SELECT of every key and
  value, in a child process);
- the sync that finds nothing new (every conversation already shipped), the
  one every Cursor session start runs;
- backfills of the N and 10N oldest conversations (the install time moved
  past their last update), whose times should grow linearly.

usage: bench/cursor_store.py [path/to/wyrl] [--conversations C] [--bubbles B]
                             [--bubble-bytes S] [--backfill N] [--runs R]
                             [--keep DIR]
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from devservice import DevService  # noqa: E402

# Conversation i was created at BASE + i minutes and last updated 30 s later.
BASE_MS = 1_750_000_000_000
WORDS = ("the build cache module test config parser request handler index query "
         "function return value error path file line change review commit branch "
         "retry timeout buffer stream token model reply question answer step plan").split()


def prose(rng, size):
    out, n = [], 0
    while n < size:
        w = rng.choice(WORDS)
        out.append(w)
        n += len(w) + 1
    return " ".join(out)[:size]


def conversation_id(i):
    return str(uuid.UUID(int=(0x5C0FFEE << 96) | i, version=4))


def build_store(path, conversations, bubbles, bubble_bytes):
    """The global database, written conversation after conversation with
    each conversation's bubbles in the order they were written (their keys,
    random ids, are not in that order)."""
    rng = random.Random(7)
    # A pool of texts reused with a unique head: realistic sizes without
    # generating 1.5 GB of words.
    pool = [prose(rng, max(64, int(rng.gauss(bubble_bytes, bubble_bytes / 3)))) for _ in range(512)]
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)")
    conn.execute("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)")
    total = 0
    for i in range(conversations):
        cid = conversation_id(i)
        created = BASE_MS + i * 60_000
        conn.execute("BEGIN")
        headers = []
        rows = []
        for j in range(bubbles):
            bid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
            headers.append({"bubbleId": bid, "type": 1 if j % 2 == 0 else 2})
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime((created + j * 250) / 1000)) + ".000Z"
            bubble = {"_v": 3, "bubbleId": bid, "type": 1 if j % 2 == 0 else 2,
                      "text": f"[{i}.{j}] " + pool[rng.randrange(len(pool))],
                      "tokenCount": {"inputTokens": 1200 + j, "outputTokens": 300 + j},
                      "modelInfo": {"modelName": "claude-4-sonnet"}, "createdAt": stamp,
                      "capabilityType": 0}
            if j % 10 == 5:
                bubble["toolFormerData"] = {"name": "read_file", "rawArgs": json.dumps({"target_file": f"src/m{j}.py"}),
                                            "params": json.dumps({"targetFile": f"src/m{j}.py"}), "result": "{}"}
            value = json.dumps(bubble)
            total += len(value)
            rows.append((f"bubbleId:{cid}:{bid}", value))
        conn.executemany("INSERT INTO cursorDiskKV VALUES (?, ?)", rows)
        composer = {"_v": 3, "composerId": cid, "createdAt": created, "lastUpdatedAt": created + 30_000,
                    "status": "completed", "modelConfig": {"modelName": "claude-4-sonnet"},
                    "fullConversationHeadersOnly": headers}
        conn.execute("INSERT INTO cursorDiskKV VALUES (?, ?)", (f"composerData:{cid}", json.dumps(composer)))
        conn.execute("COMMIT")
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    return total


def measured(argv, env, expect=None):
    """(wall s, processor s, peak RSS MB, stdout) of one child, from its own
    resource usage."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        if p.returncode != 0:
            sys.exit(f"{' '.join(argv)} failed ({p.returncode}):\n{text}\n{err.read().decode(errors='replace')}")
    if expect is not None and expect not in text:
        sys.exit(f"{' '.join(argv)}: expected {expect!r} in:\n{text}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, text


def set_install_time(cfg, seconds):
    with open(os.path.join(cfg, "state.json"), "w") as f:
        json.dump({"installed_at": int(seconds)}, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wyrl", nargs="?", default=os.path.join(ROOT, "build", "wyrl"))
    ap.add_argument("--conversations", type=int, default=2000)
    ap.add_argument("--bubbles", type=int, default=100)
    ap.add_argument("--bubble-bytes", type=int, default=7500, help="mean size of a bubble's text")
    ap.add_argument("--backfill", type=int, default=20, help="N: backfills of N and 10N conversations")
    ap.add_argument("--runs", type=int, default=3, help="no-op syncs measured (the best is shown)")
    ap.add_argument("--keep", help="build the scratch HOME in this directory and leave it there; a later "
                    "run with the same directory and sizes reuses its store")
    args = ap.parse_args()
    if args.backfill * 10 > args.conversations:
        sys.exit("--backfill N needs at least 10N conversations")
    wyrl = os.path.abspath(args.wyrl)
    home = args.keep or tempfile.mkdtemp(prefix="wyrl-bench-cursor-")
    os.makedirs(home, exist_ok=True)
    ds = DevService().start()
    try:
        cfg = os.path.join(home, ".config", "wyrlhaven")
        os.makedirs(cfg, exist_ok=True)
        with open(os.path.join(cfg, "settings.toml"), "w") as f:
            f.write(f'[api]\nurl = "{ds.service_url}"\n')
        with open(os.path.join(cfg, "credentials.json"), "w") as f:
            json.dump(ds.issue_tokens(expires_in=86400)["credentials"], f)
        # Nothing shipped yet: a fresh data directory at every run.
        data = os.path.join(home, ".wyrlhaven")
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        glob_dir = os.path.join(home, ".config", "Cursor", "User", "globalStorage")
        os.makedirs(glob_dir, exist_ok=True)
        db = os.path.join(glob_dir, "state.vscdb")
        sizes = os.path.join(home, "store-sizes.json")
        wanted = {"conversations": args.conversations, "bubbles": args.bubbles, "bubble_bytes": args.bubble_bytes}
        start = time.perf_counter()
        try:
            with open(sizes) as f:
                reused = json.load(f)
            text_bytes = reused.pop("text_bytes")
            if reused != wanted or not os.path.exists(db):
                raise ValueError("another store")
        except (OSError, ValueError, KeyError):
            for p in (db, db + "-wal", db + "-shm", sizes):
                if os.path.exists(p):
                    os.unlink(p)
            text_bytes = build_store(db, args.conversations, args.bubbles, args.bubble_bytes)
            with open(sizes, "w") as f:
                json.dump(dict(wanted, text_bytes=text_bytes), f)
        built = time.perf_counter() - start
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config")}

        # The floor: every row read once, in a child of its own.
        floor_code = ("import sqlite3,sys\n"
                      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
                      "n=0\n"
                      "for k,v in c.execute('SELECT key, value FROM cursorDiskKV'): n+=len(k)+len(v)\n"
                      "print(n)\n")
        floor_wall, floor_cpu, floor_rss, floor_out = measured([sys.executable, "-c", floor_code, db], env)

        # Every conversation after the install: the first sync ships them all.
        set_install_time(cfg, BASE_MS // 1000 - 3600)
        first_wall, first_cpu, first_rss, out = measured(
            [wyrl, "sync", "--provider", "cursor"], env, f"[cursor, {args.conversations} files]")
        idle = []
        for _ in range(args.runs):
            idle.append(measured([wyrl, "sync", "--provider", "cursor"], env,
                                 f"skipped {args.conversations} unchanged raw files"))
        idle_wall, idle_cpu, idle_rss, _ = min(idle, key=lambda r: r[1])

        backfills = []
        for n in (args.backfill, args.backfill * 10):
            # The n oldest conversations were last updated before the install.
            set_install_time(cfg, (BASE_MS + (n - 1) * 60_000 + 45_000) // 1000)
            backfills.append((n,) + measured([wyrl, "sync", "backfill", "--provider", "cursor"], env,
                                             f"[cursor, {n} files]")[:3])

        size_mb = os.path.getsize(db) / 1e6
        print(f"store                          {args.conversations} conversations x {args.bubbles} bubbles, "
              f"{size_mb:.0f} MB ({text_bytes / 1e6:.0f} MB of bubble JSON), ready in {built:.0f} s")
        print(f"{'':30} {'wall s':>9} {'cpu s':>9} {'peak RSS MB':>12}")
        print(f"{'floor: every row read once':30} {floor_wall:9.2f} {floor_cpu:9.2f} {floor_rss:12.0f}")
        print(f"{'first sync (ships all)':30} {first_wall:9.2f} {first_cpu:9.2f} {first_rss:12.0f}")
        print(f"{'sync, nothing new':30} {idle_wall:9.2f} {idle_cpu:9.2f} {idle_rss:12.0f}"
              f"   {idle_cpu / floor_cpu:.2f}x the floor's cpu (best of {args.runs})")
        for n, wall, cpu, rss in backfills:
            print(f"{'backfill of ' + str(n) + ' conversations':30} {wall:9.2f} {cpu:9.2f} {rss:12.0f}"
                  f"   {cpu / n * 1000:.0f} ms cpu per conversation")
        # Linear: each added conversation costs the same; what the small
        # backfill costs beyond its share is the fixed part of a run
        # (start-up, the listing).
        (n1, _, c1, _), (n2, _, c2, _) = backfills
        each = (c2 - c1) / (n2 - n1)
        print(f"backfill cpu per added conversation ({n1} to {n2}) {each * 1000:.0f} ms; "
              f"fixed part of a run {max(0.0, c1 - n1 * each):.2f} s")
    finally:
        ds.stop()
        if not args.keep:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
