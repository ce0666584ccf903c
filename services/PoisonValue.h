// The process's poison value: a pointer-sized value that points into the
// middle of a reserved, inaccessible page, so that a pointer overwritten with
// it faults when used. Zero until the engine calls qndPoisonValueInit.
#pragma once

#include <stdint.h>

extern "C" {

// Written only by qndPoisonValueInit.
extern uintptr_t gQuendaPoisonBase;   // the reserved page
extern uintptr_t gQuendaPoisonSize;   // the page size
extern uintptr_t gQuendaPoisonValue;  // base + size / 2 - 1: odd, mid-page

// Reserves one inaccessible page, preferably at 0xF0DEA000 (rounded to the
// page size), and sets the three variables. Meant to be called once, before
// other threads read them; each call reserves another page. When no page can
// be reserved at all the process crashes, the crash reason left unchanged.
void qndPoisonValueInit();
}
