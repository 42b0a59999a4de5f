#!/usr/bin/env bash
# Training runs for the profile-feedback build: the instrumented ksflash of
# BUILD_DIR does what a technician does most on the emulated PC (a full-image
# update with its version report, and a raw write with its verify), and
# leaves its profile where that build was configured to put it.
#
#   scripts/profile-train.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
manifests=$(cd "$(dirname "$0")/demo" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ksflash-train-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/tools/ksimage" rom -o oprom.bin --vendor-id 0x1E5B --device-id 0x5D07 --pcir-offset 0x1C \
    --version-text "TRAIN BIOS 1.00" --version 1 --subversion 0 >/dev/null
cp "$manifests/image.json" image.json
"$build/tools/ksimage" build image.json -o train.img >/dev/null
"$build/ksflash" train.img -newImg -y >/dev/null
"$build/ksflash" train.img -newImg -d -v -y >/dev/null

head -c 1048576 /dev/urandom > data.bin
cat > machine.json <<'JSON'
{"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "chip.bin"}}]}
JSON
KSFLASH_MACHINE=machine.json "$build/ksflash" data.bin -forcedid 5D07 -raw -y > raw.log
grep -q "Data is flashed perfectly!!" raw.log || { echo "training write failed" >&2; cat raw.log >&2; exit 1; }
