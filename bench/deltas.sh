#!/usr/bin/env bash
# Delta updates against their peers on a Java runtime: our updater from nginx (chunk indexes
# and Range requests), rsync from an rsync daemon, zsync for the single big file and casync
# from a static chunk store, all on loopback. Bytes over the wire come from nginx's access
# log and rsync's statistics; times are wall times of one run each, ours and the peer's
# alternating.
#   bench/deltas.sh SCRATCH
# UPDATE_BEFORE=<source tree> (a `git worktree` of an earlier commit) also runs (a) and (b)
# with an updater built from it, and prints its bytes and time beside ours.
# Workloads: (a) 1 % of lib/modules changed in 64 scattered places, (b) one file of about
# 1 MB changed, (c) a fresh install, (d) a fresh install killed at half its bytes and run
# again; and tessel release after a one-byte change of lib/modules.
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib/serve.sh
source "$top/scripts/lib/serve.sh"
scratch=$1
# shellcheck source=programs.sh
source "$top/bench/programs.sh"
# shellcheck source=workloads.sh
source "$top/bench/workloads.sh"
build_programs "$scratch/build-deltas"
before=""
if [ -n "${UPDATE_BEFORE:-}" ]; then before=$(build_updater "$UPDATE_BEFORE" "$scratch/build-deltas-before" "$product"); fi
rsync_port=$(free_port)

work="$scratch/deltas"
rm -rf "$work" && mkdir -p "$work"
largest=$(du -s /usr/lib/jvm/*/ 2>/dev/null | sort -rn | head -n 1 | cut -f2)
[ -n "$largest" ] || { echo "no JDK on this machine: skipping the delta benchmarks"; exit 0; }
v1="$work/v1" && cp -rL "$largest" "$v1"
modules="lib/modules"
[ -f "$v1/$modules" ] || { echo "the JDK has no lib/modules: skipping"; exit 0; }
# (a) 1 % of lib/modules, in 64 places of equal size spread over the file.
va="$work/va" && cp -r "$v1" "$va"
size=$(stat -c %s "$v1/$modules")
piece=$((size / 100 / 64))
change_spread "$va/$modules"
# (b) the file nearest 1 MB, 1000 bytes of it changed in the middle.
one_mb=$(nearest_1mb "$v1")
vb="$work/vb" && cp -r "$v1" "$vb"
one_size=$(stat -c %s "$vb/$one_mb")
change_middle "$vb/$one_mb"

dist="$work/dist"
publish() {  # publish FOLDER VERSION CHANNEL: with patches from the earlier releases
  local line
  line=$("$tessel" release "$1" --out "$dist" --base-url "$base" --quiet --component jre-x64)
  "$tessel" publish "$dist" --component jre-x64 --version "$2" --manifest "${line%% *}" --channel "$3" >/dev/null
}
empty="$work/bootstrap" && mkdir -p "$empty/Contents" "$work/core" && echo core > "$work/core/liblauncher.so"
for channel in one a b; do
  line=$("$tessel" release "$empty" --out "$dist" --base-url "$base" --quiet)
  "$tessel" publish "$dist" --component launcher-bootstrap --version "$version" --manifest "${line%% *}" --channel "$channel" >/dev/null
  line=$("$tessel" release "$work/core" --out "$dist" --base-url "$base" --quiet)
  "$tessel" publish "$dist" --component launcher-core --version 1 --manifest "${line%% *}" --channel "$channel" >/dev/null
done
publish "$v1" 1 one
publish "$va" 2 a
publish "$vb" 3 b

# The peers' stores: an rsync module, a zsync control file, a casync chunk store.
mkdir -p "$work/peers/rsync/a" "$work/peers/rsync/b" "$work/peers/rsync/v1"
cp -r "$va/." "$work/peers/rsync/a/" && cp -r "$vb/." "$work/peers/rsync/b/" && cp -r "$v1/." "$work/peers/rsync/v1/"
cat > "$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
[jdk]
  path = $work/peers/rsync
  read only = yes
CONF
rsync --daemon --config="$work/rsyncd.conf" --port="$rsync_port" --address=127.0.0.1
mkdir -p "$dist/peers"
cp "$va/$modules" "$dist/peers/modules"
cp "$vb/$one_mb" "$dist/peers/one"
(cd "$dist/peers" && zsyncmake -u "$base/peers/modules" -o modules.zsync modules >/dev/null 2>&1)
(cd "$dist/peers" && zsyncmake -u "$base/peers/one" -o one.zsync one >/dev/null 2>&1)
casync make --store="$dist/peers/store" "$dist/peers/a.caidx" "$va" >/dev/null
casync make --store="$dist/peers/store" "$dist/peers/b.caidx" "$vb" >/dev/null

nginx_configure "$work/nginx" "server { listen 127.0.0.1:$port; root $dist; }"
nginx_start "$work/nginx"
cleanup() { nginx_stop "$work/nginx"; kill "$(cat "$work/rsyncd.pid" 2>/dev/null)" 2>/dev/null || true; }
trap cleanup EXIT

# Downloads are staged in XDG_CACHE_HOME (by builds before it, in TMPDIR): both are cleared.
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp"
game="$XDG_DATA_HOME/blockvale"
mkdir -p "$TMPDIR" "$game/launcher" && echo -n 1 > "$game/launcher/.version"
app="$work/app/Blockvale.app/Contents" && mkdir -p "$app"
updater_run() {  # updater_run CHANNEL
  printf '{"channel": "%s"}' "$1" > "$game/launcher_settings.json"
  "$updater" --nativeStartupPath "$app" --workDir "$game" >/dev/null 2>"$work/updater.err"
}
log_mark() { wc -l < "$work/nginx/access.log"; }
log_bytes() {  # log_bytes MARK [PATH PREFIX]: bytes nginx sent since MARK
  tail -n +$(($1 + 1)) "$work/nginx/access.log" | awk -v p="${2:-/}" 'index($7, p) == 1 { b += $10 } END { print b + 0 }'
}
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
installed="$game/runtime/jre-x64"
ours_update() {  # ours_update CHANNEL: v1 installed, then the update of that channel; "bytes seconds"
  rm -rf "$game/runtime" "$TMPDIR"/* "$XDG_CACHE_HOME"/* && updater_run one
  local mark t
  mark=$(log_mark)
  t=$(seconds updater_run "$1")
  local prefix=/blobs/  # the contents; with every_byte set, the manifests and hints too
  [ -n "${every_byte:-}" ] && prefix=/
  echo "$(log_bytes "$mark" "$prefix") $t"
}
rsync_bytes() {  # rsync_bytes MODULE DEST: bytes received by the client
  rsync -a --delete --stats "rsync://127.0.0.1:$rsync_port/jdk/$1/" "$2/" | awk '/Total bytes received/ { gsub(",", "", $4); print $4 }'
}
rsync_update() {  # rsync_update MODULE: "bytes seconds" of bringing a copy of v1 to MODULE
  rm -rf "$work/rs" && cp -r "$v1" "$work/rs"
  local s e b
  s=$(date +%s.%N); b=$(rsync_bytes "$1" "$work/rs"); e=$(date +%s.%N)
  echo "$b $(echo "$e - $s" | bc -l)"
}
zsync_update() {  # zsync_update [FILE NAME]: v1's FILE (lib/modules) brought to peers/NAME (modules)
  rm -rf "$work/zs" && mkdir -p "$work/zs" && cp "$v1/${1:-$modules}" "$work/zs/old"
  local mark s e
  mark=$(log_mark)
  s=$(date +%s.%N); (cd "$work/zs" && zsync -q -i old -o new "$base/peers/${2:-modules}.zsync" >/dev/null 2>&1); e=$(date +%s.%N)
  echo "$(log_bytes "$mark" /peers/) $(echo "$e - $s" | bc -l)"
}
casync_update() {  # casync_update INDEX
  rm -rf "$work/cs"
  local mark s e
  mark=$(log_mark)
  s=$(date +%s.%N)
  casync extract --store="$base/peers/store" --seed="$v1" "$base/peers/$1" "$work/cs" >/dev/null 2>&1
  e=$(date +%s.%N)
  echo "$(log_bytes "$mark" /peers/) $(echo "$e - $s" | bc -l)"
}
row() {  # row NAME OURS PEER PEERNAME TARGET
  local ob ot pb pt
  read -r ob ot <<<"$2"
  read -r pb pt <<<"$3"
  printf '%-44s %12s B %7.2fs | %-7s %12s B %7.2fs | bytes %5.2f time %5.2f | target %s\n' "$1" "$ob" "$ot" "$4" "$pb" "$pt" \
    "$(echo "$ob / $pb" | bc -l)" "$(echo "$ot / $pt" | bc -l)" "$5"
}
total_raw=$(find "$v1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "machine: $(uptime)"
echo "JDK $(basename "$largest"): $total_raw bytes; lib/modules $size bytes, 64 changes of $piece bytes; (b) $one_mb ($one_size bytes)"

ours_a=$(ours_update a); cmp -s "$va/$modules" "$installed/$modules" || echo "ours (a): WRONG RESULT"
rsync_a=$(rsync_update a)
zsync_a=$(zsync_update)
casync_a=$(casync_update a.caidx)
row "(a) 1% of lib/modules, scattered" "$ours_a" "$rsync_a" rsync "bytes <= 1.3"
row "(a) against zsync" "$ours_a" "$zsync_a" zsync ""
row "(a) against casync" "$ours_a" "$casync_a" casync ""
ours_b=$(ours_update b); cmp -s "$vb/$one_mb" "$installed/$one_mb" || echo "ours (b): WRONG RESULT"
rsync_b=$(rsync_update b)
casync_b=$(casync_update b.caidx)
row "(b) one 1 MB file changed" "$ours_b" "$rsync_b" rsync ""
row "(b) against casync" "$ours_b" "$casync_b" casync ""
# The whole update of (b), manifests and hints with the contents, against zsync of that file.
all_b=$(every_byte=1 ours_update b)
zsync_b=$(zsync_update "$one_mb" one)
row "(b) every byte, against zsync of the file" "$all_b" "$zsync_b" zsync "bytes <= 1.5"
if [ -n "$before" ]; then
  before_update() { local updater=$before; ours_update "$1"; }
  before_a=$(before_update a); cmp -s "$va/$modules" "$installed/$modules" || echo "before (a): WRONG RESULT"
  before_b=$(before_update b)
  row "(a) against the build before" "$ours_a" "$before_a" before ""
  row "(b) against the build before" "$ours_b" "$before_b" before ""
fi

# Today's updates, by the same build with no chunk indexes offered: every index is refused.
hide_indexes() { find "$dist/blobs" -name '*.zchunks.index' -exec mv {} {}.hidden \;; }
show_indexes() { find "$dist/blobs" -name '*.zchunks.index.hidden' -exec sh -c 'mv "$1" "${1%.hidden}"' _ {} \;; }
hide_indexes
today_a=$(ours_update a)
today_b=$(ours_update b)
show_indexes
row "(a) against today's whole download" "$ours_a" "$today_a" today "time <= 1.0"
row "(b) against today's whole download" "$ours_b" "$today_b" today "bytes <= 1.0"

# (c) fresh install; (d) killed at half its bytes, then again.
fresh_run() { rm -rf "$game/runtime" "$TMPDIR"/* "$XDG_CACHE_HOME"/*; local mark t; mark=$(log_mark); t=$(seconds updater_run one); echo "$(log_bytes "$mark" /blobs/) $t"; }
ours_c=$(fresh_run)
rm -rf "$work/rs" && mkdir -p "$work/rs"
s=$(date +%s.%N); rb=$(rsync_bytes v1 "$work/rs"); e=$(date +%s.%N)
row "(c) fresh install" "$ours_c" "$rb $(echo "$e - $s" | bc -l)" rsync "bytes, time <= today"
read -r release_bytes _ <<<"$ours_c"
rm -rf "$game/runtime" "$TMPDIR"/* "$XDG_CACHE_HOME"/*
printf '{"channel": "one"}' > "$game/launcher_settings.json"
mark=$(log_mark)
"$updater" --nativeStartupPath "$app" --workDir "$game" >/dev/null 2>&1 &
pid=$!
# The staging folder holds the downloads of 1 MiB or more as they arrive, as downloaded (LZMA
# streams, raw parts): nearly all of a runtime's bytes over the wire.
while kill -0 "$pid" 2>/dev/null; do
  got=$({ du -sbc "$TMPDIR" "$XDG_CACHE_HOME" 2>/dev/null || true; } | tail -n 1 | cut -f1)
  [ "${got:-0}" -ge $((release_bytes / 2)) ] && break
  sleep 0.02
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
first=$(log_bytes "$mark" /blobs/)
mark=$(log_mark)
updater_run one
second=$(log_bytes "$mark" /blobs/)
printf '%-44s first run %s B, second run %s B: %.0f %% of the release (%s B) | target <= 55 %%\n' \
  "(d) killed at half its bytes, run again" "$first" "$second" "$(echo "100 * $second / $release_bytes" | bc -l)" "$release_bytes"

# Republishing after a one-byte change of lib/modules.
for mode in beside instead; do
  rm -rf "$work/dist-$mode"
  "$tessel" release "$v1" --out "$work/dist-$mode" --base-url "$base" --chunks "$mode" --quiet >/dev/null
done
cp -r "$v1" "$work/v1b" && printf 'x' | dd of="$work/v1b/$modules" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
for mode in instead beside; do
  t=$(seconds "$tessel" release "$work/v1b" --out "$work/dist-$mode" --base-url "$base" --chunks "$mode" --quiet)
  printf '%-44s %7.2fs | target < 10 s\n' "republish after a one-byte change (--chunks $mode)" "$t"
done
