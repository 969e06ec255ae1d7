#!/usr/bin/env bash
# Times the end of a job: from the last frame that terrain fusion takes in
# ("Frame (N):: Node:TF") to the final status line, and, within it, from the
# components' release ("both frontend and backend is reset.") to the final
# state ("Task processed in ...", logged as it is set), where the job syncs
# its file systems and judges its tilesets; the main loop writes the final
# line at its next pass, up to 0.5 s later. Each line of zel_mapper's
# standard error is stamped as it arrives.
#  - the small survey from its dataset file, RUNS times (default 3);
#  - the real flight (FLIGHT, default ../shared/data/brighton-beach beside
#    the checkout; left out where absent) through scripts/map_images.sh,
#    live and with --file.
# ZEL_MAPPER names the zel_mapper to time (to compare two builds); otherwise
# it is built from the release preset in BUILD (default build-bench), with
# sample_flight and image_meta.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
jobs=${JOBS:-4}
runs=${RUNS:-3}
flight=${FLIGHT:-$root/../shared/data/brighton-beach}
bash "$root/scripts/setup.sh"
cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target zel_mapper sample_flight image_meta >/dev/null
mapper=${ZEL_MAPPER:-$build/src/TarnMapping/src/zel_mapper}
meta=$build/image_meta/image_meta

work="$build/bench-job-end"
rm -rf "$work" && mkdir -p "$work"
"$build/tools/sample_flight/sample_flight" --survey small "$work/survey" >/dev/null

# zel_mapper with each line of its standard error passed on and stamped
# (seconds) into $ZEL_BENCH_STAMPS.
stamped="$work/stamped_mapper.sh"
cat >"$stamped" <<'EOF'
#!/usr/bin/env bash
exec "$ZEL_BENCH_MAPPER" "$@" 2> >(perl -MTime::HiRes=time -e '
  $| = 1; open(my $o, ">", $ENV{ZEL_BENCH_STAMPS}) or die "$ENV{ZEL_BENCH_STAMPS}: $!";
  $o->autoflush(1);
  while (my $l = <STDIN>) { printf $o "%.3f %s", time, $l; print STDERR $l }')
EOF
chmod +x "$stamped"
export ZEL_BENCH_MAPPER=$mapper

# The two spans of a stamped standard error, in seconds, and the final state.
spans() {
  awk '
    / Frame \([0-9]+\):: Node:TF$/ { last = $1 }
    / both frontend and backend is reset\.$/ { reset = $1 }
    / Task processed in / { done = $1 }
    /^[0-9.]+ \{"output":/ { final = $1; state = $0; sub(/.*"state":/, "", state); sub(/}.*/, "", state) }
    END { printf "last frame to final line %.2f s; release to final state %.3f s; state %s", final - last, done - reset, state }
  ' "$1"
}

printf 'zel_mapper: %s\n' "$mapper"
for i in $(seq 1 "$runs"); do
  home="$work/small-$i"
  mkdir -p "$home"
  task="{\"home\":\"$home\",\"dataset\":{\"form\":\"zel_frame\",\"uri\":\"$work/survey/frames.json\"},\"locate\":{\"method\":\"legacy_sfm\"},\"dense\":{\"method\":\"legacy_pf\"},\"dom\":{},\"dsm\":{}}"
  ZEL_BENCH_STAMPS="$home/stamps.txt" "$stamped" --task "$(printf '%s' "$task" | base64 -w0)" </dev/null \
    >/dev/null 2>/dev/null
  printf 'small survey, run %d: %s\n' "$i" "$(spans "$home/stamps.txt")"
done

if [ -d "$flight" ]; then
  for mode in live file; do
    home="$work/real-$mode"
    extra=()
    [ "$mode" = file ] && extra=(--file)
    ZEL_BENCH_STAMPS="$work/real-$mode.stamps" ZEL_MAPPER="$stamped" IMAGE_META="$meta" \
      bash "$root/scripts/map_images.sh" "$flight" "$home" --fx 2310 --cx 2000 --cy 1125 "${extra[@]}" >/dev/null 2>&1 || true
    printf 'real flight, %s: %s\n' "$mode" "$(spans "$work/real-$mode.stamps")"
  done
else
  echo "real flight: $flight is absent, left out"
fi
