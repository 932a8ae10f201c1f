#!/usr/bin/env bash
# One batch of the in-process differential test: the program writes the
# reference C of the seeds, the C compiler makes a shared library of it, and
# the program checks its own compiled code against that library.
#   run-diffcheck.sh <runner or ""> <C compiler> <program> <work dir> <first> <count> <library name> <check|check-jit>
set -u
runner=$1 cc=$2 program=$3 dir=$4 first=$5 count=$6 library=$7 mode=$8
mkdir -p "$dir"
source="$dir/reference-$first.c"
$runner "$program" write "$source" "$first" "$count" || { echo "writing the reference failed"; exit 1; }
"$cc" -O1 -w -shared -fPIC -o "$dir/$library" "$source" || { echo "compiling the reference failed"; exit 1; }
$runner "$program" "$mode" "$dir/$library" "$first" "$count"
