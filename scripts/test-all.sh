#!/usr/bin/env bash
# Builds everything and runs every test on both platforms: natively (debug,
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer), for
# Windows (MinGW-w64 cross build, tests under Wine) and, for the foundation,
# the object readers and the loader, for Linux on i386 and AArch64 (cross
# builds, tests under qemu-user).
#
# Installs the needed Debian packages when they are missing and this runs as
# root; otherwise names them and stops. Everything the stages print is kept
# in build/logs/ (see "Logs" below); the closing summary gives each suite's
# passed, failed and skipped cases, the time of each stage and the compile
# cache's hit rate.
#
# Stages: each is a shell function stage_<name> listed in `stages`. All of
# them start at once. Builds take turns in the listed order, one at a time
# with every core (so a cold run on a small machine does not run several
# compilers per core out of memory), and a build that fails stops the builds
# still waiting; tests run beside the builds that follow. To add a stage, write its function with the
# helpers below (configure_preset, build_preset, test_preset) and add its
# name to `stages`.
#
# Environment:
#   VEXA_JOBS              parallel jobs per build and per suite (default:
#                          the cores this process may use)
#   VEXA_STAGES            run only these stages (space-separated names:
#                          debug windows tsan asan_ubsan no_exceptions package)
#   VEXA_APT_LOCK_TIMEOUT  seconds to wait for a held package lock (600)
#   CCACHE_DIR             the compile cache (default ~/.cache/vexa-ccache)
#   WINEPREFIX             the Wine prefix (default build/wine-prefix)
#
# Logs (build/logs/): <preset>.configure.log, <preset>.build.log,
# <preset>.test.log (CTest's console output), <preset>.cases.log (the full
# output of every test of the suite), <preset>.package.log (the install
# check; its steps' own logs are in build/package-<kind>/), <stage>.summary
# (what the closing summary prints for the stage) and ccache-stats.log.
set -u
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib/packages.sh

packages=(
  # the build
  cmake ninja-build gcc g++ make ccache pkg-config
  # tests and benchmarks (googletest: the sources, built for the Windows tests)
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the loader benchmark's comparison (TinyCC's in-process loader)
  libtcc-dev
  # vexarun's start-up benchmark compares with "tcc -run"
  tcc
  # the Windows build and its tests (wine: /usr/bin/wine and wineserver;
  # wine64: the 64-bit loader they start)
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  # object-reader fixtures: compilers of other targets, readelf and objdump
  binutils gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu
  # the Linux i386 and AArch64 builds, their loader fixtures (the targets' GNU
  # ld as the judge of relocated bytes) and their tests under qemu-user
  gcc-i686-linux-gnu g++-i686-linux-gnu binutils-i686-linux-gnu g++-aarch64-linux-gnu
  qemu-user
  # setarch and taskset
  util-linux
)
ensure_packages "${packages[@]}" || exit 1

jobs=${VEXA_JOBS:-$(nproc)}
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vexa-ccache}"
# Paths inside the checkout are hashed relative to it and the working folder
# is not hashed, so another clone of the same tree in another folder (every
# CI run builds a fresh clone) hits the same cache entries.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
export WINEDEBUG=-all
# One Wine prefix (and so one Wine server) per checkout: two checkouts testing
# at once must not share or stop each other's server.
export WINEPREFIX="${WINEPREFIX:-$top/build/wine-prefix}"
export GTEST_COLOR=no

log=$top/build/logs
mkdir -p "$log"
rm -f "$log"/*.summary "$log"/*.rc "$log"/*.counts "$log"/.build-* "$log"/.built-*
# Every compilation of this run, hit or miss, for the hit rate at the end.
export CCACHE_STATSLOG="$log/ccache-stats.log"
rm -f "$CCACHE_STATSLOG"
exec 3>&1 # progress lines go to the terminal while stages write to files

note() { echo "== $*" >&3; }
now() { date +%s; }

# Runs a command with address-space randomisation off: ThreadSanitizer needs
# it on recent kernels, and with it on, about one Wine start in 130 fails
# ("failed to map the shared user data").
norandom() { setarch "$(uname -m)" -R "$@"; }

# configure_preset <preset>
configure_preset() {
  local started
  started=$(now)
  cmake --preset "$1" >"$log/$1.configure.log" 2>&1 || {
    cat "$log/$1.configure.log"; return 1; }
  echo "configure: $(( $(now) - started )) s"
}

# build_preset <preset>: waits for its turn, then builds with every core.
# Stages take their first build turn in the order of `stages`: a stage waits
# until every stage listed before it has built (or ended without building).
build_preset() {
  local preset=$1 asked started rc i
  asked=$(now)
  for (( i = 0; i < stage_index; i++ )); do
    while [ ! -e "$log/.built-$i" ]; do sleep 1; done
  done
  exec 4>>"$log/.build-slot"
  flock 4
  started=$(now)
  if [ -e "$log/.build-failed" ]; then
    exec 4>&-
    touch "$log/.built-$stage_index"
    echo "not built: an earlier build failed"
    return 1
  fi
  note "$preset: building"
  cmake --build "build/$preset" -j "$jobs" >"$log/$preset.build.log" 2>&1
  rc=$?
  [ $rc -ne 0 ] && touch "$log/.build-failed"
  exec 4>&-
  touch "$log/.built-$stage_index"
  echo "build: $(( $(now) - started )) s (after $(( started - asked )) s waiting for its turn)"
  if [ $rc -ne 0 ]; then
    grep -E -B2 -A12 'error|Error' "$log/$preset.build.log" | head -n 120
    note "$preset: build FAILED (build/logs/$preset.build.log)"
    return 1
  fi
}

# test_preset <preset> [command prefix...]: runs the preset's tests (through
# the prefix, such as norandom), keeps their full output and prints the case
# counts and the output of every failed test.
test_preset() {
  local preset=$1 started rc counts
  shift
  started=$(now)
  note "$preset: testing"
  "$@" ctest --test-dir "build/$preset" -j "$jobs" --no-tests=error \
    >"$log/$preset.test.log" 2>&1
  rc=$?
  # The next CTest run in the same folder overwrites this file.
  cp "build/$preset/Testing/Temporary/LastTest.log" "$log/$preset.cases.log" 2>/dev/null ||
    : >"$log/$preset.cases.log"
  read -r passed failed skipped entries < <(awk -v mode=counts \
    -f scripts/lib/suite-cases.awk "$log/$preset.test.log" "$log/$preset.cases.log")
  echo "tests: $(( $(now) - started )) s; $entries CTest entries"
  grep -E 'tests passed|tests failed' "$log/$preset.test.log"
  if [ $rc -ne 0 ]; then
    awk -v mode=failures -v limit=80 -f scripts/lib/suite-cases.awk \
      "$log/$preset.test.log" "$log/$preset.cases.log" | head -n 400
    # Failures before any test ran (a broken test folder, no tests found).
    [ "$entries" -eq 0 ] && tail -n 20 "$log/$preset.test.log"
    [ "$failed" -eq 0 ] && failed=1
  fi
  printf '%s\n' "$passed $failed $skipped" >"$log/$preset.counts"
  note "$preset: $passed passed, $failed failed, $skipped skipped"
  return $rc
}

# configure, build and test one preset
preset_stage() { # <preset> [test command prefix...]
  local preset=$1
  shift
  configure_preset "$preset" && build_preset "$preset" && test_preset "$preset" "$@"
}

# The first Wine start in a fresh prefix creates it; create it (and start the
# persistent server that makes later starts fast) before tests start Wine side
# by side, or several starts race to create it and some fail.
prepare_wine() {
  mkdir -p "$WINEPREFIX"
  norandom wineboot -i >/dev/null 2>&1
  norandom wineserver -p >/dev/null 2>&1
  return 0
}
stop_wine() { wineserver -k >/dev/null 2>&1 || true; } # this prefix's server only

# ---- stages -----------------------------------------------------------------

stage_debug() { preset_stage ci-debug; }
stage_asan_ubsan() { preset_stage ci-asan-ubsan; }
stage_tsan() { preset_stage ci-tsan norandom; }
# The libraries alone, built without exceptions and run-time type
# information, so that nothing in them comes to rely on either.
stage_no_exceptions() {
  configure_preset ci-no-exceptions && build_preset ci-no-exceptions
}
# Linux on i386 and AArch64: the foundation, the object readers and the
# loader (libraries and their tests; the programs are x86-64 only) built by
# the cross compilers, their tests run under qemu-user. One build after the
# other in this stage's turn; the first one's tests run beside the second
# build.
stage_cross() {
  local rc=0 i386_tests
  configure_preset ci-i386 && configure_preset ci-aarch64 || return 1
  build_preset ci-i386 || return 1
  test_preset ci-i386 &
  i386_tests=$!
  build_preset ci-aarch64 && test_preset ci-aarch64 || rc=1
  wait $i386_tests || rc=1
  return $rc
}
stage_windows() {
  prepare_wine &
  local wine=$!
  configure_preset ci-windows && build_preset ci-windows || return 1
  wait $wine
  test_preset ci-windows norandom || return 1
  check_install windows ci-windows norandom
}
# The release build installed into a temporary prefix, and the outside
# projects of examples/ built against it with CMake and with pkg-config.
stage_package() {
  configure_preset ci-release && build_preset ci-release &&
    check_install native ci-release
}

# check_install <native|windows> <preset> [command prefix...]
check_install() {
  local kind=$1 preset=$2 started
  shift 2
  started=$(now)
  note "$preset: checking the installed package"
  "$@" tests/package/check-install.sh "$kind" "build/$preset" "$top/build/package-$kind" \
    >"$log/$preset.package.log" 2>&1 || {
      cat "$log/$preset.package.log"; return 1; }
  echo "install check: $(( $(now) - started )) s; $(tail -n 1 "$log/$preset.package.log")"
}

# In this order they take their turns to build: the debug build first, as it
# finds compile errors soonest; the Windows and ThreadSanitizer suites, the
# slowest to test, early.
stages=(debug windows tsan asan_ubsan cross no_exceptions package)
[ -n "${VEXA_STAGES:-}" ] && read -r -a stages <<<"$VEXA_STAGES"

# ---- run --------------------------------------------------------------------

trap stop_wine EXIT
total_start=$(now)
pids=()
for s in "${stages[@]}"; do
  if ! declare -F "stage_$s" >/dev/null; then
    echo "no such stage: $s" >&2
    exit 2
  fi
done
for stage_index in "${!stages[@]}"; do
  s=${stages[$stage_index]}
  (
    start=$(now)
    "stage_$s" >"$log/$s.summary" 2>&1
    rc=$?
    touch "$log/.built-$stage_index" # its turn is over, built or not
    echo "stage took $(( $(now) - start )) s" >>"$log/$s.summary"
    echo $rc >"$log/$s.rc"
  ) &
  pids+=($!)
done
wait "${pids[@]}"
stop_wine

failed_stages=()
total_passed=0 total_failed=0 total_skipped=0
for s in "${stages[@]}"; do
  rc=$(cat "$log/$s.rc" 2>/dev/null || echo 1)
  echo "-- $s$([ "$rc" -ne 0 ] && echo ' (FAILED)'):"
  sed 's/^/   /' "$log/$s.summary"
  [ "$rc" -ne 0 ] && failed_stages+=("$s")
done

echo "-- cases per suite:"
for f in "$log"/*.counts; do
  [ -e "$f" ] || continue
  read -r p fl sk <"$f"
  printf '   %-16s %6d passed, %d failed, %d skipped\n' "$(basename "$f" .counts)" "$p" "$fl" "$sk"
  total_passed=$(( total_passed + p )) total_failed=$(( total_failed + fl ))
  total_skipped=$(( total_skipped + sk ))
done
rm -f "$log"/*.counts

if [ -s "$CCACHE_STATSLOG" ]; then
  hits=$(ccache --show-log-stats 2>/dev/null | sed -n 's/^ *Hits: *\(.*\)/\1/p' | head -n 1)
  echo "== compile cache hits: ${hits:-unknown} (cache $CCACHE_DIR)"
else
  echo "== compile cache: nothing was compiled"
fi
echo "== all stages took $(( $(now) - total_start )) s"
if [ ${#failed_stages[@]} -ne 0 ]; then
  echo "FAILED: ${failed_stages[*]}"
  echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
  exit 1
fi
echo "all suites passed"
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
