#!/usr/bin/env bash
# Checks a zip of scripts/dist-zip.sh: exactly the program, KSFLASH.TXT and
# LICENSE.TXT, the program of its kind (a DOS executable, or a UEFI
# application for x86-64), and the texts readable at the prompt (CR LF line
# ends, plain ASCII, lines that fit an 80-column screen).
#
#   scripts/check-dist-zip.sh ZIP KSFLASH.EXE|KSFLASH.EFI
set -euo pipefail
zip_path=$1
name=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ksflash-zip-check-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "check-dist: $*" >&2
    exit 1
}

unzip -l "$zip_path"
names=$(unzip -Z1 "$zip_path" | sort | tr '\n' ' ')
expected=$(printf '%s\n' "$name" KSFLASH.TXT LICENSE.TXT | sort | tr '\n' ' ')
[ "$names" = "$expected" ] || fail "the zip holds $names, not $expected"
unzip -q "$zip_path" -d "$scratch"

program=$scratch/$name
[ "$(head -c 2 "$program")" = MZ ] || fail "$name is not an executable"
if [ "${name##*.}" = EFI ]; then
    # The PE header: signature, machine x86-64 (0x8664), subsystem EFI application (10).
    pe=$(od -An -tu4 -j 60 -N 4 "$program" | tr -d ' ')
    [ "$(od -An -tx1 -j "$pe" -N 6 "$program" | tr -d ' ')" = 504500006486 ] || fail "$name is not a PE32+ file for x86-64"
    [ "$(od -An -tu2 -j $((pe + 24 + 68)) -N 2 "$program" | tr -d ' ')" = 10 ] || fail "$name is not an EFI application"
fi

for text_name in KSFLASH.TXT LICENSE.TXT; do
    text=$scratch/$text_name
    [ -s "$text" ] || fail "$text_name is empty"
    LC_ALL=C grep -qv $'\r$' "$text" && fail "$text_name has a line end that is not CR LF"
    [ "$(tail -c 2 "$text" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "$text_name does not end with CR LF"
    LC_ALL=C grep -nP '[^\x20-\x7E\r]|\r.' "$text" && fail "$text_name has characters a console does not show"
    LC_ALL=C awk '{ sub(/\r$/, "") } length > 79 { print FNR ": " $0; bad = 1 } END { exit bad }' "$text" ||
        fail "$text_name has lines longer than 79 characters"
done
grep -q "^MIT License" "$scratch/LICENSE.TXT" || fail "LICENSE.TXT is not the MIT licence"
grep -q "$name" "$scratch/KSFLASH.TXT" || fail "KSFLASH.TXT does not name $name"
echo "check-dist: $(basename "$zip_path") is sound"
