#!/usr/bin/env bash
# Peak memory of reading release manifests whose shape stresses a reader, against a normal
# manifest of the same size, read alternately in one run: every file 64 names deep, every
# file in one folder, blanks padding the entries apart, a million folders of 63 levels (as
# many as a release may have), and one path 8,000 names deep (refused). Prints the median
# peak resident size of each and the ratio to the normal one; with BEFORE=<a build folder of
# an earlier source> also that build's peak on the same files, and the ratio to it.
#   bench/manifest_memory.sh [BYTES] [RUNS]     (BUILD=... to choose the build folder)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build-bench}
bytes=${1:-33554432}
runs=${2:-3}
scratch=$(mktemp -d /tmp/blockvale-manifests-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

if [ -z "${BUILD:-}" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBLOCKVALE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target bench_manifest >/dev/null
fi
ours="$build/bench/bench_manifest"
before=${BEFORE:+$BEFORE/bench/bench_manifest}

peak() {  # peak PROGRAM FILE: peak resident KiB of reading FILE (a refused manifest counts too)
  { /usr/bin/time -f %M "$1" --read-only "$2" 2>&1 >/dev/null || true; } | tail -n 1
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-15s %11s %11s %8s' shape bytes "peak KiB" "/normal"
[ -n "$before" ] && printf ' %12s %8s' "before KiB" "/before"
printf '\n'
for shape in deep wide padded folders one-deep-path; do
  "$ours" --shape "$shape" "$bytes" "$scratch/$shape.json"
  size=$(stat -c %s "$scratch/$shape.json")
  "$ours" --shape normal "$size" "$scratch/normal.json"
  o=() n=() b=()
  for _ in $(seq "$runs"); do
    o+=("$(peak "$ours" "$scratch/$shape.json")")
    n+=("$(peak "$ours" "$scratch/normal.json")")
    [ -n "$before" ] && b+=("$(peak "$before" "$scratch/$shape.json")")
  done
  om=$(printf '%s\n' "${o[@]}" | median)
  nm=$(printf '%s\n' "${n[@]}" | median)
  printf '%-15s %11s %11s %8.2f' "$shape" "$size" "$om" "$(echo "$om / $nm" | bc -l)"
  if [ -n "$before" ]; then
    bm=$(printf '%s\n' "${b[@]}" | median)
    printf ' %12s %8.3f' "$bm" "$(echo "$om / $bm" | bc -l)"
  fi
  printf '   (normal: %s KiB)\n' "$nm"
done
