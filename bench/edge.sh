#!/usr/bin/env bash
# Delta updates through a cold caching edge: what the origin sends when the edge fills Range
# misses by 1 MiB slices (the README's edge) against when it fills each miss with the whole
# object (nginx's proxy_cache without slices). Updaters that have the first release update
# to one that changed lib/modules in 3 places, fetching the chunks around the changes with
# Range requests; the edge's cache is emptied before each run, and the two edges alternate.
# Bytes come from the origin's access log.
#   bench/edge.sh SCRATCH [RUNS] [PLAYERS]
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib/serve.sh
source "$top/scripts/lib/serve.sh"
scratch=$1
runs=${2:-3}
players=${3:-10}
# shellcheck source=programs.sh
source "$top/bench/programs.sh"
build_programs "$scratch/build-edge"  # the updater asks $product, on the edge's port
work="$scratch/edge"
rm -rf "$work" && mkdir -p "$work"
dist="$work/dist" && origin="$work/origin" && mkdir -p "$origin"
origin_port=$(free_port)

largest=$(du -s /usr/lib/jvm/*/ 2>/dev/null | sort -rn | head -n 1 | cut -f2)
mkdir -p "$work/runtime/lib" "$work/runtime/bin"
printf '#!/bin/sh\n' > "$work/runtime/bin/java" && chmod +x "$work/runtime/bin/java"
if [ -n "$largest" ] && [ -f "$largest/lib/modules" ]; then
  cp "$largest/lib/modules" "$work/runtime/lib/modules"
else
  head -c 64000000 /dev/urandom > "$work/runtime/lib/modules"
fi
modules_size=$(stat -c %s "$work/runtime/lib/modules")
publish() {  # publish VERSION
  local line
  line=$("$tessel" release "$work/runtime" --out "$dist" --base-url "$base" --quiet)
  "$tessel" publish "$dist" --component jre-x64 --version "$1" --manifest "${line%% *}" --product-url "$product" >/dev/null
  rsync -a --exclude='.*' "$dist/blobs/" "$origin/blobs/"
  rsync -a --exclude='.*' "$dist/manifests/" "$origin/manifests/"
  rsync -a --exclude='.*' "$dist/" "$origin/"
}

nginx_configure "$work/origin-nginx" "log_format bytes '\$request_uri \$body_bytes_sent';" \
  "server { listen 127.0.0.1:$origin_port; root $origin; access_log $work/origin-nginx/requests.log bytes;
    location /blobs/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }
    location / { add_header Cache-Control \"no-cache\"; } }"
edge_config() {  # edge_config slices|whole
  local blobs=""
  [ "$1" = slices ] && blobs="location /blobs/ { slice 1m; proxy_cache_key \$uri\$slice_range;
    proxy_set_header Range \$slice_range; proxy_pass http://127.0.0.1:$origin_port; }"
  nginx_configure "$work/edge-$1" \
    "proxy_cache_path $work/edge-$1/cache levels=1:2 keys_zone=tree-$1:10m inactive=365d use_temp_path=off;" \
    "server { listen 127.0.0.1:$port; access_log off; proxy_cache tree-$1; proxy_cache_lock on;
      proxy_cache_lock_timeout 120s; proxy_http_version 1.1; $blobs
      location / { proxy_pass http://127.0.0.1:$origin_port; } }"
}
edge_config slices
edge_config whole

update_all() {  # update_all: every player's updater at once, to its end
  local pids=() p
  for p in $(seq "$players"); do
    XDG_DATA_HOME="$work/players/$p/data" XDG_CACHE_HOME="$work/players/$p/cache" TMPDIR="$work/players/$p/tmp" "$updater" >/dev/null 2>&1 & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
}
for p in $(seq "$players"); do mkdir -p "$work/players/$p/data" "$work/players/$p/tmp"; done
publish 1
nginx_start "$work/origin-nginx"
trap 'nginx_stop "$work/origin-nginx"; nginx_stop "$work/edge-slices"; nginx_stop "$work/edge-whole"' EXIT
nginx_start "$work/edge-whole" && update_all && nginx_stop "$work/edge-whole"  # everybody has release 1
cp -a "$work/players" "$work/release-1"
for at in 1000000 $((modules_size / 2)) $((modules_size - 1000000)); do
  printf 'changed' | dd of="$work/runtime/lib/modules" bs=1 seek="$at" conv=notrunc 2>/dev/null
done
publish 2
printf '%-46s %12s %12s %7s\n' "origin bytes, $players delta updates, cold edge" slices whole ratio
for run in $(seq "$runs"); do
  declare -A sent
  for edge in slices whole; do
    rm -rf "$work/edge-$edge/cache" "$work/players" && cp -a "$work/release-1" "$work/players"
    sleep 0.5  # the other edge has let go of the port
    before=$(wc -l < "$work/origin-nginx/requests.log")
    nginx_start "$work/edge-$edge"
    update_all
    nginx_stop "$work/edge-$edge"
    sent[$edge]=$(tail -n +$((before + 1)) "$work/origin-nginx/requests.log" | awk '{ b += $2 } END { print b + 0 }')
  done
  printf '%-46s %12s %12s %7.3f\n' "run $run ($modules_size-byte lib/modules)" "${sent[slices]}" "${sent[whole]}" \
    "$(echo "${sent[slices]} / ${sent[whole]}" | bc -l)"
done
