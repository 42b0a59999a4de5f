#!/usr/bin/env bash
# make check-hw: ksflash-hw on a real PCI bus. Debian's kernel boots under
# QEMU (software CPU) with a busybox initramfs; ksqemu puts the emulated
# adapters of one machine file on the guest's bus as proxy PCI devices. The
# guest runs the steps of steps.sh with ksflash-hw and ksflash-lab-hw, the
# host runs them with the emulated binaries on a copy of the same machine,
# and everything must agree: console text, status, the files written, the
# chips' bytes and the counts of reads, programs and erases. One adapter
# sits behind a second host bridge (QEMU's pxb). The guest alone also runs
# as a user (refused before anything is touched), with memory decode of an
# adapter cleared (enabled through the kernel for the run, put back after)
# and with pci-stub bound to an adapter (warned; not touched unless
# confirmed, the other adapter written and the run ending 4 when declined).
#
#   tests/hw/check-hw.sh BUILD_DIR
#
# Installs QEMU and busybox when run as root; the kernel package is
# downloaded and unpacked into BUILD_DIR/hw, never installed. A machine
# without them skips with one line.
set -euo pipefail
build=$(cd "${1:?usage: check-hw.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
hw=$build/hw
work=$hw/work
# shellcheck disable=SC2034  # NAME names the lines of common.sh
NAME=check-hw
# shellcheck source=tests/guest/common.sh
. "$here/../guest/common.sh"

# ---- what the check needs ----

need_packages qemu-system-x86 busybox-static xz-utils
for program in ksflash-hw ksflash-lab-hw ksflash ksflash-lab tools/ksimage sim/qemu/ksqemu; do
    [ -x "$build/$program" ] || fail "$build/$program is not built"
done

# Debian's current kernel: the uncompressed image inside its bzImage boots
# through PVH in a few seconds, where the bzImage takes ten.
mkdir -p "$hw/kernel"
kernel=$hw/kernel/vmlinux
if [ ! -s "$kernel" ]; then
    name=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)
    if [ -z "$name" ] && [ "$(id -u)" = 0 ]; then
        apt-get update -qq
        name=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)
    fi
    [ -n "$name" ] || skip "no kernel package is known to apt (apt-get update)"
    rm -rf "$hw/kernel"/*
    (cd "$hw/kernel" && apt-get download -qq "$name" 2>/dev/null) || skip "apt-get download $name failed"
    dpkg-deb -x "$hw/kernel/$name"_*.deb "$hw/kernel/tree"
    bz=$(echo "$hw/kernel/tree/boot/vmlinuz-"*)
    at=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$bz" | head -1 | cut -d: -f1)
    [ -n "$at" ] || fail "no xz stream in $bz"
    tail -c +$((at + 1)) "$bz" | xz -dc >"$kernel.part" 2>/dev/null || true
    [ -s "$kernel.part" ] || fail "the kernel of $bz does not unpack"
    find "$hw/kernel/tree" -name pci-stub.ko -exec cp {} "$hw/kernel/" \;
    mv "$kernel.part" "$kernel"
    rm -rf "$hw/kernel/tree" "$hw/kernel/"*.deb
fi
[ -s "$hw/kernel/pci-stub.ko" ] || fail "the kernel package holds no pci-stub.ko"

# ---- the machine and the files the steps write ----

rm -rf "$work"
mkdir -p "$work/host" "$work/guest" "$work/root"
cd "$work"

erased spi.bin 1048576
random_at spi.bin 0x10000 0x6000   # around the raw write and the backup
random_at spi.bin 0x20000 0x2000   # the erase
erased far.bin 1048576
random_at far.bin 0 0x2000         # the backup with memory decode off
erased par.bin 4194304
cat >machine.json <<'EOF'
{"adapters": [
  {"device_id": "5D07", "flash": {"jedec": "C22014", "contents": "spi.bin"}},
  {"device_id": "3C21", "interface": "parallel",
   "parallel": [{"cs": 3, "id": "8916", "contents": "par.bin"}]},
  {"device_id": "5D08", "bus": 65, "flash": {"jedec": "C22014", "contents": "far.bin"}}
]}
EOF
inputs=$work/root/work
mkdir -p "$inputs"
step_inputs "$inputs" "$build"
# The same image for both SPI adapters: the run beside a declined adapter.
sed 's/"devices": \["5D07"\]/"devices": ["5D07", "5D08"]/' "$inputs/image.json" >"$inputs/two.json"
(cd "$inputs" && "$build/tools/ksimage" build two.json -o two.img >/dev/null)
cp "$here/steps.sh" "$inputs/"
for side in host guest; do cp machine.json spi.bin far.bin par.bin "$side/"; done

# ---- the host: the emulated binaries on the machine file ----

mkdir -p host/bin host/results host/run
ln -s "$build/ksflash" host/bin/ksflash
ln -s "$build/ksflash-lab" host/bin/ksflash-lab
cp -r "$inputs/." host/run/
(cd host/run && PATH=$work/host/bin:$PATH SIDE=host RESULTS=$work/host/results STATS=$work/host/stats.json \
    KSFLASH_MACHINE=$work/host/machine.json KSFLASH_SIM_STATS=$work/host/stats.json . ./steps.sh)

# ---- the guest: ksflash-hw on the bus that ksqemu serves ----

root=$work/root
mkdir -p "$root"/{bin,etc,usr/sbin,proc,sys,dev,lib/modules}
printf 'root:x:0:0::/:/bin/sh\ntechnician:x:1000:1000::/work:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\ntechnician:x:1000:\n' >"$root/etc/group"
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$build/ksflash-hw" "$root/usr/sbin/ksflash"
cp "$build/ksflash-lab-hw" "$root/usr/sbin/ksflash-lab"
cp "$hw/kernel/pci-stub.ko" "$root/lib/modules/"
# The binaries as built, with the libraries they link.
for lib in $(ldd "$build/ksflash-hw" "$build/ksflash-lab-hw" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\/.*[^:]$/ {print $1}' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >initrd.gz

start=$SECONDS
status=0
KSFLASH_MACHINE=$work/guest/machine.json KSFLASH_SIM_STATS=$work/guest/stats.json \
    timeout 300 "$build/sim/qemu/ksqemu" qemu-system-x86_64 -accel tcg -machine pc -m 256M \
    -object memory-backend-memfd,id=ram,size=256M,share=on -machine memory-backend=ram \
    -nodefaults -display none -no-reboot -serial file:console.log -serial file:results.b64 \
    -kernel "$kernel" -initrd initrd.gz -append "console=ttyS0 quiet panic=-1" </dev/null || status=$?
guest_seconds=$((SECONDS - start))
[ "$status" = 0 ] || fail "QEMU ended with status $status (console.log)"
grep -q "check-hw: guest done" console.log || fail "the guest did not finish (console.log)"
mkdir -p guest/results
tr -d "\r" <results.b64 | base64 -d | tar -C guest/results -x || fail "the guest's results do not unpack"

# ---- the comparison ----

checks=0
same() {
    checks=$((checks + 1))
    cmp -s "$1" "$2" || fail "$3 differs: diff $1 $2"
}
for file in host/results/*; do
    case $file in *.stats) continue ;; esac
    base=$(basename "$file")
    [ -e "guest/results/$base" ] || fail "the guest has no $base"
    case $base in
    12-one-declined.out | 13-bound-confirmed.out)
        # The warning, its question and the key come first; then the run as
        # the host's, whose command names the other adapter alone where the
        # guest's declined one. An adapter left to its driver is not brought
        # up, so the host's says "Turn off CPU access" once more.
        grep -q '^Adapter 5D07 at 02:00.0 is driven by the kernel driver pci-stub\.$' "guest/results/$base" ||
            fail "$base: no warning naming the driver and the device"
        left='^Adapter 5D07 at 02:00.0 \(is driven by\|left to its driver\) \|^Reaching its flash while\|^Press Capital'
        [ "$base" = 12-one-declined.out ] && left="$left\|^Turn off CPU access$"
        grep -v "$left" "guest/results/$base" >"guest/${base%.out}-compared.out" || true
        grep -v "$left" "$file" >"host/${base%.out}-compared.out" || true
        same "host/${base%.out}-compared.out" "guest/${base%.out}-compared.out" "$base"
        ;;
    12-one-declined.status) ;;
    *) same "$file" "guest/results/$base" "$base" ;;
    esac
done
same host/spi.bin guest/spi.bin "the SPI chip's contents"
same host/far.bin guest/far.bin "the contents of the SPI chip behind the second host bridge"
same host/par.bin guest/par.bin "the parallel chip's contents"

# A user: one line, status 1, nothing on the console after the banner.
[ "$(cat guest/results/10-user.status)" = 1 ] || fail "10-user: status $(cat guest/results/10-user.status), not 1"
[ "$(wc -l <guest/results/10-user.err)" = 1 ] && grep -q '^ksflash: only root can reach the PCI adapters' \
    guest/results/10-user.err || fail "10-user: not one clear line: $(cat guest/results/10-user.err)"
head -n 3 host/results/01-list.out >banner.txt
same banner.txt guest/results/10-user.out "10-user's console (the banner alone)"

# Memory decode off before the run (I/O decode alone), which equals the
# host's above; the kernel's enable was put back after it.
printf 'command 0001\nenable 0\n' >decode-off.txt
same decode-off.txt guest/results/11-decode-off.around "11-decode-off's command register before and enable after"

# The bound adapter, declined beside one that is free: warned, left to its
# driver and said so, nothing reached its chip (the chips and the counts
# above equal the host's, which wrote 5D08 alone); the run ends 4.
declined=guest/results/12-one-declined.out
grep -qxF 'Adapter 5D07 at 02:00.0 left to its driver pci-stub.' "$declined" ||
    fail "12-one-declined: no line saying that 5D07 was left to its driver"
! grep -q "^Skip adapter" "$declined" || fail "12-one-declined: the declined adapter is skipped as one without a chip"
[ "$(cat guest/results/12-one-declined.status)" = 4 ] ||
    fail "12-one-declined: status $(cat guest/results/12-one-declined.status), not 4"

# The counts that do not depend on how long a wait takes: the device's over
# the whole guest run, the host's summed over its runs. Status polls and
# virtual time follow the clock and differ.
counts() {
    awk '
    {
        gsub(/[{}\[\],:"]/, " ")
        n = split($0, w, " ")
        adapter = -1
        for (i = 1; i <= n; i++) {
            if (w[i] == "spi_commands") adapter++
            if (w[i] ~ /^(read_commands|program_commands|bytes_programmed|sector_erases|block_erases|chip_erases|protocol_errors)$/ ||
                w[i] ~ /^0x[0-9A-F]+$/) sum[adapter " " w[i]] += w[i + 1]
        }
    }
    END { for (k in sum) print k, sum[k] }' "$@" | sort
}
counts host/results/*.stats >host/counts.txt
counts guest/stats.json >guest/counts.txt
same host/counts.txt guest/counts.txt "the reads, programs and erases"
grep -q "^0 protocol_errors 0$" guest/counts.txt || fail "protocol errors on the SPI adapter"

echo "check-hw: passed, $checks comparisons equal (the guest ran for $guest_seconds s)"
