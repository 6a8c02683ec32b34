/* The port the emulated PC's runs are bracketed with: one that no device of
 * the emulated PC decodes and no test base's window covers. A mark is one
 * 32-bit write, a width the library never uses. */
#ifndef VM_MARKER_H
#define VM_MARKER_H

#define VM_MARKER_PORT 0xE80
#define VM_MARKER_WORD(kind, id) ((((unsigned)(kind)) << 28) | ((unsigned)(id)&0x0FFFFFFFu))

#endif
