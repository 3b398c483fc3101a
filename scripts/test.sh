#!/usr/bin/env bash
# Installs what is missing, checks the layout against .clang-format, builds
# with AddressSanitizer and UBSan (warnings are errors), builds the module and
# the card simulator once more with clang and every target once more with g++
# and no sanitizer (warnings are errors, nothing run), starts pcscd with the
# project's reader configuration and runs every test through CTest.
#
# The end-to-end tests start the pcscd lanes 1.. they take (scripts/pcscd.sh,
# tests/support/cardsim_harness.h); the lanes this run started are stopped
# when it ends, passed, failed or interrupted: those of its build's CTest
# lanes (pcscd_lanes.json of the build tree) that were not running when it
# began. Any other lane is left running, whoever started it meanwhile
# (another build tree's tests, another user's run), and so is lane 0, the
# machine's pcscd with the project's readers that applications and
# scripts/demo.sh use, also when this run started it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

lanes_before=
own_lanes=
fuzz_pid=
lanes_known=0

# The lanes K > 0 the tests of build tree $1 may take, one a line: the ids of
# the CTest resource "pcscd_lanes" its configuration wrote
# (tests/CMakeLists.txt). None where its tests all take turns on lane 0.
build_test_lanes() {
  local spec=$1/pcscd_lanes.json
  [ -f "$spec" ] || return 0
  grep -o '"id": *"[0-9]*"' "$spec" | grep -o '[0-9][0-9]*' | grep -vx 0 || true
}

# What finish needs to know before the tests of build tree $1 run: the lanes
# they may start, and which of those already run (someone else's, or kept
# from an earlier run: not this run's to stop).
note_lanes_at_start() {
  own_lanes=$(build_test_lanes "$1")
  lanes_before=$(bash scripts/pcscd.sh lanes)
  lanes_known=1
}

finish() {
  local status=$? lane
  trap - EXIT INT TERM
  if [ -n "$fuzz_pid" ] && kill -0 "$fuzz_pid" 2>/dev/null; then
    kill -- "-$fuzz_pid" 2>/dev/null || true
    wait "$fuzz_pid" 2>/dev/null || true
  fi
  if ((lanes_known)); then
    for lane in $(bash scripts/pcscd.sh lanes 2>/dev/null); do
      grep -qx "$lane" <<<"$own_lanes" || continue
      grep -qx "$lane" <<<"$lanes_before" && continue
      # The lane's test lock first (the name cardsim_harness.cpp gives it): a
      # test of another build tree that holds the lane ends its turn before.
      flock -w 300 "/tmp/tessvik-pcscd-tests.lane-$lane.lock" bash scripts/pcscd.sh stop --lane "$lane" ||
        echo "test.sh: pcscd lane $lane could not be stopped" >&2
    done
  fi
  exit "$status"
}

# Sourced (tests/scripts/test_sh_lanes_test.sh): the functions only.
[[ "${BASH_SOURCE[0]}" == "$0" ]] || return 0

trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bash scripts/deps.sh

# A layout difference fails the run, but only at the end: the builds and the
# tests still run and report.
format_failed=0
bash scripts/format.sh --check || format_failed=1

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build=${BUILD_DIR:-build-asan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSVIK_SANITIZE=ON -DTESSVIK_TESTS=ON \
  -DTESSVIK_WERROR=ON "${launcher[@]}"
cmake --build "$build" -j"$(nproc)"

# clang finds other warnings than g++: the module and the simulator build
# warning-free with both.
clang_build=${CLANG_BUILD_DIR:-build-clang}
CC=clang CXX=clang++ cmake -S . -B "$clang_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSVIK_TESTS=OFF \
  -DTESSVIK_TRAY=OFF -DTESSVIK_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$clang_build" -j"$(nproc)" --target Tessvik cardsim

# The build a user gets with the default options (g++, no sanitizer, tests and
# tray included) shows warnings the sanitizer build does not: every target is
# compiled once more that way, warnings as errors, and not run. No debug
# information: it changes no warning.
plain_build=${PLAIN_BUILD_DIR:-build-warnings}
cmake -S . -B "$plain_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DTESSVIK_TESTS=ON -DTESSVIK_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$plain_build" -j"$(nproc)"

if [ -f scripts/pcscd.sh ]; then
  bash scripts/pcscd.sh start
  note_lanes_at_start "$build"
fi

# The libFuzzer targets, briefly (longer runs by hand: tests/fuzz/run.sh
# SECONDS), alongside the tests: most of the suite's time goes to tests that
# take turns with the simulated card, so the cores have room for it. clang
# comes with scripts/deps.sh; without it the run fails.
# A session of its own, so that an early end stops its compilers and targets
# together.
FUZZ_BUILD_DIR="$build/fuzz" setsid bash tests/fuzz/run.sh 20 >"$build/fuzz.log" 2>&1 &
fuzz_pid=$!

tests_failed=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 || tests_failed=1

if ! wait "$fuzz_pid"; then
  tail -40 "$build/fuzz.log"
  echo "fuzzing failed (log: $build/fuzz.log)"
  exit 1
fi
echo "fuzz targets ran clean (log: $build/fuzz.log)"
if ((tests_failed)); then
  echo "tests failed" >&2
  exit 1
fi

if ((format_failed)); then
  echo "the files listed above differ from .clang-format: scripts/format.sh --fix" >&2
  exit 1
fi
