#!/bin/sh
# Floors point down: each program folder includes only its own headers and
# those of the folders below it. Prints every include that points up.
src=${1:?usage: floors.sh SRC_DIR}
status=0
check() {
    folder=$1
    shift
    for above in "$@"; do
        hits=$(grep -rn "#include \"$above/" "$src/$folder" 2>/dev/null)
        if [ -n "$hits" ]; then
            echo "$folder includes $above/:"
            echo "$hits"
            status=1
        fi
    done
}
check commands shell
check image shell commands
check families shell commands image
check drivers shell commands image families
check flash shell commands image families drivers
check platform shell commands image families drivers flash
check base shell commands image families drivers flash platform
exit $status
