#!/usr/bin/env bash
# One batch of the in-process differential test: the program writes the
# reference C of the seeds, the C compiler makes a shared library of it, and
# the program checks its own compiled code against that library, once
# through the standalone object image and once through the ready-made JIT.
#   run-diffcheck.sh <runner or ""> <C compiler> <program> <work dir> <first> <count> <library name>
set -u
runner=$1 cc=$2 program=$3 dir=$4 first=$5 count=$6 library=$7
mkdir -p "$dir"
source="$dir/reference-$first.c"
$runner "$program" write "$source" "$first" "$count" || { echo "writing the reference failed"; exit 1; }
"$cc" -O1 -w -shared -fPIC -o "$dir/$library" "$source" || { echo "compiling the reference failed"; exit 1; }
failed=0
for mode in check check-jit; do
  echo "== $mode"
  output=$($runner "$program" "$mode" "$dir/$library" "$first" "$count")
  status=$?
  echo "$output"
  # Under Wine a crash can still end with status 0: the summary must be there.
  if [ $status -ne 0 ] || ! grep -q "^seeds $count mismatches 0" <<<"$(tr -d '\r' <<<"$output")"; then
    failed=1
  fi
done
exit $failed
