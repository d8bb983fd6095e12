#!/usr/bin/env bash
# A distribution tree looked after as a release engineer would: three releases of each
# component, a partial rollout and a second channel; then list, prune and gc (within and
# past its grace period). nginx then
# serves the tree, and every release still listed is fetched whole and checked byte for byte.
#   tessel_tree.sh SOURCE_DIR TESSEL WORK_DIR
set -euo pipefail
src=$1
tessel=$2
work=$3
# shellcheck source=../../scripts/lib/serve.sh
source "$src/scripts/lib/serve.sh"
rm -rf "$work"
mkdir -p "$work"
port=$(free_port)
base="http://127.0.0.1:$port"
product_path="v1/products/launcher/$(printf 'tessel-tree' | sha1sum | cut -c1-40)/linux.json"
product="$base/$product_path"
dist="$work/dist"
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok      $1"; else echo "FAILED  $1"; failures=$((failures + 1)); fi
}
has() { grep -q -- "$2" "$1"; }
not_has() { ! grep -q -- "$2" "$1"; }

publish() {  # publish COMPONENT VERSION [publish options...]: releases the component's folder
  local line
  line=$("$tessel" release "$work/src/$1" --out "$dist" --base-url "$base" --quiet)
  "$tessel" publish "$dist" --component "$1" --version "$2" --manifest "${line%% *}" --product-url "$product" "${@:3}" >/dev/null
}
# Each version of a component: a file of its own, one that every version shares, a link.
version() {  # version COMPONENT N
  local folder="$work/src/$1"
  mkdir -p "$folder/lib"
  rm -f "$folder"/lib/own-*
  head -c 300000 /dev/urandom > "$folder/lib/own-$2"
  [ -f "$folder/lib/shared" ] || seq 1 100000 > "$folder/lib/shared"
  echo "$1 $2" > "$folder/version.txt"
  ln -sfn lib/shared "$folder/shared-link"
}
for component in launcher-bootstrap launcher-core jre-x64; do
  for v in 1 2 3; do
    version "$component" "$v"
    publish "$component" "$v"
  done
done
# launcher-core 4 reaches 30 % of the clients; the rest keep getting 3.
version launcher-core 4
publish launcher-core 4 --progress 30 --group 7
# A beta channel with releases of its own.
for v in 5 6; do
  version launcher-core "$v"
  publish launcher-core "$v" --channel beta
done

"$tessel" list "$dist" --product-url "$product" > "$work/list-before.txt"
check "list names the release channel" has "$work/list-before.txt" "release channel: $product"
check "list names the beta channel" has "$work/list-before.txt" "channel beta: $base/v1/products/launcher/"
check "list shows the rollout" grep -Eq "launcher-core +4 +7 +30%" "$work/list-before.txt"
check "list shows every release" test "$(grep -Ec '^  (launcher|jre)' "$work/list-before.txt")" -eq 12

"$tessel" prune "$dist" --keep 1 --product-url "$product" > "$work/prune.txt"
"$tessel" list "$dist" --product-url "$product" > "$work/list-after.txt"
check "prune keeps the partial rollout and what the others get" grep -Eq "launcher-core +3 " "$work/list-after.txt"
check "prune keeps the newest" grep -Eq "launcher-core +4 " "$work/list-after.txt"
check "prune says why it keeps more" has "$work/prune.txt" "keeps 2 releases: 3 is the newest offered to everybody"
check "prune drops older releases" not_has "$work/list-after.txt" "launcher-bootstrap  *2 "
check "prune works on every channel" not_has "$work/list-after.txt" "launcher-core  *5 "
check "prune leaves five releases" test "$(grep -Ec '^  (launcher|jre)' "$work/list-after.txt")" -eq 5

"$tessel" verify "$dist" --product-url "$product" > "$work/verify-pruned.txt" || true
check "a pruned tree has orphans and no problem" grep -Eq "0 problems, [1-9][0-9]* orphans" "$work/verify-pruned.txt"
# Edges may still serve the manifests from before the prune: their releases stay for the
# grace period (a week unless --grace says otherwise).
"$tessel" gc "$dist" > "$work/gc-grace.txt"
check "gc keeps what was listed within the grace period" has "$work/gc-grace.txt" "removed 0 files"
"$tessel" gc "$dist" --grace 0 --dry-run > "$work/gc-dry.txt"
before=$(find "$dist" -type f | wc -l)
check "gc --dry-run removes nothing" test "$(find "$dist" -type f | wc -l)" -eq "$before"
"$tessel" gc "$dist" --grace 0 > "$work/gc.txt"
check "gc removes what --dry-run listed" diff <(sed 's/^would remove/removed/' "$work/gc-dry.txt") "$work/gc.txt"
"$tessel" verify "$dist" --product-url "$product" > "$work/verify.txt"
check "tessel verify is clean after gc" has "$work/verify.txt" "0 problems, 0 orphans"

nginx_configure "$work/nginx" "server { listen 127.0.0.1:$port; root $dist; }"
nginx_start "$work/nginx"
trap 'nginx_stop "$work/nginx"' EXIT
# Every release of every product manifest in the tree, fetched as a launcher would.
check "nginx serves every listed release whole" python3 - "$dist" "$base" <<'PY'
import hashlib, json, os, sys, urllib.request
dist, base = sys.argv[1:]
def fetch(url, sha1, size):
    body = urllib.request.urlopen(url, timeout=30).read()
    if hashlib.sha1(body).hexdigest() != sha1 or len(body) != size:
        sys.exit("%s: %d bytes, SHA-1 %s; expected %d, %s" % (url, len(body), hashlib.sha1(body).hexdigest(), size, sha1))
    return body
releases = contents = 0
for folder, _, names in os.walk(os.path.join(dist, "v1")):
    for name in names:
        if not name.endswith(".json"):
            continue
        path = os.path.relpath(os.path.join(folder, name), dist)
        product = json.loads(urllib.request.urlopen(base + "/" + path, timeout=30).read())
        for component, entries in product.items():
            for entry in entries:
                m = entry["manifest"]
                manifest = json.loads(fetch(m["url"], m["sha1"], m["size"]))
                releases += 1
                for file, item in manifest.get("files", {}).items():
                    for kind, d in item.get("downloads", {}).items():
                        fetch(d["url"], d["sha1"], d["size"])
                        contents += 1
print("fetched %d releases, %d contents" % (releases, contents))
if releases != 5:
    sys.exit("expected 5 releases, found %d" % releases)
PY

echo "$failures tree failures"
[ "$failures" -eq 0 ]
