# Fresh installs of 20,000, 100,000 and 200,000 files of 4 KiB: time against curl 16 at a
# time + sha1sum, peak memory, and the plot of both against the number of files
# (docs/scale.png). Sourced by update_path.sh, whose workloads, server and helpers it uses.
#   SCALE_RUNS (default 3): runs of each size, alternating ours and curl; medians are printed
# shellcheck shell=bash

scale_runs=${SCALE_RUNS:-3}
# shellcheck source=workloads.sh
source "$top/bench/workloads.sh"
for n in 100000 200000; do
  rm -rf "$work/scale$n" && make_files "$work/scale$n" "$n"
  publish "$bootstrap_empty" launcher-bootstrap "$version" "scale$n" >/dev/null
  publish "$work/core" launcher-core 1 "scale$n" >/dev/null
  curl_config "$(publish "$work/scale$n" jre-x64 17 "scale$n" --lzma never)" raw "$work/scale$n.curl"
done

# Each timed run starts once the disk has written out what came before it (settle, in
# update_path.sh): 200,000 files removed and left to the writeback of the next run cost it
# seconds.
scale_row() {  # scale_row N CHANNEL CURL_CONFIG RUNS: prints "N ours curl memory"
  local o=() b=()
  for _ in $(seq "$4"); do
    unfresh && settle
    o+=("$(seconds fresh "$2")")
    unfetch && settle
    b+=("$(seconds baseline_raw "$3" 16)")
  done
  echo "$1 $(printf '%s\n' "${o[@]}" | median) $(printf '%s\n' "${b[@]}" | median) $(peak_memory "$2")"
}
{
  scale_row 20000 small "$work/small.curl" "$scale_runs"
  scale_row 100000 scale100000 "$work/scale100000.curl" "$scale_runs"
  scale_row 200000 scale200000 "$work/scale200000.curl" "$scale_runs"
} > "$work/scale.dat"
while read -r n ours curl memory; do
  printf '%-34s %9.3fs %9.3fs %7.2f %7s   peak %.1f MiB (target %s)\n' "fresh install, $n small files" "$ours" "$curl" \
    "$(echo "$ours / $curl" | bc -l)" "$([ "$n" -eq 20000 ] && echo 1.0 || echo -)" "$memory" \
    "$([ "$n" -le 20000 ] && echo 64 || echo 256) MiB"
done < "$work/scale.dat"
# Beside ours, curl's own growth in the same run: what the machine's file creation costs.
growth() { awk -v c="$1" '$1 == 20000 { a = $c } $1 == 200000 { b = $c } END { printf "%.2f", b / a }' "$work/scale.dat"; }
printf '%-34s %9s %10s %18s\n' "200,000 files / 20,000 files, time" "$(growth 2)" "$(growth 3)" "target 10.5"

gnuplot <<PLOT
set terminal pngcairo size 720,420 font "DejaVu Sans,10"
set output "$top/docs/scale.png"
set title "Fresh install of N files of 4 KiB (nginx on loopback)"
set xlabel "files"
set ylabel "seconds"
set y2label "peak resident MiB"
set ytics nomirror
set y2tics
set key left top
set format x "%.0s%c"
set grid
plot "$work/scale.dat" using 1:2 with linespoints lw 2 title "ours, time", \
     "$work/scale.dat" using 1:3 with linespoints lw 2 title "curl 16 at a time + sha1sum, time", \
     "$work/scale.dat" using 1:4 axes x1y2 with linespoints lw 2 dt 2 title "ours, peak memory"
PLOT
echo "plot: $top/docs/scale.png"
