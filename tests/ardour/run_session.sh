#!/usr/bin/env bash
# The built bundle in a host nobody here wrote: Ardour's VST 3 scanner and a
# headless Ardour session (session.lua), at 48000 Hz and once at 44100 Hz,
# where the plug-in converts to its kernel's rate.
#
#   run_session.sh <path of the built Plimb.vst3>
#
# Everything happens in a throwaway home with its own VST 3 folder, on the
# Dummy backend, so it needs no sound card, display or input. Exits 77
# (skipped) when Ardour is not installed, except in CI, where tools/deps.sh
# installs it and a missing Ardour is a failure.
set -uo pipefail
bundle="${1:?usage: run_session.sh <Plimb.vst3>}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
scanner=/usr/lib/ardour7/ardour-vst3-scanner

fail() {
  echo "ardour session test: FAILED: $*" >&2
  exit 1
}

if ! command -v ardour7-lua >/dev/null || [ ! -x "$scanner" ]; then
  [ "${CI:-}" = "true" ] && fail "ardour7-lua or $scanner is missing (the 'ardour' Debian package)"
  echo "ardour session test: skipped, Ardour is not installed (apt-get install ardour)"
  exit 77
fi
[ -f "$bundle/Contents/x86_64-linux/Plimb.so" ] || fail "no built bundle at $bundle"

work="$(mktemp -d "${TMPDIR:-/tmp}/plimb-ardour.XXXXXX")"
keep=0
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$work"; else echo "ardour session test: files kept in $work" >&2; fi; }
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME/.vst3"
cp -r "$bundle" "$HOME/.vst3/"
# The scanner stamps its cache in whole seconds, and a cache stamped in the
# same second as the module's modification time counts as stale: the
# plug-in would then be silently missing from the session. An older copy
# leaves no doubt.
find "$HOME/.vst3" -exec touch -h -d '-1 hour' {} +

scan_log="$work/scan.log"
if ! LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 120 "$scanner" -v "$HOME/.vst3/Plimb.vst3" \
    </dev/null >"$scan_log" 2>&1 || ! grep -q 'Found Plugin: Plimb' "$scan_log" ||
   ! ls "$XDG_CACHE_HOME"/ardour7/vst/*.v3i >/dev/null 2>&1; then
  keep=1
  cat "$scan_log" >&2
  fail "Ardour's VST 3 scanner refused the bundle (its output is above)"
fi
echo "ardour session test: the scanner indexed Plimb"

# One phase of session.lua; its own lines are shown, the rest of Ardour's
# output only when the phase fails.
run_phase() {  # phase, rate
  local log="$work/$1-$2.log"
  timeout 180 ardour7-lua "$here/session.lua" "$1" "$work/session-$2" "$2" </dev/null >"$log" 2>&1
  grep '^plimb-session:' "$log"
  if ! grep -qx 'plimb-session: done' "$log"; then
    keep=1
    echo "--- Ardour's output ($1 at $2 Hz):" >&2
    tail -n 60 "$log" >&2
    fail "the session's $1 phase at $2 Hz did not pass"
  fi
}

for rate in 48000 44100; do
  run_phase create "$rate"
  run_phase reopen "$rate"
done
echo "ardour session test: passed at 48000 and 44100 Hz"
