#!/usr/bin/env bash
# Fails when something crosses between KSFLASH.EXE's two code segments
# other than through the way the start-up code and the entry stubs make:
# - a library object that names a function of the program's code (a call
#   there would run the program's bytes at the library segment's offsets,
#   a pointer to it would be called so too);
# - any reference to library code from the program's code or from data,
#   found in the relocations the link kept (--emit-relocs): a function
#   pointer that the program would call near, in its own segment. Only
#   the code between __library_entries_start and __library_entries_end
#   (crt0.S's and the stubs) may refer to it.
#   library-check.sh KSFLASH.ELF LIBRARY-OBJECT...
set -euo pipefail
elf=$1
shift
{ objdump -t "$elf"; echo "--- names"; nm -u "$@"; echo "--- relocations"; objdump -r "$elf"; } | awk '
  # Symbols: "ADDRESS FLAGS SECTION<tab>SIZE NAME", the flags 7 columns wide.
  !names && /^[0-9a-f]+ / {
    split(substr($0, 18), parts, "\t")
    section[$NF] = parts[1]
    value[$NF] = $1
  }
  $0 == "--- names" { names = 1 }
  names && !relocations && /:$/ { object = $1 }
  names && !relocations && $1 == "U" && section[$2] == ".text" {
    bad = bad sprintf("%s names the program code %s\n", object, $2)
  }
  $0 == "--- relocations" {
    relocations = 1
    from = strtonum_hex(value["__library_entries_start"])
    to = strtonum_hex(value["__library_entries_end"])
  }
  relocations && /^RELOCATION RECORDS FOR/ { at = substr($4, 2, length($4) - 3) }
  relocations && NF == 3 && $1 ~ /^[0-9a-f]+$/ {
    target = $3
    sub(/[+-]0x[0-9a-f]+$/, "", target)
    in_section = target ~ /^\./ ? target : section[target]
    offset = strtonum_hex($1)
    if (at != ".libtext" && in_section == ".libtext" && !(at == ".text" && offset >= from && offset < to))
      bad = bad sprintf("%s+0x%s refers to the library code %s outside the start-up code and the entry stubs\n", at, $1, $3)
  }
  function strtonum_hex(text,    n, i) {
    n = 0
    for (i = 1; i <= length(text); ++i) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return n
  }
  END {
    if (!relocations || from == 0 && to == 0) { print "'"$elf"': no relocations or entry stubs to check" > "/dev/stderr"; exit 1 }
    if (bad != "") { printf "%s", bad > "/dev/stderr"; exit 1 }
  }'
