# The runs of make check-hw, in order; sourced by the guest's init (busybox
# sh, ksflash-hw as ksflash) and by check-hw.sh on the host (the emulated
# binaries), in a folder that holds the input files. Each run leaves
# NAME.out, NAME.err and NAME.status in $RESULTS.
#
# SIDE is guest or host: the guest also runs as a user, with memory decode
# cleared before a run, and with a kernel driver bound to an adapter, which
# the emulated PC cannot be; the host runs what must come out the same.

run() {
    name=$1
    input=$2
    shift 2
    if [ -n "$STATS" ]; then rm -f "$STATS"; fi
    "$@" <"$input" >"$RESULTS/$name.out" 2>"$RESULTS/$name.err"
    echo $? >"$RESULTS/$name.status"
    if [ -n "$STATS" ]; then cp "$STATS" "$RESULTS/$name.stats" 2>/dev/null; fi
}

run 01-list /dev/null ksflash -l
run 02-list-lab /dev/null ksflash-lab -l
# 5133 bytes from 0x11F00 into random bytes: the three sectors keep the rest.
run 03-raw /dev/null ksflash data.bin -forcedid 5D07 -raw -off 11F00 -y
run 04-backup /dev/null ksflash -bkup -raw -did 5D07 -off 11000 -len 3000 -name backup.bin
cp backup.bin "$RESULTS/04-backup.bin"
run 05-erase /dev/null ksflash -erase -did 5D07 -y -off 20000 -size 2000
run 06-image /dev/null ksflash hw.img -newImg -y
run 07-versions /dev/null ksflash hw.img -newImg -d -v -y
# The parallel adapter of the laboratory table: byte accesses through its
# paged window.
run 08-parallel-raw /dev/null ksflash-lab parallel.bin -forcedid 3C21 -raw -cs 3 -off 40100 -y
run 09-parallel-backup /dev/null ksflash-lab -bkup -raw -did 3C21 -cs 3 -off 40000 -len 2000 -name pbackup.bin
cp pbackup.bin "$RESULTS/09-parallel-backup.bin"

if [ "$SIDE" = guest ]; then
    run 10-user /dev/null su technician -c "ksflash late.bin -forcedid 5D07 -raw -off 30000 -y"
    # The adapter behind the second host bridge with memory decode off: the
    # kernel enables it for the run and disables it again after.
    far=/sys/bus/pci/devices/0000:41:00.0
    printf '\001\000' | dd of=$far/config bs=1 seek=4 count=2 conv=notrunc 2>/dev/null
    command_register() { od -An -tx2 -j4 -N2 $far/config | tr -d ' '; }
    echo "command $(command_register)" >"$RESULTS/11-decode-off.around"
    run 11-decode-off /dev/null ksflash -bkup -raw -did 5D08 -off 0 -len 1000 -name dbackup.bin
    echo "enable $(cat $far/enable)" >>"$RESULTS/11-decode-off.around"
    insmod /lib/modules/pci-stub.ko
    echo "1e5b 5d07" >/sys/bus/pci/drivers/pci-stub/new_id
    # Two adapters, one left to its driver: the other is worked on (its
    # versions reported, nothing written, to keep the check short).
    run 12-one-declined /dev/null ksflash two.img -newImg -d -y
    echo Y >yes.txt
    run 13-bound-confirmed yes.txt ksflash late.bin -forcedid 5D07 -raw -off 30000 -y
else
    run 11-decode-off /dev/null ksflash -bkup -raw -did 5D08 -off 0 -len 1000 -name dbackup.bin
    run 12-one-declined /dev/null ksflash two.img -newImg -d -aid 1 -y
    run 13-bound-confirmed /dev/null ksflash late.bin -forcedid 5D07 -raw -off 30000 -y
fi
cp dbackup.bin "$RESULTS/11-decode-off.bin"
