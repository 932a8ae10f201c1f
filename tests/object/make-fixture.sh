#!/usr/bin/env bash
# Compiles one test input with a real compiler and records what GNU binutils
# say of the result, for the reader tests to compare against.
#   make-fixture.sh <output.o> <dump kind: elf|coff> <source> <compiler> [flags...]
set -eu
out=$1 kind=$2 source=$3 compiler=$4
shift 4
"$compiler" "$@" -c "$source" -o "$out"
case $kind in
  elf) readelf -W -S -s -r "$out" >"$out.dump" ;;
  coff) objdump -h -t -r "$out" >"$out.dump" ;;
esac
