#!/usr/bin/env bash
# Optimised build in build/: build/wyrl and build/wyrl-redact.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DWYRL_BUILD_TESTS=OFF "$@" >/dev/null
ninja -C build wyrl $(ninja -C build -t targets all 2>/dev/null | grep -q '^wyrl-redact:' && echo wyrl-redact)
