#!/usr/bin/env bash
# The DOS zip: the DOS executable as KSFLASH.EXE, packaging/KSFLASH.TXT and
# the licence as LICENSE.TXT with CR LF line ends, all at the top of the zip,
# as a technician copies them onto a DOS boot stick.
#
#   scripts/dist-dos.sh EXE ZIP
set -euo pipefail
exe=$(realpath "$1")
mkdir -p "$(dirname "$2")"
zip_path=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/ksflash-dos-XXXXXX")
trap 'rm -rf "$stage"' EXIT

cp "$exe" "$stage/KSFLASH.EXE"
sed 's/\r*$/\r/' "$root/packaging/KSFLASH.TXT" > "$stage/KSFLASH.TXT"
sed 's/\r*$/\r/' "$root/LICENSE" > "$stage/LICENSE.TXT"
rm -f "$zip_path"
# -X: no Unix owners or extended times, which DOS tools do not know.
(cd "$stage" && zip -q -X -9 "$zip_path" KSFLASH.EXE KSFLASH.TXT LICENSE.TXT)
echo "dist-dos: $zip_path"
