#!/usr/bin/env bash
# dos/library-check.sh on small executables linked as KSFLASH.EXE is: it
# passes the way in that crt0.S makes and refuses each crossing between
# the two code segments that would run code at the wrong segment.
#   library_check.sh PROJECT_DIR
set -euo pipefail
project=${1:?usage: library_check.sh PROJECT_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# The program: start-up code that sets the gate's offset, as crt0.S does,
# and PROGRAM (more of the program's code and data).
link() {
    name=$1 program=$2 library=$3
    cat > "$work/$name.program.S" <<EOF
        .code16
        .section .text.entry, "ax"
        .globl _start
_start: movw \$lib_gate, %ax
        movl \$g_WorkBuffer, %eax
        calll f
        hlt
        .text
        .globl f
f:      $program
        retl
        .section .bss.g_WorkBuffer, "aw", @nobits
        .globl g_WorkBuffer
g_WorkBuffer:
        .zero 16
EOF
    cat > "$work/$name.library.S" <<EOF
        .code16
        .section .libtext.lib_gate, "ax"
        .globl lib_gate
lib_gate:
        $library
        retl
EOF
    for part in program library; do
        g++ -m16 -march=i386 -c "$work/$name.$part.S" -o "$work/$name.$part.o"
    done
    g++ -m16 -nostdlib -no-pie -Wl,-T,"$project/dos/ksflash.ld" -Wl,--gc-sections -Wl,--emit-relocs \
        -Wl,--build-id=none -o "$work/$name.elf" "$work/$name.program.o" "$work/$name.library.o"
}

expect() {
    wanted=$1 name=$2
    if "$project/dos/library-check.sh" "$work/$name.elf" "$work/$name.library.o" 2> "$work/$name.err"; then
        got=pass
    else
        got=refuse
    fi
    if [ "$got" != "$wanted" ]; then
        echo "$name: the check should $wanted it:"
        cat "$work/$name.err"
        status=1
    fi
}

link through_the_gate "nop" "nop"
expect pass through_the_gate
link library_names_program "nop" "movl \$f, %eax"
expect refuse library_names_program
link program_code_points_in "movw \$lib_gate, %ax" "nop"
expect refuse program_code_points_in
link data_points_in "movl pointer, %eax
        .data
pointer: .long lib_gate
        .text" "nop"
expect refuse data_points_in
exit $status
