#!/usr/bin/env bash
# The main job, end to end, on this machine: builds wyrl, starts the stand-in
# Wyrlhaven service (localhost:4000, the development build's default), makes
# a scratch HOME holding sample Claude Code sessions, Codex rollouts and a
# Cursor store, logs in through the stand-in identity provider, runs
# `wyrl sync` for each agent (twice for Claude Code: the second run finds
# nothing new), backfills Cursor's older conversations and shows what the
# service stored.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
CORPUS="$ROOT/../shared/corpus/agents/claude"
CODEX_CORPUS="$ROOT/../shared/corpus/agents/codex"
CURSOR_STORE="$ROOT/../shared/corpus/agents/cursor/aleksey0x-cursorsync"
CURSOR_PROJECTS="$ROOT/../shared/corpus/agents/cursor/zunattang-taptosync/cursor/projects"
PORT="${WYRL_DEMO_PORT:-4000}"
IDP_PORT="${WYRL_DEMO_IDP_PORT:-4001}"

./scripts/build.sh
WYRL="$ROOT/build/wyrl"

SCRATCH="$(mktemp -d -t wyrl-demo-XXXXXX)"
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ]; then kill "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

echo "== starting the stand-in service"
python3 tools/devservice/devservice.py --port "$PORT" --idp-port "$IDP_PORT" --data "$SCRATCH/service" \
  > "$SCRATCH/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  grep -q '^ready' "$SCRATCH/service.log" 2>/dev/null && break
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then cat "$SCRATCH/service.log"; exit 1; fi
  sleep 0.1
done
grep -q '^ready' "$SCRATCH/service.log" || { cat "$SCRATCH/service.log"; exit 1; }
grep -v '^ready' "$SCRATCH/service.log"
CERT="$(sed -n 's/^cert: //p' "$SCRATCH/service.log")"

export HOME="$SCRATCH/home" XDG_CONFIG_HOME="$SCRATCH/home/.config"
export SSL_CERT_FILE="$CERT" BROWSER="$ROOT/tools/devservice/browser.py"
mkdir -p "$HOME"
if [ "$PORT" != "4000" ]; then
  mkdir -p "$XDG_CONFIG_HOME/wyrlhaven"
  printf '[api]\nurl = "http://localhost:%s"\n' "$PORT" > "$XDG_CONFIG_HOME/wyrlhaven/settings.toml"
fi

echo
echo "== wyrl auth (the stand-in identity provider approves at once)"
"$WYRL" auth
"$WYRL" auth status

echo
echo "== sample Claude Code sessions in $HOME/.claude/projects"
mkdir -p "$HOME/.claude/projects"
for projects in "$CORPUS"/*/projects; do cp -r "$projects"/. "$HOME/.claude/projects/"; done
chmod -R u+w "$HOME/.claude"
# Sessions written after the install time are what sync uploads.
find "$HOME/.claude/projects" -type f -exec touch {} +
find "$HOME/.claude/projects" -maxdepth 2 -name '*.jsonl' | sed "s|$HOME/||"

echo
echo "== wyrl sync --provider claude"
"$WYRL" sync --provider claude
echo
echo "== wyrl sync --provider claude (again: nothing new)"
"$WYRL" sync --provider claude

echo
echo "== sample Codex rollouts in $HOME/.codex/sessions"
mkdir -p "$HOME/.codex/sessions"
for sessions in "$CODEX_CORPUS"/*/sessions; do cp -r "$sessions"/. "$HOME/.codex/sessions/"; done
chmod -R u+w "$HOME/.codex"
find "$HOME/.codex/sessions" -type f -exec touch {} +
echo
echo "== wyrl sync --provider codex"
"$WYRL" sync --provider codex

echo
echo "== a sample Cursor store in $HOME/.config/Cursor/User and $HOME/.cursor/projects"
CURSOR_USER="$HOME/.config/Cursor/User"
mkdir -p "$CURSOR_USER" "$HOME/.cursor"
cp -r "$CURSOR_STORE/globalStorage" "$CURSOR_STORE/workspaceStorage" "$CURSOR_USER/"
# Transcripts in an older layout, which wyrl passes over.
cp -r "$CURSOR_PROJECTS" "$HOME/.cursor/projects"
chmod -R u+w "$CURSOR_USER" "$HOME/.cursor"
find "$CURSOR_USER" "$HOME/.cursor" -type f | sed "s|$HOME/||"
echo
echo "== wyrl sync --provider cursor (its conversations predate the install: nothing new)"
"$WYRL" sync --provider cursor
echo
echo "== wyrl sync backfill --provider cursor"
"$WYRL" sync backfill --provider cursor

echo
echo "== what the service stored"
python3 - "$PORT" <<'EOF'
import json, sys, urllib.request
port = sys.argv[1]
with urllib.request.urlopen(f"http://localhost:{port}/__admin/uploads") as r:
    uploads = json.load(r)
uploads = uploads.get("uploads", uploads) if isinstance(uploads, dict) else uploads
for u in uploads:
    print(f"{u['upload_type']:<21} {u['file_name']}  {u['size']} bytes  ({u['status']})")
    for a in u.get("artifacts", []):
        entries = ", ".join(f"{e['name']} ({e['lines']} lines)" for e in a["entries"])
        print(f"    {a['name']}: {entries}")
EOF
