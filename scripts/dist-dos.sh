#!/usr/bin/env bash
# The DOS zip: the DOS executable as KSFLASH.EXE and packaging/KSFLASH.TXT
# with CR LF line ends, both at the top of the zip, as a technician copies
# them onto a DOS boot stick.
#
#   scripts/dist-dos.sh EXE ZIP
set -euo pipefail
exe=$(realpath "$1")
mkdir -p "$(dirname "$2")"
zip_path=$(realpath "$2")
text=$(cd "$(dirname "$0")/.." && pwd)/packaging/KSFLASH.TXT
stage=$(mktemp -d "${TMPDIR:-/tmp}/ksflash-dos-XXXXXX")
trap 'rm -rf "$stage"' EXIT

cp "$exe" "$stage/KSFLASH.EXE"
sed 's/\r*$/\r/' "$text" > "$stage/KSFLASH.TXT"
rm -f "$zip_path"
# -X: no Unix owners or extended times, which DOS tools do not know.
(cd "$stage" && zip -q -X -9 "$zip_path" KSFLASH.EXE KSFLASH.TXT)
echo "dist-dos: $zip_path"
