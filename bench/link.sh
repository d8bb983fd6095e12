# The update path through a line with latency and bandwidth (bench/link_proxy.py between the
# client and nginx, HTTPS with HTTP/2 as a CDN serves it): the JDK, 20,000 small files and a
# one-file update, at 50 ms / 200 Mbit/s and 150 ms / 20 Mbit/s, against curl --parallel on
# the same line (the contents alone, 16 at a time) and against the line's floor: the bytes
# (contents and release manifest) / bandwidth + 5 round trips (the TLS handshake, which takes
# two through the proxy, and three requests that wait for each other: the product manifest,
# the release manifest, a content). Sourced by update_path.sh, after its loopback rows, whose
# workloads and helpers it uses.
#   LINK_RUNS (default 1): runs of each row; the bytes, not the machine, set these times
#   LINK_ONE_RUNS (default 5): runs of the one-file update, whose own few seconds move more
#   LINK_ROWS (default "jdk small one"): the rows to run
#   LINK_BEFORE (a source tree, optional): an updater built from it for the same line runs
#     beside ours in each row, alternating, and its median and ratio to ours are printed
# shellcheck shell=bash

link_runs=${LINK_RUNS:-1}
link_one_runs=${LINK_ONE_RUNS:-5}
link_rows=" ${LINK_ROWS:-jdk small one} "
lwork="$work/link"
rm -rf "$lwork" && mkdir -p "$lwork/tmp"
certs="$lwork/certs"
make_loopback_certs "$certs" bench-ca
export CURL_CA_BUNDLE="$certs/ca.pem"

proxy_port=$(free_port)
tls_port=$(free_port)
lbase="https://127.0.0.1:$proxy_port"
lproduct="$lbase/v1/products/launcher/$(printf 'blockvale-bench' | sha1sum | cut -c1-40)/linux.json"
# An updater of its own, built for the proxy's product manifest; updater_run runs it from here on.
updater=$(build_updater "$top" "$scratch/build-link" "$lproduct")
before=""
if [ -n "${LINK_BEFORE:-}" ]; then before=$(build_updater "$LINK_BEFORE" "$scratch/build-link-before" "$lproduct"); fi

# The releases, published for the proxy's address. The one-file update changes a 1 MB file.
ldist="$lwork/dist"
lpublish() {  # lpublish FOLDER COMPONENT VERSION CHANNEL: prints the manifest URL
  local line
  line=$("$tessel" release "$1" --out "$ldist" --base-url "$lbase" --lzma never)
  "$tessel" publish "$ldist" --component "$2" --version "$3" --manifest "${line%% *}" --channel "$4" \
    --product-url "$lproduct" >/dev/null
  echo "${line%% *}"
}
cp -al "$jdk" "$lwork/jdk17" && head -c 1000000 /dev/urandom > "$lwork/jdk17/lib/bench-one.bin"
cp -al "$jdk" "$lwork/jdk18" && head -c 1000000 /dev/urandom > "$lwork/jdk18/lib/bench-one.bin"
for channel in release small one; do
  lpublish "$bootstrap_empty" launcher-bootstrap "$version" "$channel" >/dev/null
  lpublish "$work/core" launcher-core 1 "$channel" >/dev/null
done
jdk_manifest=$(lpublish "$jdk" jre-x64 17 release)
small_manifest=$(lpublish "$work/small" jre-x64 17 small)
lpublish "$lwork/jdk17" jre-x64 17 one >/dev/null
dist=$ldist curl_config "$jdk_manifest" raw "$lwork/jdk.curl"
dist=$ldist curl_config "$small_manifest" raw "$lwork/small.curl"
one_url="$lbase/blobs/$(sha1sum "$lwork/jdk18/lib/bench-one.bin" | cut -c1-40)"
manifest_bytes() {  # manifest_bytes MANIFEST_URL: the manifest's bytes and its raw contents', each once
  python3 - "$ldist" "$1" <<'PY'
import json, os, sys
dist, url = sys.argv[1:]
path = dist + url[url.index("/manifests/"):]
m = json.load(open(path))
raw = {e["downloads"]["raw"]["sha1"]: e["downloads"]["raw"]["size"] for e in m["files"].values() if "downloads" in e}
print(os.path.getsize(path) + sum(raw.values()))
PY
}
jdk_bytes=$(manifest_bytes "$jdk_manifest")
small_bytes=$(manifest_bytes "$small_manifest")

nginx_configure "$lwork/nginx" "server { listen 127.0.0.1:$tls_port ssl http2; ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server.key; root $ldist; access_log off; }"
nginx_start "$lwork/nginx"
proxy_pid=""
line() {  # line RTT_MS MBIT: the proxy, started afresh with that round trip and bandwidth
  [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
  python3 "$top/bench/link_proxy.py" "$proxy_port" "$tls_port" "$1" "$2" &
  proxy_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "$lbase/" && return 0; sleep 0.1; done
}
stop_link() { [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true; nginx_stop "$lwork/nginx"; }
trap 'stop_link; nginx_stop "$work/nginx"; kill "$rsync_pid" 2>/dev/null || true' EXIT

export XDG_DATA_HOME="$lwork/data" XDG_CACHE_HOME="$lwork/cache" TMPDIR="$lwork/tmp"
game="$XDG_DATA_HOME/blockvale"
mkdir -p "$game/launcher" && echo -n 1 > "$game/launcher/.version"
# The one-file update starts from release 17 installed; 18 is then published.
line 0 10000
updater_run one
cp -a "$game/runtime" "$lwork/runtime17"
one_manifest=$(lpublish "$lwork/jdk18" jre-x64 18 one)
one_bytes=$(($(stat -c %s "$ldist${one_manifest#"$lbase"}") + 1000000))
back_to_17() { rm -rf "$game/runtime" && cp -a "$lwork/runtime17" "$game/runtime" && sync -f "$lwork"; }
ours_one() { updater_run one; }
lcurl() { cd "$lwork" && mkdir fetched && cd fetched && curl -s --parallel --parallel-max 16 -K "$1" &&
  find . -type f -print0 | xargs -0 sha1sum >/dev/null; }
curl_jdk() { lcurl "$lwork/jdk.curl"; }
curl_small() { lcurl "$lwork/small.curl"; }
curl_one() { cd "$lwork" && curl -s -o one.bin "$one_url" && sha1sum one.bin >/dev/null; }

old_build() { local updater=$before; "$@"; }
# Before each run, untimed: the fresh installs' last install and curl's last files go.
lunfetch() { rm -rf "$lwork/fetched" "$lwork/one.bin"; sync -f "$lwork"; }
link_row() {  # link_row NAME OURS CURL BYTES RTT_MS MBIT TARGET [PREPARE [RUNS]]: PREPARE runs before each of ours, untimed
  local o=() b=() p=()
  for _ in $(seq "${9:-$link_runs}"); do
    "${8:-unfresh}"
    o+=("$(seconds "$2")")
    lunfetch
    b+=("$(seconds "$3")")
    if [ -n "$before" ]; then
      "${8:-unfresh}"
      p+=("$(seconds old_build "$2")")
    fi
  done
  local om bm floor
  om=$(printf '%s\n' "${o[@]}" | median)
  bm=$(printf '%s\n' "${b[@]}" | median)
  floor=$(echo "$4 * 8 / ($6 * 1000000) + 5 * $5 / 1000" | bc -l)
  printf '%-34s %8.2fs %8.2fs %8.2fs %7.2f %7.2f %7s\n' "$1" "$om" "$bm" "$floor" "$(echo "$om / $floor" | bc -l)" \
    "$(echo "$om / $bm" | bc -l)" "$7"
  if [ -n "$before" ]; then
    local pm
    pm=$(printf '%s\n' "${p[@]}" | median)
    printf '  %-32s %8.2fs %28s ours / before %.2f\n' "the build before" "$pm" "" "$(echo "$om / $pm" | bc -l)"
  fi
}
printf '%-34s %9s %9s %9s %7s %7s %7s\n' "through a line" ours curl floor /floor /curl target
# RTT, bandwidth, and the targets (ours / floor) of the JDK, 20,000 files and one-file rows.
for setting in "50 200 1.2 1.5 -" "150 20 1.2 1.2 1.2"; do
  read -r rtt mbit t_jdk t_small t_one <<<"$setting"
  line "$rtt" "$mbit"
  echo "line: $rtt ms, $mbit Mbit/s; measured: $(curl -s -o /dev/null -w 'TCP connect %{time_connect} s (to the proxy), TLS handshake done %{time_appconnect} s, first byte %{time_starttransfer} s' "$lbase/v1/")"
  rm -rf "$game/runtime"
  [[ $link_rows != *" jdk "* ]] ||
    link_row "JDK, $rtt ms / $mbit Mbit/s" ours_raw curl_jdk "$jdk_bytes" "$rtt" "$mbit" "$t_jdk"
  [[ $link_rows != *" small "* ]] ||
    link_row "20,000 files, $rtt ms / $mbit Mbit/s" ours_small curl_small "$small_bytes" "$rtt" "$mbit" "$t_small"
  [[ $link_rows != *" one "* ]] ||
    link_row "one-file update, $rtt ms / $mbit Mbit/s" ours_one curl_one "$one_bytes" "$rtt" "$mbit" "$t_one" back_to_17 "$link_one_runs"
done
stop_link
