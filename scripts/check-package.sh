#!/usr/bin/env bash
# Checks the Debian package as a technician gets it: unpacked, its programs
# run from where they landed, its manual pages, changelog and programs all of
# the package's version, and nothing that lintian warns about.
#
#   scripts/check-package.sh DEB
set -euo pipefail
deb=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ksflash-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "check-package: $*" >&2
    exit 1
}

version=$(dpkg-deb -f "$deb" Version)
tree=$scratch/tree
dpkg-deb -x "$deb" "$tree"

# The programs run from the unpacked tree, in an empty folder of their own;
# the banner names each one. Only /usr/sbin/ksflash reaches the kernel's
# PCI bus; the two in /usr/bin run on the emulated PC.
mkdir "$scratch/work"
cd "$scratch/work"
for program in sbin/ksflash bin/ksflash-sim bin/ksflash-sim-lab; do
    name=${program#*/}
    out=$("$tree/usr/$program" -h) || fail "$name -h ended with status $?"
    grep -qx "$name v$version" <<<"$out" || fail "$name -h does not show version $version: $out"
    grep -q -- "-eget autoload" <<<"$out" || fail "$name -h shows no usage screen: $out"
    sysfs=no
    grep -qa /bus/pci/devices/ "$tree/usr/$program" && sysfs=yes
    [ "$sysfs" = "$([ "$name" = ksflash ] && echo yes || echo no)" ] ||
        fail "$program is not the $([ "$name" = ksflash ] && echo hardware || echo emulated) build"
done
for program in sbin/ksflash bin/ksflash-sim bin/ksflash-sim-lab bin/ksimage; do
    name=${program#*/}
    out=$("$tree/usr/$program" --version) || fail "$name --version ended with status $?"
    [ "$out" = "$name $version" ] || fail "$name --version does not say $name $version: $out"
done
out=$("$tree/usr/bin/ksimage" --help) || fail "ksimage --help ended with status $?"
grep -q "^Subcommands:" <<<"$out" || fail "ksimage --help shows no subcommands: $out"

# The first line of a manual page and of the changelog names the version.
first_line() { gzip -dc "$1" | sed -n 1p; }
for page in ksflash ksflash-sim ksflash-sim-lab ksimage; do
    title=$(first_line "$tree/usr/share/man/man1/$page.1.gz") || fail "no manual page $page.1.gz"
    [[ $title == *" \"ksflash $version\" "* ]] || fail "$page.1 is not of version $version: $title"
done
doc=$tree/usr/share/doc/ksflash
[ -s "$doc/README.md" ] || fail "no README.md"
grep -q "^License: Expat" "$doc/copyright" || fail "the copyright file names no MIT (Expat) licence"
entry=$(first_line "$doc/changelog.gz") || fail "no changelog.gz"
[[ $entry == "ksflash ($version) "* ]] || fail "the changelog's last entry is not $version: $entry"

lintian --fail-on error,warning "$deb" || fail "lintian found errors or warnings"
echo "check-package: $(basename "$deb") is sound"
