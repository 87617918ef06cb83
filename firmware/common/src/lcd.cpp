#include "lcd.h"

#include "s3c44b0x.h"

extern "C" const uint8 font[4096];

// Pixel (x, y) lives in word x/8 + y*40, the leftmost pixel of the word in
// bits 31..28. The colour is not masked.
#define LCD_PUTPIXEL(x, y, c)                                                        \
    (lcd_buffer[(x) / 8 + (y) * (LCD_WIDTH / 8)] =                                   \
         (lcd_buffer[(x) / 8 + (y) * (LCD_WIDTH / 8)] & ~(0xF0000000u >> (4 * ((x) % 8)))) | \
         ((uint32)(c) << (4 * (7 - (x) % 8))))

#define LCDCON1_ENVID 0x1u

// The controller takes address bits 27..22 of the whole buffer from one
// field, so the buffer must not cross a 4 MB boundary; the linker script
// checks that.
extern "C" {
constinit uint32 lcd_buffer[LCD_BUFFER_SIZE / 4] __attribute__((section(".lcdbuffer"), aligned(4))) = {};
}

static constinit uint8 state = OFF;

extern "C" void lcd_init(void)
{
    uint32 a = (uint32)lcd_buffer;

    CLKCON |= 0x4C0;      // GPIO, BDMA and LCD controller clocks
    PCOND = 0xAAAA;       // PD0..7: VD0..3, VCLK, VLINE, VM, VFRAME
    PUPD = 0xFF;          // no pull-ups on the LCD pins
    DITHMODE = 0x12210;
    DP1_2 = 0xA5A5;
    DP4_7 = 0xBA5DA65;
    DP3_5 = 0xA5A5F;
    DP2_3 = 0xD6B;
    DP5_7 = 0xEB7B5ED;
    DP3_4 = 0x7DBE;
    DP4_5 = 0x7EBDF;
    DP6_7 = 0x7FDFBFE;
    REDLUT = 0;
    GREENLUT = 0;
    BLUELUT = 0;
    LCDCON2 = 0x13CEF;    // LINEVAL 239, HOZVAL 79, LINEBLANK 0
    LCDCON3 = 0;          // no self-refresh
    // 16 greys; LCDBANK = A[27:22]; LCDBASEU = A[21:1]
    LCDSADDR1 = 0x10000000 | ((a >> 22) << 21) | ((a & 0x3FFFFF) >> 1);
    // LCDBASEL = A[21:1] of the first byte after the buffer; no byte swap
    LCDSADDR2 = ((a + LCD_BUFFER_SIZE) & 0x3FFFFF) >> 1;
    LCDSADDR3 = 0x50;     // PAGEWIDTH 80 half-words, OFFSIZE 0
    LCDCON1 = 0xD020;     // CLKVAL 13 (VCLK = MCLK/26), 4-bit single scan, video off
    lcd_off();
}

extern "C" void lcd_on(void)
{
    LCDCON1 |= LCDCON1_ENVID;
    state = ON;
}

extern "C" void lcd_off(void)
{
    LCDCON1 &= ~LCDCON1_ENVID;
    state = OFF;
}

extern "C" uint8 lcd_status(void)
{
    return state;
}

extern "C" void lcd_clear(void)
{
    for (uint32 i = 0; i < LCD_BUFFER_SIZE / 4; i++)
        lcd_buffer[i] = 0;
}

// Drawing is clipped to the panel, so that no argument writes outside
// lcd_buffer; coordinates are taken as plain integers (a line or a ring that
// runs past 65535 or below 0 does not come back onto the screen).
static inline bool on_screen(uint32 x, uint32 y)
{
    return x < LCD_WIDTH && y < LCD_HEIGHT;
}

extern "C" void lcd_putpixel(uint16 x, uint16 y, uint8 c)
{
    if (on_screen(x, y))
        LCD_PUTPIXEL(x, y, c);
}

// Off the screen there is nothing: it reads as white.
extern "C" uint8 lcd_getpixel(uint16 x, uint16 y)
{
    if (!on_screen(x, y))
        return WHITE;
    return (uint8)((lcd_buffer[x / 8 + y * (LCD_WIDTH / 8)] >> (4 * (7 - x % 8))) & 0xF);
}

// Columns x0..x1 of rows y0..y1, inclusive, as far as they lie on the screen.
static void fill(int32 x0, int32 x1, int32 y0, int32 y1, uint8 color)
{
    if (x0 < 0)
        x0 = 0;
    if (x1 > LCD_WIDTH - 1)
        x1 = LCD_WIDTH - 1;
    if (y0 < 0)
        y0 = 0;
    if (y1 > LCD_HEIGHT - 1)
        y1 = LCD_HEIGHT - 1;
    for (int32 y = y0; y <= y1; y++)
        for (int32 x = x0; x <= x1; x++)
            LCD_PUTPIXEL(x, y, color);
}

extern "C" void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width)
{
    fill(xleft, xright, y, (int32)y + width - 1, color);
}

extern "C" void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width)
{
    fill(x, (int32)x + width - 1, yup, ydown, color);
}

// Once a ring is empty both ways every further one is too, so the rings stop
// there; before that an inner ring only paints pixels of the outer ones again.
extern "C" void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width)
{
    int32 xl = xleft, yu = yup, xr = xright, yd = ydown;
    for (uint16 n = 0; n < width && (xl <= xr || yu <= yd); n++) {
        fill(xl, xr, yu, yu, color);
        fill(xl, xr, yd, yd, color);
        fill(xl, xl, yu, yd, color);
        fill(xr, xr, yu, yd, color);
        xl++;
        yu++;
        xr--;
        yd--;
    }
}

// A cell that is not wholly on the screen, pixel by pixel through the
// clipping: only its pixels that are, the glyph's pixels drawn
// 1 << `scale_log2` times as wide and as high. Rare, so small rather than fast.
static void putchar_clipped(int32 x, int32 y, uint8 color, const uint8 *glyph, uint32 scale_log2)
{
    for (uint32 line = 0; line < (16u << scale_log2); line++)
        for (uint32 col = 0; col < (8u << scale_log2); col++)
            fill(x + col, x + col, y + line, y + line,
                 (glyph[line >> scale_log2] & (0x80 >> (col >> scale_log2))) ? color : WHITE);
}

// Every pixel of the cell goes through the pixel-write rule, with its word
// and nibble followed from one pixel to the next instead of recomputed.
extern "C" void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch)
{
    const uint8 *glyph = font + 16 * (uint8)ch;
    if (x > LCD_WIDTH - 8 || y > LCD_HEIGHT - 16) {
        putchar_clipped(x, y, color, glyph, 0);
        return;
    }
    for (uint16 line = 0; line < 16; line++) {
        uint8 bits = glyph[line];
        volatile uint32 *word = &lcd_buffer[x / 8 + (uint16)(y + line) * (LCD_WIDTH / 8)];
        uint32 shift = 4 * (7 - x % 8);
        for (uint32 bit = 0x80; bit != 0; bit >>= 1) {
            uint32 c = (bits & bit) ? color : WHITE;
            *word = (*word & ~(0xFu << shift)) | (c << shift);
            if (shift == 0) {
                shift = 28;
                word++;
            } else {
                shift -= 4;
            }
        }
    }
}

// Past the right edge no further character can show.
extern "C" void lcd_puts(uint16 x, uint16 y, uint8 color, const char *s)
{
    while (*s && x < LCD_WIDTH) {
        lcd_putchar(x, y, color, *s++);
        x += 8;
    }
}

// The number functions keep their conversion buffers between calls, each
// its own. A negative value is converted digit by digit without being
// negated, so the most negative one needs no special case.
static char *decimal_into(char buf[12], int32 i)
{
    char *p = buf + 11;
    *p = '\0';
    if (i < 0) {
        do {
            *--p = (char)('0' - i % 10);
            i /= 10;
        } while (i != 0);
        *--p = '-';
    } else {
        do {
            *--p = (char)('0' + i % 10);
            i /= 10;
        } while (i != 0);
    }
    return p;
}

static char *hex_into(char buf[9], uint32 i)
{
    char *p = buf + 8;
    *p = '\0';
    do {
        uint8 c = i & 0xF;
        *--p = (char)(c <= 9 ? '0' + c : 'a' + c - 10);
        i >>= 4;
    } while (i != 0);
    return p;
}

extern "C" void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i)
{
    static constinit char buf[12] = {};
    lcd_puts(x, y, color, decimal_into(buf, i));
}

extern "C" void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i)
{
    static constinit char buf[9] = {};
    lcd_puts(x, y, color, hex_into(buf, i));
}

extern "C" void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch)
{
    const uint8 *glyph = font + 16 * (uint8)ch;
    if (x > LCD_WIDTH - 16 || y > LCD_HEIGHT - 32) {
        putchar_clipped(x, y, color, glyph, 1);
        return;
    }
    for (uint16 line = 0; line < 32; line++) {
        for (uint16 row = 0; row < 16; row++) {
            uint16 px = x + row;
            uint16 py = y + line;
            if (glyph[line / 2] & (0x80 >> (row / 2)))
                LCD_PUTPIXEL(px, py, color);
            else
                LCD_PUTPIXEL(px, py, WHITE);
        }
    }
}

extern "C" void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char *s)
{
    while (*s && x < LCD_WIDTH) {
        lcd_putchar_x2(x, y, color, *s++);
        x += 16;
    }
}

extern "C" void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i)
{
    static constinit char buf[12] = {};
    lcd_puts_x2(x, y, color, decimal_into(buf, i));
}

extern "C" void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i)
{
    static constinit char buf[9] = {};
    lcd_puts_x2(x, y, color, hex_into(buf, i));
}

// Each group of four picture bytes becomes one frame-buffer word: the byte
// order is reversed because the word's most significant byte holds its two
// leftmost pixels, and every bit is complemented because picture value v
// shows as grey 15 - v. Stored rows run bottom-up.
extern "C" void lcd_putWallpaper(uint8 *bmp, uint8 headerSize)
{
    uint8 *buffer = (uint8 *)lcd_buffer;
    bmp += headerSize;
    uint16 yDst = LCD_HEIGHT - 1;
    for (uint16 ySrc = 0; ySrc < LCD_HEIGHT; ySrc++, yDst--) {
        uint16 offsetSrc = ySrc * (LCD_WIDTH / 2);
        uint16 offsetDst = yDst * (LCD_WIDTH / 2);
        for (uint16 x = 0; x < LCD_WIDTH / 2; x += 4) {
            buffer[offsetDst + x + 0] = (uint8)~bmp[offsetSrc + x + 3];
            buffer[offsetDst + x + 1] = (uint8)~bmp[offsetSrc + x + 2];
            buffer[offsetDst + x + 2] = (uint8)~bmp[offsetSrc + x + 1];
            buffer[offsetDst + x + 3] = (uint8)~bmp[offsetSrc + x + 0];
        }
    }
}
