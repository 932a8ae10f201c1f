#!/usr/bin/env bash
# Builds the release configuration of the programs (no tests, no benchmarks)
# and runs the main program on an example.
#
# Needs cmake, ninja-build and g++: as root with apt-get it installs the ones
# that are missing; otherwise it names them and stops.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
ensure_packages cmake ninja-build g++
cmake --preset demo >/dev/null
cmake --build build/demo --target tessparse >/dev/null
./build/demo/tools/tessparse/tessparse < examples/tessara/demo.tess
# tessparse writes everything to standard error and its last prompt ends
# without a line break.
echo >&2
