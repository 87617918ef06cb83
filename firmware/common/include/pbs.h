#ifndef PBS_H
#define PBS_H

// The board's two push buttons, on port G pins 6 and 7 (EINT6 and EINT7,
// which share the controller's BIT_PB). A pressed button reads 0.
#define PB_LEFT    (1 << 6)   // pin mask in PDATG
#define PB_RIGHT   (1 << 7)

// Their bits in EXTINTPND; each is cleared by writing 1, before BIT_PB is
// cleared in I_ISPC.
#define BIT_PB_LEFT  (1 << 2)
#define BIT_PB_RIGHT (1 << 3)

#endif
