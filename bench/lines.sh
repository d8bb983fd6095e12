#!/usr/bin/env bash
# The update path at the floor of each link, every row against its peer in one run (ours and
# the peer alternating, medians): a client and a server in network namespaces of their own,
# joined by a real line (bench/line.sh: a delaying switch and the kernel's rate limiter, real
# TCP), nginx (HTTPS with HTTP/2 as a CDN serves it; plain HTTP for the loopback rows) and an
# rsync daemon in the server's namespace. "Loopback" rows run the client inside the server's
# namespace. Bytes over the wire are nginx's ($bytes_sent) and rsync's statistics.
#   bench/lines.sh SCRATCH [ROW...]      as root
# ROW: fresh line50 line150 one delta cpu update start noop (default: all of them)
#   LINES_RUNS (default 3): runs of each side of a row; LINES_SLOW_RUNS (default 1): runs of
#   the peers that take minutes (curl + sha1sum of the raw files through 150 ms)
#   LINES_BEFORE (a source tree, optional): its programs run beside ours, alternating, in
#   the rows whose programs this branch changed (fresh, line50, line150, update, start, cpu),
#   printed as "before"
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY BLOCKVALE_RELAUNCH_COUNT

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib/serve.sh
source "$top/scripts/lib/serve.sh"
# shellcheck source=programs.sh
source "$top/bench/programs.sh"
# shellcheck source=line.sh
source "$top/bench/line.sh"
# shellcheck source=workloads.sh
source "$top/bench/workloads.sh"
scratch=$(mkdir -p "$1" && cd "$1" && pwd)
shift
rows=" ${*:-fresh line50 line150 one delta cpu update start noop} "
want() { [[ $rows == *" $1 "* ]]; }
runs=${LINES_RUNS:-3}
slow_runs=${LINES_SLOW_RUNS:-1}
work="$scratch/lines"
rm -rf "$work" && mkdir -p "$work"

line_up 0 10000
stop_all() {
  on_server nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -s stop 2>/dev/null || true
  [ ! -f "$work/rsyncd.pid" ] || kill "$(cat "$work/rsyncd.pid")" 2>/dev/null || true
  line_down
}
trap stop_all EXIT

# The programs: one build for plain HTTP (the loopback rows), one for HTTPS (the lines), each
# asking its own product manifest; the bundle of each laid out as the install makes it.
http_base="http://$line_server:8080"
https_base="https://$line_server:8443"
product_of() { echo "$1/v1/products/launcher/$(printf 'blockvale-lines-%s' "${1%%:*}" | sha1sum | cut -c1-40)/linux.json"; }
build_bundle() {  # build_bundle SOURCE BUILD BASE_URL APP
  configure_updater "$1" "$2" "$(product_of "$3")"
  cmake --build "$2" --target nativeUpdater blockvale-launcher tessel demo_core >/dev/null
  mkdir -p "$4/Contents/MacOS" "$4/Contents/Blockvale Updater.app/Contents/MacOS"
  cp "$2/src/app/blockvale-launcher" "$4/Contents/MacOS/"
  cp "$2/src/app/nativeUpdater" "$4/Contents/Blockvale Updater.app/Contents/MacOS/"
}
build_bundle "$top" "$scratch/build-lines-http" "$http_base" "$work/http/Blockvale.app"
build_bundle "$top" "$scratch/build-lines-https" "$https_base" "$work/https/Blockvale.app"
before=""
if [ -n "${LINES_BEFORE:-}" ]; then
  build_bundle "$LINES_BEFORE" "$scratch/build-lines-before" "$https_base" "$work/before/Blockvale.app"
  before="$work/before/Blockvale.app"
  build_bundle "$LINES_BEFORE" "$scratch/build-lines-before-http" "$http_base" "$work/before-http/Blockvale.app"
fi
tessel="$scratch/build-lines-https/tools/tessel/tessel"
version=$(grep -E '^BLOCKVALE_VERSION:' "$scratch/build-lines-https/CMakeCache.txt" | cut -d= -f2)

# Workloads: the largest JDK of the machine (its links resolved), a 1 MB file changed in it
# two ways, 1 % of lib/modules changed, and 20,000 files of 4 KiB.
largest=$(du -s /usr/lib/jvm/*/ 2>/dev/null | sort -rn | head -n 1 | cut -f2)
[ -n "$largest" ] || { echo "no JDK on this machine: the rows need one" >&2; exit 1; }
jdk="$work/jdk" && cp -rL "$largest" "$jdk" 2>/dev/null || true
echo "JDK workload: $largest, $(du -sb "$jdk" | cut -f1) bytes, $(find "$jdk" -type f | wc -l) files"
# The update rows: release 17 has one file of 1 MB more, which release 18 replaces by another.
cp -al "$jdk" "$work/jdk17" && head -c 1000000 /dev/urandom > "$work/jdk17/lib/bench-one.bin"
cp -al "$jdk" "$work/jdk18" && head -c 1000000 /dev/urandom > "$work/jdk18/lib/bench-one.bin"
# The delta rows: 1 % of lib/modules in 64 places; 1,000 bytes in the middle of the file nearest 1 MB.
modules=lib/modules
cp -r "$jdk" "$work/jdka" && change_spread "$work/jdka/$modules"
one_mb=$(nearest_1mb "$jdk")
cp -r "$jdk" "$work/jdkb" && change_middle "$work/jdkb/$one_mb"
make_files "$work/small" 20000
mkdir -p "$work/core" "$work/bootstrap/Contents"
cp "$scratch/build-lines-https/tools/demo-core/full/liblauncher.so" "$work/core/"

# One tree for each address (a tree gives a version one release manifest), every version of a
# component in it another. Default options (LZMA copies where smaller, chunked copies beside).
dist="$work/dist"
dist_https="$work/dist-https"
dist_of() { if [ "$1" = "$https_base" ]; then echo "$dist_https"; else echo "$dist"; fi; }
publish() {  # publish BASE FOLDER COMPONENT VERSION CHANNEL [release options]: prints the manifest URL
  local line tree
  tree=$(dist_of "$1")
  line=$("$tessel" release "$2" --out "$tree" --base-url "$1" --quiet "${@:6}")
  "$tessel" publish "$tree" --component "$3" --version "$4" --manifest "${line%% *}" --channel "$5" \
    --product-url "$(product_of "$1")" >/dev/null
  echo "${line%% *}"
}
start_seconds=$(date +%s)
for base in "$http_base" "$https_base"; do
  for channel in release raw one a b small; do
    publish "$base" "$work/bootstrap" launcher-bootstrap "$version" "$channel" >/dev/null
    publish "$base" "$work/core" launcher-core 1 "$channel" >/dev/null
  done
  publish "$base" "$jdk" jre-x64 17 release >/dev/null
  publish "$base" "$work/jdk17" jre-x64 17.1 one >/dev/null
  publish "$base" "$work/small" jre-x64 17.2 small >/dev/null
done
publish "$http_base" "$jdk" jre-x64 17.0.1 raw --lzma never --chunks never >/dev/null
publish "$http_base" "$work/jdka" jre-x64 18 a >/dev/null
publish "$http_base" "$work/jdkb" jre-x64 18.1 b >/dev/null
echo "published in $(($(date +%s) - start_seconds)) s"

# The peers' copies: a zstd tarball of the JDK, the raw contents' URLs for curl, a zsync
# control file for the changed 1 MB file, and the rsync daemon's modules.
mkdir -p "$dist/peers"
tar -C "$jdk" -cf - . | zstd -q -19 -T0 > "$dist/peers/jdk.tar.zst"
cp "$work/jdkb/$one_mb" "$dist/peers/one"
(cd "$dist/peers" && zsyncmake -u "$http_base/peers/one" -o one.zsync one >/dev/null 2>&1)
cp -al "$dist/peers" "$dist_https/peers"
curl_config() {  # curl_config FOLDER OUT: one url/output pair per file of the folder, raw, over HTTPS
  (cd "$1" && find . -type f -print0 | xargs -0 sha1sum) | sort -u -k1,1 |
    awk -v b="$https_base/blobs/" '{ printf "url = \"%s%s\"\noutput = \"%s\"\n", b, $1, $1 }' > "$2"
}
curl_config "$jdk" "$work/jdk.curl"
curl_config "$work/small" "$work/small.curl"
cat > "$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
read only = yes
[jdk]
  path = $jdk
[a]
  path = $work/jdka
[b]
  path = $work/jdkb
[small]
  path = $work/small
CONF
on_server rsync --daemon --config="$work/rsyncd.conf" --port=8873 --address="$line_server"

certs="$work/certs"
make_loopback_certs "$certs" bench-lines-ca "$line_server"
export CURL_CA_BUNDLE="$certs/ca.pem"
nginx_configure "$work/nginx" "log_format sent '\$bytes_sent \$uri';" \
  "server { listen $line_server:8080; root $dist; access_log $work/nginx/sent.log sent; }" \
  "server { listen $line_server:8443 ssl http2; ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server.key; root $dist_https; access_log $work/nginx/sent.log sent; }"
on_server nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
for _ in $(seq 50); do on_server curl -s -o /dev/null "$http_base/" && break; sleep 0.1; done

# The player: a game data folder, a temporary folder, the launcher core installed.
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp"
game="$XDG_DATA_HOME/blockvale"
mkdir -p "$TMPDIR" "$game"
runner=on_server  # loopback; the line rows set on_client
channel() { printf '{"channel": "%s"}' "$1" > "$game/launcher_settings.json"; }
updater_of() { echo "$1/Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater"; }
updater_run() {  # updater_run APP CHANNEL: the updater of that bundle, as the launcher starts it
  channel "$2"
  "$runner" "$(updater_of "$1")" --nativeStartupPath "$1/Contents" --workDir "$game" >/dev/null 2>"$work/updater.err" ||
    { echo "nativeUpdater failed:" >&2; tail -n 5 "$work/updater.err" >&2; return 1; }
}
# The whole start of a player: the launcher decides, runs the updater, starts itself again,
# and that instance starts the launcher core; it ends when the last of them has (the pipe
# closes when every process that holds it has ended).
start_run() {  # start_run APP CHANNEL
  channel "$2"
  "$runner" sh -c '"$0" --workDir "$1" 2>/dev/null | cat > "$2"' "$1/Contents/MacOS/blockvale-launcher" "$game" "$work/start.out"
  grep -q "demo core: " "$work/start.out" || { echo "the launcher core did not run" >&2; return 1; }
}
fresh_state() { rm -rf "$game/runtime" "$TMPDIR"/* "$XDG_CACHE_HOME"/* && sync -f "$work"; }
unfetch() { rm -rf "$work/fetched" && mkdir -p "$work/fetched" && sync -f "$work"; }

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo nan; return 0; }; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "$1 / $2" | bc -l; }
sent_mark() { wc -l < "$work/nginx/sent.log"; }
sent_since() { tail -n +$(($1 + 1)) "$work/nginx/sent.log" | awk '{ b += $1 } END { print b + 0 }'; }
requests_since() { tail -n +$(($1 + 1)) "$work/nginx/sent.log" | wc -l; }
# cpu FUNCTION: "WALL CPU" of one run: its user and system time, and its children's
cpu() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$1" >/dev/null 2>&1; } 2>&1 | tail -n 1)
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' <<<"$t"
}
row() {  # row NAME TARGET OURS_MEDIAN PEER_NAME PEER_MEDIAN [EXTRA]: one printed row and its ratio
  printf '%-46s %10.3f %-16s %10.3f %7.2f  target %-6s %s\n' "$1" "$3" "$4" "$5" "$(ratio "$3" "$5")" "$2" "${6:-}"
}
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-46s %10s %-16s %10s %7s\n' row ours peer "" ratio

rtt_of_line=0
mbit_of_line=0
use_line() {  # use_line RTT_MS MBIT: the line rows' runner, with the line set and measured
  runner=on_client
  rtt_of_line=$1
  mbit_of_line=$2
  line_set "$1" "$2"
  echo "line: $1 ms / $2 Mbit/s; measured round trip $(line_rtt) ms idle"
}
use_loopback() { runner=on_server; }

# --- fresh install of the default tree (LZMA copies), loopback: ours, the raw tree, rsync
ours_fresh() { fresh_state; updater_run "$work/http/Blockvale.app" release; }
ours_fresh_raw() { fresh_state; updater_run "$work/http/Blockvale.app" raw; }
before_fresh() { fresh_state; updater_run "$work/before-http/Blockvale.app" release; }
rsync_fresh() { unfetch; "$runner" rsync -a "rsync://$line_server:8873/jdk/" "$work/fetched/"; }
if want fresh; then
  use_loopback
  o=() r=() p=() bf=()
  for _ in $(seq "$runs"); do
    o+=("$(seconds ours_fresh)"); r+=("$(seconds ours_fresh_raw)"); p+=("$(seconds rsync_fresh)")
    [ -z "$before" ] || bf+=("$(seconds before_fresh)")
  done
  om=$(printf '%s\n' "${o[@]}" | median)
  row "fresh install, default tree, loopback" 1.0 "$om" "rsync daemon" "$(printf '%s\n' "${p[@]}" | median)" \
    "(the raw tree: $(printf '%s\n' "${r[@]}" | median) s)"
  [ ${#bf[@]} -eq 0 ] || row "  the same against the build before" "" "$om" "before" "$(printf '%s\n' "${bf[@]}" | median)"
fi

# --- the same through a line: bytes crossed, against a zstd tarball over curl and the floor
# of our own bytes (bytes / rate + 5 round trips: TCP, TLS, and the product manifest, release
# manifest and content requests, which wait for each other)
ours_line_fresh() { fresh_state; updater_run "$work/https/Blockvale.app" release; }
before_line_fresh() { fresh_state; updater_run "$before" release; }
tarball() { unfetch; "$runner" sh -c 'curl -s "$0" | zstd -dq | tar -x -C "$1"' "$https_base/peers/jdk.tar.zst" "$work/fetched"; }
curl_raw() {  # curl_raw CONFIG: the raw contents, 128 at a time over HTTP/2, then their SHA-1s
  unfetch
  (cd "$work/fetched" && "$runner" curl -s --parallel --parallel-max 128 -K "$1" && find . -type f -print0 | xargs -0 sha1sum >/dev/null)
}
curl_jdk() { curl_raw "$work/jdk.curl"; }
line_fresh_row() {  # line_fresh_row RTT MBIT
  use_line "$1" "$2"
  local o=() t=() c=() bf=() bytes=() mark
  for i in $(seq "$runs"); do
    mark=$(sent_mark)
    o+=("$(seconds ours_line_fresh)")
    bytes+=("$(sent_since "$mark")")
    t+=("$(seconds tarball)")
    [ -z "$before" ] || bf+=("$(seconds before_line_fresh)")
    if [ "$1" -ge 150 ] && [ "$i" -le "$slow_runs" ]; then c+=("$(seconds curl_jdk)"); fi
  done
  local om b floor
  om=$(printf '%s\n' "${o[@]}" | median)
  b=$(printf '%s\n' "${bytes[@]}" | median)
  floor=$(echo "$b * 8 / ($2 * 1000000) + 5 * $1 / 1000" | bc -l)
  row "fresh install, default tree, $1 ms / $2 Mbit/s" 1.0 "$om" "zstd tarball" "$(printf '%s\n' "${t[@]}" | median)" \
    "($b B; tarball $(stat -c %s "$dist/peers/jdk.tar.zst") B)"
  row "  the same against the floor of its bytes" 1.1 "$om" "floor" "$floor"
  [ ${#bf[@]} -eq 0 ] || row "  the same against the build before" "" "$om" "before" "$(printf '%s\n' "${bf[@]}" | median)"
  [ ${#c[@]} -eq 0 ] || row "  the same against curl + sha1sum (raw files)" "" "$om" "curl 128" "$(printf '%s\n' "${c[@]}" | median)"
}
want line50 && line_fresh_row 50 200
want line150 && line_fresh_row 150 20

# --- one changed 1 MB file, loopback: bytes over the wire against zsync and rsync
installed17() { fresh_state; updater_run "$work/http/Blockvale.app" release >/dev/null; }
if want one; then
  use_loopback
  installed17
  cp -a "$game/runtime" "$work/runtime-v1"
  mark=$(sent_mark)
  updater_run "$work/http/Blockvale.app" b
  ours_b=$(sent_since "$mark")
  cmp -s "$work/jdkb/$one_mb" "$game/runtime/jre-x64/$one_mb" || echo "ours: WRONG RESULT"
  rm -rf "$work/zs" && mkdir -p "$work/zs" && cp "$jdk/$one_mb" "$work/zs/old"
  mark=$(sent_mark)
  (cd "$work/zs" && "$runner" zsync -q -i old -o new "$http_base/peers/one.zsync" >/dev/null 2>&1)
  zs=$(sent_since "$mark")
  rm -rf "$work/rs" && cp -r "$jdk" "$work/rs"
  rs=$("$runner" rsync -a --stats "rsync://$line_server:8873/b/" "$work/rs/" | awk '/Total bytes received/ { gsub(",", "", $4); print $4 }')
  row "one changed 1 MB file, loopback, bytes" 1.5 "$ours_b" "zsync" "$zs" "(rsync $rs B)"
fi

# --- 1 % of lib/modules changed, loopback: time against rsync's delta transfer
if want delta; then
  use_loopback
  [ -d "$work/runtime-v1" ] || { installed17 && cp -a "$game/runtime" "$work/runtime-v1"; }
  ours_delta() { rm -rf "$game/runtime" && cp -a "$work/runtime-v1" "$game/runtime" && sync -f "$work" && seconds updater_run "$work/http/Blockvale.app" a; }
  rsync_delta() { rm -rf "$work/rs" && cp -r "$jdk" "$work/rs" && sync -f "$work" && seconds "$runner" rsync -a "rsync://$line_server:8873/a/" "$work/rs/"; }
  o=() p=()
  for _ in $(seq "$runs"); do o+=("$(ours_delta)"); p+=("$(rsync_delta)"); done
  cmp -s "$work/jdka/$modules" "$game/runtime/jre-x64/$modules" || echo "ours: WRONG RESULT"
  row "1 % of lib/modules changed, loopback" 1.0 "$(printf '%s\n' "${o[@]}" | median)" "rsync" "$(printf '%s\n' "${p[@]}" | median)"
fi

# --- 20,000 files through 150 ms / 20 Mbit/s: CPU time against curl (128 at a time) and rsync
ours_small() { fresh_state; updater_run "$work/https/Blockvale.app" small; }
before_small() { fresh_state; updater_run "$before" small; }
curl_small() { unfetch; cd "$work/fetched" && "$runner" curl -s --parallel --parallel-max 128 -K "$work/small.curl"; }
rsync_small() { unfetch; "$runner" rsync -a "rsync://$line_server:8873/small/" "$work/fetched/"; }
if want cpu; then
  use_line 150 20
  o=() c=() r=() p=()
  for _ in $(seq "$runs"); do
    o+=("$(cpu ours_small)"); c+=("$(cpu curl_small)")
    [ -z "$before" ] || p+=("$(cpu before_small)")
  done
  for _ in $(seq "$slow_runs"); do r+=("$(cpu rsync_small)"); done
  wall() { printf '%s\n' "$@" | cut -d' ' -f1 | median; }
  busy() { printf '%s\n' "$@" | cut -d' ' -f2 | median; }
  row "20,000 files, 150 ms / 20 Mbit/s, CPU s" 1.0 "$(busy "${o[@]}")" "curl 128" "$(busy "${c[@]}")" \
    "(wall $(wall "${o[@]}") / $(wall "${c[@]}") s; rsync $(busy "${r[@]}") s of CPU in $(wall "${r[@]}") s)"
  [ -z "$before" ] || row "  the build before" "" "$(busy "${p[@]}")" "curl 128" "$(busy "${c[@]}")" "(wall $(wall "${p[@]}") s)"
fi

# --- a one-file update (the updater alone) and the whole start with it, through both lines
if want update || want start; then
  use_loopback
  fresh_state
  updater_run "$work/https/Blockvale.app" one  # over loopback: release 17 and the core installed
  cp -a "$game/runtime" "$work/runtime17"
  publish "$https_base" "$work/jdk18" jre-x64 18.2 one >/dev/null
  one_url="$https_base/blobs/$(sha1sum "$work/jdk18/lib/bench-one.bin" | cut -c1-40)"
  back_to_17() { rm -rf "$game/runtime" && cp -a "$work/runtime17" "$game/runtime" && sync -f "$work"; }
  ours_update() { back_to_17; seconds updater_run "$work/https/Blockvale.app" one; }
  before_update() { back_to_17; seconds updater_run "$before" one; }
  ours_start() { back_to_17; seconds start_run "$work/https/Blockvale.app" one; }
  before_start() { back_to_17; seconds start_run "$before" one; }
  curl_one() { seconds "$runner" curl -s -o "$work/one.bin" "$one_url"; }
  curl_start() { seconds "$runner" sh -c 'curl -s -o /dev/null "$0" && curl -s -o "$1" "$2"' "$(product_of "$https_base")" "$work/one.bin" "$one_url"; }
  update_row() {  # update_row NAME TARGET OURS BEFORE PEER PEER_NAME
    local o=() p=() b=() mark requests=()
    for _ in $(seq "$runs"); do
      mark=$(sent_mark)
      o+=("$("$3")")
      requests+=("$(requests_since "$mark")")
      p+=("$("$5")")
      [ -z "$before" ] || b+=("$("$4")")
    done
    local extra
    extra="($(printf '%s\n' "${requests[@]}" | median) requests)"
    [ -z "$before" ] || extra="$extra before $(printf '%s\n' "${b[@]}" | median) s"
    row "$1" "$2" "$(printf '%s\n' "${o[@]}" | median)" "$6" "$(printf '%s\n' "${p[@]}" | median)" "$extra"
  }
  for setting in "50 200" "150 20"; do
    read -r rtt mbit <<<"$setting"
    use_line "$rtt" "$mbit"
    want update && update_row "one-file update (updater), $rtt ms / $mbit Mbit/s" "" ours_update before_update curl_one "curl GET"
    want start && update_row "whole start, one-file update, $rtt ms / $mbit Mbit/s" 1.3 ours_start before_start curl_start \
      "curl 2 GETs"
  done
fi

# --- nothing to do, loopback: the whole start against rsync over an unchanged copy
if want noop; then
  use_loopback
  fresh_state
  updater_run "$work/http/Blockvale.app" release
  rm -rf "$work/rs" && cp -r "$jdk" "$work/rs"
  ours_noop() { seconds start_run "$work/http/Blockvale.app" release; }
  rsync_noop() { seconds "$runner" rsync -a "rsync://$line_server:8873/jdk/" "$work/rs/"; }
  o=() p=()
  for _ in $(seq "$runs"); do o+=("$(ours_noop)"); p+=("$(rsync_noop)"); done
  row "no-op start, loopback" 1.0 "$(printf '%s\n' "${o[@]}" | median)" "rsync" "$(printf '%s\n' "${p[@]}" | median)"
fi
echo "machine after: load $(cut -d' ' -f1-3 /proc/loadavg)"
