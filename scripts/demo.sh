#!/usr/bin/env bash
# Builds wyrl and shows it working in a scratch HOME: the command tree, the
# version, the local state it records and its own log.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
WYRL="$(pwd)/build/wyrl"
SCRATCH="$(mktemp -d -t wyrl-demo-XXXXXX)"
trap 'rm -rf "$SCRATCH"' EXIT
export HOME="$SCRATCH/home" XDG_CONFIG_HOME="$SCRATCH/home/.config"
mkdir -p "$HOME"

echo "== wyrl --help-commands"
"$WYRL" --help-commands
echo
echo "== wyrl version (debug log level)"
"$WYRL" version --log-level debug
echo
echo "== state recorded in $XDG_CONFIG_HOME/wyrlhaven/state.json"
cat "$XDG_CONFIG_HOME/wyrlhaven/state.json"; echo
echo
echo "== wyrl config logs"
"$WYRL" config logs
