#!/usr/bin/env bash
# Installs a build tree into a fresh prefix, checks the installed layout, and
# builds and runs the outside projects in examples/ against it, as a user
# would: through the CMake package (find_package) and through pkg-config.
#
#   check-install.sh native <build tree> <work folder>
#   check-install.sh windows <build tree> <work folder>   (MinGW, run under Wine)
#
# The work folder is emptied first. Every step's output goes to
# <work folder>/*.log; a failure names its log.
set -u
kind=$1 tree=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
examples=$top/examples
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

fail() { echo "package check ($kind): $*" >&2; exit 1; }
step() { # <log name> <command>...
  "${@:2}" >"$work/$1.log" 2>&1 || {
    tail -n 40 "$work/$1.log" >&2
    fail "$1 failed (full output in $work/$1.log)"
  }
}

step install cmake --install "$tree" --prefix "$prefix"

exe=
[ "$kind" = windows ] && exe=.exe
for f in lib/cmake/Vexa/VexaConfig.cmake lib/cmake/Vexa/VexaConfigVersion.cmake \
         lib/cmake/Vexa/VexaTargets.cmake lib/pkgconfig/vexa.pc \
         include/vexa-c/Core.h include/vexa-c/Error.h include/vexa/support/Error.h \
         include/vexa-c/Jit.h include/vexa/ir/Module.h include/vexa/jit/Session.h \
         include/vexa/object/ObjectView.h include/vexa/engine/JitInstance.h \
         lib/libvexa_support.a lib/libvexa_ir.a lib/libvexa_object.a lib/libvexa_jit.a \
         lib/libvexa_loader.a lib/libvexa_engine.a \
         bin/tessparse$exe bin/filterjit$exe bin/vexarun$exe share/doc/Vexa/CHANGELOG.md; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
internal=$(cd "$prefix" && find . -name '*Internal.h' -o -type d \( -name unix -o -name windows \))
[ -z "$internal" ] || fail "headers users must not include were installed: $internal"
# The project's warning flags are its own business, not its users'.
if grep -n -E -e '-W[a-z]|-Werror' "$prefix"/lib/cmake/Vexa/VexaTargets*.cmake; then
  fail "the installed targets pass warning flags to their users"
fi

# What the examples print is kept beside this script (embed-c ends with the
# JIT's "3 * 4 + 5 = 17").
#
# compare <name> <program> [runner...]: the program's standard output and
# standard error (line ends made plain) and exit code must be those in
# <name>.stdout, <name>.stderr (none when missing) and <name>.exit (0 when
# missing) beside this script.
compare() {
  local name=$1 program=$2 expected_exit=0 rc
  shift 2
  [ -e "$here/$name.exit" ] && expected_exit=$(cat "$here/$name.exit")
  "$@" "$program" >"$work/out.raw" 2>"$work/err.raw"
  rc=$?
  tr -d '\r' <"$work/out.raw" >"$work/out.txt"
  tr -d '\r' <"$work/err.raw" >"$work/err.txt"
  [ "$rc" = "$expected_exit" ] ||
    fail "$program exited with $rc, not $expected_exit: $(cat "$work/err.txt")"
  diff -u "$here/$name.stdout" "$work/out.txt" >"$work/diff.txt" ||
    fail "$program printed something else: $(cat "$work/diff.txt")"
  if [ -e "$here/$name.stderr" ]; then
    diff -u "$here/$name.stderr" "$work/err.txt" >"$work/diff.txt"
  else
    diff -u /dev/null "$work/err.txt" >"$work/diff.txt"
  fi || fail "$program wrote something else on standard error: $(cat "$work/diff.txt")"
}

# find_package honours the version file: same major version only.
version_probe() { # <requested version> -> configure succeeds or fails
  local dir=$work/version-$1
  mkdir -p "$dir"
  cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(Vexa $1 CONFIG REQUIRED)
EOF
  cmake -S "$dir" -B "$dir/build" "${toolchain[@]}" >"$dir.log" 2>&1
}

if [ "$kind" = native ]; then
  toolchain=(-DCMAKE_PREFIX_PATH="$prefix")
  version_probe 14 || fail "find_package(Vexa 14) failed (see $work/version-14.log)"
  version_probe 14.0 || fail "find_package(Vexa 14.0) failed (see $work/version-14.0.log)"
  version_probe 13 && fail "find_package(Vexa 13) accepted a version of another major number"
  version_probe 15 && fail "find_package(Vexa 15) accepted an older version"

  for example in embed-c embed-cpp; do
    step "$example.configure" cmake -S "$examples/$example" -B "$work/$example" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}"
    step "$example.build" cmake --build "$work/$example"
    compare "$example" "$work/$example/${example/-/_}"
  done
  # The C++ example lists the sections of the object files it is given,
  # loads them and calls a function, and reports a file that is no object as
  # a failure.
  printf 'int answer(void) { return 42; }\n' >"$work/answer.c"
  cc -c "$work/answer.c" -o "$work/answer.o" || fail "cannot compile $work/answer.c"
  "$work/embed-cpp/embed_cpp" --call=answer "$work/answer.o" >"$work/sections.txt" 2>&1 ||
    fail "embed_cpp failed on an object file: $(cat "$work/sections.txt")"
  grep -q -E '^  \.text [0-9]+$' "$work/sections.txt" ||
    fail "embed_cpp listed no .text section: $(cat "$work/sections.txt")"
  grep -q -x 'answer() = 42' "$work/sections.txt" ||
    fail "embed_cpp did not call the loaded object's function: $(cat "$work/sections.txt")"
  if "$work/embed-cpp/embed_cpp" "$work/answer.c" >"$work/not-object.txt" 2>&1 ||
     ! grep -q '^error: ' "$work/not-object.txt"; then
    fail "embed_cpp did not report a file that is no object: $(cat "$work/not-object.txt")"
  fi

  step make make -C "$examples" BUILD="$work/make" \
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" CFLAGS="-O2 -Wall -Wextra -Werror" \
    CXXFLAGS="-O2 -Wall -Wextra -Werror"
  compare embed-c "$work/make/embed_c"
  compare embed-cpp "$work/make/embed_cpp"
else
  # Cross builds find packages only below their root path, unless told where
  # the package configuration is.
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake"
             -DVexa_DIR="$prefix/lib/cmake/Vexa")
  step embed-c.configure cmake -S "$examples/embed-c" -B "$work/embed-c" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}"
  step embed-c.build cmake --build "$work/embed-c"
  compare embed-c "$work/embed-c/embed_c.exe" wine
fi
echo "package check ($kind): installed layout, CMake package and examples all good"
