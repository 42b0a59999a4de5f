#!/usr/bin/env bash
# Prints how much of its three 64 KiB segments an executable uses: the
# program's code, the library segment's code and the data. The linker
# script itself refuses one that leaves less than 4 KB in any.
set -euo pipefail
elf=$1 exe=$2
symbol() { printf '%d' "0x$(nm "$elf" | awk -v s="$1" '$3 == s { print $1 }')"; }
code=$(symbol __code_size)
library=$(symbol __library_size)
data=$(symbol __stack_top)
far=$(( $(symbol __far_end) - $(symbol __far_start) ))
printf '%s: code %d bytes (%d free), library code %d bytes (%d free), data with stack %d bytes (%d free), work buffer %d bytes, file %d bytes\n' \
  "$exe" "$code" $((65536 - code)) "$library" $((65536 - library)) "$data" $((65536 - data)) "$far" "$(stat -c %s "$exe")"
