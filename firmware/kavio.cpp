// Kavio: the media player. The shell starts the board, shows the splash and
// runs the main menu; every screen is a polling loop over the key mailbox
// that the keypad interrupt fills.
#include "kavio.h"

#include "iis.h"
#include "keypad.h"
#include "lcd.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"
#include "uart.h"
#include "uda1341ts.h"

// The volume keys, the same on every screen, as the Music menu lists them.
#define KEY_VOL_UP   'C'
#define KEY_VOL_DOWN 'D'
// changevol tests for exactly these two values; any other argument leaves the volume as it was.
#define VOL_STEP_UP   1
#define VOL_STEP_DOWN 0

extern "C" {
// One-slot mailbox between isr_keypad and the polling loops, hence volatile. 'Z' means empty, and
// a new press overwrites one not yet read. The screens also post 'F' to themselves to ask for a
// redraw, so the F key redraws too.
constinit volatile uint8 option = 'Z';
constinit STATE state = STOP;

// This bounds the loops over songs, so it must not exceed the array sizes of songs here and of
// titles and authors in initsongs.
constinit const volatile uint16 NUM_SONGS = 3;
constinit const volatile uint16 TITLES_SIZE = 32;
constinit const volatile uint16 NUM_FOTOS = 5;
constinit Song songs[3] = {};
constinit uint8 *fotoslist[5] = {};
}

// The volume keys act alike on every screen that has them: one step, the
// icon redrawn, the key consumed.
static void volume_key(uint8 step)
{
    // The step comes first because upperbar_vol reads the level back from the codec driver.
    // Without the reset to 'Z' the polling loop would take the same press again on its next pass.
    changevol(step);
    upperbar_vol();
    option = 'Z';
}

// ---- shell ----

int main(void)
{
    initSys();
    loading();
    initsongs();
    initfotos();
    menugral();
    for (;;) {
        // A screen returns with '0' still in option, so the next pass takes case '0', which
        // redraws the main menu and empties the mailbox.
        switch (option) {
        case '0':
            menugral();
            option = 'Z';
            break;
        case '1': musica(); break;
        case '2': fotos(); break;
        case '3': info(); break;
        case KEY_VOL_UP: volume_key(VOL_STEP_UP); break;
        case KEY_VOL_DOWN: volume_key(VOL_STEP_DOWN); break;
        default: break;
        }
    }
}

extern "C" void initSys(void)
{
    // Has to come first: it masks every interrupt and points all vectors at the fatal-error
    // handlers, which would undo a keypad set-up made earlier.
    sys_init();
    uart0_init();
    keypad_init();   // also starts the timers and calibrates the delays
    lcd_init();
    keypad_open(isr_keypad);
    uda1341ts_init();
    iis_init(IIS_POLLING);
    // The codec's own init leaves the volume at VOL_MAX. The level must be one of VOL_MIN, VOL_MED
    // and VOL_MAX, the only ones changevol can step from and upperbar_vol can draw.
    uda1341ts_setvol(VOL_MED);
    state = STOP;
    lcd_on();
}

extern "C" void loading(void)
{
    static uint8 *const frames[5] = {LD1, LD2, LD3, LD4, LD5};
    lcd_clear();
    lcd_on();
    for (int f = 0; f < 5; f++) {
        lcd_putWallpaper(frames[f], HEADERSIZE);
        // Five frames of 500 ms make 2.5 s. The delay depends on the calibration done in initSys;
        // before that loop_ms is 0 and the wait would end almost at once.
        sw_delay_ms(500);
    }
}

extern "C" void menugral(void)
{
    lcd_clear();
    lcd_on();
    lcd_putWallpaper(PINIA, HEADERSIZE);
    upperbar();
    lcd_puts(140, 30, BLACK, "Kavio");
    lcd_puts(80, 50, BLACK, "1. Music");
    lcd_puts(80, 70, BLACK, "2. Photos");
    lcd_puts(80, 90, BLACK, "3. About");
}

// The whole press is spent here: the driver returns after the release and
// its debounce.
extern "C" void __attribute__((interrupt("IRQ"))) isr_keypad(void)
{
    static const uint8 keys[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                   '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    uint16 time;
    uint8 code = keypad_getchartime(&time);
    // The range check keeps the index inside the table: code 12 gives 'C', while 16 or more counts
    // as no key.
    option = code < 16 ? keys[code] : 'Z';
    // Clears the keypad's pending bit. Coming after the wait for the release, it also discards
    // requests that contact bounce raised meanwhile.
    I_ISPC = BIT_KEYPAD;
}

// ---- status bar ----

extern "C" void upperbar(void)
{
    upperbar_vol();
    upperbar_state();
}

extern "C" void upperbar_vol(void)
{
    // Wipes the old bars first, so that a lower level shows fewer. The bars start at rows 7, 4 and
    // 1 with heights 3, 6 and 9, so all stand on row 9.
    lcd_draw_hline(10, 29, 1, WHITE, 9);
    uint8 vol = uda1341ts_getvol();
    if (vol == VOL_MAX) {
        lcd_draw_hline(10, 15, 7, BLACK, 3);
        lcd_draw_hline(17, 22, 4, BLACK, 6);
        lcd_draw_hline(24, 29, 1, BLACK, 9);
    } else if (vol == VOL_MED) {
        lcd_draw_hline(10, 15, 7, BLACK, 3);
        lcd_draw_hline(17, 22, 4, BLACK, 6);
    } else if (vol == VOL_MIN) {
        lcd_draw_hline(10, 15, 7, BLACK, 3);
    }
}

extern "C" void upperbar_state(void)
{
    lcd_draw_hline(155, 165, 1, WHITE, 10);
    switch (state) {
    case STOP: lcd_draw_hline(156, 164, 1, BLACK, 9); break;
    case PLAY:
        // The strips step right, each starting one row lower and two rows shorter (8, 6, 4, 2),
        // which forms a triangle pointing right.
        lcd_draw_hline(156, 157, 1, BLACK, 8);
        lcd_draw_hline(158, 159, 2, BLACK, 6);
        lcd_draw_hline(159, 160, 3, BLACK, 4);
        lcd_draw_hline(161, 162, 4, BLACK, 2);
        break;
    case PAUSE:
        lcd_draw_hline(156, 159, 1, BLACK, 9);
        lcd_draw_hline(161, 164, 1, BLACK, 9);
        break;
    default: break;
    }
}

extern "C" void clearupper(void)
{
    lcd_draw_hline(0, 319, 0, WHITE, 30);
}

// Moves one level along VOL_MIN, VOL_MED, VOL_MAX and stays put at either end.
extern "C" void changevol(uint8 h)
{
    uint8 vol = uda1341ts_getvol();
    if (h == 1) {
        if (vol == VOL_MED)
            uda1341ts_setvol(VOL_MAX);
        else if (vol == VOL_MIN)
            uda1341ts_setvol(VOL_MED);
    } else if (h == 0) {
        if (vol == VOL_MAX)
            uda1341ts_setvol(VOL_MED);
        else if (vol == VOL_MED)
            uda1341ts_setvol(VOL_MIN);
    }
}

// ---- catalogue ----

extern "C" void initsongs(void)
{
    static const char titles[3][32] = {"Harbour Morning", "Copper Kettle Jig", "Rain on the roof"};
    static const char authors[3][32] = {"Lena Marovitz", "Piet Sandoval", "Orbis"};
    songs[0].dir = SONG1;
    songs[1].dir = SONG2;
    songs[2].dir = SONG3;
    songs[0].cover = COVER1;
    songs[1].cover = COVER2;
    songs[2].cover = COVER3;
    for (uint16 i = 0; i < NUM_SONGS; i++) {
        // Copies all 32 bytes, including the zero padding that ends the string: "Copper Kettle
        // Jig" is 17 characters and 15 zeros. A text may have at most 31 characters.
        for (uint16 j = 0; j < TITLES_SIZE; j++) {
            songs[i].title[j] = titles[i][j];
            songs[i].author[j] = authors[i][j];
        }
    }
}

extern "C" void initfotos(void)
{
    fotoslist[0] = PHOTO1;
    fotoslist[1] = PHOTO2;
    fotoslist[2] = PHOTO3;
    fotoslist[3] = PHOTO4;
    fotoslist[4] = PHOTO5;
}

// ---- music ----

extern "C" void musica(void)
{
    uint8 fin = 0;
    menumusica();
    // Drops the '1' that opened this screen; left in place, it would start Play All at once.
    option = 'Z';
    while (fin == 0) {
        switch (option) {
        case '0': fin = 1; break;
        case '1':
            for (int16 i = 0; i < NUM_SONGS; i++)
                playsong(i);
            // Replaces whatever was pressed during playback, so those keys are ignored and the
            // menu is redrawn.
            option = 'F';
            break;
        case '2':
            // songlist waits for option to leave 'Z'. With the '2' still there it would not wait,
            // and would play song 2 immediately.
            option = 'Z';
            songlist();
            option = 'F';
            break;
        case KEY_VOL_UP: volume_key(VOL_STEP_UP); break;
        case KEY_VOL_DOWN: volume_key(VOL_STEP_DOWN); break;
        case 'F':
            menumusica();
            option = 'Z';
            break;
        default: break;
        }
    }
}

extern "C" void menumusica(void)
{
    lcd_clear();
    lcd_on();
    lcd_putWallpaper(MUSIC, HEADERSIZE);
    upperbar();
    lcd_puts(100, 30, BLACK, "Kavio - Music");
    lcd_puts(80, 50, BLACK, "0. Back");
    lcd_puts(80, 70, BLACK, "1. Play All");
    lcd_puts(80, 90, BLACK, "2. Choose song");
    lcd_puts(80, 110, BLACK, "C. Vol. Up");
    lcd_puts(80, 130, BLACK, "D. Vol. Down");
}

// The index is not checked here; callers must pass 0 to NUM_SONGS - 1.
extern "C" void playsong(int song)
{
    lcd_clear();
    // Set before upperbar_state, which picks its icon from it.
    state = PLAY;
    lcd_putWallpaper(songs[song].cover, HEADERSIZE);
    upperbar_state();
    lcd_puts(125, 20, BLACK, "Title: ");
    lcd_puts(130, 40, BLACK, songs[song].title);
    lcd_puts(125, 60, BLACK, "Author: ");
    lcd_puts(130, 80, BLACK, songs[song].author);
    lcd_puts(125, 100, BLACK, "Length: 5.5s");
    iis_playwav(songs[song].dir, SONGS_SIZE, 0);
    state = STOP;
    upperbar_state();
}

extern "C" void songlist(void)
{
    lcd_clear();
    upperbar();
    int32 y = 50;
    lcd_puts(90, 30, BLACK, "Kavio - Songlist");
    for (int16 i = 0; i < NUM_SONGS; i++) {
        lcd_putint(80, (uint16)y, BLACK, i);
        lcd_puts(90, (uint16)y, BLACK, ".- ");
        lcd_puts(108, (uint16)y, BLACK, songs[i].title);
        y += 20;
    }
    while (option == 'Z')
        ;
    // Songs are listed from 0, so the digit is the index. A key such as 'C' becomes 12, fails the
    // test below and returns without playing.
    int32 op = toInt(option);
    if (op < NUM_SONGS)
        playsong(op);
}

extern "C" int32 toInt(uint8 op)
{
    if (op >= '0' && op <= '9')
        return op - 0x30;
    if (op >= 'A' && op <= 'F')
        return op - 0x37;
    if (op >= 'a' && op <= 'f')
        return op - 0x57;
    // An unknown character is indistinguishable from '0'.
    return 0;
}

// ---- photos ----

extern "C" void fotos(void)
{
    uint8 fin = 0;
    menufotos();
    option = 'Z';
    while (fin == 0) {
        switch (option) {
        case '0': fin = 1; break;
        case '1':
            slideshow();
            option = 'F';
            break;
        case '2':
            viewall();
            // viewall ends with '0' in option; unless replaced, it would close this menu as well.
            option = 'F';
            break;
        case KEY_VOL_UP: volume_key(VOL_STEP_UP); break;
        case KEY_VOL_DOWN: volume_key(VOL_STEP_DOWN); break;
        case 'F':
            menufotos();
            option = 'Z';
            break;
        default: break;
        }
    }
}

extern "C" void menufotos(void)
{
    lcd_clear();
    lcd_on();
    lcd_putWallpaper(PICS, HEADERSIZE);
    upperbar();
    lcd_puts(100, 30, BLACK, "Kavio - Photos");
    lcd_puts(80, 50, BLACK, "0. Back");
    lcd_puts(80, 70, BLACK, "1. Slideshow");
    lcd_puts(80, 90, BLACK, "2. View All");
}

extern "C" void slideshow(void)
{
    for (int32 i = 0; i < NUM_FOTOS; i++) {
        lcd_putWallpaper(fotoslist[i], HEADERSIZE);
        // Five photos take about 15 s. Keys are not polled meanwhile, and the caller then
        // overwrites them with 'F'.
        sw_delay_s(3);
    }
}

// In the viewer 'C' and 'D' step between photos, without wrapping.
extern "C" void viewall(void)
{
    uint8 fin = 0;
    int32 i = 0;
    // Makes the first pass draw photo 0 and discards the key that opened the viewer.
    option = 'F';
    while (fin == 0) {
        switch (option) {
        case '0': fin = 1; break;
        case 'C':
            i = i - 1;
            if (i < 0)
                i = 0;
            option = 'F';
            break;
        case 'D':
            i = i + 1;
            // On the last photo, 4 becomes 5 and is brought back to 4, so the same picture is
            // redrawn.
            if (i >= NUM_FOTOS)
                i = NUM_FOTOS - 1;
            option = 'F';
            break;
        case 'F':
            lcd_putWallpaper(fotoslist[i], HEADERSIZE);
            option = 'Z';
            break;
        default: break;
        }
    }
}

// ---- about ----

extern "C" void info(void)
{
    int fin = 0;
    menuinfo();
    // The '3' that opened this screen may stay in option, since no case here matches it.
    while (fin == 0) {
        switch (option) {
        case KEY_VOL_UP: volume_key(VOL_STEP_UP); break;
        case KEY_VOL_DOWN: volume_key(VOL_STEP_DOWN); break;
        case '0': fin = 1; break;
        default: break;
        }
    }
}

extern "C" void menuinfo(void)
{
    lcd_clear();
    lcd_on();
    lcd_putWallpaper(PINIA, HEADERSIZE);
    upperbar();
    lcd_puts(100, 30, BLACK, "Kavio - Info");
    lcd_puts(80, 50, BLACK, "0. Back");
    lcd_puts(80, 70, BLACK, "By the Kavio developers");
    lcd_puts(80, 90, BLACK, "Brix - 2013-2014");
}
