#!/usr/bin/env bash
# End-to-end runs of the installed programs against nginx on loopback, serving what tessel
# published. Builds its own copies of the launcher for a loopback manifest URL (one with the
# configured build number, one with the next, for the bootstrap's self-update, and one that
# takes only product manifests signed with the studio's key), and the packages of the first
# (cpack), which run from a scratch root. Every product manifest of the tree is signed, so the
# builds without a key show that they never mind the signatures.
#   e2e.sh SOURCE_DIR WORK_DIR
set -euo pipefail
# The runs answer no dialogs: a display of the caller would make message boxes wait for "OK".
unset DISPLAY WAYLAND_DISPLAY

src=$1
work=$2
# shellcheck source=../../scripts/lib/serve.sh
source "$src/scripts/lib/serve.sh"
mkdir -p "$work"
port=$(free_port)
base="http://127.0.0.1:$port"
product_path="/v1/products/launcher/$(printf 'blockvale-e2e' | sha1sum | cut -c1-40)/linux.json"
product="$base$product_path"
signed_product="$base/v1/products/launcher/$(printf 'blockvale-e2e-signed' | sha1sum | cut -c1-40)/linux.json"
sport=$(free_port)
sbase="https://127.0.0.1:$sport"
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok      $1"; else echo "FAILED  $1"; failures=$((failures + 1)); fi
}

# One build folder, configured three times: only the build configuration and the programs
# are rebuilt between the copies.
build() {  # build VERSION MANIFEST_URL [KEY]: configure and build the programs the runs need
  # Built as a distribution builds its packages, with its hardening flags.
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBLOCKVALE_BUILD_TESTS=OFF \
    -DBLOCKVALE_BUILD_BENCH=OFF -DBLOCKVALE_DPKG_BUILDFLAGS=ON -DBLOCKVALE_VERSION="$1" -DBLOCKVALE_MANIFEST_URL="$2" \
    -DBLOCKVALE_MANIFEST_PUBLIC_KEY="${3:-}" >/dev/null
  cmake --build "$work/build" --target blockvale-launcher nativeUpdater tessel demo_core >/dev/null
}
install_bundle() {  # install_bundle DESTINATION: the bundle as cmake --install lays it out, alone in DESTINATION
  local libdir
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/build/CMakeCache.txt")
  rm -rf "$1" "$work/prefix"
  cmake --install "$work/build" --prefix "$work/prefix" --component bundle >/dev/null
  mkdir -p "$1" && mv "$work/prefix/$libdir/blockvale/Blockvale.app" "$1/"
}
copy_bundle() { rm -rf "$2" && mkdir -p "$2" && cp -a "$1/Blockvale.app" "$2/"; }

rm -rf "$work/releases" "$work/bin" "$work/keys"
mkdir -p "$work/releases/core" "$work/releases/runtime/bin" "$work/bin" "$work/keys"
build 795 "$product"
install_bundle "$work/releases/bootstrap-795"
rm -rf "$work/package"
cmake --build "$work/build" >/dev/null  # everything the packages hold
(cd "$work/build" && cpack -G "DEB;TGZ" -B "$work/package" >/dev/null)
cp "$work/build/tools/tessel/tessel" "$work/bin/tessel"
cp "$work/build/tools/demo-core/full/liblauncher.so" "$work/releases/core/"
key="$work/keys/studio.key"
public_key=$("$work/bin/tessel" keygen "$key")
build 795 "$signed_product" "$public_key"
install_bundle "$work/releases/bootstrap-signed"
build 796 "$product"
install_bundle "$work/releases/bootstrap-796"
build 795 "$sbase$product_path"
install_bundle "$work/bundle-https"
cp "$work/build/tools/tessel/tessel" "$work/bin/tessel-https"
tessel="$work/bin/tessel"

dist="$work/dist"
rm -rf "$dist"
publish() {  # publish FOLDER COMPONENT VERSION [tessel publish options...]
  local line
  line=$("$tessel" release "$1" --out "$dist" --base-url "$base")
  "$tessel" publish "$dist" --component "$2" --version "$3" --manifest "${line%% *}" --sign-key "$key" "${@:4}" >/dev/null
}

# The releases: the bootstrap of build 795, the demo core, a runtime whose java is a script.
echo "first" > "$work/releases/core/notes.txt"
printf '#!/bin/sh\necho java\n' > "$work/releases/runtime/bin/java"
# Many files of one content, stored by the publisher's threads at the same time.
mkdir -p "$work/releases/runtime/lib/same"
head -c 200000 /dev/urandom > "$work/same.bin"
for i in $(seq 40); do cp "$work/same.bin" "$work/releases/runtime/lib/same/copy$i"; done
chmod +x "$work/releases/runtime/bin/java"
publish "$work/releases/bootstrap-795/Blockvale.app" launcher-bootstrap 795
publish "$work/releases/core" launcher-core 1.0
publish "$work/releases/runtime" jre-x64 17
check "tessel verify finds the tree sound" "$tessel" verify "$dist"
check "tessel verify finds every signature sound" "$tessel" verify "$dist" --public-key "$public_key"

# What tessel refuses.
mkdir -p "$work/bad/fifo" "$work/bad/outside" "$work/bad/dist"
rm -f "$work/bad/fifo/pipe" "$work/bad/outside/link"
mkfifo "$work/bad/fifo/pipe"
ln -s ../../elsewhere "$work/bad/outside/link"
refused() { ! "$@" >/dev/null 2>&1; }
check "tessel refuses a folder holding a pipe" refused "$tessel" release "$work/bad/fifo" --out "$work/bad/dist" --base-url "$base"
check "tessel refuses a link out of the folder" refused "$tessel" release "$work/bad/outside" --out "$work/bad/dist" --base-url "$base"
check "tessel refuses an empty version" refused "$tessel" publish "$dist" --component launcher-core --version "" --manifest "$base/manifests/x.json"
check "tessel refuses an empty component" refused "$tessel" publish "$dist" --component "" --version 1 --manifest "$base/manifests/x.json"
cp -r "$dist" "$work/bad/damaged"
some_blob=$(ls "$work/bad/damaged/blobs" | head -n 1)
echo "damage" >> "$work/bad/damaged/blobs/$some_blob"
check "tessel verify reports a damaged content" refused "$tessel" verify "$work/bad/damaged"

certs="$work/certs"
make_loopback_certs "$certs" e2e-ca
sdist="$work/sdist"
rm -rf "$sdist"
nginx_configure "$work/nginx" "server { listen 127.0.0.1:$port; root $dist; location /slow/ { alias $dist/; limit_rate 2m; } }" \
  "server { listen 127.0.0.1:$sport ssl; ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server.key; root $sdist; }"
nginx_start "$work/nginx"
scratch=()  # folders outside $work, removed at the end
cleanup() {
  nginx_stop "$work/nginx"
  for folder in "${scratch[@]}"; do chmod -R u+w "$folder" && rm -rf "$folder"; done
}
trap cleanup EXIT
signature_requests() { grep -c '\.sig ' "$work/nginx/access.log" || true; }
signature_requests_before=$(signature_requests)

export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp"
unset BLOCKVALE_RELAUNCH_COUNT
game="$XDG_DATA_HOME/blockvale"
out="$work/out.txt"
fresh_install() {  # a new installed bundle of build 795 and an empty game folder
  rm -rf "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$work/installed"
  mkdir -p "$TMPDIR"
  copy_bundle "$work/releases/bootstrap-795" "$work/installed"
}
launcher="$work/installed/Blockvale.app/Contents/MacOS/blockvale-launcher"
blob_requests() { grep -c ' /blobs/' "$work/nginx/access.log" || true; }
# The launcher hands the product manifest it decided on to its updater and to the instance it
# starts after the update: a whole start asks for it once.
manifest_requests() { grep -c " $product_path " "$work/nginx/access.log" || true; }

status=0
run_command() {  # run_command COMMAND...: a launcher, and the instance it relaunches, to their end
  : > "$out"
  status=0
  "$@" >>"$out" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    for _ in $(seq 300); do
      grep -q "demo core: lock folder" "$out" && sleep 0.2 && return 0
      sleep 0.1
    done
  fi
  return 0
}
run() { run_command "$launcher" "$@"; }  # run ARGS...: the installed launcher
has() { grep -q -- "$1" "$out"; }
not_has() { ! grep -q -- "$1" "$out"; }
file_lacks() { ! grep -q -- "$2" "$1"; }
file_is() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
not_in_archive() { ! tar tzf "$2" | grep -qE "$1"; }  # not_in_archive PATTERN ARCHIVE

# 1. A fresh install, then a start that downloads nothing.
fresh_install
manifests_before=$(manifest_requests)
run --e2e-argument
check "fresh install: the product manifest is asked for once" test "$(($(manifest_requests) - manifests_before))" -eq 1
check "fresh install: the core runs" has "demo core: argument 1: --e2e-argument"
check "fresh install: the launcher version file" file_is "$game/launcher/.version" 1.0
check "fresh install: the runtime version file" file_is "$game/runtime/jre-x64/.version" 17
check "fresh install: the core gets the runtime's java" has "demo core: java $game/runtime/jre-x64/bin/java"
before=$(blob_requests)
run
check "second start: the core runs" has "demo core: launcher type blockvale"
check "second start: nothing is downloaded" test "$(blob_requests)" = "$before"

# 4. Options reach the core, and the ones that steer the update do what they say.
run --workDir "$game" --lockDir "$work/lock"
check "--lockDir reaches the core" has "demo core: lock folder '$work/lock'"
rm -f "$game/launcher_log.txt"
run --launcherui
check "--launcherui: no log file" test ! -e "$game/launcher_log.txt"
echo "second" > "$work/releases/core/notes.txt"
publish "$work/releases/core" launcher-core 1.1
run --skipUpdate
check "--skipUpdate: the installed core runs" file_is "$game/launcher/.version" 1.0
run --repair
check "--repair: the core runs after the repair (no loop)" has "demo core: launcher type blockvale"
check "--repair: the new core is installed" file_is "$game/launcher/.version" 1.1
check "--repair: the relaunched instance is not asked to repair" not_has "argument 1: --repair"

# 5. The service unreachable, and a core that cannot be loaded.
nginx_stop "$work/nginx"
sleep 0.5
run
check "service unreachable: the installed core runs" has "demo core: launcher type blockvale"
echo "not a library" > "$game/launcher/liblauncher.so"
run
check "broken core: exit status 1" test "$status" -eq 1
check "broken core: version files removed" test ! -e "$game/launcher/.version" -a ! -e "$game/runtime/jre-x64/.version"
nginx_start "$work/nginx"
sleep 0.5
run
check "broken core: the next start reinstalls and runs" has "demo core: launcher type blockvale"

# 2. The bootstrap updates itself to build 796 and relaunches as it.
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796
manifests_before=$(manifest_requests)
run
check "self-update: the new build decides on the manifest the old one was given" \
  test "$(($(manifest_requests) - manifests_before))" -eq 1
check "self-update: the new build runs the core" has "demo core: bootstrap version 796"
check "self-update: the bundle holds build 796" cmp -s "$launcher" "$work/releases/bootstrap-796/Blockvale.app/Contents/MacOS/blockvale-launcher"

# A bootstrap release whose build does not match its version name: at most two relaunches.
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 797
run
check "mismatched bootstrap: the core starts after at most two relaunches" has "demo core: bootstrap version 796"
check "mismatched bootstrap: it says why" grep -rq "relaunches in a row" "$game/launcher_log.txt"

# 3. Rollout and channels.
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796
echo "third" > "$work/releases/core/notes.txt"
publish "$work/releases/core" launcher-core 2.0 --progress 50
mkdir -p "$game"
printf '{"clientToken": "0a", "settings": {"channel": "release"}}' > "$game/launcher_profiles.json"
run
check "rollout 50%: group 10 is offered 2.0" file_is "$game/launcher/.version" 2.0
printf '{"clientToken": "3c", "settings": {"channel": "release"}}' > "$game/launcher_profiles.json"
run --repair
check "rollout 50%: group 60 keeps the complete release 1.1" file_is "$game/launcher/.version" 1.1
echo "fourth" > "$work/releases/core/notes.txt"
publish "$work/releases/core" launcher-core 3.0 --progress 0
run --repair
check "rollout 0%: offered to nobody" file_is "$game/launcher/.version" 1.1
printf '{"clientToken": "3c", "updateStrategy": "snapshots", "settings": {"channel": "release"}}' > "$game/launcher_profiles.json"
run
check "snapshots: the newest release" file_is "$game/launcher/.version" 3.0
rm -f "$game/launcher_profiles.json"
printf '{"channel": "beta"}' > "$game/launcher_settings.json"
echo "beta" > "$work/releases/core/notes.txt"
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796 --channel beta
publish "$work/releases/core" launcher-core 4.0-beta --channel beta
runtime_line=$("$tessel" release "$work/releases/runtime" --out "$dist" --base-url "$base")
channel_url=$("$tessel" publish "$dist" --component jre-x64 --version 17 --manifest "${runtime_line%% *}" --channel beta \
  --sign-key "$key")
run
check "channel from launcher_settings.json: the beta release" file_is "$game/launcher/.version" 4.0-beta
check "channel: the derived URL was asked for" grep -q "GET ${channel_url#"$base"} " "$work/nginx/access.log"
rm -f "$game/launcher_settings.json"

# 8. Real bundles only, and one update at a time.
# The updater started by hand from its nested bundle updates the bundle around it.
copy_bundle "$work/releases/bootstrap-795" "$work/installed"
nested="$work/installed/Blockvale.app/Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater"
by_hand_status=0
"$nested" >"$out" 2>&1 || by_hand_status=$?
check "updater by hand: exit status 0" test "$by_hand_status" -eq 0
check "updater by hand: the outer bundle holds build 796" cmp -s "$launcher" "$work/releases/bootstrap-796/Blockvale.app/Contents/MacOS/blockvale-launcher"
check "updater by hand: its own bundle is where it was, not nested in itself" \
  cmp -s "$nested" "$work/releases/bootstrap-796/Blockvale.app/Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater"
check "updater by hand: nothing left beside the bundle" test -z "$(ls -d "$work/installed/Blockvale.app."* 2>/dev/null)"

# A copy of the bundle's Contents in a home folder is no bundle: nothing there is touched.
rm -rf "$work/home" && mkdir -p "$work/home/Documents"
cp -a "$work/installed/Blockvale.app/Contents" "$work/home/"
echo "Dear ..." > "$work/home/Documents/letter.txt"
publish "$work/releases/bootstrap-795/Blockvale.app" launcher-bootstrap 795
home_status=0
"$work/home/Contents/MacOS/blockvale-launcher" >"$out" 2>&1 || home_status=$?
check "Contents in a home folder: the bootstrap update is refused" test "$home_status" -eq 1
check "Contents in a home folder: the document stays" file_is "$work/home/Documents/letter.txt" "Dear ..."
check "Contents in a home folder: its updater stays" test -x "$work/home/Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater"
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796

# Three launchers and three updaters started at once, ten times over a new release: every
# round ends with exactly the release installed, and every program succeeds.
matches() { diff -r --exclude=.version --exclude=.release-manifest "$1" "$2" >/dev/null && file_is "$2/.version" "$3"; }
concurrent_ok=0
waited=0
for round in $(seq 10); do
  echo "round $round" > "$work/releases/core/notes.txt"
  head -c $((1000 * round)) /dev/urandom > "$work/releases/runtime/lib/round.bin"
  publish "$work/releases/core" launcher-core "5.$round"
  publish "$work/releases/runtime" jre-x64 "17.$round"
  pids=()
  for i in 1 2 3; do
    "$launcher" >"$work/launcher-$i.txt" 2>&1 & pids+=($!)
    "$nested" >"$work/updater-$i.txt" 2>&1 & pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  for i in 1 2 3; do  # the relaunched instances run the core
    for _ in $(seq 300); do grep -q "demo core: lock folder" "$work/launcher-$i.txt" && break; sleep 0.1; done
    grep -q "demo core: lock folder" "$work/launcher-$i.txt" || failed=1
  done
  matches "$work/releases/core" "$game/launcher" "5.$round" || failed=1
  matches "$work/releases/runtime" "$game/runtime/jre-x64" "17.$round" || failed=1
  [ -z "$(ls -d "$game/launcher."* "$game/runtime/jre-x64."* 2>/dev/null)" ] || failed=1
  [ "$failed" -eq 0 ] && concurrent_ok=$((concurrent_ok + 1))
  if grep -q "Waiting for another Blockvale launcher to finish" "$work"/launcher-?.txt "$work"/updater-?.txt; then
    waited=$((waited + 1))
  fi
done
rm -f "$work/releases/runtime/lib/round.bin"
check "3 launchers and 3 updaters at once: 10 of 10 rounds end with the release installed" test "$concurrent_ok" -eq 10
check "3 launchers and 3 updaters at once: the later ones wait for the earlier ones" test "$waited" -gt 0

# 10. Updates by chunks: of a large file changed in three places only the chunks around the
# changes cross the wire, by Range requests (bytes as nginx's access log counts them).
big="$work/releases/runtime/lib/big.bin"
head -c 4000000 /dev/urandom > "$big"
publish "$work/releases/runtime" jre-x64 18
run
check "chunks: the first release with the large file" file_is "$game/runtime/jre-x64/.version" 18
for at in 100000 1500000 3000000; do printf 'changed' | dd of="$big" bs=1 seek=$at conv=notrunc 2>/dev/null; done
big_sha=$(sha1sum "$big" | cut -c1-40)
publish "$work/releases/runtime" jre-x64 19
lines_before=$(wc -l < "$work/nginx/access.log")
run
new_lines() { tail -n +$((lines_before + 1)) "$work/nginx/access.log"; }
big_bytes=$(new_lines | awk -v p="/blobs/$big_sha" 'index($7, p) == 1 { b += $10 } END { print b + 0 }')
check "chunks: the changed release installed" cmp -s "$big" "$game/runtime/jre-x64/lib/big.bin"
check "update: the version replaced is gone once the launcher has started again" \
  test -z "$(ls -d "$game/runtime/jre-x64."* 2>/dev/null)"
check "update: the updater left it for that start" grep -q "The previous version of .* is removed at the next start." "$game/updater_log.txt"
check "chunks: under a tenth of the file crossed the wire ($big_bytes bytes)" test "$big_bytes" -lt 400000
check "chunks: fetched with Range requests" test "$(new_lines | grep -c "/blobs/$big_sha.zchunks HTTP/1.1\" 206 ")" -ge 3
check "chunks: the whole file was not fetched" test "$(new_lines | grep -c "/blobs/$big_sha HTTP")" -eq 0

# 10b. Updates by patches: a release published with its component named offers, in its
# hints, a patch from the installed version of the large file; the update takes it instead
# of the chunks or the whole file.
for at in 200000 2500000; do printf 'patched' | dd of="$big" bs=1 seek=$at conv=notrunc 2>/dev/null; done
big_sha=$(sha1sum "$big" | cut -c1-40)
line=$("$tessel" release "$work/releases/runtime" --out "$dist" --base-url "$base" --component jre-x64 -q)
"$tessel" publish "$dist" --component jre-x64 --version 19.1 --manifest "${line%% *}" --sign-key "$key" >/dev/null
lines_before=$(wc -l < "$work/nginx/access.log")
run
patch_bytes=$(new_lines | awk -v p="/blobs/$big_sha.from-" 'index($7, p) == 1 { b += $10 } END { print b + 0 }')
check "patches: the patched release installed" cmp -s "$big" "$game/runtime/jre-x64/lib/big.bin"
check "patches: the release's hints were asked for once" test "$(new_lines | grep -c '\.json\.hints HTTP/1.1" 200 ')" -eq 1
check "patches: one patch crossed the wire ($patch_bytes bytes)" \
  test "$(new_lines | grep -c "/blobs/$big_sha\.from-[0-9a-f]*\.zpatch HTTP/1.1\" 200 ")" -eq 1 -a "$patch_bytes" -lt 20000
check "patches: neither the chunks nor the whole file" test "$(new_lines | grep -cE "/blobs/$big_sha(\.zchunks|\.lzma)? HTTP")" -eq 0
manifest_path=${line%% *} && manifest_path=${manifest_path#"$base"}
check "patches: the release manifest came as a patch from the one kept beside the folder" \
  test "$(new_lines | grep -c "GET $manifest_path\.from-[0-9a-f]*\.zpatch HTTP/1.1\" 200 ")" -eq 1 \
  -a "$(new_lines | grep -c "GET $manifest_path HTTP")" -eq 0
rm -f "$big"

# 11. Resume: a large download killed (kill -9) at a third and at two thirds of its bytes
# goes on each time from where the run before stopped, with a Range request, and the last
# run installs it whole. Its release is served through /slow/, at 2 MB/s.
slow="$work/releases/slow" && rm -rf "$slow" && cp -a "$work/releases/runtime" "$slow"
head -c 24000000 /dev/urandom > "$slow/lib/large.bin"
large_sha=$(sha1sum "$slow/lib/large.bin" | cut -c1-40)
line=$("$tessel" release "$slow" --out "$dist" --base-url "$base/slow")
ln -s . "$dist/slow"  # publish finds the manifest at its URL's path in the tree
"$tessel" publish "$dist" --component jre-x64 --version 20 --manifest "${line%% *}" --sign-key "$key" >/dev/null
rm "$dist/slow"
part="$XDG_CACHE_HOME/blockvale/TesselStaging/$large_sha.part"
lines_before=$(wc -l < "$work/nginx/access.log")
# The process that writes the part: one of the installed programs (the launcher may have
# relaunched itself, or handed over to its updater, by then). Only their descriptors are
# read, so that a busy machine finds it while the bytes still flow.
writer_of() {
  local p fd
  for p in $(pgrep -f "$work/installed/"); do
    for fd in /proc/"$p"/fd/*; do
      if [ "$(readlink "$fd" 2>/dev/null)" = "$1" ]; then echo "$p" && return 0; fi
    done
  done
}
killed=0
for third in 1 2; do
  "$launcher" >"$out" 2>&1 &
  runner=$!
  writer=""
  for _ in $(seq 3000); do
    if [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge $((8000000 * third)) ]; then
      writer=$(writer_of "$part")
      [ -n "$writer" ] && break
    fi
    sleep 0.01
  done
  [ -n "$writer" ] && kill -9 "$writer" && killed=$((killed + 1))
  wait "$runner" 2>/dev/null || true
done
run
large_bytes=$(new_lines | awk -v p="/slow/blobs/$large_sha" 'index($7, p) == 1 { b += $10 } END { print b + 0 }')
check "resume: both runs were killed while downloading" test "$killed" -eq 2
check "resume: the third run succeeds" has "demo core: lock folder"
check "resume: the large file installed whole" cmp -s "$slow/lib/large.bin" "$game/runtime/jre-x64/lib/large.bin"
check "resume: the later runs asked for the rest with Range" test "$(new_lines | grep -c "/slow/blobs/$large_sha HTTP/1.1\" 206 ")" -ge 2
check "resume: $large_bytes bytes crossed the wire for 24000000" test "$large_bytes" -lt 30000000
check "resume: nothing is left in the staging folder" test ! -e "$XDG_CACHE_HOME/blockvale/TesselStaging"
publish "$work/releases/runtime" jre-x64 21
run
check "resume: the next release installed" file_is "$game/runtime/jre-x64/.version" 21

# 9. A release of 20,000 files, installed with little memory: the updater's high-water mark
# of resident memory (VmHWM, as wait4 reports it at its end) stays within 64 MiB (about
# 50 MiB here: some 28 MiB of program, libraries and buffers, and about 1.1 KB a file).
mkdir -p "$work/releases/many"
python3 - "$work/releases/many" <<'PY'
import os, sys
for i in range(20000):
    folder = os.path.join(sys.argv[1], str(i // 1000))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, str(i % 1000)), "wb") as f:
        f.write(os.urandom(4096))
PY
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796 --channel many
publish "$work/releases/many" jre-x64 17 --channel many
printf '{"channel": "many"}' > "$game/launcher_settings.json"
peak_kib=$(python3 - "$nested" <<'PY'
import os, subprocess, sys
child = subprocess.Popen([sys.argv[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(usage.ru_maxrss if status == 0 else -1)
PY
)
check "20,000 files: every one installed" test "$(find "$game/runtime/jre-x64" -type f ! -name .version ! -name .release-manifest | wc -l)" -eq 20000
check "20,000 files: the updater's peak resident memory ($((peak_kib / 1024)) MiB) is at most 64 MiB" \
  test "$peak_kib" -gt 0 -a "$peak_kib" -le $((64 * 1024))
rm -f "$game/launcher_settings.json"

# 6. HTTPS, with the test CA trusted, and with it not trusted.
stessel="$work/bin/tessel-https"
for item in "$work/releases/core:launcher-core:1.0" "$work/releases/runtime:jre-x64:17"; do
  IFS=: read -r folder component version <<<"$item"
  line=$("$stessel" release "$folder" --out "$sdist" --base-url "$sbase")
  "$stessel" publish "$sdist" --component "$component" --version "$version" --manifest "${line%% *}" >/dev/null
done
rm -rf "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" && mkdir -p "$TMPDIR"
copy_bundle "$work/bundle-https" "$work/installed"
CURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt run
check "https, untrusted certificate: nothing installed" test ! -e "$game/launcher/.version"
check "https, untrusted certificate: the failure is logged" grep -q "Could not get manifest from tessel backend." "$game/launcher_log.txt"
CURL_CA_BUNDLE="$certs/ca.pem" run
check "https, trusted test CA: installed and running" has "demo core: launcher type blockvale"
check "https: the version file" file_is "$game/launcher/.version" 1.0

# 7. A bundle of the user's own that the user cannot write (a read-only copy).
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796
# Root ignores permission bits, so as root the launcher runs as "nobody", from a copy of the
# bundle that nobody owns, in a folder of its own under /tmp: the work folder may lie where
# only root can enter.
ro_folder=$work/installed
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  ro_copy=$(mktemp -d /tmp/blockvale-e2e-readonly.XXXXXX)
  scratch+=("$ro_copy")
  chmod 755 "$ro_copy"
  cp -a "$work/installed/Blockvale.app" "$ro_copy/"
  chown -R 65534:65534 "$ro_copy/Blockvale.app"
  ro_folder=$ro_copy
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod -R a-w,a+rX "$ro_folder/Blockvale.app"
ro_status=0
ro_out=$("${as_user[@]}" env XDG_DATA_HOME="$ro_folder/data" XDG_CACHE_HOME="$ro_folder/cache" TMPDIR=/tmp \
  "$ro_folder/Blockvale.app/Contents/MacOS/blockvale-launcher" 2>&1) || ro_status=$?
check "read-only bundle: exit status 255" test "$ro_status" -eq 255
check "read-only bundle: the message asks to move the application" grep -q "please drag to Applications" <<<"$ro_out"
chmod -R u+w "$ro_folder/Blockvale.app"

# 8. A build that takes only product manifests signed with the studio's key: a signed update,
# then an attacker's unsigned manifest, a replayed older signed one and an expired one, each
# refused with the installed version starting as it is.
check "builds without a key never ask for a signature" test "$(signature_requests)" -eq "$signature_requests_before"
spublish() { publish "$1" "$2" "$3" --product-url "$signed_product" "${@:4}"; }
signed_file="$dist${signed_product#"$base"}"
echo "signed first" > "$work/releases/core/notes.txt"
spublish "$work/releases/bootstrap-signed/Blockvale.app" launcher-bootstrap 795
spublish "$work/releases/core" launcher-core 1.0
spublish "$work/releases/runtime" jre-x64 17
check "signed tree: tessel verify checks the signatures" "$tessel" verify "$dist" --product-url "$signed_product" \
  --public-key "$public_key"
rm -rf "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" && mkdir -p "$TMPDIR"
copy_bundle "$work/releases/bootstrap-signed" "$work/installed"
run
check "signed: the core runs" has "demo core: launcher type blockvale"
check "signed: the launcher version file" file_is "$game/launcher/.version" 1.0
check "signed: the bootstrap checked the signature" grep -q "Product manifest signed, serial" "$game/launcher_log.txt"
check "signed: so did the updater" grep -q "Product manifest signed, serial" "$game/updater_log.txt"
check "signed: the accepted serial is kept" grep -q "serial" "$game/manifest_serials.json"
check "signed: the keyed build reads the signed form, not the manifest and its signature" \
  test "$(signature_requests)" -eq "$signature_requests_before"
older() {  # older save|restore: the signed product manifest in its three forms
  local form
  for form in "" .sig .signed; do
    if [ "$1" = save ]; then cp "$signed_file$form" "$work/older.json$form"; else cp "$work/older.json$form" "$signed_file$form"; fi
  done
}
older save

manifest_refused() {  # manifest_refused REASON: the last run refused the manifest and started the installed core
  grep -q "Product manifest refused: $1" "$game/launcher_log.txt" && has "demo core: launcher type blockvale"
}
# The attacker edits a copy of the tree without the key and serves its product manifest.
# The attacker edits a copy of the tree without the key and serves its product manifest, in
# the signed form beside the studio's signature.
rm -rf "$work/attacker" && cp -a "$dist" "$work/attacker"
rm -f "$work/attacker${signed_product#"$base"}.sig" "$work/attacker${signed_product#"$base"}.signed"
echo "attacker" > "$work/releases/core/notes.txt"
line=$("$tessel" release "$work/releases/core" --out "$work/attacker" --base-url "$base")
"$tessel" publish "$work/attacker" --component launcher-core --version 6.6 --manifest "${line%% *}" \
  --product-url "$signed_product" >/dev/null
cp "$work/attacker${signed_product#"$base"}" "$signed_file"
jq --rawfile m "$signed_file" '.manifest = $m' "$work/older.json.signed" > "$signed_file.signed"
run
check "attacker's manifest: refused" manifest_refused "The update information does not match its signature"
check "attacker's manifest: nothing installed" file_is "$game/launcher/.version" 1.0
rm "$signed_file.signed" "$signed_file.sig"
run
check "no signature: refused" manifest_refused "The update information is not signed"
older restore

echo "signed second" > "$work/releases/core/notes.txt"
spublish "$work/releases/core" launcher-core 1.1
run
check "signed update: 1.1 installed" file_is "$game/launcher/.version" 1.1
older restore
run
check "replayed older manifest: refused" manifest_refused "The update information is older than what this installation has already seen"
check "replayed older manifest: 1.1 stays" file_is "$game/launcher/.version" 1.1

echo "signed third" > "$work/releases/core/notes.txt"
spublish "$work/releases/core" launcher-core 1.2 --expires-in 1s
sleep 2
run
check "expired manifest: refused" manifest_refused "The update information has expired"
check "expired manifest: 1.1 stays" file_is "$game/launcher/.version" 1.1
check "expired manifest: tessel verify says so" refused "$tessel" verify "$dist" --product-url "$signed_product" \
  --public-key "$public_key"
"$tessel" sign "$dist" --sign-key "$key" --product-url "$signed_product" >/dev/null
run
check "signed again with a new expiry: 1.2 installed" file_is "$game/launcher/.version" 1.2

# 9. The packages a distribution ships, of build 795: the players' and the studio's.
deb=$(ls "$work/package"/blockvale-launcher_*.deb)
tools_deb=$(ls "$work/package"/blockvale-tools_*.deb)
tgz=$(ls "$work/package"/blockvale-launcher-*.tar.gz)
if command -v lintian >/dev/null; then
  # No error, no warning, and no program without bind-now, relro or PIE (shown among the
  # informations). Its guess at functions left unfortified is not taken: a program may have
  # none that the compiler can check, which the next check covers.
  lintian_ok() {
    lintian --fail-on error,warning --display-info "$deb" "$tools_deb" >"$work/lintian.txt" 2>&1 &&
      ! grep -qE "hardening-no-(bindnow|relro|pie)" "$work/lintian.txt" || { cat "$work/lintian.txt"; false; }
  }
  check "the .debs: lintian finds no error, warning or missing hardening" lintian_ok
fi
# Every unit of every program, those of other projects too, with the distribution's flags.
unhardened_units() {
  jq -r '.[].command' "$work/build/compile_commands.json" | awk '!/-D_FORTIFY_SOURCE=/ || !/-fstack-protector-strong/'
}
check "every unit is compiled with _FORTIFY_SOURCE and the stack protector" test -z "$(unhardened_units)"
listing() { dpkg-deb -c "$1" | awk '{ print $6 }'; }
check "the players' .deb holds the launcher and its manual pages, not the studio's tools" \
  test "$(listing "$deb" | grep -cE '/bin/(tessel|blockvale-logdecrypt)$|/man1/(blockvale-launcher|nativeUpdater)\.1\.gz$')" = 2
check "the studio's .deb holds tessel and blockvale-logdecrypt with their manual pages" \
  test "$(listing "$tools_deb" | grep -cE '/bin/(tessel|blockvale-logdecrypt)$|/man1/(tessel|blockvale-logdecrypt)\.1\.gz$')" = 4
check "the players' .deb marks its bundle as the package manager's" \
  grep -q "/Blockvale.app/Contents/package-managed$" <(listing "$deb")
check "the .tar.gz leaves its bundle to update itself" not_in_archive "/Contents/package-managed$" "$tgz"
entry_link="../lib/blockvale/Blockvale.app/Contents/MacOS/blockvale-launcher"
check "the .tar.gz: bin/blockvale-launcher leads into the bundle" \
  grep -qE "(^| )bin/blockvale-launcher -> $entry_link\$" <(tar tvzf "$tgz")
# Unpacked as the package manager would (files owned by root, folders 755) in a scratch
# root under /tmp, which the second user below can enter.
package_root=$(mktemp -d /tmp/blockvale-e2e-package.XXXXXX)
scratch+=("$package_root")
chmod 755 "$package_root"
dpkg-deb -x "$deb" "$package_root/root"
dpkg-deb -x "$tools_deb" "$package_root/root"
package_launcher="$package_root/root/usr/bin/blockvale-launcher"
package_bundle="$package_root/root/usr/lib/blockvale/Blockvale.app"
check "the .deb: /usr/bin/blockvale-launcher leads into the bundle" test "$(readlink "$package_launcher")" = "$entry_link"
check "the studio's tools run" grep -q "^Usage: tessel " <("$package_root/root/usr/bin/tessel" --help)
tree_sum() { (cd "$1" && find . -exec stat -c '%n %a %u' {} + -type f -exec sha1sum {} + | sort | sha1sum); }
package_sum=$(tree_sum "$package_root/root")

# Started by root through the link on a fresh game folder, it finds its bundle, runs the
# bundle's updater and starts again as the bundle's entry, which runs the core.
publish "$work/releases/bootstrap-795/Blockvale.app" launcher-bootstrap 795
rm -rf "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" && mkdir -p "$TMPDIR"
run_command "$package_launcher"
check "package: started from /usr/bin, the core runs" has "demo core: bootstrap version 795"
check "package: the bundle's updater ran" test -s "$game/updater_log.txt"
check "package: the launcher started again as the bundle's entry" \
  has "demo core: argument 0: $package_bundle/Contents/MacOS/blockvale-launcher"
# Root may write the bundle, and still a newer bootstrap is left to the package manager:
# the core and the runtime update in root's own data folder, nothing under the prefix changes.
publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796
echo "for root" > "$work/releases/core/notes.txt"
publish "$work/releases/core" launcher-core 1.5
run_command "$package_launcher"
check "package, root: the core runs, still of build 795" has "demo core: bootstrap version 795"
check "package, root: the launcher core updated in root's data folder" file_is "$game/launcher/.version" 1.5
check "package, root: nothing under the prefix changed" test "$(tree_sum "$package_root/root")" = "$package_sum"
check "package, root: the log says who updates the launcher" \
  grep -q "was installed by a package manager, which updates it, so it does not update itself" "$game/launcher_log.txt"
check "package, root: the log names the bootstrap left to the package manager" \
  grep -q "Bootstrap 796 is published, but this installation is not changed by this launcher" "$game/launcher_log.txt"

# Another user, who cannot write the root-owned bundle, with a newer bootstrap published: the
# bootstrap is left to the package manager, the core and the runtime go to that user's
# folder, and the next start runs no updater.
if [ "$(id -u)" -eq 0 ]; then
  publish "$work/releases/bootstrap-796/Blockvale.app" launcher-bootstrap 796
  player="$package_root/player"
  player_game="$player/data/blockvale"
  mkdir -p "$player/data" "$player/tmp"
  chown -R 65534:65534 "$player"
  as_player=(setpriv --reuid=65534 --regid=65534 --clear-groups
             env -u XDG_CACHE_HOME HOME="$player" XDG_DATA_HOME="$player/data" TMPDIR="$player/tmp"
             "$package_launcher")
  run_command "${as_player[@]}"
  check "package, another user: the core runs" has "demo core: bootstrap version 795"
  check "package, another user: the launcher core is installed in that user's folder" \
    test -s "$player_game/launcher/.version" -a "$(stat -c %u "$player_game/launcher/liblauncher.so")" = 65534
  check "package, another user: the runtime is installed in that user's folder" \
    test -s "$player_game/runtime/jre-x64/.version" -a "$(stat -c %u "$player_game/runtime/jre-x64/bin/java")" = 65534
  check "package, another user: nothing under the prefix changed" test "$(tree_sum "$package_root/root")" = "$package_sum"
  check "package, another user: downloads were staged in that user's own cache folder" \
    test "$(stat -c %u:%a "$player/.cache/blockvale")" = 65534:700
  check "package, another user: the log says why the launcher does not update itself" \
    grep -q "was installed by a package manager, which updates it" "$player_game/launcher_log.txt"
  check "package, another user: the log names the bootstrap left to the package manager" \
    grep -q "Bootstrap 796 is published, but this installation is not changed by this launcher" \
    "$player_game/launcher_log.txt"
  rm -f "$player_game/updater_log.txt"
  run_command "${as_player[@]}"
  check "package, another user, next start: the core runs" has "demo core: bootstrap version 795"
  check "package, another user, next start: no updater runs" test ! -e "$player_game/updater_log.txt"
  check "package, another user, next start: no update is started" \
    file_lacks "$player_game/launcher_log.txt" "We need to update"
fi

echo "$failures e2e failures"
[ "$failures" -eq 0 ]
