#!/usr/bin/env bash
# make check-uefi: KSFLASH.EFI on a real PCI bus under UEFI firmware. OVMF
# boots under QEMU (software CPU) into its UEFI shell, which runs
# startup.nsh from a FAT disk; ksqemu puts the emulated adapters of one
# machine file on the guest's bus as proxy PCI devices. Two boots: the
# first is cut by the machine file's power_cut in the middle of a raw
# write; the second runs the steps of steps.txt, the first of which must
# make that write whole from its journal. The host runs the same steps with
# the emulated binaries on a copy of the machine, and everything must
# agree: each run's console text (the serial line without its escapes)
# and status, the files written and the chips' bytes. The guest alone
# also runs the runtime's and the backend's own checks (KSRT.EFI,
# KSBACK.EFI) and, with KSSTUB.EFI managing the adapter, the driver
# question declined and confirmed.
#
#   tests/uefi/check-uefi.sh BUILD_DIR UEFI_DIR
#
# Installs QEMU, OVMF, mtools and dosfstools when run as root; a machine
# without them skips with one line.
set -euo pipefail
build=$(cd "${1:?usage: check-uefi.sh BUILD_DIR UEFI_DIR}" && pwd)
efi=$(cd "${2:?usage: check-uefi.sh BUILD_DIR UEFI_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$efi/check
# shellcheck disable=SC2034  # NAME names the lines of common.sh
NAME=check-uefi
# shellcheck source=tests/guest/common.sh
. "$here/../guest/common.sh"

# ---- what the check needs ----

need_packages qemu-system-x86 ovmf mtools dosfstools
firmware=/usr/share/ovmf/OVMF.fd
[ -s "$firmware" ] || skip "no UEFI firmware at $firmware"
for program in ksflash ksflash-lab tools/ksimage sim/qemu/ksqemu; do
    [ -x "$build/$program" ] || fail "$build/$program is not built"
done
for program in KSFLASH.EFI KSFLAB.EFI KSBACK.EFI KSRT.EFI KSSTUB.EFI; do
    [ -s "$efi/$program" ] || fail "$efi/$program is not built"
done

# ---- the machine and the files the steps read ----

rm -rf "$work"
mkdir -p "$work/host/run" "$work/host/results" "$work/guest/results" "$work/inputs"
cd "$work"

erased spi.bin 1048576
random_at spi.bin 0x10000 0x6000   # around the raw write and the backup
random_at spi.bin 0x20000 0x2000   # the erase
erased par.bin 4194304
machine() {  # machine FILE [POWER_CUT]
    local cut=""
    [ -z "${2:-}" ] || cut="\"power_cut\": {\"after_commands\": $2}, "
    {
        printf '{%s"adapters": [\n' "$cut"
        printf '  {"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "spi.bin"}},\n'
        printf '  {"device_id": "3C21", "interface": "parallel",\n'
        printf '   "parallel": [{"cs": 3, "id": "8916", "contents": "par.bin"}]}\n]}\n'
    } >"$1"
}
inputs=$work/inputs
step_inputs "$inputs" "$build"
sed 's/"image_type": 0,/"image_type": 0, "crc": "0x12345678",/' "$inputs/image.json" >"$inputs/bad.json"
(cd "$inputs" && "$build/tools/ksimage" build bad.json -o bad.img >/dev/null)
rm "$inputs"/*.json
for side in host guest; do cp spi.bin par.bin "$side/"; done

# The raw write is cut right after its first erase reached the chip and the
# first status poll after it: before that every command is the same on
# both sides, after it the polls follow each side's clock.
scratch=$work/scratch
mkdir -p "$scratch"
cp spi.bin par.bin "$scratch/"
machine "$scratch/machine.json"
(cd "$inputs" && KSFLASH_MACHINE=$scratch/machine.json KSFLASH_SIM_COMMAND_LOG=$scratch/commands.txt \
    "$build/ksflash" data.bin -forcedid 5D07 -raw -off 11F00 -y >/dev/null 2>&1) || fail "the raw write fails on the host"
first_erase=$(awk '$1 == "erase" { print $2; exit }' "$scratch/commands.txt")
[ -n "$first_erase" ] || fail "the raw write erases nothing"
cut_at=$((first_erase + 2))
for side in host guest; do
    machine "$side/machine.json"
    machine "$side/machine-cut.json" "$cut_at"
done

# ---- the host: the emulated binaries under the guest's names ----

ln -s "$build/ksflash" host/run/KSFLASH
ln -s "$build/ksflash-lab" host/run/KSFLAB
cp "$inputs"/* host/run/
printf n >host/key-n
printf Y >host/key-Y
printf 'asked.bin\n' >host/key-name
host_run() {  # host_run NAME KEY MACHINE PROGRAM ARGUMENT...
    local name=$1 key=/dev/null machine=$3 program=$4 status=0
    [ "$2" = - ] || key=$work/host/key-$2
    shift 4
    (cd host/run && KSFLASH_MACHINE=$work/host/$machine KSFLASH_SIM_STATS=$work/host/results/$name.stats \
        "./$program" "$@" <"$key" >"$work/host/results/$name.out" 2>&1) || status=$?
    echo "$status" >"host/results/$name.status"
}
host_run 00-cut - machine-cut.json KSFLASH data.bin -forcedid 5D07 -raw -off 11F00 -y
[ "$(cat host/results/00-cut.status)" = 5 ] || fail "the host's raw write was not cut"
while read -r name key program arguments; do
    case $name in '' | '#'*) continue ;; 16-driver-declined) continue ;; esac
    # The files of a flash live in the machine's place: the folder of the
    # machine file on the host, of KSFLASH.EFI in the guest.
    if [ "$name" = 15-journal-folder ]; then mkdir host/KS020000.JNL; fi
    # shellcheck disable=SC2086
    host_run "$name" "$key" machine.json "$program" $arguments
    if [ "$name" = 15-journal-folder ]; then rmdir host/KS020000.JNL; fi
done <"$here/steps.txt"

# ---- the guest: KSFLASH.EFI in the UEFI shell on the bus ksqemu serves ----

disk=$work/guest/disk.img
mkfs.vfat -C "$disk" 16384 >/dev/null
mmd -i "$disk" ::work
mcopy -i "$disk" "$efi"/KSFLASH.EFI "$efi"/KSFLAB.EFI "$efi"/KSBACK.EFI "$efi"/KSRT.EFI "$efi"/KSSTUB.EFI "$inputs"/* ::work/
mmd -i "$disk" ::work/rt ::work/rt/FOLDER
# What is typed at the console: the shell feeds the console from a file of
# UTF-16 characters ("< key-n.txt"), Enter as CR.
for key in n Y name; do
    tr '\n' '\r' <"host/key-$key" | sed 's/./&\x00/g' >"guest/key-$key.txt"
    mcopy -i "$disk" "guest/key-$key.txt" ::work/
done
script() {  # script FILE: startup.nsh from the lines on standard input
    { printf 'echo -off\nfs0:\ncd work\n'; cat; printf 'reset -s\n'; } | sed 's/$/\r/' >"$1"
    mcopy -o -i "$disk" "$1" ::startup.nsh
}
step() {  # step NAME KEY PROGRAM ARGUMENT...
    local name=$1 key=$2 program=$3 input=""
    shift 3
    [ "$key" = - ] || input=" < key-$key.txt"
    echo "echo \"@@@ $name\""
    echo "$program.EFI $*$input"
    echo "echo \"@@@ status %lasterror%\""
}

# One boot with its serial line in LOG. The shell's countdown before
# startup.nsh is skipped by a key once it shows.
boot() {  # boot LOG MACHINE STATS
    local log=$1 status=0 keys
    rm -f "$log" keys.fifo
    mkfifo keys.fifo
    exec {keys}<>keys.fifo
    KSFLASH_MACHINE=$2 KSFLASH_SIM_STATS=$3 timeout 300 "$build/sim/qemu/ksqemu" qemu-system-x86_64 -accel tcg \
        -machine pc -m 256M -object memory-backend-memfd,id=ram,size=256M,share=on -machine memory-backend=ram \
        -bios "$firmware" -nodefaults -display none -no-reboot -serial stdio \
        -drive file="$disk",format=raw,if=ide <keys.fifo >"$log" 2>"$log.err" &
    local qemu=$!
    for _ in $(seq 400); do
        if grep -q "startup.nsh.*to continue" "$log" 2>/dev/null; then
            printf ' ' >&"$keys"
            break
        fi
        kill -0 "$qemu" 2>/dev/null || break
        sleep 0.05
    done
    wait "$qemu" || status=$?
    exec {keys}>&-
    rm -f keys.fifo
    return "$status"
}

# Boot 1: the raw write, cut.
echo "KSFLASH.EFI data.bin -forcedid 5D07 -raw -off 11F00 -y" | script guest/startup-cut.nsh
start=$SECONDS
status=0
boot guest/cut.log "$work/guest/machine-cut.json" "$work/guest/cut.stats" || status=$?
[ "$status" = 5 ] || fail "the cut boot ended with status $status, not 5 (guest/cut.log, guest/cut.log.err)"
mdir -i "$disk" ::work/KS020000.JNL >/dev/null 2>&1 || fail "the cut raw write left no journal on the disk"

# Boot 2: the runtime's and the backend's checks, then the steps.
{
    printf '%s\n' 'echo "@@@ 00-runtime"' 'cd rt' '..\KSRT.EFI' 'echo "@@@ status %lasterror%"' 'cd ..'
    echo 'echo "@@@ 00-backend"'
    echo 'KSBACK.EFI 5D07 3C21'
    echo 'echo "@@@ status %lasterror%"'
    while read -r name key program arguments; do
        case $name in '' | '#'*) continue ;; 15-journal-folder) echo 'mkdir KS020000.JNL' ;;
        16-driver-declined) echo 'load KSSTUB.EFI' ;; esac
        # shellcheck disable=SC2086
        step "$name" "$key" "$program" $arguments
        if [ "$name" = 15-journal-folder ]; then echo 'rm -q KS020000.JNL'; fi
    done <"$here/steps.txt"
} | script guest/startup.nsh
status=0
boot guest/steps.log "$work/guest/machine.json" "$work/guest/stats.json" || status=$?
guest_seconds=$((SECONDS - start))
[ "$status" = 0 ] || fail "the guest ended with status $status (guest/steps.log, guest/steps.log.err)"
grep -q "@@@ 17-driver-confirmed" guest/steps.log || fail "the guest did not finish (guest/steps.log)"

# Each run's text from the serial line: between its two markers, without
# the console's escapes, CR LF as LF.
perl -e '
    local $/;
    my ($log, $dir) = @ARGV;
    open my $in, "<", $log or die;
    my $text = <$in>;
    $text =~ s/\e\[[0-9;=?]*[A-Za-z]//g;
    $text =~ s/\r\n/\n/g;
    while ($text =~ /@@@ (\S+)\n(.*?)@@@ status (0x[0-9A-Fa-f]+)\n/sg) {
        open my $out, ">", "$dir/$1.out" or die;
        print $out $2;
        open my $status, ">", "$dir/$1.status" or die;
        print $status hex($3), "\n";
    }' guest/steps.log guest/results
for file in backup.bin pbackup.bin asked.bin; do mcopy -i "$disk" "::work/$file" "guest/results/$file"; done
for kept in KS020000.JNL KS020000.PLN; do
    mdir -i "$disk" "::work/$kept" >/dev/null 2>&1 && fail "$kept is still on the disk after the runs"
done

# ---- the comparison ----

# The place of a flash's files in a line about them: the host's folder of
# the machine file, the guest's of KSFLASH.EFI.
sed -i "s#$work/host/#PLACE/#g" host/results/*.out
sed -i 's#FS0:\\work\\#PLACE/#g' guest/results/*.out

checks=0
same() {
    checks=$((checks + 1))
    cmp -s "$1" "$2" || fail "$3 differs: diff $1 $2"
}
runtime=guest/results/00-runtime.out
grep -q '^runtime: [0-9]* passed, 0 failed$' "$runtime" || fail "the runtime's checks: $(grep -v ' ok$' "$runtime")"
backend=guest/results/00-backend.out
grep -q '^backend: [0-9]* passed, 0 failed$' "$backend" || fail "the backend's checks: $(grep -v ' ok ' "$backend")"
grep -qx 'ksflash: address 0x[0-9A-F]* is in no BAR of an adapter in use: not accessed' "$backend" ||
    fail "the backend refused without its line"
for file in host/results/*.out; do
    name=$(basename "$file" .out)
    [ "$name" = 00-cut ] && continue
    [ -e "guest/results/$name.out" ] || fail "the guest has no $name"
    if [ "$name" = 17-driver-confirmed ]; then
        # The warning, its question and the key come first; then the write.
        grep -qx 'Adapter 5D07 at 02:00.0 is driven by the UEFI driver ksflash test stub.' \
            "guest/results/$name.out" || fail "$name: no warning naming the driver and the device"
        grep -v -e '^Adapter 5D07 at 02:00.0 is driven' -e '^Reaching its flash while' -e '^Press Capital' \
            "guest/results/$name.out" >"guest/results/$name.plain"
        same "$file" "guest/results/$name.plain" "$name's console"
    else
        same "$file" "guest/results/$name.out" "$name's console"
    fi
    same "host/results/$name.status" "guest/results/$name.status" "$name's status"
done
for file in backup.bin pbackup.bin asked.bin; do same "host/run/$file" "guest/results/$file" "$file"; done
same host/spi.bin guest/spi.bin "the SPI chip's contents"
same host/par.bin guest/par.bin "the parallel chip's contents"
grep -q 'Restoring .* from an interrupted write' guest/results/01-raw-after-cut.out ||
    fail "01-raw-after-cut put back no journaled unit"
[ "$(cat host/results/08-declined.status)" = 4 ] || fail "08-declined: status $(cat host/results/08-declined.status), not 4"
[ "$(cat host/results/09-bad-image.status)" = 1 ] || fail "09-bad-image: status $(cat host/results/09-bad-image.status), not 1"
grep -qx 'Journal PLACE/KS020000.JNL is not a file; it is kept' host/results/15-journal-folder.out ||
    fail "15-journal-folder: the folder was not refused as a journal"

# The adapter a UEFI driver manages, declined: warned, left alone, nothing
# reached its chip (the chips above equal the host's, which never ran it).
declined=guest/results/16-driver-declined
for line in 'Adapter 5D07 at 02:00.0 is driven by the UEFI driver ksflash test stub.' \
    'Adapter 5D07 at 02:00.0 left to its driver ksflash test stub.' 'No supported flash found!!'; do
    grep -qxF "$line" "$declined.out" || fail "16-driver-declined: no line \"$line\""
done
[ "$(cat "$declined.status")" = 4 ] || fail "16-driver-declined: status $(cat "$declined.status"), not 4"
grep -q '"protocol_errors": [1-9]' guest/stats.json guest/cut.stats && fail "protocol errors in the guest"

echo "check-uefi: passed, $checks comparisons equal (the guest ran for $guest_seconds s)"
