# Runs zel_mapper for run_example.sh and map_images.sh (sourced by both):
# its status lines shown in short as they come, everything it writes kept
# in its home (stdout.txt, stderr.txt), and the stop signals passed on.
#
#   run_mapper MAPPER TASK INPUT HOME
#
# runs MAPPER on TASK (JSON text) with INPUT on its standard input, and sets
# mapper_state to the state of its last status line ("" when it wrote none)
# and mapper_stop to the signal that stopped it ("" when none did).
#
# Signals: zel_mapper runs in a session of its own, so a terminal's Ctrl-C
# (SIGINT to the script's process group) reaches it once, through the
# script, as does a SIGTERM or SIGINT sent to the script's own process. The
# recording and the display ignore both and live on until zel_mapper ends,
# so its last lines are kept and shown. A second signal is passed on too
# (zel_mapper then ends at once) and ends the script at once, by that signal.

# The status lines of standard error, in short: state, progress and the
# tilesets listed so far, each as soon as it comes.
show_status_lines() {
  local line rest state total ids progress
  local status='^\{"output":\[.*\],"progress":\{"total":([-+.0-9eE]+)\},"state":(-?[0-9]+)\}$'
  local id='"id":"([^"]*)"'
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line =~ $status ]] || continue
    total=${BASH_REMATCH[1]} state=${BASH_REMATCH[2]}
    ids="" rest=$line
    while [[ $rest =~ $id ]]; do
      ids+=" ${BASH_REMATCH[1]}"
      rest=${rest#*"${BASH_REMATCH[0]}"}
    done
    if [[ $total == -* ]]; then
      progress=-
    else
      printf -v total '%.6f' "$total"  # 1e-05 as 0.000010, which takes the e2 below
      printf -v progress '%3.0f %%' "${total}e2"
    fi
    printf 'zel_mapper: state %4s  progress %6s  outputs:%s\n' "$state" "$progress" "${ids:- -}"
  done
}

# The state of the last status line of a file of zel_mapper's standard error.
last_state() {
  grep -aE '^\{"output":\[.*\],"progress":\{"total":[-+.0-9eE]+\},"state":-?[0-9]+\}$' -- "$1" |
    tail -n 1 | sed -E 's/.*"state":(-?[0-9]+)\}$/\1/' || true
}

run_mapper() {
  local program=$1 task=$2 input=$3 home=$4
  local fifo_dir fifo rw r w reader
  local signals=() passed=0 caught=0 mapper_done=0 pid
  mapper_state="" mapper_stop="" mapper_pid=""

  # The traps only note each signal; pass_pending passes each on once, as
  # soon as zel_mapper runs. A second signal ends zel_mapper and the script.
  pass_on() {
    caught=1
    signals+=("$1")
    [ -n "$mapper_stop" ] || mapper_stop=$1
    if [ "${#signals[@]}" -ge 2 ] && [ -n "$mapper_pid" ]; then end_now; fi
  }
  # zel_mapper's process only until it has been waited for.
  signal_mapper() { [ "$mapper_done" -eq 1 ] || kill -s "$1" "$mapper_pid" 2>/dev/null || true; }
  # Sent twice, the signal ends zel_mapper whether or not it had the first.
  end_now() {
    local signal=${signals[-1]}
    signal_mapper "$signal"
    signal_mapper "$signal"
    trap - INT TERM
    kill -s "$signal" "$$"
    exit $((128 + $(kill -l "$signal")))
  }
  pass_pending() {
    while [ "$passed" -lt "${#signals[@]}" ]; do
      [ "${#signals[@]}" -lt 2 ] || end_now
      signal_mapper "${signals[$passed]}"
      passed=$((passed + 1))
    done
  }
  trap 'pass_on INT' INT
  trap 'pass_on TERM' TERM

  # A FIFO joins zel_mapper's standard error to the reader; both ends are
  # opened here (the read-write one first, so that neither open waits) and
  # the FIFO is gone before anything runs.
  fifo_dir=$(mktemp -d)
  fifo=$fifo_dir/stderr
  mkfifo "$fifo"
  exec {rw}<>"$fifo" {r}<"$fifo" {w}>"$fifo" {rw}>&-
  rm -rf -- "$fifo_dir"

  # grep hands on each line as it reads it, so the display waits for no block.
  (
    trap '' INT TERM
    export LC_ALL=C
    tee -- "$home/stderr.txt" | grep -a --line-buffered '^{"output":' | show_status_lines
  ) <&"$r" {r}>&- {w}>&- &
  reader=$!
  setsid "$program" --task "$(printf '%s' "$task" | base64 -w0)" <"$input" >"$home/stdout.txt" 2>&"$w" {r}>&- {w}>&- &
  mapper_pid=$!
  exec {r}>&- {w}>&-

  # wait returns early when a signal's trap runs; then it waits again (a
  # process already waited for makes it return at once).
  pass_pending
  for pid in "$mapper_pid" "$reader"; do
    caught=1
    while [ "$caught" -eq 1 ]; do
      caught=0
      wait "$pid" || true
      pass_pending
    done
    mapper_done=1
  done
  trap - INT TERM
  mapper_state=$(last_state "$home/stderr.txt")
}

# The maps' folders in the home.
print_maps() {
  local home=$1
  echo "maps (EPSG:3857 web-map tiles, path z/z_x_y):"
  echo "  DOM, orthophoto, 256 x 256 PNG:           $home/dom"
  echo "  DSM, surface model, 64 x 64 float TIFF:   $home/dsm"
  echo "  point cloud, 3D Tiles:                    $home/dense/tileset.json"
  echo "  log:                                      $home/log.txt"
}
