#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR="${WYRL_TEST_BUILD_DIR:-build-test}"
WERROR=OFF
if [ "${CI:-}" = "true" ]; then WERROR=ON; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWYRL_SANITIZE=ON \
  -DWYRL_WERROR="$WERROR" -DWYRL_BUILD_TESTS=ON \
  -DWYRL_STAFF_EMAIL_DOMAIN=staff.wyrl.test >/dev/null
ninja -C "$BUILD_DIR"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Every GoogleTest test and every end-to-end module is its own CTest entry:
# run them side by side (CTEST_PARALLEL_LEVEL overrides the number).
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@"
