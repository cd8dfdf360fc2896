#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time: WYRL_FUZZ_SECONDS (or the first argument) seconds each, 20 by
# default, with a fixed seed (WYRL_FUZZ_SEED) so runs repeat. New inputs go
# to a scratch directory, never into fuzz/corpus/.
# Fails on the first crash, leak, sanitizer report or failed check; the
# reproducer is left in the scratch directory it names.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-${WYRL_FUZZ_SECONDS:-20}}"
BUILD_DIR="${WYRL_FUZZ_BUILD_DIR:-build-fuzz}"
# WYRL_FUZZ_TARGETS (space-separated) runs a subset.
read -r -a TARGETS <<<"${WYRL_FUZZ_TARGETS:-json_fuzz claude_redact_fuzz codex_redact_fuzz hook_input_fuzz local_files_fuzz}"
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is not installed" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DWYRL_BUILD_FUZZ=ON \
  -DWYRL_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" "${TARGETS[@]}"
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/wyrl-fuzz.XXXXXX")"
# Seeds from the real agent logs beside the repository (never copied into
# it): a few lines of every kind of Claude Code and Codex line, and every
# logged hook input payload.
CORPUS="${WYRL_CORPUS_DIR:-../shared/corpus}"
python3 - "$CORPUS" "$SCRATCH/seeds" <<'PY'
import glob, json, os, sys
corpus, out = sys.argv[1], sys.argv[2]
hooks = os.path.join(out, "hook_input")
os.makedirs(hooks)


def cut_seeds(agent, target, kind_of):
    """A few lines of every kind of line in the agent's logs, one per file."""
    dest = os.path.join(out, target)
    os.makedirs(dest)
    per_kind = {}
    for path in sorted(glob.glob(os.path.join(corpus, "agents", agent, "**", "*.jsonl"), recursive=True)):
        with open(path, "rb") as f:
            for raw in f:
                try:
                    kind = kind_of(json.loads(raw))
                except (ValueError, AttributeError):
                    kind = "not-json"
                if len(raw) > 16384 or per_kind.get(kind, 0) >= 3:
                    continue
                per_kind[kind] = per_kind.get(kind, 0) + 1
                with open(os.path.join(dest, f"{kind}-{per_kind[kind]}.jsonl"), "wb") as o:
                    o.write(raw)


def codex_kind(doc):
    payload = doc.get("payload")
    return f'{doc.get("type")}-{payload.get("type") if isinstance(payload, dict) else ""}'


cut_seeds("claude", "claude_redact", lambda doc: str(doc.get("type")))
cut_seeds("codex", "codex_redact", codex_kind)
n = 0
for path in sorted(glob.glob(os.path.join(corpus, "agents", "hooks", "*", "*", "**", "*.json"), recursive=True)):
    try:
        with open(path) as f:
            doc = json.load(f)
    except (ValueError, UnicodeDecodeError):
        continue
    for item in (doc if isinstance(doc, list) else [doc])[:2]:
        payload = item.get("input_data", item) if isinstance(item, dict) else item
        n += 1
        with open(os.path.join(hooks, f"{n:03d}.json"), "w") as o:
            json.dump(payload, o)
PY
for target in "${TARGETS[@]}"; do
  dirs=("$SCRATCH/$target")
  if [ -d "fuzz/corpus/${target%_fuzz}" ]; then dirs+=("$PWD/fuzz/corpus/${target%_fuzz}"); fi
  if [ -d "$SCRATCH/seeds/${target%_fuzz}" ]; then dirs+=("$SCRATCH/seeds/${target%_fuzz}"); fi
  mkdir -p "$SCRATCH/$target"
  echo "fuzz.sh: $target for ${SECONDS_EACH}s"
  if ! (cd "$SCRATCH/$target" && "$OLDPWD/$BUILD_DIR/$target" -dict="$OLDPWD/fuzz/json.dict" \
        -max_total_time="$SECONDS_EACH" -seed="${WYRL_FUZZ_SEED:-1}" -timeout=10 -rss_limit_mb=4096 \
        -print_final_stats=1 \
        "${dirs[@]}" 2>"$SCRATCH/$target.log"); then
    tail -n 60 "$SCRATCH/$target.log" >&2
    echo "fuzz.sh: $target failed; reproducer and log in $SCRATCH" >&2
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^Done " "$SCRATCH/$target.log" || true
done
rm -rf "$SCRATCH"
