/* A program as those written for the board: it reaches the twenty functions
 * of velkio-sim.dll by ordinal alone (GetProcAddress with MAKEINTRESOURCE),
 * checks that each ordinal is the function of that name and that ordinal 9
 * is vacant, and drives the simulated board through them. The test bench it
 * links by name, through the import library. */
#include <stdio.h>
#include <windows.h>

#include "velkio.h"
#include "velkio_sim.h"

/* Counts every failed CHECK; main returns 1 once it is non-zero, first after the ordinal table is
   checked and again at the end. */
static int failures = 0;

/* A failed condition is printed with its file, line and text, and the run goes on, so one run
   reports every mismatch rather than only the first. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Indexed by ordinal, so entry 0 is unused and entries 1 to 21 name the exported functions; the
   NULL at index 9 marks the ordinal that must resolve to nothing. */
static const char *const kNames[22] = {NULL,
                                       "SetBaseAddressVelk",
                                       "TestVelk",
                                       "InitVelk",
                                       "IRQVelk",
                                       "SetADGainVelk",
                                       "SetTimerVelk",
                                       "StopTimerVelk",
                                       "ADWaitReadVelk",
                                       NULL,
                                       "SetADChanVelk",
                                       "ADVelk",
                                       "ADChanVelk",
                                       "ADChansVelk",
                                       "ADChanMultiVelk",
                                       "ADChansMultiVelk",
                                       "DigInVelk",
                                       "DigOutVelk",
                                       "DAVelk",
                                       "DAMultiVelk",
                                       "ADChanMultiSyncVelk",
                                       "ADChanMultiFastVelk"};

/* Set once in main by GetModuleHandleA, which only finds a module already mapped into the process;
   it does not load one. */
static HMODULE module;

static FARPROC Ordinal(WORD ordinal) {
  /* MAKEINTRESOURCEA puts the ordinal in the low word of the name pointer, which GetProcAddress
     takes as a lookup by ordinal instead of by name. */
  return GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

/* The function types, as an application declares them for GetProcAddress. */
typedef void(VELKIO_CALL *Base)(uint16_t);
typedef uint16_t(VELKIO_CALL *Status)(void);
typedef void(VELKIO_CALL *Setting)(uint16_t);
typedef void(VELKIO_CALL *Timer)(uint16_t, uint16_t, uint16_t);
typedef int16_t(VELKIO_CALL *WaitRead)(uint32_t);
typedef int16_t(VELKIO_CALL *Single)(void);
typedef int16_t(VELKIO_CALL *SingleChannel)(uint16_t);
typedef uint16_t(VELKIO_CALL *Chans)(int16_t *, const uint16_t *, uint16_t);
typedef uint16_t(VELKIO_CALL *ChanMulti)(int16_t *, uint32_t, uint16_t, uint16_t);
typedef uint16_t(VELKIO_CALL *ChansMulti)(int16_t *, uint32_t, const uint16_t *, uint16_t,
                                          uint16_t);
typedef uint16_t(VELKIO_CALL *DigOut)(uint16_t);
typedef void(VELKIO_CALL *Da)(int16_t);
typedef void(VELKIO_CALL *DaMulti)(const int16_t *, uint32_t);
typedef uint16_t(VELKIO_CALL *ChanMultiSync)(int16_t *, uint32_t, uint16_t, uint16_t, uint16_t,
                                             int16_t);
typedef void(VELKIO_CALL *ChanMultiFast)(int16_t *, uint32_t, uint16_t);

/* FARPROC is turned into the declared type through the generic void(*)(void), so each call below
   uses the signature that its ordinal is expected to have. */
#define CALL(type, ordinal) ((type)(void (*)(void))Ordinal(ordinal))

/* Raw data word of a sample, as the board codes it. */
static uint16_t RawWord(int16_t sample) {
  /* Worked values: sample 5 gives 0x805, then 0xF005 after the XOR; sample 0 gives 0xF000. */
  return (uint16_t)(((uint16_t)sample + 0x800u) ^ 0xF800u);
}

int main(void) {
  module = GetModuleHandleA("velkio-sim.dll");
  CHECK(module != NULL);
  if (module == NULL) return 1;

  /* Loading the DLL touched no port. */
  uint64_t at_load = velk_sim_count(VELK_SIM_READ8, 0x61);
  for (uint16_t port = 0x300; port < 0x310; ++port)
    for (int op = VELK_SIM_READ8; op <= VELK_SIM_WRITE16; ++op)
      at_load += velk_sim_count((enum velk_sim_op)op, port);
  CHECK(at_load == 0);

  for (WORD ordinal = 1; ordinal <= 21; ++ordinal) {
    if (kNames[ordinal] == NULL) {
      CHECK(Ordinal(ordinal) == NULL);
      continue;
    }
    const FARPROC by_name = GetProcAddress(module, kNames[ordinal]);
    /* A name that does not resolve counts as a failure, and so does an ordinal that resolves to a
       different address than its name does. */
    if (by_name == NULL || Ordinal(ordinal) != by_name) {
      fprintf(stderr, "ordinal %u is not %s\n", ordinal, kNames[ordinal]);
      ++failures;
    }
  }
  /* Stops here, so no ordinal is called through a signature that does not match it. */
  if (failures != 0) return 1;

  /* Every function once, by ordinal, on a board moved to 0x280. Gain code 0
   * (+-10 V): channel 15 holds 3.5 V, the sample 717. */
  int16_t buffer[8];
  const uint16_t channels[2] = {15, 8};
  velk_sim_reset();
  CALL(Base, 1)(0x280);
  CHECK(CALL(Status, 3)() == 0);
  CALL(Setting, 5)(0);
  CALL(Setting, 4)(1);
  CALL(Setting, 10)(15);
  CHECK(CALL(Single, 11)() == 717);
  CHECK(CALL(SingleChannel, 12)(8) == -717);
  CHECK(CALL(Chans, 13)(buffer, channels, 2) == 0 && buffer[0] == 717 && buffer[1] == -717);
  /* Eight samples of channel 15; only the first and last are checked. */
  CHECK(CALL(ChanMulti, 14)(buffer, 8, 15, 500) == 0 && buffer[0] == 717 && buffer[7] == 717);
  /* Two rounds of the two channels, so buffer[2] and buffer[3] hold the second round. */
  CHECK(CALL(ChansMulti, 15)(buffer, 2, channels, 2, 500) == 0 && buffer[2] == 717 &&
        buffer[3] == -717);
  /* The block is level-triggered at 100, so its first stored sample must already be above that
     level. */
  CHECK(CALL(ChanMultiSync, 20)(buffer, 4, 0, 500, 1, 100) == 0 && buffer[0] > 100);
  CHECK(CALL(Status, 16)() == 0xA5);
  CHECK(CALL(DigOut, 17)(0x3C) == 0 && velk_sim_digital_output() == 0x3C);
  CALL(Da, 18)(-2048);
  CHECK(velk_sim_da_word() == 0x0000);
  const int16_t values[2] = {100, 2047};
  CALL(DaMulti, 19)(values, 2);
  CHECK(velk_sim_da_word() == 0x0FFF);
  CALL(Timer, 6)(2, 3, 1000);
  velk_sim_counter counter;
  CHECK(velk_sim_get_counter(2, &counter) == 0 && counter.running && counter.count == 1000);
  CALL(Setting, 7)(2);
  CHECK(velk_sim_get_counter(2, &counter) == 0 && !counter.running);
  const uint16_t data_words[3] = {RawWord(5), RawWord(6), RawWord(7)};
  velk_sim_script(0x282, data_words, 3);
  CALL(ChanMultiFast, 21)(buffer, 2, 3);
  /* Only 6 and 7 are stored: the word coding 5 is read first and is not kept in the buffer. */
  CHECK(buffer[0] == 6 && buffer[1] == 7);
  velk_sim_script_default(0x280, 0x80);
  velk_sim_script(0x282, data_words, 1);
  /* With 0x80 as the default answer at 0x280 and one scripted data word, the wait returns that
     word's sample, 5. */
  CHECK(CALL(WaitRead, 8)(1) == 5);
  CHECK(CALL(Status, 2)() == 1);

  /* All of it at the new base: the control register at 0x282, nothing at 0x300. */
  CHECK(velk_sim_count(VELK_SIM_WRITE16, 0x282) > 0);
  /* Every access made since the base was moved to 0x280 must stay off the sixteen ports from
     0x300. */
  uint64_t at_old_base = 0;
  for (uint16_t port = 0x300; port < 0x310; ++port)
    for (int op = VELK_SIM_READ8; op <= VELK_SIM_WRITE16; ++op)
      at_old_base += velk_sim_count((enum velk_sim_op)op, port);
  CHECK(at_old_base == 0);
  /* Checks the state left by IRQVelk(1), which was called through ordinal 4. */
  CHECK(velk_sim_interrupts_enabled() == 1);

  if (failures != 0) return 1;
  puts("20 functions by ordinal, ordinal 9 vacant: as expected");
  return 0;
}
