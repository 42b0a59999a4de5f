#!/usr/bin/env bash
# Checks the DOS zip: exactly KSFLASH.EXE, KSFLASH.TXT and LICENSE.TXT, the
# executable a DOS program, and the texts readable at the DOS prompt (CR LF
# line ends, plain ASCII, lines that fit an 80-column screen).
#
#   scripts/check-dist-dos.sh ZIP
set -euo pipefail
zip_path=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ksflash-dos-check-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "check-dist-dos: $*" >&2
    exit 1
}

unzip -l "$zip_path"
names=$(unzip -Z1 "$zip_path" | sort | tr '\n' ' ')
[ "$names" = "KSFLASH.EXE KSFLASH.TXT LICENSE.TXT " ] ||
    fail "the zip holds $names, not KSFLASH.EXE, KSFLASH.TXT and LICENSE.TXT"
unzip -q "$zip_path" -d "$scratch"

[ "$(head -c 2 "$scratch/KSFLASH.EXE")" = MZ ] || fail "KSFLASH.EXE is not a DOS executable"

for name in KSFLASH.TXT LICENSE.TXT; do
    text=$scratch/$name
    [ -s "$text" ] || fail "$name is empty"
    LC_ALL=C grep -qv $'\r$' "$text" && fail "$name has a line end that is not CR LF"
    [ "$(tail -c 2 "$text" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "$name does not end with CR LF"
    LC_ALL=C grep -nP '[^\x20-\x7E\r]|\r.' "$text" && fail "$name has characters a DOS screen does not show"
    LC_ALL=C awk '{ sub(/\r$/, "") } length > 79 { print FNR ": " $0; bad = 1 } END { exit bad }' "$text" ||
        fail "$name has lines longer than 79 characters"
done
grep -q "^MIT License" "$scratch/LICENSE.TXT" || fail "LICENSE.TXT is not the MIT licence"
echo "check-dist-dos: $(basename "$zip_path") is sound"
