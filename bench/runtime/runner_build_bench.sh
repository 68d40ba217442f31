#!/usr/bin/env bash
# Build time and size of the runtime folder (the runner and the host) as scripts/build-runner
# builds it today, against the CPU-only build of an earlier commit's scripts/build-runner, in the
# same run and one after the other. Each build starts from an empty cache of its own in a
# temporary folder (only the fetched llama.cpp source is copied in, so no fetch is timed), which
# leaves the shared cache in ~/.cache/pennowl alone. The load average before and after each build
# is printed: on a machine other work shares, the times are only as idle as it was.
#   bench/runtime/runner_build_bench.sh BASELINE_COMMIT [JOBS]   (JOBS: 2 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."

baseline="${1:?usage: runner_build_bench.sh BASELINE_COMMIT [JOBS]}"
jobs="${2:-2}"
version=$(sed -n 's/^readonly VERSION="\(.*\)"$/\1/p' scripts/build-runner)
source="${XDG_CACHE_HOME:-$HOME/.cache}/pennowl/node-llama-cpp-$version/source"
scripts/build-runner --source

work=$(mktemp -d "${TMPDIR:-/tmp}/pennowl-build-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A checkout of only the scripts a build needs: $1 is the folder, $2 a commit or "today".
lay_out() {
  local folder="$1" commit="$2"
  mkdir -p "$folder/scripts" "$folder/cache/pennowl/node-llama-cpp-$version"
  if [[ "$commit" == today ]]; then
    cp -r scripts/build-runner scripts/patches "$folder/scripts/"
  else
    git show "$commit:scripts/build-runner" >"$folder/scripts/build-runner"
    chmod 755 "$folder/scripts/build-runner"
  fi
  git -c advice.detachedHead=false clone --quiet --shared "$source" \
    "$folder/cache/pennowl/node-llama-cpp-$version/source"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
declare -A seconds sizes

build() {
  local name="$1" folder="$work/$1" started log
  printf '%-10s load average before: %s\n' "$name" "$(load)"
  started=$(date +%s.%N)
  if ! log=$(cd "$folder" && XDG_CACHE_HOME="$folder/cache" PENNOWL_RUNNER_JOBS="$jobs" \
    scripts/build-runner 2>&1); then
    echo "$log" >&2
    echo "runner_build_bench: the $name build failed" >&2
    exit 1
  fi
  seconds[$name]=$(echo "$(date +%s.%N) - $started" | bc)
  printf '%-10s load average after:  %s\n' "$name" "$(load)"
  sizes[$name]=$(du -sb "$folder/build/runtime/llama-vulkan" | cut -f1)
}

lay_out "$work/cpu" "$baseline"
lay_out "$work/vulkan" today
build cpu
build vulkan

mib() { awk -v bytes="$1" 'BEGIN { printf "%.1f MiB", bytes / 1048576 }'; }
echo
printf '%-46s %14s %14s\n' "runner and host, -j$jobs" "CPU (baseline)" "Vulkan"
printf '%-46s %12.0f s %12.0f s\n' "build time (configure + build)" "${seconds[cpu]}" \
  "${seconds[vulkan]}"
printf '%-46s %14s %14s\n' "runtime folder" "$(mib "${sizes[cpu]}")" "$(mib "${sizes[vulkan]}")"
for name in cpu vulkan; do
  echo "$name runtime folder:"
  (cd "$work/$name/build/runtime/llama-vulkan" && ls -l --block-size=K | tail -n +2 |
    awk '{ printf "  %-28s %s\n", $9, $5 }')
done
# The folders are left for the package's comparison when asked to keep them.
if [[ -n "${PENNOWL_KEEP_BUILDS:-}" ]]; then
  mkdir -p "$PENNOWL_KEEP_BUILDS"
  for name in cpu vulkan; do
    rm -rf "${PENNOWL_KEEP_BUILDS:?}/$name"
    cp -r "$work/$name/build/runtime/llama-vulkan" "$PENNOWL_KEEP_BUILDS/$name"
  done
fi
