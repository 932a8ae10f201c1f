#!/usr/bin/env bash
# Instructions per relocation and per symbol of the object walks, counted by
# callgrind over one iteration of each part benchmark of bench_object_walk (a
# release build): the walk with relocations (or symbols) minus the walk that
# only opens the view and reads the sections' contents, divided by the count
# (what the benchmark loop itself costs is the same in both and cancels).
#   bench/object_walk/callgrind.sh build/release/bench/bench_object_walk
set -eu
bench=${1:?usage: $0 <bench_object_walk binary>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of one iteration of benchmark function `function` run as
# `filter`, and the counter `counter` that benchmark reports.
count() { # function filter counter
  valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    --toggle-collect="(anonymous namespace)::$1(*" "$bench" --benchmark_filter="^$2\$" \
    --benchmark_min_time=0.000001 >"$work/stdout" 2>"$work/stderr"
  local ir
  ir=$(sed -n 's/.*I *refs: *//p' "$work/stderr" | tr -d ,)
  local n
  n=$(grep -o "$3=[0-9.k]*" "$work/stdout" | head -n1 | cut -d= -f2)
  case $n in *k) n=$(awk "BEGIN{print ${n%k}*1000}") ;; esac
  echo "$ir ${n:-0}"
}

report() { # label function benchmark
  read -r base _ < <(count "$2" "$3/0" sections)
  read -r relocations relocationCount < <(count "$2" "$3/2" relocations)
  read -r symbols symbolCount < <(count "$2" "$3/4" symbols)
  awk -v label="$1" -v b="$base" -v r="$relocations" -v rc="$relocationCount" \
      -v s="$symbols" -v sc="$symbolCount" 'BEGIN {
    printf "%-24s per relocation %6.1f Ir (%d relocations); per symbol %6.1f Ir (%d symbols)\n",
      label, (r - b) / rc, rc, (s - b) / sc, sc }'
}

report "one query per answer" BM_ObjectViewWalkPart BM_ObjectViewWalkPart
report "decoded entries" BM_ObjectViewEntryWalkPart BM_ObjectViewEntryWalkPart
