#!/usr/bin/env bash
# Players behind a CDN: a caching nginx edge (HTTPS, HTTP/2, slices for ranges, a cache
# lock) in front of an nginx origin, both on loopback, configured as the README's operator's
# guide says, with the tree uploaded to the origin by the guide's rsync lines. The launchers
# are the test build's programs (a host that takes the manifest URL and the studio's key
# from the environment) and check every product manifest's signature.
#   - 20 fresh installs at once through a cold edge reach the origin once per object;
#   - publishing while the edge holds the product manifest: its plain form and signature
#     are torn at the edge, the keyed launcher, which reads the signed form, never minds;
#   - gc within its grace period after a prune: everything a product manifest cached at the
#     edge lists can still be installed through it;
#   - the publisher's dotfiles are neither uploaded nor served.
#   cdn_edge.sh SOURCE_DIR TESSEL APP_HOST DEMO_CORE WORK_DIR
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY BLOCKVALE_RELAUNCH_COUNT

src=$1
tessel=$2
app_host=$3
demo_core=$4
work=$5
# shellcheck source=../../scripts/lib/serve.sh
source "$src/scripts/lib/serve.sh"
rm -rf "$work"
mkdir -p "$work"
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok      $1"; else echo "FAILED  $1"; failures=$((failures + 1)); fi
}

origin_port=$(free_port)
edge_port=$(free_port)
edge="https://127.0.0.1:$edge_port"
product_path="v1/products/launcher/$(printf 'blockvale-cdn' | sha1sum | cut -c1-40)/linux.json"
product="$edge/$product_path"
# Short enough for the test to see a product manifest expire at the edge; the guide says 60.
ttl=10
dist="$work/dist"
origin="$work/origin"
mkdir -p "$origin"
certs="$work/certs"
make_loopback_certs "$certs" cdn-edge-ca
key="$work/studio.key"
public_key=$("$tessel" keygen "$key")

# The guide's upload: contents, then release manifests, then product manifests; after a gc,
# what the tree no longer has goes last. The publisher's dotfiles and temporaries stay behind.
upload() {
  rsync -a --exclude='.*' --exclude='*.tmp-*' "$dist/blobs/" "$origin/blobs/"
  rsync -a --exclude='.*' --exclude='*.tmp-*' "$dist/manifests/" "$origin/manifests/"
  rsync -a --exclude='.*' --exclude='*.tmp-*' "$dist/" "$origin/"
  rsync -a --exclude='.*' --exclude='*.tmp-*' --delete "$dist/" "$origin/"
}
publish() {  # publish FOLDER COMPONENT VERSION [tessel publish options...]
  local line
  line=$("$tessel" release "$1" --out "$dist" --base-url "$edge" --quiet)
  "$tessel" publish "$dist" --component "$2" --version "$3" --manifest "${line%% *}" --product-url "$product" \
    --sign-key "$key" "${@:4}" >/dev/null
}

# The origin: immutable objects for a year, product manifests and their signed forms briefly.
nginx_configure "$work/origin-nginx" \
  "log_format origin '\$request_uri \"\$http_range\" \$status';" \
  "server { listen 127.0.0.1:$origin_port; root $origin; access_log $work/origin-nginx/requests.log origin;
    location ~ /\\. { return 404; }
    location /blobs/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }
    location /manifests/ { add_header Cache-Control \"public, max-age=31536000, immutable\"; }
    location / { add_header Cache-Control \"public, max-age=$ttl\"; } }"
# The edge, as the guide's example has it.
nginx_configure "$work/edge-nginx" \
  "log_format edge '\$request_uri \$status \$server_protocol \$upstream_cache_status';" \
  "proxy_cache_path $work/edge-nginx/cache levels=1:2 keys_zone=tree:10m max_size=1g inactive=365d use_temp_path=off;" \
  "server { listen 127.0.0.1:$edge_port ssl http2; access_log $work/edge-nginx/requests.log edge;
    ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server.key;
    proxy_cache tree; proxy_cache_lock on; proxy_cache_lock_timeout 60s; proxy_cache_lock_age 60s;
    proxy_cache_revalidate on; proxy_cache_valid 404 30s; proxy_cache_use_stale error timeout updating;
    proxy_http_version 1.1;
    location ~ /\\. { return 404; }
    location /blobs/ { slice 1m; proxy_cache_key \$uri\$slice_range; proxy_set_header Range \$slice_range;
      proxy_pass http://127.0.0.1:$origin_port; }
    location / { proxy_pass http://127.0.0.1:$origin_port; } }"

# The releases: the demo core, and a runtime with a file of several slices.
mkdir -p "$work/core" "$work/runtime/bin" "$work/runtime/lib"
cp "$demo_core" "$work/core/liblauncher.so"
echo "core 1.0" > "$work/core/notes.txt"
printf '#!/bin/sh\necho java\n' > "$work/runtime/bin/java" && chmod +x "$work/runtime/bin/java"
head -c 3000000 /dev/urandom > "$work/runtime/lib/modules"
for i in 1 2 3 4 5; do echo "small $i" > "$work/runtime/lib/small$i"; done
publish "$work/core" launcher-core 1.0
publish "$work/runtime" jre-x64 17
upload
nginx_start "$work/origin-nginx"
nginx_start "$work/edge-nginx"
trap 'nginx_stop "$work/edge-nginx"; nginx_stop "$work/origin-nginx"' EXIT

# A bundle of the test host, and players of their own.
bundle="$work/bundle/Blockvale.app"
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Blockvale Updater.app/Contents/MacOS"
cp "$app_host" "$bundle/Contents/MacOS/blockvale-launcher"
cp "$app_host" "$bundle/Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater"
start_player() {  # start_player NAME: runs a player's launcher in the background
  local home="$work/players/$1"
  mkdir -p "$home/data" "$home/tmp"
  [ -e "$home/Blockvale.app" ] || cp -al "$bundle" "$home/Blockvale.app"
  : > "$home/out.txt"
  env XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" CURL_CA_BUNDLE="$certs/ca.pem" APP_HOST_MANIFEST_URL="$product" \
    APP_HOST_MANIFEST_KEYS="$public_key" "$home/Blockvale.app/Contents/MacOS/blockvale-launcher" >>"$home/out.txt" 2>&1 &
}
core_started() {  # core_started NAME...: each player's launcher core ran (after its relaunch), within a minute
  local name
  for name in "$@"; do
    for _ in $(seq 600); do grep -q "demo core: launcher type" "$work/players/$name/out.txt" && break; sleep 0.1; done
    grep -q "demo core: launcher type" "$work/players/$name/out.txt" || return 1
  done
}
installed() { [ "$(cat "$work/players/$1/data/blockvale/$2/.version" 2>/dev/null)" = "$3" ]; }
origin_requests() { wc -l < "$work/origin-nginx/requests.log"; }

# 1. Twenty fresh installs at once through the cold edge.
herd=()
herd_start=$(date +%s)
for i in $(seq 20); do herd+=("p$i"); start_player "p$i"; done
check "20 fresh installs at once: every launcher core runs" core_started "${herd[@]}"
herd_seconds=$(($(date +%s) - herd_start))
all_installed() { for p in "${herd[@]}"; do installed "$p" launcher 1.0 && installed "$p" runtime/jre-x64 17 || return 1; done; }
check "20 fresh installs at once: each has the release" all_installed
# Contents and release manifests, slice by slice, reach the origin once; a product manifest
# once per lifetime at most.
check "20 fresh installs: the origin was asked once for each content and release manifest slice" \
  test -z "$(awk '$1 ~ /^\/(blobs|manifests)\// { n[$1 " " $2]++ } END { for (k in n) if (n[k] > 1) print k }' \
    "$work/origin-nginx/requests.log")"
signed_asked=$(grep -c "^/$product_path.signed " "$work/origin-nginx/requests.log" || true)
check "20 fresh installs in $herd_seconds s: the signed product manifest reached the origin $signed_asked times" \
  test "$signed_asked" -le $((1 + herd_seconds / ttl))
edge_requests=$(wc -l < "$work/edge-nginx/requests.log")
echo "        the edge answered $edge_requests requests, the origin $(origin_requests)"
check "the launchers speak HTTP/2 to the edge" grep -q "HTTP/2.0" "$work/edge-nginx/requests.log"
check "the keyed launchers ask for the signed form alone" \
  test "$(grep -Ec "^/$product_path(\.sig)? " "$work/edge-nginx/requests.log" || true)" -eq 0

# 2. Publishing while the edge holds the product manifest. The plain form and the detached
# signature (what builds from before the signed form read) are cached at different moments,
# and so torn; the signed form cannot be.
fetch() { curl -sf --cacert "$certs/ca.pem" "$edge/$1"; }
torn() {  # the manifest and the signature the edge serves now do not belong together
  local manifest signature
  manifest=$(fetch "$product_path" | sha256sum | cut -c1-64)
  signature=$(fetch "$product_path.sig" | jq -r .sha256)
  [ "$manifest" != "$signature" ]
}
fetch "$product_path" >/dev/null
cached_at=$(date +%s)
echo "core 1.1" > "$work/core/notes.txt"
publish "$work/core" launcher-core 1.1
upload
check "published while cached: the edge serves a torn pair of manifest and signature" torn
started_at=$(date +%s)
start_player p1
check "published while cached: the keyed launcher starts, torn pair or not" core_started p1
check "published while cached: it started before the edge's copy of the manifest expired" \
  test $((started_at - cached_at)) -lt "$ttl"
for _ in $(seq $((ttl * 3))); do installed p1 launcher 1.1 && break; start_player p1; core_started p1; sleep 1; done
check "published while cached: once the edge's copy expires, the new release is installed" installed p1 launcher 1.1
refused=$(cat "$work"/players/*/data/blockvale/*_log.txt | grep -c "Product manifest refused" || true)
check "no keyed launcher was ever refused ($refused refusals)" test "$refused" -eq 0

# 3. A prune and a gc while the edge still holds a product manifest that lists what they
# dropped: within the grace period, all it lists stays installable through the edge.
head -c 2000000 /dev/urandom > "$work/runtime/lib/modules"
publish "$work/runtime" jre-x64 18
upload
newest_runtime() { fetch "$product_path.signed" | jq -r .manifest | jq -r '."jre-x64"[0].version.name'; }
for _ in $(seq $((ttl * 3))); do [ "$(newest_runtime)" = 18 ] && break; sleep 1; done
fetch "$product_path.signed" | jq -r .manifest > "$work/cached.json"
head -c 2000000 /dev/urandom > "$work/runtime/lib/modules"
publish "$work/runtime" jre-x64 19
"$tessel" prune "$dist" --keep 1 --product-url "$product" --sign-key "$key" >/dev/null
"$tessel" gc "$dist" > "$work/gc.txt"
upload
"$tessel" gc "$dist" --grace 0 --dry-run > "$work/gc-past-grace.txt"
release18=$(jq -r '."jre-x64"[] | select(.version.name == "18") | .manifest.url' "$work/cached.json")
check "gc: past the grace period, 18 would go" grep -q "would remove ${release18#"$edge/"}" "$work/gc-past-grace.txt"
installable() {  # every file of every release the cached manifest lists comes whole through the edge
  python3 - "$certs/ca.pem" "$work/cached.json" <<'PY'
import hashlib, json, ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[1])
def fetch(url, sha1):
    body = urllib.request.urlopen(url, context=context, timeout=30).read()
    if hashlib.sha1(body).hexdigest() != sha1:
        sys.exit("%s: not the published bytes" % url)
    return body
for component, releases in json.load(open(sys.argv[2])).items():
    for r in releases:
        manifest = json.loads(fetch(r["manifest"]["url"], r["manifest"]["sha1"]))
        for entry in manifest["files"].values():
            for d in entry.get("downloads", {}).values():
                fetch(d["url"], d["sha1"])
PY
}
check "gc within the grace period: a product manifest the edge cached is installable through it" installable
start_player fresh
check "gc within the grace period: a fresh install through the edge runs" core_started fresh

# 4. The publisher's own files: never uploaded, never served.
check "the tree lock and the ledger stay behind" test ! -e "$origin/.tessel-lock" -a ! -e "$origin/.tessel-ledger"
cp "$dist/.tessel-ledger" "$origin/.tessel-ledger"
check "dotfiles are not served" test "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$certs/ca.pem" "$edge/.tessel-ledger")" = 404

echo "$failures cdn failures"
[ "$failures" -eq 0 ]
