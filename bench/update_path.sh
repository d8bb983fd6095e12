#!/usr/bin/env bash
# Benchmarks of the whole update path: nativeUpdater installing components published with
# tessel and served by nginx on loopback, against curl, sha1sum and xz doing the same work.
#   bench/update_path.sh SCRATCH RUNS [COMPARISON...]
# COMPARISON is one of raw small big lzma auto nothing publish memory rsync before scale link
# (default: all). UPDATE_BEFORE=<source tree> (a `git worktree` of an earlier commit) runs an
# updater built from it beside ours in the install rows, alternating with ours and the
# baseline, in the memory rows, and against ours alone in the before rows (the JDK and 20,000
# files, each run from a settled disk: what a build adds to the time the player waits, syncs
# included).
set -euo pipefail
# Measured without a desktop: the terminal progress line, as the curl baselines have.
unset DISPLAY WAYLAND_DISPLAY

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib/serve.sh
source "$top/scripts/lib/serve.sh"
scratch=$1
runs=$2
only=("${@:3}")
want() { [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $1 "* ]]; }
# shellcheck source=programs.sh
source "$top/bench/programs.sh"
build_programs "$scratch/build-update"
before=""
if [ -n "${UPDATE_BEFORE:-}" ]; then before=$(build_updater "$UPDATE_BEFORE" "$scratch/build-update-before" "$product"); fi

# Workloads: a Java runtime (a real JDK when the machine has one), 20,000 files of 4 KiB and
# one file of 1 GiB.
# The largest JDK of the machine, its links resolved: distribution packages link into /etc,
# which a release may not.
jdk=""
largest=$(du -s /usr/lib/jvm/*/ 2>/dev/null | sort -rn | head -n 1 | cut -f2)
if [ -n "$largest" ]; then
  jdk="$scratch/jdk"
  rm -rf "$jdk" && cp -rL "$largest" "$jdk" 2>/dev/null || true
fi
echo "JDK workload: ${jdk:-generated}"
work="$scratch/update"
rm -rf "$work" && mkdir -p "$work/small" "$work/core" "$work/big"
if [ -z "$jdk" ] || [ ! -d "$jdk" ]; then
  jdk="$work/jdk" && mkdir -p "$jdk/bin"
  for i in $(seq 400); do head -c $((750 * 1024)) /dev/urandom > "$jdk/part$i"; done
fi
for d in $(seq 0 19); do
  mkdir -p "$work/small/$d"
  for f in $(seq 0 999); do head -c 4096 /dev/urandom > "$work/small/$d/$f"; done
done
echo "core" > "$work/core/liblauncher.so"
# The file of 1 GiB (twice that on the disk, published) only for the rows that install it.
with_big() { want big || want rsync || want memory; }
if with_big; then
  [ -f "$scratch/big.bin" ] || head -c $((1 << 30)) /dev/urandom > "$scratch/big.bin"
  ln "$scratch/big.bin" "$work/big/big.bin" 2>/dev/null || cp "$scratch/big.bin" "$work/big/big.bin"
fi

dist="$work/dist"
publish() {  # publish FOLDER COMPONENT VERSION CHANNEL [release options]: prints the manifest URL
  local line
  line=$("$tessel" release "$1" --out "$dist" --base-url "$base" "${@:5}")
  "$tessel" publish "$dist" --component "$2" --version "$3" --manifest "${line%% *}" --channel "$4" >/dev/null
  echo "${line%% *}"
}
bootstrap_empty="$work/bootstrap" && mkdir -p "$bootstrap_empty/Contents"
for channel in release small big lzma auto; do
  publish "$bootstrap_empty" launcher-bootstrap "$version" "$channel" >/dev/null
  publish "$work/core" launcher-core 1 "$channel" >/dev/null
done
raw_manifest=$(publish "$jdk" jre-x64 17 release --lzma never)
small_manifest=$(publish "$work/small" jre-x64 17 small --lzma never)
if with_big; then big_manifest=$(publish "$work/big" jre-x64 17 big --lzma never); fi
# LZMA copies take a minute to make: only for the rows that use them. The default tree
# (`--lzma auto`) has LZMA copies of what they make smaller.
if want lzma || want memory; then lzma_manifest=$(publish "$jdk" jre-x64 17 lzma --lzma always); fi
if want auto; then auto_manifest=$(publish "$jdk" jre-x64 17 auto --lzma auto); fi

nginx_configure "$work/nginx" "server { listen 127.0.0.1:$port; root $dist; access_log off; }"
nginx_start "$work/nginx"
trap 'nginx_stop "$work/nginx"' EXIT

# Downloads are staged in XDG_CACHE_HOME (by builds before it, in TMPDIR): both are cleared.
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp"
game="$XDG_DATA_HOME/blockvale"
mkdir -p "$TMPDIR" "$game/launcher"
echo -n 1 > "$game/launcher/.version"
app="$work/app/Blockvale.app/Contents"
mkdir -p "$app"
updater_run() {  # updater_run CHANNEL: one install of the Java runtime of that channel
  printf '{"channel": "%s"}' "$1" > "$game/launcher_settings.json"
  "$updater" --nativeStartupPath "$app" --workDir "$game" >/dev/null 2>"$work/updater.err" ||
    { echo "nativeUpdater failed:" >&2; tail -n 5 "$work/updater.err" >&2; return 1; }
}
# A fresh install starts from nothing installed: the removal of the last one is not timed, on
# either side (taking apart 20 folders of 1,000 files costs several times what one folder of
# 20,000 does, the shape curl's files are fetched in), and what it left unwritten is written out.
unfresh() { rm -rf "$game/runtime" "$TMPDIR/BlockvaleLauncher" "$XDG_CACHE_HOME/blockvale"; sync -f "$work"; }
unfetch() { rm -rf "$work/fetched" "$work/rsynced"; sync -f "$work"; }
fresh() { [ ! -e "$game/runtime" ] || unfresh; updater_run "$1"; }

# curl fetching a manifest's raw (or LZMA) contents 6 at a time, then checking or decoding them.
curl_config() {  # curl_config MANIFEST_URL KIND OUT: one url/output pair per content
  python3 - "$dist" "$1" "$2" "$3" <<'PY'
import json, sys
dist, url, kind, out = sys.argv[1:]
manifest = json.load(open(dist + url[url.index("/manifests/"):]))
with open(out, "w") as f:
    for path, e in manifest["files"].items():
        d = e.get("downloads", {}).get(kind)
        if d:
            f.write('url = "%s"\noutput = "%s"\n' % (d["url"], d["url"].rsplit("/", 1)[1]))
PY
}
curl_config "$raw_manifest" raw "$work/raw.curl"
curl_config "$small_manifest" raw "$work/small.curl"
[ -z "${big_manifest:-}" ] || curl_config "$big_manifest" raw "$work/big.curl"
[ -z "${lzma_manifest:-}" ] || curl_config "$lzma_manifest" lzma "$work/lzma.curl"
if [ -n "${auto_manifest:-}" ]; then  # what an install of the default tree reads: its LZMA copies and raw contents
  curl_config "$auto_manifest" lzma "$work/auto-lzma.curl" && curl_config "$auto_manifest" raw "$work/auto-raw.curl"
  cat "$work/auto-lzma.curl" "$work/auto-raw.curl" > "$work/auto.curl"
fi
curl_fetch() {  # curl_fetch CONFIG [AT_ONCE]: into a fresh folder, then sha1sum or xz over it
  [ ! -e "$work/fetched" ] || unfetch
  mkdir -p "$work/fetched" && cd "$work/fetched"
  curl -s --parallel --parallel-max "${2:-6}" -K "$1"
}
baseline_raw() { curl_fetch "$1" "${2:-6}" && find . -type f -print0 | xargs -0 sha1sum >/dev/null; }
baseline_lzma() {
  curl_fetch "$work/lzma.curl" && find . -type f -print0 | xargs -0 -P6 -n1 sh -c 'xz --format=lzma -dc "$0" > "$0.out"'
}
nothing_baseline() { find "$game/runtime/jre-x64" -type f -print0 | xargs -0 -P8 sha1sum >/dev/null; }
xz_baseline() {
  rm -rf "$work/xz" && mkdir -p "$work/xz" && cp -r "$jdk/." "$work/xz/" &&
    find "$work/xz" -type f -print0 | xargs -0 -P16 -n1 xz --format=lzma -k -f
}
tessel_publish() { rm -rf "$work/dist2"; "$tessel" release "$jdk" --out "$work/dist2" --base-url "$base" --lzma auto --quiet >/dev/null; }

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# compare NAME TARGET OURS BASELINE [BEFORE_OURS BEFORE_BASELINE [THE_BUILD_BEFORE]] (function
# names; BEFORE_ untimed; THE_BUILD_BEFORE runs, timed and after BEFORE_OURS, only with UPDATE_BEFORE)
compare() {
  local o=() b=() p=()
  for _ in $(seq "$runs"); do
    [ -z "${5:-}" ] || "$5"
    o+=("$(seconds "$3")")
    if [ -n "$before" ] && [ -n "${7:-}" ]; then
      [ -z "${5:-}" ] || "$5"
      p+=("$(seconds "$7")")
    fi
    [ -z "${6:-}" ] || "$6"
    b+=("$(seconds "$4")")
  done
  local om bm
  om=$(printf '%s\n' "${o[@]}" | median)
  bm=$(printf '%s\n' "${b[@]}" | median)
  printf '%-34s %9.3fs %9.3fs %7.2f %7s\n' "$1" "$om" "$bm" "$(echo "$om / $bm" | bc -l)" "$2"
  if [ ${#p[@]} -gt 0 ]; then
    local pm
    pm=$(printf '%s\n' "${p[@]}" | median)
    printf '  %-32s %9.3fs %9s %7.2f %7s   ours / before %.2f\n' "the build before" "$pm" "" \
      "$(echo "$pm / $bm" | bc -l)" "" "$(echo "$om / $pm" | bc -l)"
  fi
}
ours_raw() { fresh release; }
ours_small() { fresh small; }
ours_big() { fresh big; }
ours_lzma() { fresh lzma; }
ours_nothing() { updater_run release; }
base_raw() { baseline_raw "$work/raw.curl"; }
base_small() { baseline_raw "$work/small.curl"; }
base_big() { baseline_raw "$work/big.curl"; }
base_small16() { baseline_raw "$work/small.curl" 16; }

# rsync from a local daemon serving the same folders, into an empty folder each time.
rsync_port=$(free_port)
cat > "$work/rsyncd.conf" <<CONF
use chroot = no
read only = yes
pid file = $work/rsyncd.pid
[jdk]
  path = $jdk
[big]
  path = $work/big
CONF
rsync --daemon --no-detach --config="$work/rsyncd.conf" --port="$rsync_port" --address=127.0.0.1 &
rsync_pid=$!
trap 'nginx_stop "$work/nginx"; kill "$rsync_pid" 2>/dev/null || true' EXIT
rsync_fetch() { [ ! -e "$work/rsynced" ] || unfetch; rsync -a "rsync://127.0.0.1:$rsync_port/$1/" "$work/rsynced/"; }
rsync_jdk() { rsync_fetch jdk; }
rsync_big() { rsync_fetch big; }
ours_auto() { fresh auto; }
before_raw() { local updater=$before; ours_raw; }
before_big() { local updater=$before; ours_big; }
before_small() { local updater=$before; ours_small; }
before_lzma() { local updater=$before; ours_lzma; }
before_auto() { local updater=$before; ours_auto; }

# The rsync rows (and the scale rows) time one side at a time on a quiet disk, from a warm
# source. Before each timed run, untimed: the last run's files are removed, everything written
# is on the disk (sync) and the disk has no request left in flight (a removal's discards, the
# journal), so no side pays for the writeback of the one before. Both sources are read from
# the page cache, as the curl rows' are: the files the side will read are read once just
# before it runs. (Dropping the caches instead would time the shared virtual disk's reads, in
# nginx's and the daemon's different orders, and slow every other program on the machine.)
settle() {
  sync
  local quiet=0 tries=0 reads writes
  while [ "$quiet" -lt 3 ] && [ "$tries" -lt 200 ]; do
    sleep 0.05
    read -r reads writes < "/sys/block/$disk/inflight"
    if [ "$((reads + writes))" -eq 0 ]; then quiet=$((quiet + 1)); else quiet=0; fi
    tries=$((tries + 1))
  done
}
disk=$(lsblk -no PKNAME "$(df --output=source "$work" | tail -n 1)" 2>/dev/null | head -n 1)
[ -n "$disk" ] || disk=$(basename "$(df --output=source "$work" | tail -n 1)")
[ -r "/sys/block/$disk/inflight" ] || disk=""
[ -n "$disk" ] || settle() { sync; sleep 1; }
# The files each side reads: the raw contents a manifest names, or the daemon's folder.
sources_of() { sed -n 's|^url = "'"$base"'\(.*\)"$|'"$dist"'\1|p' "$1" > "$2"; }
sources_of "$work/raw.curl" "$work/raw.sources"
[ -z "${big_manifest:-}" ] || sources_of "$work/big.curl" "$work/big.sources"
sources_of "$work/small.curl" "$work/small.sources"
find "$jdk" -type f > "$work/jdk.sources"
find "$work/big" -type f > "$work/bigdir.sources"
warm() { xargs -d '\n' cat < "$1" > /dev/null; }
spread() { sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.2f-%.2f", a, b }'; }
# On a virtual machine the host may run others on our processors: the time it took from the
# processors this script may use, during each run, is printed beside the times (CPU seconds).
cpus=$(python3 -c 'import os; print("|".join("cpu%d" % c for c in sorted(os.sched_getaffinity(0))))')
ticks=$(getconf CLK_TCK)
stolen() { awk -v re="^($cpus)\$" '$1 ~ re { s += $9 } END { print s + 0 }' /proc/stat; }
# timed FUNCTION: "SECONDS STOLEN" of one run
timed() {
  local s0 t
  s0=$(stolen)
  t=$(seconds "$1")
  echo "$t $(echo "($(stolen) - $s0) / $ticks" | bc -l)"
}
# row_line NAME TARGET OURS OTHER (newline-separated "SECONDS STOLEN" of each run of either
# side): the medians, ours / other, the spread of each side and the median time stolen by the
# host.
row_line() {
  local om bm
  om=$(cut -d' ' -f1 <<<"$3" | median)
  bm=$(cut -d' ' -f1 <<<"$4" | median)
  printf '%-34s %9.3fs %9.3fs %7.2f %7s   spread %s s / %s s, stolen %.2f / %.2f s\n' "$1" "$om" "$bm" \
    "$(echo "$om / $bm" | bc -l)" "$2" "$(cut -d' ' -f1 <<<"$3" | spread)" "$(cut -d' ' -f1 <<<"$4" | spread)" \
    "$(cut -d' ' -f2 <<<"$3" | median)" "$(cut -d' ' -f2 <<<"$4" | median)"
}
# settled_row NAME TARGET OURS BEFORE BASELINE OURS_SOURCES BASELINE_SOURCES (functions; BEFORE
# runs only with UPDATE_BEFORE): ours against the baseline, and the build before against it too.
settled_row() {
  local o=() b=() p=()
  for _ in $(seq "$runs"); do
    unfresh && unfetch && warm "$6" && settle
    o+=("$(timed "$3")")
    if [ -n "$before" ]; then
      unfresh && warm "$6" && settle
      p+=("$(timed "$4")")
    fi
    unfresh && unfetch && warm "$7" && settle
    b+=("$(timed "$5")")
  done
  row_line "$1" "$2" "$(printf '%s\n' "${o[@]}")" "$(printf '%s\n' "${b[@]}")"
  if [ -n "$before" ]; then
    local om bm pm
    om=$(printf '%s\n' "${o[@]}" | cut -d' ' -f1 | median)
    bm=$(printf '%s\n' "${b[@]}" | cut -d' ' -f1 | median)
    pm=$(printf '%s\n' "${p[@]}" | cut -d' ' -f1 | median)
    printf '  %-32s %9.3fs %9s %7.2f %7s   spread %s s, stolen %.2f s; ours / before %.2f\n' "the build before" "$pm" "" \
      "$(echo "$pm / $bm" | bc -l)" "" "$(printf '%s\n' "${p[@]}" | cut -d' ' -f1 | spread)" \
      "$(printf '%s\n' "${p[@]}" | cut -d' ' -f2 | median)" "$(echo "$om / $pm" | bc -l)"
  fi
}

# before_row NAME TARGET OURS BEFORE SOURCES (functions; only with UPDATE_BEFORE): ours and the
# build before alternating, each from a settled disk with its sources read once.
before_row() {
  local o=() p=()
  for _ in $(seq "$runs"); do
    unfresh && warm "$5" && settle
    o+=("$(timed "$3")")
    unfresh && warm "$5" && settle
    p+=("$(timed "$4")")
  done
  row_line "$1" "$2" "$(printf '%s\n' "${o[@]}")" "$(printf '%s\n' "${p[@]}")"
}

want raw && compare "fresh install, raw contents" "1.0" ours_raw base_raw unfresh unfetch before_raw
want small && compare "fresh install, 20,000 small files" "1.2" ours_small base_small unfresh unfetch before_small
want small && compare "  the same, curl 16 at a time" "1.0" ours_small base_small16 unfresh unfetch
want big && compare "fresh install, one 1 GiB file" "1.0" ours_big base_big unfresh unfetch before_big
want lzma && compare "fresh install, LZMA contents" "1.0" ours_lzma baseline_lzma unfresh unfetch before_lzma
want rsync && settled_row "fresh install, JDK, against rsync" "1.0" ours_raw before_raw rsync_jdk \
  "$work/raw.sources" "$work/jdk.sources"
want rsync && settled_row "fresh install, 1 GiB, against rsync" "1.0" ours_big before_big rsync_big \
  "$work/big.sources" "$work/bigdir.sources"
# The default tree against rsync: its LZMA copies, decoded as they arrive.
want auto && sources_of "$work/auto.curl" "$work/auto.sources"
want auto && settled_row "fresh install, default tree, against rsync" "1.0" \
  ours_auto before_auto rsync_jdk "$work/auto.sources" "$work/jdk.sources"
if want before && [ -n "$before" ]; then
  before_row "fresh install, JDK, against before" "1.15" ours_raw before_raw "$work/raw.sources"
  before_row "fresh install, 20,000 files, before" "1.15" ours_small before_small "$work/small.sources"
fi
if want nothing; then
  fresh release
  compare "nothing to do" "1.0" ours_nothing nothing_baseline
fi
want publish && compare "publishing (tessel release)" "1.0" tessel_publish xz_baseline
peak_memory() {  # peak_memory CHANNEL [UPDATER]: resident MiB at the peak of a fresh install
  rm -rf "$game/runtime" "$TMPDIR/BlockvaleLauncher" "$XDG_CACHE_HOME/blockvale"
  printf '{"channel": "%s"}' "$1" > "$game/launcher_settings.json"
  /usr/bin/time -v -o "$work/time.txt" "${2:-$updater}" --nativeStartupPath "$app" --workDir "$game" >/dev/null 2>&1 || true
  echo "$(awk '/Maximum resident/ { print $NF }' "$work/time.txt") / 1024" | bc -l
}
install_memory() {  # install_memory NAME CHANNEL: ours, and with UPDATE_BEFORE the build before's
  printf '%-34s %9.1f MiB %30s\n' "$1" "$(peak_memory "$2")" "64 MiB"
  [ -z "$before" ] || printf '  %-32s %9.1f MiB\n' "the build before" "$(peak_memory "$2" "$before")"
}
publish_memory() {  # resident MiB at the peak of publishing the JDK
  rm -rf "$work/dist2"
  /usr/bin/time -v -o "$work/time.txt" "$tessel" release "$jdk" --out "$work/dist2" --base-url "$base" --quiet >/dev/null || true
  echo "$(awk '/Maximum resident/ { print $NF }' "$work/time.txt") / 1024" | bc -l
}
if want memory; then
  printf '%-34s %9.1f MiB %30s\n' "peak memory, publishing the JDK" "$(publish_memory)" "256 MiB"
  install_memory "peak memory, JDK install" release
  install_memory "peak memory, LZMA JDK install" lzma
  install_memory "peak memory, 1 GiB file install" big
  install_memory "peak memory, 20,000 small files" small
fi
if want scale; then
  # shellcheck source=scale.sh
  source "$top/bench/scale.sh"
fi
# Last: it builds the updater again, for the line's address.
if want link; then
  # shellcheck source=link.sh
  source "$top/bench/link.sh"
fi
