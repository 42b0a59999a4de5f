#!/bin/sh
# Regenerates the seed corpora from ksimage's output.
#   fuzz/make_corpus.sh KSIMAGE [CORPUS_DIR]
# Program targets take a few choice bytes before the file (see each target).
set -eu
KSIMAGE=$1
OUT=${2:-$(dirname "$0")/corpus}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

for t in image_check hw_config boot_header hw_config_block hba_info rom_image autoload_file flash_contents \
         ksimage_info machine_file command_line journal full_image_update; do
  rm -rf "$OUT/$t"
  mkdir -p "$OUT/$t"
done

# Images: a full one with every kind of section, a small one of family 3.
cat > "$WORK/full.json" <<'JSON'
{"magic": "TULVIMGF", "version": "3.17.42.2461", "image_type": 2, "image_flash_offset": "0xA0000",
 "sections": [
  {"name": "AUTOLOAD", "placement": "marker", "flash_offset": 0,
   "autoload": {"entries": ["0x11223344", "0x55667788"], "version": "0x0000010C"}},
  {"name": "BOOT_HDR", "placement": "marker", "flash_offset": "0x8D000",
   "spi_header": {"version_num": 2, "firmware_1_offset": "0x30000", "firmware_2_offset": "0xB0000",
                  "firmware_size": "0x50000", "bios_offset": "0x10000", "bios_size": "0x8000"}},
  {"name": "HW_CONFIG", "flash_offset": "image",
   "hw_config": [{"vendors": ["1E5A", "1E5B"], "devices": ["5D00", "5D07"]}]},
  {"name": "FIRMWARE", "placement": "marker", "flash_offset": "image", "hex": "DE AD BE EF 01"},
  {"name": "OPTROM", "placement": 7, "flash_offset": "last64k", "fill": "0x5A", "size": 33}]}
JSON
cat > "$WORK/small.json" <<'JSON'
{"magic": "OKAPIMGF", "version": "1.2.3.4",
 "sections": [
  {"name": "FWLOADER", "placement": "marker", "flash_offset": "image", "fill": "0x11", "size": 64},
  {"name": "BOOT_HDR", "placement": "marker", "flash_offset": "0x2000",
   "spi_header": {"version_num": 1, "firmware_1_offset": "0x30000"}},
  {"name": "HW_CONFIG", "text": "VENDOR_ID = 1E5B\r\nDEVICE_ID_LIST = 3C21,5D07\r\n[END]\r\n"}]}
JSON
"$KSIMAGE" build "$WORK/full.json" -o "$WORK/full.img"
"$KSIMAGE" build "$WORK/small.json" -o "$WORK/small.img"
"$KSIMAGE" rom -o "$WORK/rom.bin" --size 0x800 --device-id 0x5D07
"$KSIMAGE" autoload -o "$WORK/autoload.bin" --entry 0x12345678 --entry 0x9ABCDEF0 --version 0x105

# choice bytes: device index, flash size index, flags (1: mend the CRC)
for img in full small; do
  { printf '\000\002\001'; cat "$WORK/$img.img"; } > "$OUT/image_check/$img"
  { printf '\004\001\001'; cat "$WORK/$img.img"; } > "$OUT/image_check/$img-family3"
  { printf '\000\002\003'; cat "$WORK/$img.img"; } > "$OUT/hw_config/$img"
  cp "$WORK/$img.img" "$OUT/ksimage_info/$img"
  # and the letters of the update: none, then x and e
  { printf '\000\002\001\000'; cat "$WORK/$img.img"; } > "$OUT/full_image_update/$img"
  { printf '\000\002\001\003'; cat "$WORK/$img.img"; } > "$OUT/full_image_update/$img-xe"
done
# A dual image the checks let through, over a flash that held a single one.
cat > "$WORK/dual.json" <<'JSON'
{"image_type": 2, "sections": [
  {"name": "BOOT_HDR", "placement": "marker", "flash_offset": "0x8D000",
   "spi_header": {"version_num": 2, "firmware_1_offset": "0x30000", "firmware_2_offset": "0xA0000",
                  "nand_info_offset": "0xD1000", "event_offset": "0xD6000", "max_event_size": "0x1000",
                  "production_byte_offset": "0xD0000", "DDR_test_image_offset": "0xC0000"}},
  {"name": "FIRMWARE", "placement": "marker", "flash_offset": "image", "fill": "0xF1", "size": 4096},
  {"name": "DDR_TEST", "placement": "marker", "flash_offset": 0, "fill": "0xD0", "size": 256}]}
JSON
"$KSIMAGE" build "$WORK/dual.json" -o "$WORK/dual.img"
{ printf '\000\002\001\000'; cat "$WORK/dual.img"; } > "$OUT/full_image_update/dual"
# boot header: section index, file offset of the section (little-endian),
# here the BOOT_HDR entry's own (entry 1, field at 0x18)
{ printf '\001'; dd if="$WORK/full.img" bs=1 skip=$((0x40 + 32 + 0x18)) count=4 2>/dev/null; cat "$WORK/full.img"; } \
  > "$OUT/boot_header/boot-hdr"
{ printf '\001\000\000\000\000'; cat "$WORK/full.img"; } > "$OUT/boot_header/whole"
# HW_CONFIG block: index, stated size, vendor choice, device identifier
text='VENDOR_ID = 1E5A,1E5B\r\nDEVICE_ID_LIST = 5D00,5D07\r\n[END]\r\n'
{ printf '\002\070\000\000\000\001\007\135'; printf "$text"; } > "$OUT/hw_config_block/list"
{ printf '\002\000\001\000\000\000\007\135'; printf "$text"; } > "$OUT/hw_config_block/oversized"
printf '\000SERIAL_NUMBER = 12345678\r\nMODEL = KX-9000\r\nMAX_PARTITIONS = 4\r\n' > "$OUT/hba_info/full"
printf '\001SERIAL_NUMBER=1\r\n' > "$OUT/hba_info/short"
{ printf '\000'; cat "$WORK/rom.bin"; } > "$OUT/rom_image/rom"
{ printf '\003'; cat "$WORK/rom.bin"; } > "$OUT/rom_image/rom-family2"
{ printf '\000'; cat "$WORK/autoload.bin"; } > "$OUT/autoload_file/set"
{ printf '\001'; cat "$WORK/autoload.bin"; } > "$OUT/autoload_file/get"
# flash contents: device index, verbose, then three parts of one length for
# flash addresses 0 (autoload), 0x20000 (image header) and 0x80000 (second half)
part() { { cat "$1"; head -c 1024 /dev/zero | tr '\000' '\377'; } | head -c 1024; }
{ printf '\000\001'; part "$WORK/autoload.bin"; part "$WORK/full.img"; printf '\377\377\377\377\001\000\000\000' > "$WORK/half"; part "$WORK/half"; } \
  > "$OUT/flash_contents/dual-on-flash"
{ printf '\004\000'; part "$WORK/autoload.bin"; part "$WORK/small.img"; part /dev/null; } > "$OUT/flash_contents/single-on-flash"

# journal: choice (bit 0 seals it with its CRC), then the file: magic, bus,
# devfn, device 5D07, flash 0, chip select, the 1 KiB unit at 0x400 and the
# range 0x10 + 0x20 in it, the write of 0x20 bytes at 0x410, no pieces of a
# fingerprint, then the unit's old bytes
journal_head='KSFJNL03\000\000\007\135\000\000\000\000\000\000\000\000\000\004\000\000\000\004\000\000\020\000\000\000\040\000\000\000\020\004\000\000\040\000\000\000\377\377\377\377\377\377\377\377\000\000\000\000\000\000\000\000'
{ printf '\001'; printf "$journal_head"; head -c 1024 /dev/zero | tr '\000' '\132'; } > "$OUT/journal/sealed"
{ printf '\003'; printf "$journal_head"; head -c 1024 /dev/zero | tr '\000' '\132'; } > "$OUT/journal/over-other-data"

cat > "$OUT/machine_file/default" <<'JSON'
{"adapters": [{"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "adapter0.bin"}}]}
JSON
cat > "$OUT/machine_file/full" <<'JSON'
{"v86": false, "a20_open": true, "kbc_output_port": "0xDF",
 "adapters": [
  {"device_id": "0x5D07", "vendor_id": 7771, "bus": 3, "device": 1, "function": 0, "class": 1, "subclass": 4,
   "prog_if": 0, "revision": 16, "multifunction": true, "interface": "indexed", "index_mode": "plain",
   "bars": [{"base": "0xE0000000", "size": "0x100000", "io": false}, null, null, null, null, null],
   "flash": {"jedec": "1F63", "contents": "a.bin", "protected": true},
   "faults": {"stuck_bits": [{"address": "0x100", "mask": 1}], "erase_fail": [4096], "controller_hang": false}},
  {"device_id": "3C21", "interface": "parallel", "parallel": [{"cs": 0, "id": "0x8922", "contents": "p.bin"}]}]}
JSON
printf -- '-f\000image.bin\000-o\0002M\000-aid\0001\000-did\0005D07' > "$OUT/command_line/write"
printf -- 'image.bin\000-y\000-o\000512K\000-off\0001000\000-len\0004000\000-raw' > "$OUT/command_line/backup"
printf -- '-eset\000autoload\000file.bin\000-dbg\000-nohw\000-reset\000/?' > "$OUT/command_line/autoload"
