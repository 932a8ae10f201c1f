#!/usr/bin/env bash
# Runs one GoogleTest binary (under an emulator such as Wine when one is
# given) and fails unless it ran at least one test and all of them passed.
# A Windows run that silently runs nothing must not count as a pass.
emulator=$1
exe=$2
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ -n "$emulator" ]; then
  "$emulator" "$exe" "$@" >"$out" 2>&1
else
  "$exe" "$@" >"$out" 2>&1
fi
rc=$?
tr -d '\r' <"$out"
if [ $rc -ne 0 ]; then
  echo "run-gtest-binary: $exe exited with $rc" >&2
  exit 1
fi
passed=$(tr -d '\r' <"$out" | sed -n 's/^\[  PASSED  \] \([0-9][0-9]*\) test.*/\1/p' | tail -n 1)
if [ -z "$passed" ] || [ "$passed" -eq 0 ]; then
  echo "run-gtest-binary: $exe ran no test" >&2
  exit 1
fi
exit 0
