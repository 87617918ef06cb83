#ifndef KAVIO_H
#define KAVIO_H

#include "common_types.h"

// Media in SDRAM, placed by the loader: pictures in 64 KB slots, songs in
// slots of 0x60000 bytes.
#define LD1    ((uint8 *)0x0c210000)
#define LD2    ((uint8 *)0x0c220000)
#define LD3    ((uint8 *)0x0c230000)
#define LD4    ((uint8 *)0x0c240000)
#define LD5    ((uint8 *)0x0c250000)
#define MUSIC  ((uint8 *)0x0c260000)
#define PINIA  ((uint8 *)0x0c270000)
#define PICS   ((uint8 *)0x0c280000)
#define COVER1 ((uint8 *)0x0c290000)
#define COVER2 ((uint8 *)0x0c2A0000)
#define COVER3 ((uint8 *)0x0c2B0000)
#define PHOTO1 ((uint8 *)0x0c2C0000)
#define PHOTO2 ((uint8 *)0x0c2D0000)
#define PHOTO3 ((uint8 *)0x0c2E0000)
#define PHOTO4 ((uint8 *)0x0c2F0000)
#define PHOTO5 ((uint8 *)0x0c300000)
#define SONG1  ((int16 *)0x0c400000)
#define SONG2  ((int16 *)0x0c460000)
#define SONG3  ((int16 *)0x0c4c0000)

#define SONGS_SIZE 352000   // bytes played of each song: 88000 stereo frames
#define HEADERSIZE 118      // bytes of header before the pixels of every picture

// Playback state shown by the status bar.
enum STATE : uint8 { STOP = 0, PLAY = 1, PAUSE = 2 };

typedef struct {
    int16 *dir;       // first sample
    char title[32];
    char author[32];
    uint8 *cover;
} Song;

extern "C" {

// The key mailbox: written by the keypad interrupt, polled by every screen.
extern volatile uint8 option;
extern STATE state;

// Catalogue sizes: objects in memory that every loop reads when it runs.
extern const volatile uint16 NUM_SONGS;
extern const volatile uint16 TITLES_SIZE;
extern const volatile uint16 NUM_FOTOS;
extern Song songs[3];
extern uint8 *fotoslist[5];

int main(void);
void initSys(void);
void loading(void);
void menugral(void);
void isr_keypad(void);

void upperbar(void);
void upperbar_vol(void);
void upperbar_state(void);
void clearupper(void);
void changevol(uint8 h);

void initsongs(void);
void initfotos(void);

void musica(void);
void menumusica(void);
void playsong(int song);
void songlist(void);
int32 toInt(uint8 op);

void fotos(void);
void menufotos(void);
void slideshow(void);
void viewall(void);

void info(void);
void menuinfo(void);
}

#endif
