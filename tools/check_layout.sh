#!/usr/bin/env bash
# Every folder includes only the folders it stands on, so the tree shows what
# depends on what. Prints each include that points elsewhere and exits 1.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# folder: the folders (besides itself) whose headers it may include.
declare -A allowed=(
  [runtime/core]=""
  [runtime/lib]="runtime/core"
  [kernel]="runtime/core"
  [documents]=""
  [engine]="documents kernel runtime/core"
  [editor]="documents engine"
  [banks]="documents engine"
  [plugin/processor]="*"
  [plugin/controller]="*"
)

# Where each of our headers lives (header names are unique across the tree).
declare -A home=()
for dir in "${!allowed[@]}"; do
  while IFS= read -r h; do home[$(basename "$h")]="$dir"; done < <(find "$dir" -maxdepth 1 -name '*.h' -o -maxdepth 1 -name '*.inc')
done

bad=0
for dir in "${!allowed[@]}"; do
  [ "${allowed[$dir]}" = "*" ] && continue
  while IFS= read -r src; do
    while IFS= read -r inc; do
      owner="${home[$inc]:-}"
      [ -z "$owner" ] && continue            # a system or SDK header
      [ "$owner" = "$dir" ] && continue
      case " ${allowed[$dir]} " in *" $owner "*) continue ;; esac
      echo "$src includes $inc from $owner/, which $dir/ does not stand on"
      bad=1
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src" | xargs -r -n1 basename)
  done < <(find "$dir" -maxdepth 1 -name '*.h' -o -maxdepth 1 -name '*.cpp' -o -maxdepth 1 -name '*.inc')
done
if [ $bad -eq 0 ]; then echo "layout: every include points down"; fi
exit $bad
