/*
 * Plain typedefs and constants, whose widths hold only where short is 16 bits and int 32.
 */
#ifndef COMMON_TYPES_H
#define COMMON_TYPES_H

// Fixed-width types shared by the whole firmware.
typedef unsigned char      uint8;
typedef signed char        int8;
typedef unsigned short     uint16;
typedef signed short       int16;
typedef unsigned int       uint32;
typedef signed int         int32;
typedef unsigned long long uint64;

// Unlike bool, it keeps just the low eight bits: storing 256 gives FALSE.
typedef uint8 boolean;

#define TRUE  1
#define FALSE 0
#define ON    1
#define OFF   0

#ifndef NULL
#define NULL 0
#endif

#endif
