#!/usr/bin/env bash
# Builds the plug-in and runs it on a built-in sample through the project's
# own test host. The VST 3 bundle is not built yet: for now this builds the
# run-time and says so.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
source tools/deps.sh
plimb_ensure_packages
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
echo "The VST 3 bundle and its test host are not built yet; only the run-time libraries were built."
