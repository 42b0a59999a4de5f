#!/usr/bin/env bash
# Prints the program's entry stubs into the library segment: for every
# function lib_NAME that the library objects define, a function NAME in the
# program's code that pushes lib_NAME's offset and goes on to
# dos_library_call (crt0.S). The link keeps only the stubs the program calls.
set -euo pipefail
printf '// Made by dos/library-entries.sh from the library objects.\n\t.code16\n'
objdump -t "$@" | awk '$2 == "g" && $3 == "F" && $4 ~ /^\.libtext/ && $6 ~ /^lib_/ { print substr($6, 5) }' | sort -u |
  while read -r name; do
    printf '\t.section .text.library_entry.%s, "ax"\n\t.globl %s\n\t.type %s, @function\n' "$name" "$name" "$name"
    printf '%s:\n\tpushw $lib_%s\n\tjmp dos_library_call\n' "$name" "$name"
  done
printf '\t.section .note.GNU-stack, "", @progbits\n'
