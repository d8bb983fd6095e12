# Workloads the scripts share (sourced): many small files, and the changes the delta rows
# make to a JDK.
# shellcheck shell=bash

# change_spread FILE: 1 % of FILE overwritten with random bytes, in 64 places of equal size
# spread over it.
change_spread() {
  local size piece i
  size=$(stat -c %s "$1")
  piece=$((size / 100 / 64))
  for i in $(seq 0 63); do
    head -c "$piece" /dev/urandom | dd of="$1" bs=1 seek=$((size / 64 * i + size / 128)) conv=notrunc 2>/dev/null
  done
}

# nearest_1mb FOLDER: the path (inside FOLDER) of its file whose size is nearest 1 MB.
nearest_1mb() {
  find "$1" -type f -printf '%s %P\n' | awk '{ d = $1 - 1000000; if (d < 0) d = -d; print d, $2 }' | sort -n |
    head -n 1 | cut -d' ' -f2-
}

# change_middle FILE: 1,000 random bytes in the middle of FILE.
change_middle() {
  head -c 1000 /dev/urandom | dd of="$1" bs=1 seek=$(($(stat -c %s "$1") / 2)) conv=notrunc 2>/dev/null
}

make_files() {  # make_files FOLDER COUNT: COUNT files of 4 KiB, 1,000 a folder
  python3 - "$1" "$2" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, str(i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, str(i % 1000)), "wb") as f:
        f.write(os.urandom(4096))
PY
}
