#!/usr/bin/env python3
"""Wall time of the Claude Code hook handlers, which run inside the agent's
own time budget: the status line refreshes several times a second and a
session-end hook may be cut off after a second or two.

Starts the stand-in service on free ports, logs a scratch HOME in with a
fresh token and reports the median of:
  - `wyrl hook claude OnStatusLine` with a real status-line payload,
  - `wyrl hook claude CheckAuth` (logged in, fresh token),
  - `wyrl hook claude OnSessionEnd` for a 10 MB session: when the hook
    returns and when its upload has arrived at the local stand-in (a session
    this size goes to a detached child of the hook),
  - the same hook for a 2 MB session, which it redacts, packs and uploads
    itself, beside two references from the same run: the stand-in's own
    time to take that session's artifact from a plain client (it unpacks
    and checks every upload before it answers), and the same hook against
    a sink that answers uploads at once (every other request still goes to
    the stand-in), which is the hook's own time,
  - a 100 MB session: when the hook returns and when the upload arrives.
Beside each hook's wall time, the median processor time it used (all its
threads): on a machine shared with other work, the wall time of a command
that spreads over two cores depends on what else runs.

usage: bench/hooks.py [path/to/wyrl] [--runs N] [--session-mb MB] [--inline-mb MB]
"""

import argparse
import glob
import http.client
import http.server
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from devservice import DevService  # noqa: E402

CORPUS = os.path.join(ROOT, "..", "shared", "corpus", "agents")


def timed(argv, env, stdin, runs, cpu=None):
    """Wall time of `runs` runs (median, min, max, in ms). With a list for
    `cpu`, each run's processor time (user + system, all threads) is added
    to it: on a shared machine the wall time of a command that uses two
    cores says little, its processor time stays comparable."""
    samples = []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(argv, env=env, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        samples.append((time.perf_counter() - start) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if cpu is not None:
            cpu.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000)
    return statistics.median(samples), min(samples), max(samples)


class FastSink:
    """Forwards every request to the stand-in except the pre-signed upload
    itself, which it reads and accepts at once; upload URLs handed out by
    the stand-in are rewritten to point here."""

    def __init__(self, service_url):
        target = urllib.parse.urlsplit(service_url)
        self.service_url = service_url
        self.uploads = 0
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Headers and body go as two writes: without this, Nagle's
                # rule holds the body for the client's delayed ACK (40 ms).
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):
                pass

            def body(self):
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def answer(self, status, body, headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def forward(self):
                data = self.body()
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "content-length", "connection", "expect")}
                conn.request(self.command, self.path, body=data or None, headers=headers)
                resp = conn.getresponse()
                body = resp.read().replace(sink.service_url.encode(), sink.url.encode())
                kept = [(k, v) for k, v in resp.getheaders()
                        if k.lower() not in ("content-length", "transfer-encoding", "connection")]
                conn.close()
                self.answer(resp.status, body, kept)

            def do_PUT(self):
                if not self.path.startswith("/upload/"):
                    return self.forward()
                self.body()
                sink.uploads += 1
                self.answer(200, b'{"stored":true,"upload_id":0}', [("Content-Type", "application/json")])

            do_GET = do_POST = do_DELETE = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://localhost:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def upload_directly(ds, token, artifact, runs):
    """The stand-in taking `artifact` from a plain client: the upload-URL
    request, then the PUT, as the hook sends them."""
    name = os.path.basename(artifact)
    with open(artifact, "rb") as f:
        data = f.read()
    target = urllib.parse.urlsplit(ds.service_url)
    samples = []
    for i in range(runs):
        start = time.perf_counter()
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
        conn.request("POST", "/ai-usage/v1/claude/upload-urls",
                     body=json.dumps({"file_name": name, "file_size": len(data), "upload_type": "raw-hook"}),
                     headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json",
                              "User-Agent": "wyrl/bench"})
        resp = conn.getresponse()
        answer = json.loads(resp.read())
        if "upload_url" not in answer:
            raise RuntimeError(f"upload-urls answered {resp.status}: {answer}")
        url = urllib.parse.urlsplit(answer["upload_url"])
        conn.request("PUT", f"{url.path}?{url.query}", body=data,
                     headers={**answer.get("headers", {}), "User-Agent": "wyrl/bench"})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        if resp.status // 100 != 2:
            raise RuntimeError(f"direct upload answered {resp.status}")
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples), min(samples), max(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wyrl", nargs="?", default=os.path.join(ROOT, "build", "wyrl"))
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--session-mb", type=float, default=10, help="size of the session-end session")
    ap.add_argument("--inline-mb", type=float, default=2, help="size of the session the hook uploads itself")
    args = ap.parse_args()
    ds = DevService().start()
    home = tempfile.mkdtemp(prefix="wyrl-bench-hooks-")
    try:
        cfg = os.path.join(home, ".config", "wyrlhaven")
        os.makedirs(cfg)
        settings_path = os.path.join(cfg, "settings.toml")
        stand_in_settings = f'[api]\nurl = "{ds.service_url}"\n'
        with open(settings_path, "w") as f:
            f.write(stand_in_settings)
        creds = ds.issue_tokens()["credentials"]
        with open(os.path.join(cfg, "credentials.json"), "w") as f:
            json.dump(creds, f)
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_CONFIG_HOME": os.path.join(home, ".config")}

        with open(os.path.join(CORPUS, "hooks", "claude", "pattern-stack-task-patterns", "logs", "status_line.json")) as f:
            status = json.load(f)[0]["input_data"]
        status["session_id"] = "bench-session"

        # Sessions built from the corpus sessions, cut at whole lines.
        lines = []
        for p in sorted(glob.glob(os.path.join(CORPUS, "claude", "*", "projects", "*", "*.jsonl"))):
            with open(p, "rb") as f:
                lines.extend(l if l.endswith(b"\n") else l + b"\n" for l in f)
        block = b"".join(lines)
        session_dir = os.path.join(home, ".claude", "projects", "-bench")
        os.makedirs(session_dir)

        def make_session(sid, mb):
            path = os.path.join(session_dir, sid + ".jsonl")
            target, written = mb * 1e6, 0
            with open(path, "wb") as f:
                while written + len(block) <= target:
                    f.write(block)
                    written += len(block)
                for line in lines:
                    if written >= target:
                        break
                    f.write(line)
                    written += len(line)
            payload = json.dumps({"session_id": sid, "transcript_path": path, "cwd": "/bench",
                                  "hook_event_name": "SessionEnd", "reason": "other"}).encode()
            return payload, written

        def hook_uploads(sid):
            return [u for u in ds.uploads(upload_type="raw-hook") if sid in u.get("file_name", "")]

        def wait_for_uploads(sid, count, since):
            while len(hook_uploads(sid)) < count and time.perf_counter() - since < 600:
                time.sleep(0.05)
            return len(hook_uploads(sid)) >= count

        end_payload, written = make_session("bench-session", args.session_mb)
        inline_payload, inline_written = make_session("bench-inline", args.inline_mb)

        print(f"{'hook':<34}{'median ms':>11}{'min ms':>9}{'max ms':>9}{'cpu ms':>9}")
        def row(name, figures, cpu=()):
            med, lo, hi = figures
            used = f"{statistics.median(cpu):>9.1f}" if cpu else ""
            print(f"{name:<34}{med:>11.1f}{lo:>9.1f}{hi:>9.1f}{used}")
        for name, argv, stdin, runs in (
            ("OnStatusLine", ["hook", "claude", "OnStatusLine"], json.dumps(status).encode(), args.runs),
            ("CheckAuth", ["hook", "claude", "CheckAuth"], b'{"cwd": "/bench"}', args.runs),
        ):
            cpu = []
            row(name, timed([args.wyrl, *argv], env, stdin, runs, cpu), cpu)

        # The session end: the time until the hook returns, and (when the
        # hook handed the upload to a detached child) until the upload arrives.
        runs = max(3, args.runs // 6)
        returned, arrived, cpu = [], [], []
        for _ in range(runs):
            before = len(hook_uploads("bench-session"))
            start = time.perf_counter()
            returned.append(timed([args.wyrl, "hook", "claude", "OnSessionEnd"], env, end_payload, 1, cpu)[0])
            if not wait_for_uploads("bench-session", before + 1, start):
                print("  (an upload of the session end did not arrive)")
            arrived.append((time.perf_counter() - start) * 1000)
        row(f"OnSessionEnd ({written / 1e6:.1f} MB)", (statistics.median(returned), min(returned), max(returned)), cpu)
        row("  upload arrived", (statistics.median(arrived), min(arrived), max(arrived)))

        # A session the hook uploads itself, with two references measured in
        # the same run. The stand-in unpacks and checks an upload before it
        # answers, so part of the hook's time is the stand-in's: the same
        # artifact sent by a plain client shows that part, and the hook
        # against a sink that takes uploads at once shows the hook's own time.
        # The sink runs are interleaved with stand-in runs, so both see the
        # same load.
        cpu = []
        row(f"OnSessionEnd ({inline_written / 1e6:.1f} MB, in the hook)",
            timed([args.wyrl, "hook", "claude", "OnSessionEnd"], env, inline_payload, runs, cpu), cpu)
        stored = hook_uploads("bench-inline")
        if not stored:
            print("  (the hook handed this session to a detached child: no references)")
        else:
            row("  stand-in taking its artifact", upload_directly(ds, creds["access_token"], stored[-1]["path"], runs))
            sink = FastSink(ds.service_url)
            try:
                sink_settings = f'[api]\nurl = "{sink.url}"\n'
                direct, sunk, direct_cpu, sunk_cpu = [], [], [], []
                for _ in range(runs):
                    for settings, samples, used in ((stand_in_settings, direct, direct_cpu),
                                                    (sink_settings, sunk, sunk_cpu)):
                        with open(settings_path, "w") as f:
                            f.write(settings)
                        samples.append(timed([args.wyrl, "hook", "claude", "OnSessionEnd"], env, inline_payload, 1, used)[0])
                with open(settings_path, "w") as f:
                    f.write(stand_in_settings)
                row("  same hook, stand-in (again)", (statistics.median(direct), min(direct), max(direct)), direct_cpu)
                row("  same hook, sink answering at once", (statistics.median(sunk), min(sunk), max(sunk)), sunk_cpu)
                if sink.uploads != runs:
                    print(f"  (the sink took {sink.uploads} uploads of {runs})")
            finally:
                sink.stop()

        # A 100 MB session: the hook returns at once and a detached child
        # uploads it; report both times.
        big_payload, _ = make_session("bench-big", 100)
        start = time.perf_counter()
        subprocess.run([args.wyrl, "hook", "claude", "OnSessionEnd"], env=env, input=big_payload,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        took = time.perf_counter() - start
        state = "arrived" if wait_for_uploads("bench-big", 1, start) else "NOT arrived"
        came = time.perf_counter() - start
        print(f"{'OnSessionEnd (100 MB)':<28}{took * 1000:>11.1f}  returned; upload {state} after {came:.1f} s")
    finally:
        ds.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
