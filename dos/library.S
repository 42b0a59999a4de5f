// The library segment's own code (see dos/library.awk): the gate through
// which the program calls it, and the interrupt 0x21 call.
        .code16

// Entered with a far jump from dos_library_call (crt0.S), which has taken
// the caller's return address off the stack and left the function's offset
// in g_DosLibraryTarget: the near call puts its own return address where
// the caller's was, above the arguments, and the far jump returns to the
// caller. EAX and EDX carry the result.
        .section .libtext.lib_gate, "ax", @progbits
        .globl lib_gate                 // no function: no entry stub
lib_gate:
        calll   *g_DosLibraryTarget
        ljmpw   *g_DosLibraryReturn

// void dos_int21(DosRegs* regs): ax bx cx dx si di ds es at offsets 0 to
// 14, flags out at 16. The program is built with three arguments in
// registers, so the pointer arrives in EAX; it is reached through SS, which
// no call changes, while DS holds the call's segment.
        .section .libtext.dos_int21, "ax", @progbits
        .globl lib_dos_int21
        .type lib_dos_int21, @function
lib_dos_int21:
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
        // segment limits: the program renews its flat real mode here, in
        // its own segment (dos_after_call in crt0.S).
        cmpl    $0, g_DosAfterCall
        je      1f
        lcallw  *g_DosAfterCallFar
1:      popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        retl
        .size lib_dos_int21, . - lib_dos_int21
        .section .note.GNU-stack, "", @progbits
