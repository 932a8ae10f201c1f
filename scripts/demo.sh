#!/usr/bin/env bash
# Builds the release configuration and runs the main program on an example.
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build build/release -j "$(nproc)" --target tessparse >/dev/null
./build/release/tools/tessparse/tessparse < examples/tessara/demo.tess
# tessparse writes everything to standard error and its last prompt ends
# without a line break.
echo >&2
