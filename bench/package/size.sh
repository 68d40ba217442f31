#!/usr/bin/env bash
# Sizes of the Debian package: the package file, what it installs, and the program with its two
# modules without the runner (target: under 5 MB). Baseline: the same three files in the build
# tree, with the debug information the release build carries.
#   bench/package/size.sh                  (builds the package with scripts/package)
#   bench/package/size.sh RUNTIME_FOLDER   also the package with another build of the runtime
#                                          folder in its place (stripped as the package's is),
#                                          against this package packed again the same way
set -euo pipefail
cd "$(dirname "$0")/../.."

baseline_runtime="${1:-}"
deb=$(scripts/package | tail -n 1)
root=$(mktemp -d)
scratch=$(mktemp -d)
trap 'rm -rf "$root" "$scratch"' EXIT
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

if [[ -n "$baseline_runtime" ]]; then
  # Packed again with the package's own compression, once as it is and once with the other
  # runtime folder, so that only the runtime folder differs between the two.
  compression=$(ar t "$deb" | sed -n 's/^data\.tar\.\?//p')
  case "$compression" in
    gz) compression=gzip ;;
    '') compression=none ;;
  esac
  repack() {
    local runtime="$1" out="$2" tree
    tree=$(mktemp -d "$scratch/tree-XXXXXX")
    dpkg-deb -R "$deb" "$tree"
    if [[ -n "$runtime" ]]; then
      rm -rf "$tree/usr/lib/pennowl/runtime/llama-vulkan"
      cp -r "$runtime" "$tree/usr/lib/pennowl/runtime/llama-vulkan"
      find "$tree/usr/lib/pennowl/runtime/llama-vulkan" -type f -exec strip {} +
    fi
    dpkg-deb -Z"$compression" -b "$tree" "$out" >/dev/null
    printf '%s %s\n' "$(stat -c %s "$out")" \
      "$(du -sb "$tree/usr/lib/pennowl/runtime/llama-vulkan" | cut -f1)"
    rm -rf "$tree"
  }
  read -r today_deb today_runtime < <(repack "" "$scratch/today.deb")
  read -r other_deb other_runtime < <(repack "$baseline_runtime" "$scratch/other.deb")
  printf '\n%-44s %16s %16s\n' "packed again with $compression" "this package" \
    "other runtime"
  printf '%-44s %16s %16s\n' "package file" "$(mib "$today_deb")" "$(mib "$other_deb")"
  printf '%-44s %16s %16s\n' "runtime folder (stripped)" "$(mib "$today_runtime")" \
    "$(mib "$other_runtime")"
fi
