/* KSFLASH.EXE: a real-mode executable with two code segments and one data
   segment. The program's code at offset 0 of its own segment (CS); the
   library segment's code (the C library's streams, formatter, arguments
   and exit and the DOS call, entered through crt0.S's gate) at offset 0
   of the next; constants, data, zero-initialised data and the stack at
   offset 0 of the data segment (DS = ES = SS), which follows them in the
   file. The work buffer lies beyond the first 64 KiB of the data segment
   and is reached with 32-bit offsets once flat real mode is entered. The
   MZ header needs no relocations: its SS is the data segment, from which
   the start-up code sets DS and ES, and CS is the load segment, to which
   it adds the code's paragraphs for the library segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 16K;
ROOM = 4K;                  /* each segment keeps at least this much free */

SECTIONS
{
    .header 0 : AT(0) {
        SHORT(0x5A4D)                                   /* "MZ" */
        SHORT(__file_size % 512)                        /* bytes in the last page */
        SHORT((__file_size + 511) / 512)                /* pages */
        SHORT(0)                                        /* relocations */
        SHORT(2)                                        /* header paragraphs */
        SHORT(__extra_paragraphs)                       /* memory beyond the file */
        SHORT(__extra_paragraphs)
        SHORT(__code_paragraphs + __library_paragraphs) /* SS: the data segment */
        SHORT(__stack_top)                              /* SP */
        SHORT(0)                                        /* checksum */
        SHORT(_start)                                   /* IP */
        SHORT(0)                                        /* CS */
        SHORT(0x1C)                                     /* relocation table */
        SHORT(0)                                        /* overlay */
        LONG(0)
    }

    .text 0 : AT(0x20) {
        FILL(0xF4F4F4F4)
        . = 0x10;                                       /* no function at a null pointer */
        /* The only code that may refer to the library segment's
           (dos/library-check.sh): the start-up code, the way in and the
           entry stubs. */
        __library_entries_start = .;
        KEEP(*(.text.entry))
        *(.text.library_entry .text.library_entry.*)
        __library_entries_end = .;
        *(.text .text.* .iplt)
        . = ALIGN(16);
    }
    __code_size = SIZEOF(.text);
    __code_paragraphs = __code_size / 16;

    .libtext 0 : AT(0x20 + __code_size) {
        FILL(0xF4F4F4F4)
        . = 0x10;                                       /* no function at a null pointer */
        *(.libtext .libtext.*)
        . = ALIGN(16);
    }
    __library_size = SIZEOF(.libtext);
    __library_paragraphs = __library_size / 16;

    .data 0 : AT(0x20 + __code_size + __library_size) {
        LONG(0) LONG(0) LONG(0) LONG(0)                 /* nothing at a null pointer */
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*) .init_array))
        __init_array_end = .;
        *(.data .data.* .got .got.plt .igot.plt)
        . = ALIGN(16);
    }
    __file_size = 0x20 + __code_size + __library_size + SIZEOF(.data);

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.[!g]* .bss.g[!_]* .bss.g_[!W]* COMMON)
        *(.bss.g_W[!o]*)
        . = ALIGN(16);
        __bss_end = .;
    }
    /* g_WorkBuffer itself is matched below: the patterns above leave it. */
    .stack (NOLOAD) : {
        . += STACK_SIZE;
        __stack_top = .;
    }
    .far (NOLOAD) : ALIGN(16) {
        __far_start = .;
        *(.bss.g_WorkBuffer)
        . = ALIGN(16);
        __far_end = .;
    }
    __far_paragraphs = (__far_end - __far_start) / 16;
    __extra_paragraphs = (__far_end - SIZEOF(.data) + 15) / 16;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu*) *(.rel.*) }
}

ASSERT(__code_size <= 0x10000 - ROOM, "code leaves less than 4 KB of its segment")
ASSERT(__library_size <= 0x10000 - ROOM, "the library segment leaves less than 4 KB of its segment")
ASSERT(__stack_top <= 0x10000 - ROOM, "data leaves less than 4 KB of its segment")
ASSERT(__far_paragraphs > 0, "the work buffer is not where the start-up code zeroes it")
