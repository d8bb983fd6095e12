#!/usr/bin/env bash
# Binary patches on a real runtime update: two consecutive builds of a Java runtime from the
# distribution's packages (fetched with apt-get download, unpacked with dpkg-deb, links
# resolved), the older installed, the newer published by tessel with patches from the older.
# Against rsync -z from a daemon and zstd --patch-from of the changed files, all served on
# loopback; bytes from nginx's access log (rsync: its statistics), wall time and peak
# memory of each client, ours and the peers' alternating. Then a chain (installed two
# releases back), tessel release with patches against without, and applying the largest
# patch against zstd -d --patch-from.
#   bench/patches.sh SCRATCH
# PATCH_OLDER / PATCH_NEWER name the package versions (apt-cache madison
# openjdk-17-jre-headless lists what the mirror has). UPDATE_BEFORE=<source tree> (a `git
# worktree` of an earlier commit) also runs that build's updater, beside ours.
set -euo pipefail
unset DISPLAY WAYLAND_DISPLAY

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/lib/serve.sh
source "$top/scripts/lib/serve.sh"
scratch=$1
# shellcheck source=programs.sh
source "$top/bench/programs.sh"
build_programs "$scratch/build-patches"
before=""
if [ -n "${UPDATE_BEFORE:-}" ]; then before=$(build_updater "$UPDATE_BEFORE" "$scratch/build-patches-before" "$product"); fi
cmake -S "$top" -B "$scratch/build-patch-apply" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBLOCKVALE_BUILD_TESTS=OFF >/dev/null
cmake --build "$scratch/build-patch-apply" --target bench_patch_apply >/dev/null
apply="$scratch/build-patch-apply/bench/bench_patch_apply"
rsync_port=$(free_port)
package=openjdk-17-jre-headless
older=${PATCH_OLDER:-17.0.19+10-1~deb12u2}
newer=${PATCH_NEWER:-17.0.21.1+2-1~deb12u1}

work="$scratch/patches"
rm -rf "$work" && mkdir -p "$work/debs"
(cd "$work/debs" && apt-get download -q "$package=$older" "$package=$newer" >/dev/null 2>&1) ||
  { echo "cannot download $package $older and $newer: skipping the patch benchmarks"; exit 0; }
# runtime DEB OUT: the runtime folder of a package, every link resolved (absolute ones
# inside the unpacked package; those that lead nowhere are left out).
runtime() {
  local unpacked="$2.deb" f p t n
  mkdir -p "$unpacked" "$2" && dpkg-deb -x "$1" "$unpacked"
  local src
  src=$(find "$unpacked/usr/lib/jvm" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  (cd "$src" && find . -type d) | while read -r f; do mkdir -p "$2/$f"; done
  (cd "$src" && find . ! -type d) | while read -r f; do
    p="$src/$f" n=0
    while [ -L "$p" ] && [ $n -lt 16 ]; do
      t=$(readlink "$p")
      case $t in /*) p="$unpacked$t" ;; *) p="$(dirname "$p")/$t" ;; esac
      n=$((n + 1))
    done
    if [ -f "$p" ]; then cp -p "$p" "$2/$f"; fi
  done
  rm -rf "$unpacked"
}
v1="$work/v1" v2="$work/v2" v3="$work/v3"
runtime "$work/debs/${package}_${older//:/%3a}_amd64.deb" "$v1"
runtime "$work/debs/${package}_${newer//:/%3a}_amd64.deb" "$v2"
# The chain's third release: the newer build with a small fix of its own.
cp -r "$v2" "$v3"
modules_size=$(stat -c %s "$v3/lib/modules")
head -c 2000 /dev/urandom | dd of="$v3/lib/modules" bs=1 seek=$((modules_size / 3)) conv=notrunc 2>/dev/null
echo "# one more line" >> "$v3/conf/security/java.security"

dist="$work/dist"
release_of() {  # release_of FOLDER TREE [options]: the manifest URL
  local line
  line=$("$tessel" release "$1" --out "$2" --base-url "$base" --quiet "${@:3}")
  echo "${line%% *}"
}
publish_in() {  # publish_in TREE URL VERSION CHANNEL
  "$tessel" publish "$1" --component jre-x64 --version "$3" --manifest "$2" --channel "$4" >/dev/null
}
empty="$work/bootstrap" && mkdir -p "$empty/Contents" "$work/core" && echo core > "$work/core/liblauncher.so"
for channel in one a c; do
  url=$(release_of "$empty" "$dist")
  "$tessel" publish "$dist" --component launcher-bootstrap --version "$version" --manifest "$url" --channel "$channel" >/dev/null
  url=$(release_of "$work/core" "$dist")
  "$tessel" publish "$dist" --component launcher-core --version 1 --manifest "$url" --channel "$channel" >/dev/null
done
url1=$(release_of "$v1" "$dist" --component jre-x64)
publish_in "$dist" "$url1" 1 one

# Publishing the newer build with patches from the older, against without, each into a copy
# of the tree that has the older one; twice each, alternating.
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
mv "$dist" "$work/dist-older"
t_plain=() t_patched=()
for i in 1 2; do
  rm -rf "$work/dist-plain" "$dist" && cp -a "$work/dist-older" "$work/dist-plain" && cp -a "$work/dist-older" "$dist"
  t_plain+=("$(seconds "$tessel" release "$v2" --out "$work/dist-plain" --base-url "$base" --quiet)")
  t_patched+=("$(seconds "$tessel" release "$v2" --out "$dist" --base-url "$base" --quiet --component jre-x64)")
done
url2=$(release_of "$v2" "$dist" --component jre-x64)
publish_in "$dist" "$url2" 2 a
url3=$(release_of "$v3" "$dist" --component jre-x64)
publish_in "$dist" "$url3" 3 c

# The peers' stores: an rsync module per release; zstd --patch-from of each changed file.
mkdir -p "$work/peers/rsync"
cp -r "$v2" "$work/peers/rsync/v2" && cp -r "$v3" "$work/peers/rsync/v3"
cat > "$work/rsyncd.conf" <<CONF
pid file = $work/rsyncd.pid
use chroot = no
[jre]
  path = $work/peers/rsync
  read only = yes
CONF
rsync --daemon --config="$work/rsyncd.conf" --port="$rsync_port" --address=127.0.0.1
changed() {  # changed FROM TO: the files of TO that differ from FROM's, as relative paths
  (cd "$2" && find . -type f -printf '%P\n') | sort | while read -r f; do cmp -s "$1/$f" "$2/$f" || echo "$f"; done
}
zstd_store() {  # zstd_store FROM TO NAME
  changed "$1" "$2" > "$work/changed-$3"
  while read -r f; do
    mkdir -p "$dist/peers/$3/$(dirname "$f")"
    if [ -f "$1/$f" ]; then
      zstd -q -19 --long --patch-from="$1/$f" "$2/$f" -o "$dist/peers/$3/$f.zst"
    else
      zstd -q -19 "$2/$f" -o "$dist/peers/$3/$f.zst"
    fi
  done < "$work/changed-$3"
}
zstd_store "$v1" "$v2" v2
zstd_store "$v1" "$v3" v3

nginx_configure "$work/nginx" "server { listen 127.0.0.1:$port; root $dist; }"
nginx_start "$work/nginx"
cleanup() { nginx_stop "$work/nginx"; kill "$(cat "$work/rsyncd.pid" 2>/dev/null)" 2>/dev/null || true; }
trap cleanup EXIT

export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp"
game="$XDG_DATA_HOME/blockvale"
mkdir -p "$TMPDIR" "$game/launcher" && echo -n 1 > "$game/launcher/.version"
app="$work/app/Blockvale.app/Contents" && mkdir -p "$app"
installed="$game/runtime/jre-x64"
log_mark() { wc -l < "$work/nginx/access.log"; }
log_bytes() { tail -n +$(($1 + 1)) "$work/nginx/access.log" | awk '{ b += $10 } END { print b + 0 }'; }
# timed COMMAND...: "seconds peak-KiB" of one run, its output discarded
timed() {
  local s e
  s=$(date +%s.%N)
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1 || true
  e=$(date +%s.%N)
  echo "$(echo "$e - $s" | bc -l) $(cat "$work/peak")"
}
channel() { printf '{"channel": "%s"}' "$1" > "$game/launcher_settings.json"; }
ours_update() {  # ours_update CHANNEL: the older build installed, then the update; "bytes seconds peak"
  rm -rf "$game/runtime" "$TMPDIR"/* "$XDG_CACHE_HOME"/* && channel one && "$updater" --nativeStartupPath "$app" --workDir "$game" >/dev/null 2>&1
  local mark r
  mark=$(log_mark)
  channel "$1"
  r=$(timed "$updater" --nativeStartupPath "$app" --workDir "$game")
  echo "$(log_bytes "$mark") $r"
}
rsync_update() {  # rsync_update MODULE
  rm -rf "$work/rs" && cp -r "$v1" "$work/rs"
  local s e b
  s=$(date +%s.%N)
  /usr/bin/time -f %M -o "$work/peak" rsync -az --delete --stats "rsync://127.0.0.1:$rsync_port/jre/$1/" "$work/rs/" > "$work/rs.stats"
  e=$(date +%s.%N)
  b=$(awk '/Total bytes received/ { gsub(",", "", $4); print $4 }' "$work/rs.stats")
  echo "$b $(echo "$e - $s" | bc -l) $(cat "$work/peak")"
}
# The patches fetched (one curl, one connection) and applied, each file in turn: "bytes seconds peak".
# fetch_apply LIST: lines "URL BASE SIZE OUT APPLIER"
fetch_apply() {
  rm -rf "$work/fa" && mkdir -p "$work/fa"
  local mark s e peak=0 url b size out how p i=0
  mark=$(log_mark)
  s=$(date +%s.%N)
  : > "$work/fa/urls"
  while read -r url b size out how; do i=$((i + 1)); printf 'url = "%s"\noutput = "%s"\n' "$url" "$work/fa/$i" >> "$work/fa/urls"; done < "$1"
  curl -s --config "$work/fa/urls"
  i=0
  while read -r url b size out how; do
    i=$((i + 1))
    if [ "$how" = plain ]; then
      cp "$work/fa/$i" "$work/fa/out" && echo 0 > "$work/peak"
    elif [ "$how" = ours ]; then
      /usr/bin/time -f %M -o "$work/peak" "$apply" "$b" "$work/fa/$i" "$size" "$work/fa/out" 2>/dev/null || echo "ours: refused $url" >&2
    else
      /usr/bin/time -f %M -o "$work/peak" zstd -q -d -f --long=31 --patch-from="$b" "$work/fa/$i" -o "$work/fa/out" 2>/dev/null ||
        zstd -q -d -f "$work/fa/$i" -o "$work/fa/out"
    fi
    p=$(cat "$work/peak"); [ "$p" -gt "$peak" ] && peak=$p
    cmp -s "$work/fa/out" "$out" || echo "WRONG RESULT: $out" >&2
  done < "$1"
  e=$(date +%s.%N)
  echo "$(log_bytes "$mark") $(echo "$e - $s" | bc -l) $peak"
}
# What a launcher that takes patches fetches for TO with FROM installed: the hints, the
# release manifest as a patch from FROM's, and each changed content's offered patch.
tessel_list() {  # tessel_list FROM_URL TO_URL FROM TO NAME
  local hints from_sha to_sha f bs ts size
  from_sha=$(basename "$1" .json) to_sha=$(basename "$2" .json)
  hints="$dist/manifests/$to_sha.json.hints"
  : > "$work/list-tessel-$5"
  echo "$2.hints - 0 $hints plain" >> "$work/list-tessel-$5"
  size=$(stat -c %s "$dist/manifests/$to_sha.json")
  echo "$2.from-$from_sha.zpatch $dist/manifests/$from_sha.json $size $dist/manifests/$to_sha.json ours" >> "$work/list-tessel-$5"
  while read -r f; do
    bs=$(sha1sum "$3/$f" | cut -c1-40) ts=$(sha1sum "$4/$f" | cut -c1-40)
    if grep -q "^patch $bs $ts " "$hints"; then
      echo "$base/blobs/$ts.from-$bs.zpatch $3/$f $(stat -c %s "$4/$f") $4/$f ours" >> "$work/list-tessel-$5"
    else
      echo "no patch offered for $f" >&2
    fi
  done < "$work/changed-$5"
}
zstd_list() {  # zstd_list FROM TO NAME
  : > "$work/list-zstd-$3"
  while read -r f; do echo "$base/peers/$3/$f.zst $1/$f 0 $2/$f zstd" >> "$work/list-zstd-$3"; done < "$work/changed-$3"
}
row() {  # row NAME "bytes seconds peak" REFERENCE-BYTES REFERENCE-NAME
  local b t m
  read -r b t m <<<"$2"
  printf '%-40s %12s B %7.2fs %7s MiB | %5.2fx %s bytes\n' "$1" "$b" "$t" "$((m / 1024))" "$(echo "$b / $3" | bc -l)" "$4"
}
echo "machine: $(uptime)"
echo "runtime $older -> $newer: $(du -sb "$v1" | cut -f1) -> $(du -sb "$v2" | cut -f1) bytes, $(wc -l < "$work/changed-v2") files changed"
for chain in v2 v3; do
  case $chain in v2) channel=a to="$v2" to_url="$url2" title="runtime update" ;; v3) channel=c to="$v3" to_url="$url3" title="two releases back" ;; esac
  tessel_list "$url1" "$to_url" "$v1" "$to" "$chain"
  zstd_list "$v1" "$to" "$chain"
  ours=$(ours_update "$channel"); cmp -s "$to/lib/modules" "$installed/lib/modules" || echo "ours: WRONG RESULT"
  if [ -n "$before" ]; then before_run=$(updater=$before ours_update "$channel"); fi
  rs=$(rsync_update "$chain")
  zs=$(fetch_apply "$work/list-zstd-$chain")
  ts=$(fetch_apply "$work/list-tessel-$chain")
  hints_bytes=$(stat -c %s "$dist/manifests/$(basename "$to_url" .json).json.hints")
  read -r zb _ <<<"$zs"
  echo "($chain) $title, $(wc -l < "$work/changed-$chain") files changed; ratios to zstd --patch-from's bytes"
  row "  ours (patches, chunks, LZMA)" "$ours" "$zb" zstd
  if [ -n "$before" ]; then row "  the build before (chunks, LZMA)" "$before_run" "$zb" zstd; fi
  row "  rsync -z daemon" "$rs" "$zb" zstd
  row "  zstd -19 --long --patch-from, curl" "$zs" "$zb" zstd
  row "  tessel's patches, curl (+ hints $hints_bytes B)" "$ts" "$zb" zstd
done

for i in 0 1; do
  printf '%-40s without %7.2fs, with %7.2fs: %5.2fx | target <= 1.5\n' "tessel release of the newer build" \
    "${t_plain[$i]}" "${t_patched[$i]}" "$(echo "${t_patched[$i]} / ${t_plain[$i]}" | bc -l)"
done
largest=$(grep " $v2/lib/modules " "$work/list-tessel-v2")
read -r url b size out _ <<<"$largest"
curl -s "$url" -o "$work/largest.zpatch"
zstd -q -f -19 --long --patch-from="$b" "$out" -o "$work/largest.zst"
for i in 1 2 3; do
  o=$(timed "$apply" "$b" "$work/largest.zpatch" "$size" "$work/out-ours")
  z=$(timed zstd -q -d -f --long=31 --patch-from="$b" "$work/largest.zst" -o "$work/out-zstd")
  echo "apply the largest patch ($(basename "$out"), $size B): ours $o | zstd -d $z (seconds, peak KiB)"
done
