#!/usr/bin/env bash
# Whole-process time of vexarun against the same objects linked by GCC into
# a dynamically linked executable and against TinyCC's "tcc -run", in one
# run, for hello world and for a larger program: the 2,000-function object
# of bench/object_walk/generate.sh with a main that calls every function.
#
#   bench/vexarun/startup.sh <vexarun> [runs]
#
# Build vexarun in release first (cmake --preset release && cmake --build
# build/release --target vexarun). Each figure is the mean wall time of
# <runs> sequential starts (default 200; the larger program a tenth of
# that). Then vexarun's own --stats breakdown shows where its time goes.
set -eu
vexarun=$(readlink -f "$1")
runs=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vexarun-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

for tool in gcc tcc; do
  command -v $tool >/dev/null || { echo "startup.sh needs $tool" >&2; exit 1; }
done

# --- Inputs -------------------------------------------------------------------
cat >hello.c <<'C'
#include <stdio.h>
int main(void) { printf("hello, world\n"); return 0; }
C
gcc -O2 -c hello.c -o hello.o
gcc hello.o -o hello

bash "$here/../object_walk/generate.sh" generated.c 2000
{
  echo "/* The outside names of generated.c, and a main calling every function. */"
  for ((e = 0; e < 600; e++)); do
    echo "int external_data_$e = $e;"
    echo "int external_function_$e(int x) { return x + $e; }"
  done
  for ((f = 0; f < 2000; f++)); do echo "int generated_function_$f(int);"; done
  echo "int main(void) {"
  echo "  unsigned sum = 0;"
  for ((f = 0; f < 2000; f++)); do echo "  sum += generated_function_$f($f);"; done
  echo "  return sum == 0;"
  echo "}"
} >support.c
gcc -O1 -c generated.c -o generated.o
gcc -O1 -c support.c -o support.o
gcc generated.o support.o -o large

# --- Timing -------------------------------------------------------------------
# Mean milliseconds of one run of the command, over `count` runs.
mean_ms() {
  local count=$1
  shift
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < count; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(( (end - start) / count / 1000 )) | awk '{ printf "%.3f", $1 / 1000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

report() {
  local name=$1 count=$2 linked vexa tcc_run
  shift 2
  linked=$(mean_ms "$count" ./"$name")
  vexa=$(mean_ms "$count" "$vexarun" "$@")
  tcc_run=$(mean_ms "$count" tcc ${tcc_arguments[$name]})
  printf '%-6s linked %8s ms   vexarun %8s ms (%s x linked)   tcc -run %8s ms (vexarun %s x tcc)\n' \
    "$name" "$linked" "$vexa" "$(ratio "$vexa" "$linked")" "$tcc_run" "$(ratio "$vexa" "$tcc_run")"
}

# "tcc -run" takes one source; the others come before it.
declare -A tcc_arguments=([hello]="-run hello.c" [large]="support.c -run generated.c")
echo "mean wall time per run ($runs runs of hello, $((runs / 10)) of large):"
report hello "$runs" hello.o
report large $((runs / 10)) generated.o support.o

echo
echo "where vexarun's time goes (one run each, --stats):"
"$vexarun" --stats hello.o 2>&1 >/dev/null | sed 's/^/  hello: /'
"$vexarun" --stats generated.o support.o 2>&1 >/dev/null | sed 's/^/  large: /'
