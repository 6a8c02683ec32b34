// Marks the definitions of the library's exported C functions; everything else is hidden.
// On Windows the module-definition file decides what a DLL exports (by name and
// ordinal), so the mark there only gives the calling convention.
#pragma once

#include "velkio.h"  // VELKIO_CALL

#ifdef _WIN32
#define VELK_API extern "C" VELKIO_CALL
#else
#define VELK_API extern "C" __attribute__((visibility("default"))) VELKIO_CALL
#endif
