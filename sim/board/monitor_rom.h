// The ROM monitor's machine code, assembled from monitor.S at build time.
#pragma once

#include <cstddef>

extern const unsigned char kMonitorRom[];
extern const size_t kMonitorRomSize;
