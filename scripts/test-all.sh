#!/usr/bin/env bash
# Builds everything and runs every test on both platforms: natively (debug,
# then AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer)
# and for Windows (MinGW-w64 cross build, tests under Wine).
#
# Installs the needed Debian packages when they are missing and this runs as
# root; otherwise names them and stops. Prints the time of each stage.
set -u
cd "$(dirname "$0")/.."
top=$(pwd)

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev
          ccache g++-mingw-w64-x86-64-posix wine64 gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null || {
      echo "package installation failed: ${missing[*]}" >&2; exit 1; }
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vexa-ccache}"
# Paths inside the checkout are hashed relative to it, so another clone of the
# same tree in another folder hits the same cache entries.
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
export WINEDEBUG=-all
# One Wine prefix (and so one Wine server) per checkout: two checkouts testing
# at once must not share or stop each other's server.
export WINEPREFIX="${WINEPREFIX:-$top/build/wine-prefix}"
export GTEST_COLOR=no

log=$top/build/logs
mkdir -p "$log"
stage_start=0
stage() { stage_name=$1; stage_start=$(date +%s); echo "== $stage_name"; }
stage_done() { echo "== $stage_name took $(( $(date +%s) - stage_start )) s"; }

build() { # preset
  cmake --preset "$1" >"$log/$1.configure.log" 2>&1 || { cat "$log/$1.configure.log"; return 1; }
  cmake --build "build/$1" -j "$jobs" >"$log/$1.build.log" 2>&1 || {
    grep -E -B2 -A12 'error|Error' "$log/$1.build.log" | head -n 120; return 1; }
}

# Runs one suite and keeps only CTest's summary (failures in full).
run_suite() { # preset [ctest args...]
  local preset=$1; shift
  ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure --no-tests=error "$@" \
    >"$log/$preset.test.log" 2>&1
  local rc=$?
  echo "-- $preset:"
  if [ $rc -ne 0 ]; then
    # The list of failed tests, then each one again on its own so its output
    # is not interleaved with the others'.
    sed -n '/The following tests FAILED/,$p' "$log/$preset.test.log"
    ctest --test-dir "build/$preset" --rerun-failed --output-on-failure "$@" 2>&1 |
      grep -v -E '^ *Start |Passed' | head -n 150
  fi
  grep -E 'tests passed|tests failed|Total Test time' "$log/$preset.test.log"
  return $rc
}

failed=0
total_start=$(date +%s)

stage "native debug build"
build ci-debug || exit 1
stage_done

stage "sanitizer and Windows builds"
build ci-asan-ubsan || exit 1
build ci-tsan || exit 1
build ci-windows || exit 1
stage_done

stage "tests (native, asan-ubsan, tsan, windows under Wine)"
# A fresh prefix is created by the first Wine start; create it (and start the
# persistent server) before tests start Wine side by side, or several starts
# race to create it and some fail.
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 || true
# Independent suites run side by side; each writes its own log.
run_suite ci-debug > "$log/summary.debug" 2>&1 & p1=$!
run_suite ci-asan-ubsan > "$log/summary.asan" 2>&1 & p2=$!
setarch "$(uname -m)" -R bash -c "$(declare -f run_suite); log='$log' jobs='$jobs' run_suite ci-tsan" \
  > "$log/summary.tsan" 2>&1 & p3=$!
# Wine sometimes fails to start with address-space randomisation on.
setarch "$(uname -m)" -R bash -c "$(declare -f run_suite); log='$log' jobs='$jobs' run_suite ci-windows" \
  > "$log/summary.windows" 2>&1 & p4=$!
for p in $p1 $p2 $p3 $p4; do wait "$p" || failed=1; done
wineserver -k >/dev/null 2>&1 || true
cat "$log/summary.debug" "$log/summary.asan" "$log/summary.tsan" "$log/summary.windows"
stage_done

echo "== all stages took $(( $(date +%s) - total_start )) s"
if [ $failed -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "all suites passed"
