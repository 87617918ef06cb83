#include "system.h"

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "uart.h"

// Link-time layout of the image; only their addresses carry meaning.
extern "C" const uint8 _code_start[], _code_end[], _code_size[];
extern "C" const uint8 _data_start[], _data_end[], _data_size[];
extern "C" const uint8 _total_size[], _image_end[];

// The first media area of SDRAM; the heap must stay below it.
#define HEAP_LIMIT 0x0c210000

extern "C" {
constinit uint32 mclk = CLKIN;
}

static constinit uint32 clk_normal = CLKIN;
static constinit uint32 clk_slow = CLKIN;

static void port_init(void);
static void install_dummy_isr(void);
static void show_sys_info(void);
[[noreturn]] static void error_flashing(void);

#define ISR_DUMMY(name, kind)                                                   \
    extern "C" void __attribute__((interrupt(kind))) isr_##name##_dummy(void) \
    {                                                                           \
        fatalerror("ejecutando isr_" #name "_dummy");                          \
    }

ISR_DUMMY(UNDEF, "UNDEF")
ISR_DUMMY(SWI, "SWI")
ISR_DUMMY(PABORT, "ABORT")
ISR_DUMMY(DABORT, "ABORT")
ISR_DUMMY(IRQ, "IRQ")
ISR_DUMMY(FIQ, "FIQ")
ISR_DUMMY(ADC, "IRQ")
ISR_DUMMY(RTC, "IRQ")
ISR_DUMMY(UTXD1, "IRQ")
ISR_DUMMY(UTXD0, "IRQ")
ISR_DUMMY(SIO, "IRQ")
ISR_DUMMY(IIC, "IRQ")
ISR_DUMMY(URXD1, "IRQ")
ISR_DUMMY(URXD0, "IRQ")
ISR_DUMMY(TIMER5, "IRQ")
ISR_DUMMY(TIMER4, "IRQ")
ISR_DUMMY(TIMER3, "IRQ")
ISR_DUMMY(TIMER2, "IRQ")
ISR_DUMMY(TIMER1, "IRQ")
ISR_DUMMY(TIMER0, "IRQ")
ISR_DUMMY(UERR01, "IRQ")
ISR_DUMMY(WDT, "IRQ")
ISR_DUMMY(BDMA1, "IRQ")
ISR_DUMMY(BDMA0, "IRQ")
ISR_DUMMY(ZDMA1, "IRQ")
ISR_DUMMY(ZDMA0, "IRQ")
ISR_DUMMY(TICK, "IRQ")
ISR_DUMMY(PB, "IRQ")
ISR_DUMMY(ETHERNET, "IRQ")
ISR_DUMMY(TOUCHPAD, "IRQ")
ISR_DUMMY(KEYPAD, "IRQ")
ISR_DUMMY(USB, "IRQ")

extern "C" void sys_init(void)
{
    WTCON = 0;
    INTMSK = 0xFFFFFFFF;
    LOCKTIME = 0xFFF;
    PLLCON = 0x38021;     // MDIV 0x38, PDIV 2, SDIV 1: 64 MHz from 8 MHz
    clk_normal = 64000000;
    CLKSLOW = 8;          // slow mode off
    clk_slow = 500000;
    CLKCON = 0x480;       // GPIO and BDMA clocks only
    mclk = clk_normal;
    SBUSCON = 0x8000001B; // fixed bus priorities
    SYSCFG = 0;           // cache off
    I_PMST = 0x1F1B;
    I_PSLV = 0x1B1B1B1B;
    INTMOD = 0;           // every source is an IRQ
    install_dummy_isr();
    EXTINTPND = 0xFFFFFFFF;
    I_ISPC = 0xFFFFFFFF;
    INTCON = 1;           // vectored, IRQ line on, FIQ line off
    SET_OPMODE(SVCMODE);
    SET_IRQFLAG(0);
    SET_FIQFLAG(1);
    port_init();
    uart0_init();
    show_sys_info();
}

// Each data register is written before its control register, so pins that
// become outputs start high.
static void port_init(void)
{
    PDATA = 0xFFFFFFFF;
    PCONA = 0xFE;
    PDATB = 0xFFFFFFFF;
    PCONB = 0x14F;
    PDATC = 0xFFFFFFFF;
    PCONC = 0x55555555;
    PUPC = 0xFFFFFFFF;
    PDATD = 0xFFFFFFFF;
    PCOND = 0x5555;
    PUPD = 0xFFFFFFFF;
    PDATE = 0xFFFFFFFF;
    PCONE = 0x15555;
    PUPE = 0xFFFFFFFF;
    PDATF = 0xFFFFFFFF;
    PCONF = 0x2555;
    PUPF = 0xFFFFFFFF;
    PDATG = 0xFFFFFFFF;
    PCONG = 0x5555;
    PUPG = 0xFFFFFFFF;
    SPUCR = 7;
    EXTINT = 0x22222222;  // EINT0..7 on falling edges
}

static void install_dummy_isr(void)
{
    pISR_SWI = (uint32)isr_SWI_dummy;
    pISR_UNDEF = (uint32)isr_UNDEF_dummy;
    pISR_IRQ = (uint32)isr_IRQ_dummy;
    pISR_FIQ = (uint32)isr_FIQ_dummy;
    pISR_PABORT = (uint32)isr_PABORT_dummy;
    pISR_DABORT = (uint32)isr_DABORT_dummy;
    pISR_ADC = (uint32)isr_ADC_dummy;
    pISR_RTC = (uint32)isr_RTC_dummy;
    pISR_UTXD1 = (uint32)isr_UTXD1_dummy;
    pISR_UTXD0 = (uint32)isr_UTXD0_dummy;
    pISR_SIO = (uint32)isr_SIO_dummy;
    pISR_IIC = (uint32)isr_IIC_dummy;
    pISR_URXD1 = (uint32)isr_URXD1_dummy;
    pISR_URXD0 = (uint32)isr_URXD0_dummy;
    pISR_TIMER5 = (uint32)isr_TIMER5_dummy;
    pISR_TIMER4 = (uint32)isr_TIMER4_dummy;
    pISR_TIMER3 = (uint32)isr_TIMER3_dummy;
    pISR_TIMER2 = (uint32)isr_TIMER2_dummy;
    pISR_TIMER1 = (uint32)isr_TIMER1_dummy;
    pISR_TIMER0 = (uint32)isr_TIMER0_dummy;
    pISR_UERR01 = (uint32)isr_UERR01_dummy;
    pISR_WDT = (uint32)isr_WDT_dummy;
    pISR_BDMA1 = (uint32)isr_BDMA1_dummy;
    pISR_BDMA0 = (uint32)isr_BDMA0_dummy;
    pISR_ZDMA1 = (uint32)isr_ZDMA1_dummy;
    pISR_ZDMA0 = (uint32)isr_ZDMA0_dummy;
    pISR_TICK = (uint32)isr_TICK_dummy;
    pISR_PB = (uint32)isr_PB_dummy;
    pISR_ETHERNET = (uint32)isr_ETHERNET_dummy;
    pISR_TOUCHPAD = (uint32)isr_TOUCHPAD_dummy;
    pISR_KEYPAD = (uint32)isr_KEYPAD_dummy;
    pISR_USB = (uint32)isr_USB_dummy;
}

extern "C" void fatalerror(const char *msg)
{
    uart0_puts("\n\n*** ERROR FATAL: ");
    uart0_puts(msg);
    error_flashing();
}

// Display and LEDs flash with a plain counting loop: no timer, no interrupt.
static void error_flashing(void)
{
    PCONB = 0x14F;
    for (;;) {
        SEGS = 0x70;
        PDATB = 0;
        for (volatile uint32 i = 0; i <= 99999;)
            i = i + 1;
        SEGS = 0xFF;
        PDATB = 0x600;
        for (volatile uint32 i = 0; i <= 99999;)
            i = i + 1;
    }
}

// Word-aligned bump allocation above the image. A request that would reach
// the media areas is refused with NULL and leaves the heap as it was.
extern "C" void *getmem(uint32 nbytes)
{
    static constinit uint8 *heap_base = const_cast<uint8 *>(_image_end);
    uint8 *block = heap_base;
    uint32 rounded = (nbytes & ~3u) + ((nbytes & 3u) ? 4u : 0u);
    if (rounded < nbytes || rounded > (uint32)HEAP_LIMIT - (uint32)heap_base)
        return NULL;
    heap_base += rounded;
    return block;
}

extern "C" void sleep(void)
{
    CLKCON |= 0x4;   // IDLE: the CPU stops until an interrupt
}

// One area of the image: its size, then its first and last addresses.
static void show_area(const char *label, uint32 size, uint32 start, uint32 end)
{
    uart0_puts(label);
    uart0_putint(size / 1024);
    uart0_puts("KB (");
    uart0_putint(size);
    uart0_puts(" B)"
               "\n    Dir. de inicio ... 0x");
    uart0_puthex(start);
    uart0_puts("\n    Dir. de fin ...... 0x");
    uart0_puthex(end - 1);
}

// The report's fixed text between two numbers goes out as one string.
static void show_sys_info(void)
{
    uart0_puts("*******************************************\n"
               "\nBrix Firmware 0.01"
               "\n"
               "Kavio pocket media player, by the Kavio developers"
               "\n"
               "\nCompilado: " __DATE__ " (" __TIME__ ")"
               "\n- Compilador ......... GCC " __VERSION__
               "\n- Plataforma ......... Embest S3CEV40"
               "\n- CPU ................ " CPU " (ARM7TDMI)"
               "\n- Memoria ROM ........ ");
    uart0_putint(ROM_SIZE / 1048576);
    uart0_puts(" MB"
               "\n- Memoria RAM ........ ");
    uart0_putint(RAM_SIZE / 1048576);
    uart0_puts(" MB"
               "\n- Memoria Cache ...... desactivada"
               "\n- Reloj .............. ");
    uart0_putint(mclk / 1000000);
    uart0_puts(" MHz\n"
               "\nMemoria total usada: ");

    uint32 total = (uint32)_total_size;
    uart0_putint(total / 1024);
    uart0_puts("KB (");
    uart0_putint(total);
    uart0_puts(" B, ");
    uart0_putint(total * 100 / RAM_SIZE);
    uart0_puts("%)");
    show_area("\n- Programa ........... ", (uint32)_code_size, (uint32)_code_start, (uint32)_code_end);
    show_area("\n- Datos globales ..... ", (uint32)_data_size, (uint32)_data_start, (uint32)_data_end);
    uart0_puts("\n*******************************************\n");
}
