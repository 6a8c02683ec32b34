/* Call programs: sequences of the library's exported functions, one per
 * scenario, each printing what every call returned and stored. Built twice
 * from this file: against the hardware library, to run in the emulated PC,
 * where the port trace records what the machine code does on a real bus with
 * no board fitted; and against the simulated library (VM_CALLS_SIM), whose
 * bench answers every read as that empty bus does and which then prints its
 * trace of the same calls. The two must agree access by access.
 *
 *   vm_calls --list      the scenarios' names, one a line
 *   vm_calls SCENARIO    runs one; prints "call ..." lines, then (simulated
 *                        library) its bus accesses as "io OP PORT VALUE"
 *                        lines */
#include <stdio.h>
#include <string.h>

#include "velkio.h"
#ifdef VM_CALLS_SIM
#include "velkio_sim.h"
#endif

#define COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

static void PrintBuffer(const char *call, const int16_t *buffer, size_t count, unsigned status) {
  printf("call %s = %u [", call, status);
  for (size_t i = 0; i < count; ++i)
    printf(i == 0 ? "%d" : " %d", buffer[i]);
  printf("]\n");
}

static void Fill(int16_t *buffer, size_t count) {
  for (size_t i = 0; i < count; ++i)
    buffer[i] = 0x5555;
}

/* Every function of the board's setup, single conversions, outputs and
 * counters at one base, with the argument values that wrap or are refused. */
static void Setup(uint16_t base) {
  if (base != VELKIO_LOAD_BASE) SetBaseAddressVelk(base);
  printf("call InitVelk = %u\n", InitVelk());
  printf("call TestVelk = %u\n", TestVelk());
  SetADGainVelk(6);    /* gain 2 */
  SetADChanVelk(0x13); /* channel 3 */
  printf("call ADVelk = %d\n", ADVelk());
  printf("call ADChanVelk(0x2f) = %d\n", ADChanVelk(0x2F));
  printf("call ADWaitReadVelk(1) = %d\n", ADWaitReadVelk(1));
  printf("call ADWaitReadVelk(0) = %d\n", ADWaitReadVelk(0));
  printf("call DigInVelk = %u\n", DigInVelk());
  printf("call DigOutVelk(0x1a5) = %u\n", DigOutVelk(0x1A5));
  DAVelk(-2048);
  DAVelk(2047);
  DAVelk(0);
  SetTimerVelk(0, 2, 4);
  SetTimerVelk(2, 11, 0x1234); /* mode 3 */
  SetTimerVelk(1, 0, 0);
  SetTimerVelk(3, 2, 100); /* refused */
  SetTimerVelk(0xFFFF, 2, 100);
  for (uint16_t counter = 0; counter < 4; ++counter)
    StopTimerVelk(counter);
  StopTimerVelk(6); /* counter 2 */
  IRQVelk(1);
  printf("call TestVelk = %u\n", TestVelk());
}

/* Every block function at one base under one interrupt policy, with counts
 * of 0 among them. */
static void Blocks(uint16_t base, uint16_t policy) {
  static const uint16_t list[] = {0, 5, 15, 17};
  static const int16_t values[] = {-2048, -1, 0, 1, 2047, 0x7FFF};
  int16_t buffer[16];
  char call[96];
  if (base != VELKIO_LOAD_BASE) SetBaseAddressVelk(base);
  IRQVelk(policy);

  Fill(buffer, 16);
  PrintBuffer("ADChansVelk(4)", buffer, 4, ADChansVelk(buffer, list, 4));
  Fill(buffer, 16);
  PrintBuffer("ADChansVelk(0)", buffer, 1, ADChansVelk(buffer, list, 0));
  Fill(buffer, 16);
  PrintBuffer("ADChanMultiVelk(5)", buffer, 5, ADChanMultiVelk(buffer, 5, 3, 500));
  Fill(buffer, 16);
  PrintBuffer("ADChanMultiVelk(0)", buffer, 1, ADChanMultiVelk(buffer, 0, 3, 500));
  /* Settle counts of 1, 8 and 50 status reads. */
  static const uint16_t divisors[] = {10, 500, 65535};
  for (size_t d = 0; d < COUNT_OF(divisors); ++d) {
    Fill(buffer, 16);
    snprintf(call, sizeof call, "ADChansMultiVelk(3x4, %u)", divisors[d]);
    PrintBuffer(call, buffer, 12, ADChansMultiVelk(buffer, 3, list, 4, divisors[d]));
  }
  Fill(buffer, 16);
  PrintBuffer("ADChansMultiVelk(0x4)", buffer, 1, ADChansMultiVelk(buffer, 0, list, 4, 500));
  Fill(buffer, 16);
  PrintBuffer("ADChansMultiVelk(2x0)", buffer, 1, ADChansMultiVelk(buffer, 2, list, 0, 500));
  DAMultiVelk(values, COUNT_OF(values));
  DAMultiVelk(values, 0);
  Fill(buffer, 16);
  ADChanMultiFastVelk(buffer, 8, 9);
  PrintBuffer("ADChanMultiFastVelk(8)", buffer, 9, 0);
  Fill(buffer, 16);
  ADChanMultiFastVelk(buffer, 0, 9);
  PrintBuffer("ADChanMultiFastVelk(0)", buffer, 1, 0);
  Fill(buffer, 16);
  PrintBuffer("ADChanMultiSyncVelk(0)", buffer, 1, ADChanMultiSyncVelk(buffer, 0, 2, 500, 1, 0));
}

/* The level-triggered block on a bus that answers a constant: no crossing
 * ever comes, so the search reads its whole budget of samples and gives up. */
static void TriggerSearch(void) {
  int16_t buffer[4];
  Fill(buffer, 4);
  PrintBuffer("ADChanMultiSyncVelk(3)", buffer, 4, ADChanMultiSyncVelk(buffer, 3, 4, 500, 1, 100));
}

/* The board moved between calls, and back. */
static void Moves(void) {
  static const uint16_t bases[] = {0x300, 0x280, 0xFFF0, 0x300};
  for (size_t b = 0; b < COUNT_OF(bases); ++b) {
    SetBaseAddressVelk(bases[b]);
    printf("call DigOutVelk(%zu) at 0x%x = %u\n", b, bases[b], DigOutVelk((uint16_t)b));
    printf("call ADChanVelk(%zu) at 0x%x = %d\n", b, bases[b], ADChanVelk((uint16_t)b));
  }
}

static void Setup300(void) {
  Setup(0x300);
}
static void Setup280(void) {
  Setup(0x280);
}
static void Setup100(void) {
  Setup(0x100);
}
static void SetupFff0(void) {
  Setup(0xFFF0);
}
static void Blocks300Masked(void) {
  Blocks(0x300, 0);
}
static void Blocks300Open(void) {
  Blocks(0x300, 1);
}
static void Blocks280Masked(void) {
  Blocks(0x280, 0);
}
static void BlocksFff0Open(void) {
  Blocks(0xFFF0, 0x8000);
}

static const struct {
  const char *name;
  void (*run)(void);
} kScenarios[] = {
    {"setup-0x300", Setup300},
    {"setup-0x280", Setup280},
    {"setup-0x100", Setup100},
    {"setup-0xfff0", SetupFff0},
    {"blocks-0x300-masked", Blocks300Masked},
    {"blocks-0x300-unmasked", Blocks300Open},
    {"blocks-0x280-masked", Blocks280Masked},
    {"blocks-0xfff0-unmasked", BlocksFff0Open},
    {"trigger-search", TriggerSearch},
    {"moves", Moves},
};

#ifdef VM_CALLS_SIM
static const char *OpName(uint16_t op) {
  switch (op) {
    case VELK_SIM_READ8:
      return "r8";
    case VELK_SIM_READ16:
      return "r16";
    case VELK_SIM_WRITE8:
      return "w8";
    case VELK_SIM_WRITE16:
      return "w16";
    default:
      return NULL;
  }
}

/* The bus accesses of the trace; the interrupt events are the processor's,
 * not the bus's. */
static void PrintTrace(void) {
  velk_sim_event events[4096];
  for (size_t first = 0;;) {
    const size_t got = velk_sim_trace(events, first, COUNT_OF(events));
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      const char *op = OpName(events[i].op);
      if (op != NULL) printf("io %s 0x%04x 0x%x\n", op, events[i].port, events[i].value);
    }
    first += got;
  }
}
#endif

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (size_t i = 0; i < COUNT_OF(kScenarios); ++i)
      printf("%s\n", kScenarios[i].name);
    return 0;
  }
  for (size_t i = 0; argc == 2 && i < COUNT_OF(kScenarios); ++i) {
    if (strcmp(argv[1], kScenarios[i].name) != 0) continue;
#ifdef VM_CALLS_SIM
    velk_sim_reset();
    velk_sim_set_faults(VELK_SIM_FAULT_ABSENT);
#endif
    kScenarios[i].run();
#ifdef VM_CALLS_SIM
    PrintTrace();
#endif
    return 0;
  }
  fprintf(stderr, "usage: vm_calls --list | SCENARIO\n");
  return 2;
}
