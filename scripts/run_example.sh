#!/usr/bin/env bash
# Builds zel_mapper and its demo tools, writes the small sample survey under
# build/, runs zel_mapper on it (a file dataset) showing its status lines as
# they come, then prints where the maps are and writes preview pictures of
# them. ZEL_MAPPER, SAMPLE_FLIGHT and MAP_PREVIEW name the programs to run
# instead; BUILD (default build/) is where the survey, the home and the
# previews are written.
#
# Exit status: 0 when zel_mapper ends in state 12; 1 when it ends in any
# other state (13 after Ctrl-C or SIGTERM, which are passed on to it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/mapper_job.sh"
build=${BUILD:-$root/build}
mapper=${ZEL_MAPPER:-$build/src/TarnMapping/src/zel_mapper}
sample_flight=${SAMPLE_FLIGHT:-$build/tools/sample_flight/sample_flight}
map_preview=${MAP_PREVIEW:-$build/tools/map_preview/map_preview}
if [ -z "${ZEL_MAPPER:-}" ] || [ -z "${SAMPLE_FLIGHT:-}" ] || [ -z "${MAP_PREVIEW:-}" ]; then
  bash "$root/scripts/setup.sh"
  cmake -S "$root" --preset release -B "$build" -DZEL_BUILD_TESTS=OFF -DZEL_TEST_HOOKS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target zel_mapper sample_flight map_preview
fi

survey="$build/example-survey"
"$sample_flight" --survey small "$survey" >/dev/null
echo "survey: 12 frames of 1368 x 912 pixels in $survey (ground truth in $survey/truth)"

home="$build/example-home"
rm -rf "$home"
mkdir -p "$home"
task=$(sed "s#@HOME@#$home#g; s#@FLIGHT@#$survey#g" "$root/examples/task.json")

# Status lines in short: state, progress and the tilesets listed so far. The
# start-up echo, standard error whole and the log lines stay in
# $home/stdout.txt, $home/stderr.txt and $home/log.txt.
run_mapper "$mapper" "$task" /dev/null "$home"

echo
if [ "$mapper_state" = 13 ]; then
  echo "run_example: zel_mapper was stopped${mapper_stop:+ by SIG$mapper_stop} and ended in state 13:" \
    "the maps hold the frames handed on before the stop" >&2
  print_maps "$home"
  exit 1
fi
if [ "$mapper_state" != 12 ]; then
  echo "run_example: zel_mapper ended in state ${mapper_state:-none}; see $home/log.txt and $home/stderr.txt" >&2
  exit 1
fi
print_maps "$home"
echo "previews (finest zoom, stitched by map_preview):"
"$map_preview" "$home/dom" "$home/dsm" "$build/example-preview" | sed 's/^/  /'
