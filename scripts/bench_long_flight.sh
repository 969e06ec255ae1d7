#!/usr/bin/env bash
# Long flights, timed (Release build): sample_flight's long survey (level
# ground whose texture repeats nowhere) flown for N = 100, 400 and 800 frames,
# mapped live (the records on standard input, all at once) for every N and
# from the dataset file for N = 100 and 400. For each run:
#  - the time per frame over the first 100 frames against the last 100: live,
#    between the log's "located" records; from a file, where the front end
#    locates every frame before the back end starts, the front end's time per
#    frame and the back end's between the frames' "Node:TF" records;
#  - the resident memory when 25 %, 50 %, 75 % and 100 % of the frames have
#    been located (live) or taken in by terrain fusion (file), sampled from
#    /proc every 0.25 s, and the peak (/usr/bin/time).
# SIZES (default "100 400 800") and FILE_SIZES (default "100 400") choose the
# flights; BUILD names the build folder (default build-bench, configured here
# from the release preset, as bench_pipeline.sh does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
jobs=${JOBS:-4}
sizes=${SIZES:-100 400 800}
file_sizes=${FILE_SIZES:-100 400}
bash "$root/scripts/setup.sh"
cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target zel_mapper sample_flight >/dev/null

work="$build/bench-long-flight"
rm -rf "$work" && mkdir -p "$work"
mapper="$build/src/TarnMapping/src/zel_mapper"

# sample RUN_FOLDER PID PATTERN: every 0.25 s while PID lives, a line
# "seconds resident-KiB records" where records counts the log lines that
# hold PATTERN.
sample() {
  local home=$1 pid=$2 pattern=$3 rss count
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    count=$(grep -c -- "$pattern" "$home/log.txt" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$(date +%s.%N) $rss ${count:-0}"
    sleep 0.25
  done >"$home/samples.txt"
}

# run NAME FRAMES DATASET_JSON INPUT PATTERN: one run, sampled.
run() {
  local name=$1 frames=$2 dataset=$3 input=$4 pattern=$5 home="$work/$1"
  mkdir -p "$home"
  local task="{\"home\":\"$home\",\"dataset\":$dataset,\"locate\":{\"method\":\"legacy_sfm\"},\"dense\":{\"method\":\"legacy_pf\"},\"dom\":{},\"dsm\":{}}"
  /usr/bin/time -f "%e %M" -o "$home/time.txt" "$mapper" --task "$(printf '%s' "$task" | base64 -w0)" \
    <"$input" >"$home/stdout.txt" 2>"$home/stderr.txt" &
  local timer=$! pid=""
  for _ in $(seq 400); do
    pid=$(pgrep -P "$timer" | head -n 1 || true)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  [ -n "$pid" ] && sample "$home" "$pid" "$pattern" &
  local sampler=$!
  wait "$timer" || true
  wait "$sampler" || true
  grep '"state":' "$home/stderr.txt" | tail -n 1 | grep -q '"state":12' ||
    { echo "bench: the $name run did not end in state 12" >&2; exit 1; }
  report "$name" "$frames" "$home"
}

# report NAME FRAMES HOME: the figures of one run from its samples.
report() {
  local name=$1 frames=$2 home=$3 seconds peak
  read -r seconds peak <"$home/time.txt"
  local frontend
  frontend=$(awk '/Track time cost = / { t = $0; sub(/.*= /, "", t); track = t / 1000 }
                  /Adjusted [0-9]+ frames with / { t = $0; sub(/.* points in /, "", t); sub(/ s:.*/, "", t); adjust += t }
                  END { printf "%.1f", track + adjust }' "$home/log.txt")
  awk -v name="$name" -v n="$frames" -v s="$seconds" -v peak="$peak" -v fe="$frontend" '
    { t[NR] = $1; rss[NR] = $2; c[NR] = $3 }
    # The first sample by which k records were logged.
    function at(k,   i) { for (i = 1; i <= NR; ++i) if (c[i] >= k) return i; return NR }
    function mib(k) { return sprintf("%d", rss[k] / 1024) }
    # Seconds per record from record a to record b.
    function pace(a, b) { return b > a ? (t[at(b)] - t[at(a)]) / (b - a) : 0 }
    END {
      # The frames that reach the stage (a file job leaves out the frame before each turn).
      m = c[NR]; k = m < 100 ? m : 100
      printf "%s: %d frames, %.1f s", name, n, s
      if (name ~ /^file/) printf " (front end %.1f s, %.2f s per frame)", fe, fe / n
      printf "\n  time per frame%s: first 100 %.2f s, last 100 %.2f s (%d frames %s)\n", (name ~ /^file/ ? " (back end)" : ""),
             pace(1, k), pace(m - k + 1, m), m, (name ~ /^file/ ? "taken in by terrain fusion" : "located")
      printf "  resident memory at 25 %% %s MiB, 50 %% %s MiB, 75 %% %s MiB, 100 %% %s MiB; peak %d MiB\n",
             mib(at(int((m + 3) / 4))), mib(at(int((m + 1) / 2))), mib(at(int((3 * m + 3) / 4))), mib(at(m)), peak / 1024
    }' "$home/samples.txt"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $sizes; do
  survey="$work/long-$n"
  "$build/tools/sample_flight/sample_flight" --survey long --frames "$n" "$survey" >/dev/null
  # The records as a host sends them, one line each.
  jq -c '.[] | {frame: tojson}' "$survey/frames.json" >"$work/live-$n.txt"
  run "live-$n" "$n" '{"live":true,"form":"zel_frame"}' "$work/live-$n.txt" " located with "
  for m in $file_sizes; do
    [ "$m" = "$n" ] || continue
    run "file-$n" "$n" "{\"live\":false,\"form\":\"zel_frame\",\"uri\":\"$survey/frames.json\"}" /dev/null "Node:TF"
  done
done
echo "machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
