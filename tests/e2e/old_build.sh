#!/usr/bin/env bash
# A launcher built from an older source, one that knows nothing of chunked copies or patches,
# installs and updates a release from a tree published by this source's tessel, which writes
# chunked copies beside every large content and patches from the earlier releases: it reads
# the same manifests, fetches only what they name, and never asks for a chunked copy, its
# index, a patch or a release's hints. Not part of the suite (it needs the older
# source); run by hand when the published formats change:
#   old_build.sh SOURCE_DIR OLD_SOURCE_DIR WORK_DIR
# OLD_SOURCE_DIR is a checkout (or `git archive`) of the older commit.
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY

src=$1
old=$2
work=$3
# shellcheck source=../../scripts/lib/serve.sh
source "$src/scripts/lib/serve.sh"
mkdir -p "$work"
port=$(free_port)
base="http://127.0.0.1:$port"
product="$base/v1/products/launcher/$(printf 'blockvale-old-build' | sha1sum | cut -c1-40)/linux.json"
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok      $1"; else echo "FAILED  $1"; failures=$((failures + 1)); fi
}

# This source's publisher; the older source's launcher, updater and core, as build 795.
cmake -S "$src" -B "$work/build-new" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBLOCKVALE_BUILD_TESTS=OFF \
  -DBLOCKVALE_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build-new" --target tessel >/dev/null
tessel="$work/build-new/tools/tessel/tessel"
cmake -S "$old" -B "$work/build-old" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBLOCKVALE_BUILD_TESTS=OFF \
  -DBLOCKVALE_BUILD_BENCH=OFF -DBLOCKVALE_VERSION=795 -DBLOCKVALE_MANIFEST_URL="$product" >/dev/null
cmake --build "$work/build-old" --target blockvale-launcher nativeUpdater demo_core >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/build-old/CMakeCache.txt")
rm -rf "$work/prefix" "$work/releases" "$work/dist"
cmake --install "$work/build-old" --prefix "$work/prefix" --component bundle >/dev/null
mkdir -p "$work/releases/bootstrap" "$work/releases/core" "$work/releases/runtime/bin" "$work/releases/runtime/lib"
mv "$work/prefix/$libdir/blockvale/Blockvale.app" "$work/releases/bootstrap/"
cp "$work/build-old/tools/demo-core/full/liblauncher.so" "$work/releases/core/"
printf '#!/bin/sh\necho java\n' > "$work/releases/runtime/bin/java"
chmod +x "$work/releases/runtime/bin/java"
big="$work/releases/runtime/lib/modules"
head -c 3000000 /dev/urandom > "$big"
head -c 1000000 /dev/zero >> "$big"  # compressible: the tree has LZMA copies too

dist="$work/dist"
publish() {  # publish FOLDER COMPONENT VERSION
  local line
  line=$("$tessel" release "$1" --out "$dist" --base-url "$base" --component "$2" --product-url "$product")
  "$tessel" publish "$dist" --component "$2" --version "$3" --manifest "${line%% *}" --product-url "$product" >/dev/null
}
publish "$work/releases/bootstrap/Blockvale.app" launcher-bootstrap 795
publish "$work/releases/core" launcher-core 1.0
publish "$work/releases/runtime" jre-x64 17

nginx_configure "$work/nginx" "server { listen 127.0.0.1:$port; root $dist; }"
nginx_start "$work/nginx"
trap 'nginx_stop "$work/nginx"' EXIT

export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp"
unset BLOCKVALE_RELAUNCH_COUNT
rm -rf "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$work/installed"
mkdir -p "$TMPDIR" "$work/installed"
cp -a "$work/releases/bootstrap/Blockvale.app" "$work/installed/"
game="$XDG_DATA_HOME/blockvale"
run() {  # the installed launcher, and the instance it relaunches, to the core's start
  : > "$work/out.txt"
  "$work/installed/Blockvale.app/Contents/MacOS/blockvale-launcher" >>"$work/out.txt" 2>&1 || return 1
  for _ in $(seq 300); do
    grep -q "demo core: lock folder" "$work/out.txt" && sleep 0.2 && return 0
    sleep 0.1
  done
  return 1
}
chunk_requests() { grep -c '\.zchunks' "$work/nginx/access.log" || true; }
patch_requests() { grep -cE '\.(zpatch|hints|zst) ' "$work/nginx/access.log" || true; }

check "the tree has chunked copies and their indexes" \
  test "$(find "$dist/blobs" -name '*.zchunks' | wc -l)" -ge 1 -a "$(find "$dist/blobs" -name '*.zchunks.index' | wc -l)" -ge 1
check "old build: a fresh install from the tree" run
check "old build: the large file installed" cmp -s "$big" "$game/runtime/jre-x64/lib/modules"
for at in 100000 1500000 2500000; do printf 'changed' | dd of="$big" bs=1 seek=$at conv=notrunc 2>/dev/null; done
publish "$work/releases/runtime" jre-x64 18
check "old build: an update of the large file" run
check "old build: the changed file installed" cmp -s "$big" "$game/runtime/jre-x64/lib/modules"
check "old build: the release recorded" test "$(cat "$game/runtime/jre-x64/.version")" = 18
check "old build: no chunked copy or index was asked for" test "$(chunk_requests)" -eq 0
check "the tree has patches and the hints that offer them" \
  test "$(find "$dist/blobs" -name '*.zpatch' | wc -l)" -ge 1 -a "$(find "$dist/manifests" -name '*.hints' | wc -l)" -ge 1
check "old build: no patch, hints or compressed manifest was asked for" test "$(patch_requests)" -eq 0

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
