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
        movw    %cs, %ax
        movw    %ax, g_DosAfterCallFar + 2
        addw    $__code_paragraphs, %ax // the library segment follows the code
        movw    %ax, s_LibraryGate + 2
        movw    $lib_gate, s_LibraryGate
        movl    $__stack_top, %esp      // the upper half too
        calll   dos_main
1:      hlt
        jmp     1b

// The way into the library segment (dos/library.S): the entry stub of a
// library function (dos/library-entries.sh) has pushed the function's offset
// over the caller's 4-byte near return address. Both are kept aside, the
// return address as a far pointer, and the library's gate calls the
// function. EAX, EDX and ECX carry arguments.
//
// Every jump between the segments is a far jump through a pointer, none a
// far return: the CPU emulator of the tests loses a far return's offset
// while it watches memory accesses.
        .section .text.library_entry, "ax"
        .globl dos_library_call
dos_library_call:
        popw    g_DosLibraryTarget
        popl    g_DosLibraryReturn
        movw    %cs, g_DosLibraryReturn + 2
        ljmpw   *s_LibraryGate

// The library's interrupt 0x21 call reaches the program's after-call
// routine (g_DosAfterCall, which it has found set) with a far call through
// g_DosAfterCallFar. That routine may call the library itself.
        .text
dos_after_call:
        pushl   g_DosLibraryReturn
        calll   *g_DosAfterCall
        popl    g_DosLibraryReturn
        popl    s_Back
        ljmpw   *s_Back

        .data
        .globl g_DosAfterCallFar
g_DosAfterCallFar:
        .word   dos_after_call, 0       // the segment is set at the start

        .bss
        .globl g_DosLibraryTarget, g_DosLibraryReturn
g_DosLibraryTarget:
        .long   0                       // a near offset: its upper half stays 0
g_DosLibraryReturn:
        .long   0
s_LibraryGate:
        .long   0
s_Back:
        .long   0
        .section .note.GNU-stack, "", @progbits
