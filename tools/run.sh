#!/usr/bin/env bash
# Builds the plug-in bundle and the render command, then runs the bundle on
# the built-in sample through the project's own test host and prints the
# summary line. Extra arguments go to plimb-render (see its --help).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
source tools/deps.sh
plimb_ensure_packages
echo "building the bundle (about 30 s)…"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! log="$(cmake --build build/release -j "$(nproc)" --target plimb_bundle plimb-render 2>&1)"; then
  echo "$log" >&2
  exit 1
fi
exec build/release/tools/plimb-render -o build/release/plimb-sample.wav "$@"
