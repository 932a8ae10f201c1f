#!/usr/bin/env bash
# Builds the per-object benchmark's inputs: small.o, and small.c as a
# shared library copied under 1,000 names (each copy a file of its own, so
# the dynamic loader loads each one afresh).
#   make-small.sh <gcc> <small.c> <output folder>
set -eu
gcc=$1 source=$2 out=$3
mkdir -p "$out/libs"
"$gcc" -O2 -c "$source" -o "$out/small.o"
"$gcc" -O2 -fPIC -shared "$source" -o "$out/small.so"
for ((i = 0; i < 1000; i++)); do
  cp "$out/small.so" "$out/libs/small$i.so"
done
