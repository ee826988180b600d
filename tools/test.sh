#!/usr/bin/env bash
# Builds a Release tree and an AddressSanitizer + UndefinedBehaviorSanitizer
# tree and runs every test in both with ctest. Exits non-zero on any failure.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
source tools/deps.sh
plimb_ensure_packages
plimb_ensure_comma_locale

jobs="$(nproc)"
status=0

build_tree() {  # dir, build type, sanitize flag
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$2" -DPLIMB_SANITIZE="$3" >/dev/null &&
    cmake --build "$1" -j "$jobs"
}

build_tree build/release Release OFF || exit 1
build_tree build/asan RelWithDebInfo ON || exit 1

echo "== Release tests"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600 || status=1
echo "== AddressSanitizer + UndefinedBehaviorSanitizer tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900 || status=1
exit $status
