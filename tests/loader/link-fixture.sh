#!/usr/bin/env bash
# Compiles one source for a target and links the object alone with that
# target's GNU ld, every allocated section at an address of its own, so that
# the loader's relocated bytes can be compared with the linker's.
#   link-fixture.sh <output stem> <tool prefix> <ld flags> <source> [compiler flags...]
# writes <stem>.o, <stem>.ld (the linker script) and <stem>.elf. The names
# the object uses but does not define get addresses next to its code (close
# enough for every branch), in the order the symbol table lists them.
set -eu
stem=$1 prefix=$2 ldflags=$3 source=$4
shift 4
"${prefix}gcc" "$@" -c "$source" -o "$stem.o"

# Allocated sections in file order: name and size.
readelf -SW "$stem.o" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk '
  $1 != "" && $2 != "NULL" {
    # Name, type, address, offset, size, entry size, flags ("A":
    # allocated; a section without flags has its link number there).
    if ($7 ~ /A/ && $2 != "NOTE" && $2 != "GROUP") print $1, $5
  }' >"$stem.sections"

{
  echo "SECTIONS"
  echo "{"
  address=$((0x10000000))
  while read -r name size; do
    printf '  %s 0x%x : { *(%s) }\n' "$name" "$address" "$name"
    # Each section in its own 64 KiB, with room to spare.
    address=$(( (address + 0x$size + 0x1ffff) & ~0xffff ))
  done <"$stem.sections"
  # Where the linker puts its own GOT, if it makes one.
  printf '  .got 0x%x : { *(.got) }\n' $((0x10f00000))
  printf '  .got.plt 0x%x : { *(.got.plt) }\n' $((0x10f10000))
  echo "  /DISCARD/ : { *(.note.GNU-stack) *(.comment) *(.note.gnu.property) }"
  echo "}"
} >"$stem.ld"

defsyms=()
address=$((0x10800000))
for name in $(readelf -sW "$stem.o" | awk '$7 == "UND" && $8 != "" && $8 != "_GLOBAL_OFFSET_TABLE_" { print $8 }' | sort -u); do
  defsyms+=("--defsym" "$(printf '%s=0x%x' "$name" "$address")")
  address=$((address + 0x100))
done
# shellcheck disable=SC2086 # the ld flags are words
"${prefix}ld" $ldflags --no-warn-rwx-segments -T "$stem.ld" -e 0 "${defsyms[@]}" "$stem.o" -o "$stem.elf"
