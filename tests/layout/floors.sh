#!/bin/sh
# Floors point down: each program folder includes only its own headers and
# those of the folders below it. Prints every include that points up, and
# every question of which family an adapter is outside the families.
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
# Only the families know which family an adapter is: everything else asks
# for a capability (the run's report names it, through family_code).
hits=$(grep -rnE "find_device_family|family_for|family_of" "$src" | grep -v "^$src/families/")
if [ -n "$hits" ]; then
    echo "asks which family an adapter is outside families/:"
    echo "$hits"
    status=1
fi
exit $status
