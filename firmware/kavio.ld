/* Memory layout of the Kavio image. The loader places the whole image at
   0x0c100000 and enters main; nothing copies or clears memory before it,
   so initialised data is linked where it runs, and the frame buffer and
   the zero-initialised data are part of the file as zeros (the build turns
   .bss into file contents after linking): writing the file into SDRAM, as
   a debugger's load or a copy of kavio.bin does, is all the loading the
   image needs, whatever the memory held before. */

ENTRY(main)

MEMORY
{
    SDRAM (rwx) : ORIGIN = 0x0c100000, LENGTH = 0x00110000 /* up to the first media area */
}

SECTIONS
{
    . = 0x0c100000;
    _image_start = .;
    _code_start = .;

    .text : {
        *(.text.main)
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    } > SDRAM
    _code_end = .;

    _data_start = .;
    .rodata : ALIGN(4) {
        *(.rodata .rodata.*)
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > SDRAM
    .ARM.exidx : ALIGN(4) {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > SDRAM

    /* Static constructors would never run: the image has no start-up code. */
    .init_array : { KEEP(*(.init_array* .ctors*)) } > SDRAM
    ASSERT(SIZEOF(.init_array) == 0, "static constructors found: every global must be constant-initialised")

    .data : ALIGN(4) {
        *(.data .data.*)
    } > SDRAM

    /* The frame buffer, read by the LCD controller's own DMA; it must lie in
       one 4 MB-aligned region. Its zeros are in the file: the screen is
       white until something is drawn. */
    .lcdbuffer : ALIGN(4) {
        _lcdbuffer_start = .;
        *(.lcdbuffer)
        _lcdbuffer_end = .;
    } > SDRAM
    ASSERT((_lcdbuffer_start >> 22) == ((_lcdbuffer_end - 1) >> 22) || _lcdbuffer_start == _lcdbuffer_end,
           "the frame buffer crosses a 4 MB boundary")

    .bss : ALIGN(4) {
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
    } > SDRAM
    _data_end = .;
    _image_end = .;
    end = .;

    _code_size = _code_end - _code_start;
    _data_size = _data_end - _data_start - SIZEOF(.lcdbuffer);
    _total_size = _code_size + _data_size;

    /DISCARD/ : { *(.comment) *(.note*) *(.ARM.attributes) }
}
