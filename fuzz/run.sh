#!/bin/sh
# Runs every fuzz target for SECONDS, all at once, each from its seeds plus
# the inputs it found before. Fails when any target reports a crash, a leak
# or a sanitizer finding; the input that did it is left in BUILD/artifacts.
#   fuzz/run.sh BUILD SECONDS
set -u
BUILD=$(cd "$1" && pwd)
SECONDS_EACH=$2
SEEDS=$(cd "$(dirname "$0")/corpus" && pwd)
mkdir -p "$BUILD/artifacts" "$BUILD/logs"
status=0
pids=""
for fuzzer in "$BUILD"/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  mkdir -p "$BUILD/found/$name"
  # Images are read in 16 KB pieces and a ROM may be 256 KB: inputs must be
  # long enough to reach past the first piece.
  case $name in
    image_check|hw_config|boot_header|ksimage_info|full_image_update) max_len=40000 ;;
    hba_info) max_len=20000 ;;
    rom_image) max_len=70000 ;;
    *) max_len=4096 ;;
  esac
  # Paths are absolute: the targets work in a folder of their own.
  "$fuzzer" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$name-" \
    "$BUILD/found/$name" "$SEEDS/$name" > "$BUILD/logs/$name.log" 2>&1 &
  pids="$pids $!:$name"
done
for entry in $pids; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: $(grep -m1 'stat::number_of_executed_units' "$BUILD/logs/$name.log" | awk '{print $2}') runs, no finding"
  else
    echo "fuzz $name: FINDING, see $BUILD/logs/$name.log"
    grep -m3 -E 'ERROR|SUMMARY' "$BUILD/logs/$name.log"
    status=1
  fi
done
exit $status
