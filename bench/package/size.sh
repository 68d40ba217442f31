#!/usr/bin/env bash
# Sizes of the Debian package: the package file, what it installs, and the program with its two
# modules without the runner (target: under 5 MB). Baseline: the same three files in the build
# tree, with the debug information the release build carries.
#   bench/package/size.sh        (builds the package with scripts/package)
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=$(scripts/package | tail -n 1)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

app_files=(pennowl libpennowl-window.so libpennowl-serve.so)
total() {
  local folder="$1" sum=0 file
  for file in "${app_files[@]}"; do sum=$((sum + $(stat -c %s "$folder/$file"))); done
  echo "$sum"
}
mib() { awk -v bytes="$1" 'BEGIN { printf "%.2f MiB", bytes / 1048576 }'; }

packaged=$(total "$root/usr/lib/pennowl")
built=$(total build)
runner=$(du -sb "$root/usr/lib/pennowl/runtime" | cut -f1)
installed=$(du -sb "$root" | cut -f1)

printf '%-44s %s\n' "package file ($(basename "$deb"))" "$(mib "$(stat -c %s "$deb")")"
printf '%-44s %s\n' "installed, everything" "$(mib "$installed")"
printf '%-44s %s\n' "  of which the runtime folder (runner)" "$(mib "$runner")"
printf '%-44s %s\n' "program + modules, packaged (stripped)" "$(mib "$packaged")"
printf '%-44s %s\n' "program + modules, build tree (baseline)" "$(mib "$built")"
for file in "${app_files[@]}"; do
  printf '%-44s %s\n' "  $file" "$(mib "$(stat -c %s "$root/usr/lib/pennowl/$file")")"
done
if ((packaged < 5 * 1000 * 1000)); then verdict="met"; else verdict="NOT met"; fi
printf '%-44s %s\n' "target: program + modules under 5 MB" "$verdict"
