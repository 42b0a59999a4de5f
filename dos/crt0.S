// Entry of KSFLASH.EXE and the interrupt 0x21 call. DOS starts the program
// with DS = ES = the program segment prefix and SS:SP as the header gives
// them: SS is the data segment.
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
        movl    $__stack_top, %esp      // the upper half too
        calll   dos_main
1:      hlt
        jmp     1b

// void dos_int21(DosRegs* regs): ax bx cx dx si di ds es at offsets 0 to
// 14, flags out at 16. The program is built with three arguments in
// registers, so the pointer arrives in EAX; it is reached through SS, which
// no call changes, while DS holds the call's segment.
        .text
        .globl dos_int21
dos_int21:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %eax, %ebp
        pushw   %ds
        pushw   %es
        pushl   %ebp
        movw    14(%ebp), %es
        pushw   12(%ebp)
        movw    0(%ebp), %ax
        movw    2(%ebp), %bx
        movw    4(%ebp), %cx
        movw    6(%ebp), %dx
        movw    8(%ebp), %si
        movw    10(%ebp), %di
        popw    %ds
        int     $0x21
        popl    %ebp
        pushfw
        movw    %ax, 0(%ebp)
        movw    %bx, 2(%ebp)
        movw    %cx, 4(%ebp)
        movw    %dx, 6(%ebp)
        movw    %si, 8(%ebp)
        movw    %di, 10(%ebp)
        movw    %ds, 12(%ebp)
        movw    %es, 14(%ebp)
        popw    16(%ebp)
        popw    %es
        popw    %ds
        // A DOS call may switch modes itself and come back with 64 KiB
        // segment limits: the program renews its flat real mode here.
        movl    g_DosAfterCall, %eax
        testl   %eax, %eax
        jz      1f
        calll   *%eax
1:      popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl
        .section .note.GNU-stack, "", @progbits
