#!/usr/bin/env bash
# The main job on the default emulated machine: build a sample full image,
# write it to the adapter, then show what the adapter holds now.
# Everything the run makes stays in demo/ (the emulated flash in
# demo/ksflash-sim/).
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
manifests=$(cd "$(dirname "$0")/demo" && pwd)
mkdir -p demo
cd demo

run() {
    echo "\$ $*"
    "$@"
}

# The option ROM carries its device identifier at 0x22, where the update
# compares it with the adapter's.
run "$build/tools/ksimage" rom -o oprom.bin --vendor-id 0x1E5B --device-id 0x5D07 --pcir-offset 0x1C \
    --version-text "DEMO BIOS 1.07" --version 1 --subversion 7
cp "$manifests/image.json" image.json
run "$build/tools/ksimage" build image.json -o demo.img
echo

run "$build/ksflash" demo.img -newImg -y
echo
# -d writes nothing: it reports the versions on the adapter and stops.
run "$build/ksflash" demo.img -newImg -d -v -y
echo
echo "The emulated flash is $(pwd)/ksflash-sim/adapter0.bin"
