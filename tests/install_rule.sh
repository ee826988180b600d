#!/usr/bin/env bash
# The install rule puts the bundle where hosts look for it: ~/.vst3 without a
# prefix, <prefix>/lib/vst3 with one. Runs against a throwaway home and
# prefix, never the real ones.
#
#   install_rule.sh <build tree>
set -uo pipefail
tree="${1:?usage: install_rule.sh <build tree>}"
work="$(mktemp -d "${TMPDIR:-/tmp}/plimb-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
unset DESTDIR
status=0
check() {  # what, folder that must now hold the bundle
  if [ -f "$2/Plimb.vst3/Contents/x86_64-linux/Plimb.so" ]; then
    echo "ok: $1 -> $2"
  else
    echo "FAILED: $1 did not put Plimb.vst3 into $2" >&2
    status=1
  fi
}
HOME="$work/home" cmake --install "$tree" >"$work/log" 2>&1 || { cat "$work/log" >&2; status=1; }
check "no prefix" "$work/home/.vst3"
HOME="$work/home2" cmake --install "$tree" --prefix "$work/prefix" >"$work/log" 2>&1 || { cat "$work/log" >&2; status=1; }
check "--prefix" "$work/prefix/lib/vst3"
[ -e "$work/home2/.vst3" ] && { echo "FAILED: --prefix also wrote into the home" >&2; status=1; }
exit $status
