#!/usr/bin/env bash
# scripts/test.sh, as it ends, stops only the pcscd lanes its own tests may
# have started: the lanes K > 0 of its build's CTest resource file that were
# not running when it began. A lane another process started meanwhile
# (another build tree's tests, another user's run) keeps running.
#   test_sh_lanes_test.sh
# No pcscd is started: the lanes live in a state directory of their own
# (TESSVIK_PCSCD_DIR), each run by a stand-in process that scripts/pcscd.sh
# takes for its pcscd, and test.sh's own start and end steps run on them.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
export TESSVIK_PCSCD_DIR=$work/pcscd
mkfifo "$work/never"
helpers=()
cleanup() {
  bash "$src/scripts/pcscd.sh" stop >/dev/null 2>&1 || true
  local pid
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The functions of test.sh (it changes to the source tree).
source "$src/scripts/test.sh"

# Lane $1's pcscd as scripts/pcscd.sh knows its own: the pid file names a
# process whose command line has "-c <the lane's configuration>". A helper
# shell waits for it, so it is gone as soon as it is stopped; it says on a
# pipe of the lane's own when the pid file is in place.
start_fake_lane() {
  local dir=$TESSVIK_PCSCD_DIR/lane-$1 ready=$work/ready-$1 answer=
  mkdir -p "$dir"
  mkfifo "$ready"
  # Opened for reading and writing: the open does not wait for the helper,
  # and the read below waits at most 10 s for its word.
  exec {ready_fd}<>"$ready"
  (
    bash -c 'read -r -t 300 _ <>"$1"' fake-pcscd "$work/never" -c "$dir/reader.conf.d" &
    echo $! >"$dir/pcscd.pid"
    echo started >"$ready"
    wait
  ) &
  helpers+=($!)
  read -r -t 10 -u "$ready_fd" answer || true
  exec {ready_fd}<&-
  rm -f "$ready"
  [ "$answer" = started ] && return 0
  echo "the stand-in of lane $1 did not start"
  exit 1
}

running_lanes() { bash scripts/pcscd.sh lanes | sort -n | paste -sd' ' -; }

fail=0
# build's lanes (pcscd_lanes.json ids; "-": no file) | running when test.sh
# begins | started while it runs | running after it ended. Lane numbers no
# build uses, so that test.sh's wait for a lane's test lock (in /tmp, shared
# by every build tree) never waits for a real test.
cases=(
  "61 62 63 64|62 69|61 64 68|62 68 69"
  "61 62|61|62 63 69|61 63 69"
  "0||61 62|61 62"
  "-||61 62|61 62"
)
for case in "${cases[@]}"; do
  IFS='|' read -r own before during want <<<"$case"
  build=$work/build
  rm -rf "$build"
  mkdir -p "$build"
  if [ "$own" != - ]; then
    entries=
    for lane in $own; do entries+="${entries:+,}{\"id\": \"$lane\", \"slots\": 1}"; done
    printf '{"version": {"major": 1, "minor": 0},\n "local": [{"pcscd_lanes": [%s]}]}\n' \
      "$entries" >"$build/pcscd_lanes.json"
  fi
  for lane in $before; do start_fake_lane "$lane"; done
  rc=0
  (
    note_lanes_at_start "$build"
    for lane in $during; do start_fake_lane "$lane"; done
    trap finish EXIT
    exit 3
  ) || rc=$?
  got=$(running_lanes)
  if [ "$got" != "$want" ]; then
    echo "FAIL: build lanes [$own], running before [$before], started meanwhile [$during]:" \
      "running after [$got], expected [$want]"
    fail=1
  fi
  [ "$rc" = 3 ] || { echo "FAIL: test.sh ended with $rc, not the status of its run (3)"; fail=1; }
  bash scripts/pcscd.sh stop
done
[ "$fail" = 0 ] && echo "test.sh stopped exactly the lanes of its own build it started"
exit "$fail"
