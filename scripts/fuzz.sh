#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time: WYRL_FUZZ_SECONDS (or the first argument) seconds each, 20 by
# default. New inputs go to a scratch directory, never into fuzz/corpus/.
# Fails on the first crash, leak, sanitizer report or failed check; the
# reproducer is left in the scratch directory it names.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-${WYRL_FUZZ_SECONDS:-20}}"
BUILD_DIR="${WYRL_FUZZ_BUILD_DIR:-build-fuzz}"
TARGETS=(json_fuzz claude_redact_fuzz hook_input_fuzz local_files_fuzz)
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is not installed" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DWYRL_BUILD_FUZZ=ON \
  -DWYRL_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" "${TARGETS[@]}"
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/wyrl-fuzz.XXXXXX")"
for target in "${TARGETS[@]}"; do
  seeds="fuzz/corpus/${target%_fuzz}"
  mkdir -p "$SCRATCH/$target"
  echo "fuzz.sh: $target for ${SECONDS_EACH}s"
  if ! (cd "$SCRATCH/$target" && "$OLDPWD/$BUILD_DIR/$target" -dict="$OLDPWD/fuzz/json.dict" \
        -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        "$SCRATCH/$target" "$OLDPWD/$seeds" 2>"$SCRATCH/$target.log"); then
    tail -n 60 "$SCRATCH/$target.log" >&2
    echo "fuzz.sh: $target failed; reproducer and log in $SCRATCH" >&2
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^Done " "$SCRATCH/$target.log" || true
done
rm -rf "$SCRATCH"
