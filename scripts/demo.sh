#!/usr/bin/env bash
# Runs the main job on the default emulated machine: lists the adapters and
# their flash chips. The emulated flash lives in demo/ksflash-sim/.
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
mkdir -p demo
cd demo
echo "\$ ksflash -l"
"$build/ksflash" -l
