#ifndef LCD_H
#define LCD_H

#include "common_types.h"

// The 320x240 16-grey panel: controller set-up, the frame buffer the
// controller reads by its own DMA, and drawing on it. A pixel value is a grey
// level 0..15, 0 white and 15 black; colours must be 0..15. Drawing is
// clipped to the screen: what falls off it is not drawn, so no coordinate
// writes outside the frame buffer.

#define LCD_WIDTH       320
#define LCD_HEIGHT      240
#define LCD_BUFFER_SIZE (LCD_WIDTH * LCD_HEIGHT / 2)

#define WHITE     0x0
#define LIGHTGRAY 0x5
#define DARKGRAY  0xA
#define BLACK     0xF

extern "C" {

// Rows top first, 40 words a row; pixel x of a row in word x/8, the leftmost
// of a word's eight pixels in its most significant nibble.
extern uint32 lcd_buffer[LCD_BUFFER_SIZE / 4];

void lcd_init(void);
void lcd_on(void);
void lcd_off(void);
uint8 lcd_status(void);
void lcd_clear(void);

void lcd_putpixel(uint16 x, uint16 y, uint8 c);
uint8 lcd_getpixel(uint16 x, uint16 y);
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width);
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width);
void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width);

// Text in 8x16 cells (the _x2 forms: 16x32), opaque: the background of every
// cell is written white. No wrap, no control characters.
void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts(uint16 x, uint16 y, uint8 color, const char *s);
void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i);
void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char *s);
void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i);

// Copies a 320x240 4-bit bottom-up picture (pixel value v shown as grey
// 15 - v) that follows `headerSize` skipped bytes at `bmp`.
void lcd_putWallpaper(uint8 *bmp, uint8 headerSize);
}

#endif
