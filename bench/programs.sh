# Sourced by the benchmarks of the update path: builds the updater and tessel for a loopback
# product manifest on a free port.
#   build_programs FOLDER: sets port, base, product, tessel, updater and version
# configure_updater SOURCE BUILD PRODUCT_URL: a Release build folder of SOURCE whose updater asks
# that product manifest (a folder made for another source tree is made anew).
configure_updater() {
  local source
  source=$(cd "$1" && pwd -P) || return
  if [ -f "$2/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$source" "$2/CMakeCache.txt"; then
    rm -rf "$2"
  fi
  cmake -S "$source" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBLOCKVALE_BUILD_TESTS=OFF \
    -DBLOCKVALE_BUILD_BENCH=OFF -DBLOCKVALE_MANIFEST_URL="$3" >/dev/null
}
# build_updater SOURCE BUILD PRODUCT_URL: that folder's nativeUpdater built; prints its path, and
# fails when the build does (errexit does not reach into a command substitution).
build_updater() {
  configure_updater "$@" && cmake --build "$2" --target nativeUpdater >/dev/null && echo "$2/src/app/nativeUpdater"
}
build_programs() {
  port=$(free_port)
  base="http://127.0.0.1:$port"
  product="$base/v1/products/launcher/$(printf 'blockvale-bench' | sha1sum | cut -c1-40)/linux.json"
  configure_updater "$top" "$1" "$product"
  cmake --build "$1" --target nativeUpdater tessel >/dev/null
  tessel="$1/tools/tessel/tessel"
  updater="$1/src/app/nativeUpdater"
  version=$(grep -E '^BLOCKVALE_VERSION:' "$1/CMakeCache.txt" | cut -d= -f2)
}
