// Entry of KSFLASH.EXE and the way into its library segment. DOS starts
// the program with DS = ES = the program segment prefix and SS:SP as the
// header gives them: SS is the data segment.
        .code16
        .section .text.entry, "ax"
        .globl _start
_start:
        movw    %ds, %bx                // program segment prefix
        movw    %ss, %dx
        movw    %dx, %ds
        movw    %dx, %es
        cld
        // Zero-initialised data of the first 64 KiB, before anything is
        // stored there.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        // The work buffer beyond it, a paragraph at a time.
        movl    $__far_start, %eax
        shrl    $4, %eax
        addw    %dx, %ax
        movw    $__far_paragraphs, %cx
1:      movw    %ax, %es
        xorw    %di, %di
        movl    $0, %es:(%di)
        movl    $0, %es:4(%di)
        movl    $0, %es:8(%di)
        movl    $0, %es:12(%di)
        incw    %ax
        loop    1b
        movw    %dx, %es
        movw    %bx, g_DosPspSegment
        movw    %dx, g_DosDataSegment
        movw    %cs, %ax                // the library segment follows the code
        movw    %ax, dos_after_call_far + 2
        addw    $__code_paragraphs, %ax
        movw    %ax, g_DosLibrarySegment
        movl    $__stack_top, %esp      // the upper half too
        calll   dos_main
1:      hlt
        jmp     1b

// The way into the library segment (dos/library.awk): the entry stub of a
// library function (dos/library-entries.sh) has pushed the function's offset
// over the caller's 4-byte near return address, whose upper half is 0. That
// half becomes the program's CS and the offset a far jump to the library
// segment: the function's far return then lands at the caller as a near
// return would, with ESP where it would be. EAX, EDX and ECX carry
// arguments.
        .section .text.dos_library_call, "ax"
        .globl dos_library_call
dos_library_call:
        pushw   (%esp)                  // the offset, once more below
        pushw   %ax
        movw    g_DosLibrarySegment, %ax
        movw    %ax, 4(%esp)            // over the first offset
        popw    %ax
        movw    %cs, 6(%esp)            // the upper half of the return address
        lretw

// The library segment's interrupt 0x21 call reaches the program's after-call
// routine (g_DosAfterCall, which it has found set) through here.
        .section .text.dos_after_call, "ax"
dos_after_call:
        calll   *g_DosAfterCall
        lretw

        .section .data.dos_after_call_far, "aw"
        .globl dos_after_call_far
dos_after_call_far:
        .word   dos_after_call, 0       // the segment is set at the start

        .section .bss.g_DosLibrarySegment, "aw", @nobits
g_DosLibrarySegment:
        .word   0
        .section .note.GNU-stack, "", @progbits
