#!/usr/bin/env bash
# Builds a Release tree (GCC) and an AddressSanitizer + UndefinedBehaviorSanitizer
# tree (Clang) and runs every test in both with ctest. Exits non-zero on any failure.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
source tools/deps.sh
plimb_ensure_packages
plimb_ensure_comma_locale

jobs="${PLIMB_JOBS:-$(nproc)}"

# One X server for every test that opens a window (the editor's), so the
# tests never race each other for display numbers.
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  display_file="$(mktemp)"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1600x1200x24 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null; rm -f "$display_file"' EXIT
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] && export DISPLAY=":$(head -n1 "$display_file")"
fi
status=0

build_tree() {  # dir, build type, extra cmake settings..., -- targets...
  local dir="$1" type="$2"
  shift 2
  local settings=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do settings+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  for t in "$@"; do targets+=(--target "$t"); done
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${settings[@]}" >/dev/null &&
    cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

echo "== building the Release tree (build/release, GCC; its run adds the benchmarks and the Ardour session)"
build_tree build/release Release -DPLIMB_SANITIZE=OFF || exit 1
# The sanitizer tree is built with Clang, the target platform's compiler, so
# neither compiler's warnings can creep in. A tree configured earlier with
# another compiler is made anew (CMake would drop its settings on the switch).
echo "== building the AddressSanitizer + UndefinedBehaviorSanitizer tree (build/asan, Clang)"
grep -qs '^CMAKE_CXX_COMPILER:.*clang++$' build/asan/CMakeCache.txt || rm -rf build/asan
CC=clang CXX=clang++ build_tree build/asan RelWithDebInfo -DPLIMB_SANITIZE=ON -DPLIMB_BENCH=OFF || exit 1
# ThreadSanitizer only for the tests that run work on several threads (suite "Threads").
tsan_targets=(plimb_engine_kernel_engine_test plimb_bundle_processor_threads_test
              plimb_editor_cc_map_store_test plimb_editor_cc_activity_feed_test
              plimb_engine_kernel_domains_test plimb_engine_fair_lock_test)
echo "== building the ThreadSanitizer tree (build/tsan, GCC: only the tests on several threads)"
build_tree build/tsan RelWithDebInfo -DPLIMB_TSAN=ON -DPLIMB_BENCH=OFF -- "${tsan_targets[@]}" || exit 1

echo "== Release tests (with a short run of every benchmark and the Ardour session, so more of them)"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600 || status=1
echo "== ThreadSanitizer tests (work on several threads)"
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 \
  -R 'Threads\.' || status=1
echo "== AddressSanitizer + UndefinedBehaviorSanitizer tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900 || status=1
exit $status
