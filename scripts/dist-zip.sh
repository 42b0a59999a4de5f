#!/usr/bin/env bash
# A zip for a technician's boot stick: the program under its 8.3 name, its
# text as KSFLASH.TXT and the licence as LICENSE.TXT, the texts with CR LF
# line ends, all at the top of the zip, as they are copied onto the stick
# (DOS and the UEFI shell read them alike).
#
#   scripts/dist-zip.sh PROGRAM NAME TEXT ZIP
#   scripts/dist-zip.sh build/dos/KSFLASH.EXE KSFLASH.EXE packaging/KSFLASH.TXT build/dos/ksflash-1.0-dos.zip
set -euo pipefail
program=$(realpath "$1")
name=$2
text=$(realpath "$3")
mkdir -p "$(dirname "$4")"
zip_path=$(realpath "$4")
root=$(cd "$(dirname "$0")/.." && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/ksflash-zip-XXXXXX")
trap 'rm -rf "$stage"' EXIT

cp "$program" "$stage/$name"
sed 's/\r*$/\r/' "$text" > "$stage/KSFLASH.TXT"
sed 's/\r*$/\r/' "$root/LICENSE" > "$stage/LICENSE.TXT"
rm -f "$zip_path"
# -X: no Unix owners or extended times, which DOS and firmware tools do not know.
(cd "$stage" && zip -q -X -9 "$zip_path" "$name" KSFLASH.TXT LICENSE.TXT)
echo "dist: $zip_path"
