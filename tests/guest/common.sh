# shellcheck shell=bash disable=SC2154
# What make check-hw and make check-uefi share, sourced by both after they
# set NAME (the check's name, for its lines) and work (its folder of runs;
# neither is set here):
# the Debian packages the guest needs, and the chips' and steps' files.

skip() {
    echo "$NAME: skipped: $*"
    exit 0
}
fail() {
    echo "$NAME: FAILED: $*" >&2
    echo "$NAME: the runs are in $work" >&2
    exit 1
}

# Installs the packages that are missing when run as root; skips otherwise.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    [ "$(id -u)" = 0 ] || skip "${missing[*]} not installed (apt-get install ${missing[*]})"
    echo "$NAME: installing ${missing[*]}"
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null; }; then
        skip "${missing[*]} cannot be installed"
    fi
}

erased() { head -c "$2" /dev/zero | tr '\0' '\377' >"$1"; }
random_at() { head -c $(($3)) /dev/urandom | dd of="$1" bs=4096 seek=$(($2 / 4096)) conv=notrunc status=none; }

# The files the steps write from, into DIR: raw data for the SPI and the
# parallel adapter, a late write, and a 13 KiB image (with its option ROM)
# for adapter 5D07, hw.img, from its manifest image.json.
step_inputs() {  # step_inputs DIR BUILD_DIR
    local dir=$1 build=$2 root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    head -c 5133 /dev/urandom >"$dir/data.bin"
    head -c 3000 /dev/urandom >"$dir/parallel.bin"
    head -c 1000 /dev/urandom >"$dir/late.bin"
    "$build/tools/ksimage" rom -o "$dir/oprom.bin" --vendor-id 0x1E5B --device-id 0x5D07 \
        --version-text "HW BIOS 1.07" --version 1 --subversion 7 --size 4096 >/dev/null
    sed 's/"size": 65536/"size": 8192/' "$root/scripts/demo/image.json" >"$dir/image.json"
    (cd "$dir" && "$build/tools/ksimage" build image.json -o hw.img >/dev/null)
}
