/*
 * velkio_sim: the test bench of the simulated Velk board.
 *
 * Exported by libvelkio-sim only (on Windows by velkio-sim.dll, by name and
 * by ordinal from 22 on, in the order of this file). Every port access and
 * every change of the interrupt state that the library makes goes through
 * the bench, which
 *  - records it as one trace event, in program order (while tracing is on),
 *  - counts it per operation and port (always, also while tracing is off),
 *  - answers reads from a per-port script, else a per-port default, else
 *    the simulated board itself (described below). The board sees every
 *    access either way: a scripted read still takes its bus cycle and has
 *    its effect on the board, and only the value returned is the script's.
 *
 * Tracing is off when the library is loaded, so that an application run
 * unmodified on the simulated board keeps no record of its accesses;
 * velk_sim_reset turns it on. The bench serves one thread at a time, like
 * the library.
 *
 * The board a process leaves behind: when the environment variable
 * VELK_SIM_EXIT_STATE names a file (and the process is not in secure-execution
 * mode), the library appends the board's state to it as the process exits
 * (or the library is unloaded), one "key value" line each: "time_ns T",
 * "conversions N", then for counters 0-2 "counter C mode M count N running R"
 * (as velk_sim_get_counter gives them). It shows, for an application or tool
 * run on the simulated board, what it left running, such as the pacer.
 *
 * Shared boards. A process starts on a board of its own, which lives and dies
 * with it. It can attach instead to a named board kept in shared memory
 * (velk_sim_attach, or the environment variable VELKIO_SIM_BOARD=NAME read as
 * the library loads, except in secure-execution mode): every process attached
 * to one board sees one board, its counters and pacer, converter, outputs,
 * digital port, signals, faults and simulated time, and their accesses
 * interleave one by one under the board's lock, as on one bus. What stays in
 * each process is the bench: trace, counts, scripts, the interrupt flag.
 * velk_sim_reset on a shared board resets it for every process attached.
 */
#ifndef VELKIO_SIM_H
#define VELKIO_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "velkio.h" /* VELKIO_CALL */

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of bus operation the library makes. */
enum velk_sim_op {
  VELK_SIM_READ8 = 1,   /* 8-bit port read; value is the byte returned */
  VELK_SIM_READ16 = 2,  /* 16-bit port read; value is the word returned */
  VELK_SIM_WRITE8 = 3,  /* 8-bit port write; value is the byte written */
  VELK_SIM_WRITE16 = 4, /* 16-bit port write; value is the word written */
  VELK_SIM_IRQ_OFF = 5, /* processor interrupts off; port and value 0 */
  VELK_SIM_IRQ_ON = 6   /* processor interrupts on; port and value 0 */
};

/* One recorded operation. op holds a velk_sim_op. A bus delay shows as an
 * 8-bit read of port 0x61. */
typedef struct velk_sim_event {
  uint16_t op;
  uint16_t port;
  uint16_t value;
} velk_sim_event;

/* Attaches this process to the shared board called name (1-64 letters,
 * digits, '.', '_' or '-', not starting with '.'), creating it in its
 * power-on state where none exists; with NULL or "" goes back to the
 * process's own board, as it was left. On POSIX systems the board is the
 * shared-memory object /velkio-sim-NAME (/dev/shm/velkio-sim-NAME on Linux),
 * readable and writable by its owner only, of about 128 MiB of address space
 * (pages are used as recordings fill them). Returns 0, or -1 with errno set,
 * staying on the board it was on: EINVAL for a bad name, EPERM for a board of
 * another user, EPROTO for a board made by a library of another layout (such
 * as an i386 process's board seen from x86-64), EBADMSG for a damaged board
 * (its file of a size or content no board has, never finished by its creator
 * within 2 s, or a value of its state out of its range), EDEADLK when the
 * board's lock stays held for 3 s by a process that lets no other take it,
 * ENOSYS where boards cannot be shared (Windows), or an error of the system's
 * calls. Each of the last few is cured by removing the board
 * (velk_sim_remove). A process attached to a board whose lock stays held like
 * that when it accesses the board ends, with exit status 1 and a sentence on
 * standard error: an access has no way to fail. Every value the board's code
 * reads from the shared state is bounded where it is used, so another process
 * writing into the board's memory cannot make this one read or write outside
 * it. */
int VELKIO_CALL velk_sim_attach(const char *name);

/* Removes the shared board called name: processes attached keep it until
 * they leave it, and the next attach creates a new one. A board another
 * process holds (velk_sim_hold) is left to it. Returns 0, or -1 with errno set
 * (ENOENT where there is none, EBUSY where another process holds it). */
int VELKIO_CALL velk_sim_remove(const char *name);

/* Returns 1 while this process is attached to a shared board, else 0. */
int VELKIO_CALL velk_sim_shared(void);

/* Holding a shared board. Attaching shares a board without holding it: every
 * process attached works it, as the bench (velkio sim) does while an
 * application runs. A process that drives the board, as an application or
 * the velkio tool does, holds it too, so that a second one is refused rather
 * than having its settings and samples mixed with the first's. The hold is
 * an exclusive flock(2) on the board's file (/dev/shm/velkio-sim-NAME on
 * Linux), taken through the descriptor the attach keeps open (not passed on
 * to programs the process executes): the kernel lets go of it as the
 * process ends, killed or not, and as the process leaves the board
 * (velk_sim_attach again, to another board, the same or its own). A child
 * made by fork shares its parent's hold while it keeps the descriptor.
 *
 * The board named by VELKIO_SIM_BOARD as the library loads is held from the
 * load on: where another process holds it, the library writes one sentence on
 * standard error naming the holder and ends the process with exit status 1,
 * before the application runs, unless the environment variable
 * VELKIO_SIM_WAIT is 1, which makes it say once that it waits, and wait for
 * the board (both variables are ignored in secure-execution mode). */

/* Holds the shared board this process is attached to. With wait 0, returns
 * at once: 0 held, or -1 with errno EWOULDBLOCK where another process holds
 * it; with wait non-zero, waits for the holder to let go. Holding it again
 * while held is holding it once. Returns 0 on the process's own board, which
 * no one else can work (the only board where boards cannot be shared:
 * Windows), or -1 with errno set by flock. */
int VELKIO_CALL velk_sim_hold(int wait);

/* Lets go of the hold on the shared board this process is attached to, if it
 * has one (it stays attached). Returns 0. */
int VELKIO_CALL velk_sim_release(void);

/* Who holds a shared board. */
typedef struct velk_sim_holder_info {
  int32_t held; /* 1 while a process holds the board, else 0 */
  /* The holder's process id, as this process sees it; 0 where held by a
   * process it cannot see (in another pid namespace, or one that ended while
   * a child it forked holds on) */
  int32_t pid;
  /* Its command line, the arguments joined by spaces, every byte but
   * printable ASCII (and the backslash) written \xNN, cut to fit with "..."
   * at the end; NUL-terminated; "" where not known. */
  char command[256];
} velk_sim_holder_info;

/* Fills out with the holder of the shared board called name, found through
 * /proc/locks and /proc/PID/cmdline. Returns 0, or -1 with errno set: EINVAL
 * for a bad name or a null out, ENOENT where no such board exists, ENOSYS
 * where boards cannot be shared (Windows), EBADMSG where the name's file is
 * no board (not a regular file), or an error of opening the board's file
 * (EACCES for another user's board). */
int VELKIO_CALL velk_sim_holder(const char *name, velk_sim_holder_info *out);

/* Puts the board in its power-on state and the library's state back to its
 * load values (base 0x300, control byte 0x90, interrupt policy 0); clears
 * every script, default, trace event and count; turns tracing on and
 * processor interrupts on. Records nothing. */
void VELKIO_CALL velk_sim_reset(void);

/* Queues count values to be returned, in order, by the next reads of port
 * (appended after any values still queued). An 8-bit read takes the low
 * byte. values is copied; it may be NULL when count is 0. */
void VELKIO_CALL velk_sim_script(uint16_t port, const uint16_t *values, size_t count);

/* Sets the value that reads of port return once its script is used up
 * (until the next velk_sim_reset). */
void VELKIO_CALL velk_sim_script_default(uint16_t port, uint16_t value);

/* Turns the recording of trace events on (non-zero) or off (0). Counting
 * goes on either way. Off at load, on after velk_sim_reset. A trace grows by
 * 6 bytes an access while it is on. */
void VELKIO_CALL velk_sim_trace_enable(int on);

/* Returns the number of trace events recorded since the last reset or
 * velk_sim_trace_clear. */
size_t VELKIO_CALL velk_sim_trace_count(void);

/* Copies trace events first .. first+max-1 (as many as exist) to out and
 * returns how many it copied (0 when first is past the end). */
size_t VELKIO_CALL velk_sim_trace(velk_sim_event *out, size_t first, size_t max);

/* Clears the trace and every count. */
void VELKIO_CALL velk_sim_trace_clear(void);

/* Returns how many operations op were made on port since the last reset or
 * velk_sim_trace_clear, whether tracing was on or not. For the interrupt
 * operations pass port 0. */
uint64_t VELKIO_CALL velk_sim_count(enum velk_sim_op op, uint16_t port);

/* Returns 1 if the simulated processor's interrupts are on, else 0. */
int VELKIO_CALL velk_sim_interrupts_enabled(void);

/* Sets the simulated processor's interrupt flag (non-zero: on) without
 * recording an event or counting. */
void VELKIO_CALL velk_sim_set_interrupts(int enabled);

/* ------------------------------------------------------------------------
 * The simulated board
 *
 * Time. The board keeps simulated time in nanoseconds, from 0 at reset. Every
 * bus operation the library makes (a status poll, each read of port 0x61,
 * any access in or outside the board) lasts one bus cycle (default 1000 ns);
 * nothing else moves time, and the host's clock plays no part, so the same
 * calls give the same results on any machine.
 *
 * Ports. The board answers at the library's current base address, as if its
 * address switches were set to match. Reads of a port that nothing drives
 * (outside the board, or the board's write-only registers) return 0xFFFF, or
 * 0xFF for an 8-bit read, as a floating bus does.
 *
 * A/D converter. 16 channels, each fed by a signal source. The gain code of
 * the control register selects the input range +-10 V / 2^gain: +-10 V,
 * +-5 V, +-2.5 V, +-1.25 V for codes 0-3. Any write to the status port (the
 * library writes 0xFFFF), or a pulse of counter 1, starts a conversion: it
 * samples the channel in the control register at that moment, and after the
 * conversion time (default 4000 ns) latches the data word and sets status
 * bit 7. The word holds the 12-bit two's complement code
 * round(volts / range * 2048), clipped to -2048..2047, with bits 15-12 set.
 * Reading the data port clears bit 7; nothing else does. A result that is
 * not read before the next one is overwritten (newest wins, bit 7 stays set,
 * velk_sim_overruns counts it when the pacer started the newer one). A
 * start while a conversion runs is ignored: the running conversion goes on
 * to its end, so a pacer slightly faster than the conversion time delivers
 * every second tick (velk_sim_abandon_on_start sets the board to abandon the
 * running conversion for the new one instead).
 *
 * Counter/timer. An 8254 on a 10 MHz input clock by default: control word
 * (counter, read/load, mode; a control word stops the counter until its count
 * is loaded), count bytes low then high, a count of 0 counting 65536, modes 2
 * and 3 periodic, modes 0 and 4 firing once, modes 1 and 5 waiting for a gate
 * trigger that never comes. Counters 0 and 2 count the input clock; counter 1
 * counts the pulses of counter 0, and each of its pulses starts a conversion.
 * A count takes effect on the first input edge after the write that completes
 * it (an edge at the very nanosecond of the write has passed), and the
 * counter pulses count input edges after that edge: counter 2 loaded in mode 0
 * with 3 at 1000 ns on a 1 MHz clock reaches its terminal count at 5000 ns.
 * Input edge m of a clock of f Hz falls at m / f seconds, rounded up to the
 * nanosecond. When one bus operation lasts several pacer periods, every tick
 * inside it still starts its own conversion at the tick's time.
 * With the library's pacer (counter 0 loaded with 4, counter 1 with the
 * divisor d) a conversion starts every 4 * d input clocks: 5 kHz for d = 500.
 *
 * Limits at the default timing. A pacer period below the conversion time
 * (d < 10) converts at every second tick or less often, as the converter
 * ignores ticks while it is busy; d = 10 (250 kHz) is the fastest at which
 * ADChanMultiVelk and ADChanMultiSyncVelk get every tick's sample (on a board
 * set to abandon, a faster pacer never completes a conversion, and every
 * paced acquisition times out after its budget of status reads). With two or
 * more channels, the run of status reads of ADChansMultiVelk after each
 * software trigger must outlast the conversion: from divisors 1, 32, 64, 128
 * and 256 for 1, 2, 4, 8 and 16 channels (16 * channels) no scan times out;
 * every tick delivers its scan only from 40, 55, 70, 130 and 256 for 2, 3, 4,
 * 8 and 16 channels, where a scan ends before the next pacer tick and that
 * tick's result comes after the scan's last data read (on a board set to
 * abandon too, where a faster pacer nearly always times out). ADVelk and
 * ADChanVelk allow a conversion time of up to 10 bus cycles, ADChansVelk,
 * whose one status read comes 7 bus cycles after each trigger, up to 7. A slower paced block never
 * times out on a running pacer: once the library falls behind, it reads the
 * newest results and misses the others (see velk_sim_overruns).
 *
 * Analog output. The D/A converter takes bits 11-0 of the output word (the
 * upper bits are ignored) as offset binary over -10 V .. +10 V * 2047/2048:
 * 0x000 is -10 V, 0x800 is 0 V, 0xFFF is +9.995 V. 0 V at reset.
 *
 * Digital port. An 8-bit output latch (0 at reset) and an 8-bit input
 * pattern (0xA5 at reset); with the digital loopback on, the input reads the
 * output latch. A 16-bit read of the port returns the byte under 0xFF.
 *
 * Defaults. velk_sim_reset brings every setting below back to its default:
 * the signals of the table, linear playback, the ideal analog path, noise
 * seed 1, bus cycle 1000 ns, conversion time 4000 ns, starts during a
 * conversion ignored, clock 10 MHz, no loopback, digital input 0xA5, no
 * fault, time 0, control register 0, D/A word 0x0800, digital output 0,
 * counters unprogrammed, no result ready and the data register holding
 * 0xF000.
 *
 *   channel  signal (volts, hertz)
 *     0      sine, amplitude 4, 50 Hz
 *     1      sine, amplitude 2, 1 kHz
 *     2      square, amplitude 3, 10 Hz
 *     3      triangle, amplitude 3, 20 Hz
 *     4      sawtooth, amplitude 3, 5 Hz
 *     5      sine, amplitude 1, 50 Hz, noise 0.05 (standard deviation)
 *     6      sine, amplitude 4.5, 0.5 Hz
 *     7      0 V DC, noise 0.01
 *   8 .. 15  DC: -3.5, -2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5
 *
 * Every signal has phase 0 at time 0. At the library's initial gain code 1
 * (+-5 V) all of them lie inside the range.
 * ------------------------------------------------------------------------ */

/* Signal shapes. Each periodic shape rises through its offset at phase 0 and
 * swings amplitude_v either side of it. */
enum velk_sim_wave {
  VELK_SIM_DC = 0,       /* offset_v; amplitude, frequency and phase unused */
  VELK_SIM_SINE = 1,     /* sine */
  VELK_SIM_SQUARE = 2,   /* +amplitude for the first half period, -amplitude after */
  VELK_SIM_TRIANGLE = 3, /* linear rise to +amplitude at 1/4, fall to -amplitude at 3/4 */
  VELK_SIM_SAWTOOTH = 4, /* linear rise from -amplitude to +amplitude, 0 at phase 0 */
  VELK_SIM_WAVEFORM = 5  /* recorded volts played back (velk_sim_set_waveform); reported only */
};

/* One channel's signal source. */
typedef struct velk_sim_signal {
  int32_t wave;        /* a velk_sim_wave */
  double amplitude_v;  /* peak deviation from the offset, volts */
  double frequency_hz; /* 0 up to VELK_SIM_MAX_RATE_HZ */
  double offset_v;     /* volts */
  double phase_deg;    /* phase at time 0, degrees */
  double noise_v;      /* standard deviation of Gaussian noise added to each sample, 0 or more */
} velk_sim_signal;

/* The highest frequency of a signal and sample rate of a recording: the
 * board's time moves in whole nanoseconds. */
#define VELK_SIM_MAX_RATE_HZ 1e9

/* Feeds channel (0-15) with signal from now on; a recording played on the
 * channel is dropped. Returns 0, or -1 changing nothing when channel is above
 * 15, signal is NULL, wave is not one of DC .. SAWTOOTH, a number is not
 * finite, the frequency is negative or above VELK_SIM_MAX_RATE_HZ, or the
 * noise is negative. */
int VELKIO_CALL velk_sim_set_signal(uint16_t channel, const velk_sim_signal *signal);

/* Copies channel's signal to out and returns 0; -1 for a channel above 15
 * or a NULL out. A recording shows as VELK_SIM_WAVEFORM with its loop rate
 * (sample rate / count) as the frequency. */
int VELKIO_CALL velk_sim_get_signal(uint16_t channel, velk_sim_signal *out);

/* Plays count recorded values (volts, copied) on channel, looping from the
 * first after the last: value i is the input at time i / sample_rate_hz
 * after each multiple of the loop's length, counted from time 0, and between
 * values the input moves linearly from one to the next (the last to the
 * first), or holds each value for 1 / sample_rate_hz seconds where
 * velk_sim_set_playback chose VELK_SIM_PLAY_HOLD for the channel. No noise
 * is added. Returns 0, or -1 changing
 * nothing when channel is above 15, volts is NULL, count is 0, a value is not
 * finite, count exceeds what the board holds (VELK_SIM_RECORDING_MAX values on
 * a shared board), or the rate is not a positive finite number of at most
 * VELK_SIM_MAX_RATE_HZ. */
int VELKIO_CALL velk_sim_set_waveform(uint16_t channel, const double *volts, size_t count,
                                      double sample_rate_hz);

/* The most values a recording on a shared board holds (8 MiB of volts). */
#define VELK_SIM_RECORDING_MAX 1048576u

/* How a channel plays a recording between its values. */
enum velk_sim_playback {
  VELK_SIM_PLAY_LINEAR = 0, /* straight line from each value to the next (the default) */
  VELK_SIM_PLAY_HOLD = 1    /* each value held for one sample period */
};

/* Sets channel's (0-15) playback between recorded values, for the recording
 * playing now and those set later, until the next reset. Returns 0, or -1
 * changing nothing for a channel above 15 or another mode. */
int VELKIO_CALL velk_sim_set_playback(uint16_t channel, int mode);

/* Restarts the noise generator from seed (1 at reset). The generator is
 * drawn once for every conversion of a channel with noise, so the same seed
 * and the same calls give the same samples. */
void VELKIO_CALL velk_sim_set_seed(uint64_t seed);

/* Sets the length of one bus operation (1000 ns at reset). Returns 0, or -1
 * for 0. */
int VELKIO_CALL velk_sim_set_bus_cycle_ns(uint32_t ns);

/* Sets the conversion time for conversions started from now on (4000 ns at
 * reset; 0 makes a result ready at the start). */
void VELKIO_CALL velk_sim_set_conversion_ns(uint32_t ns);

/* With on non-zero, a start (software trigger or pacer tick) while a
 * conversion runs abandons the running conversion and starts the new one,
 * so a pacer faster than the conversion time never lets a result through.
 * With 0 (the default) such a start is ignored. */
void VELKIO_CALL velk_sim_abandon_on_start(int on);

/* Sets the counter/timer's input clock (10000000 Hz at reset). A counter
 * counting on the clock restarts its count at the new rate. Returns 0, or -1
 * for 0. */
int VELKIO_CALL velk_sim_set_clock_hz(uint32_t hz);

/* Wires the analog output into A/D channel 0-15 in place of its signal, or
 * removes the wire for -1 (the default). Returns 0, or -1 for any other
 * value. At gain code 0 a value written with DAVelk converts back to itself. */
int VELKIO_CALL velk_sim_loop_analog(int channel);

/* With on non-zero, the digital input reads the digital output latch; with 0
 * (the default) it reads the input pattern. */
void VELKIO_CALL velk_sim_loop_digital(int on);

/* Sets the pattern the digital input reads while the loopback is off. */
void VELKIO_CALL velk_sim_set_digital_input(uint8_t pattern);

/* Faults, combined with OR. */
enum velk_sim_fault {
  /* The converter never becomes ready: the ready bit clears now and stays
   * clear, so every wait of the library ends in its time-out. */
  VELK_SIM_FAULT_NEVER_READY = 1,
  /* No board answers: every read at the board's ports returns 0xFFFF and
   * every write there is lost, as on a floating bus. Since 0xFFFF has the
   * ready bit set, conversions seem to succeed with the raw word 0xFFFF, the
   * sample -1; TestVelk returns 1 and DigInVelk 255. */
  VELK_SIM_FAULT_ABSENT = 2
};

/* Sets the faults in force (0 for none, the default). Returns 0, or -1 for
 * an unknown bit. */
int VELKIO_CALL velk_sim_set_faults(unsigned faults);

/* The analog path of the converter. All zero is the ideal path (the
 * default): round(volts / range * 2048), exactly. Otherwise, in codes (LSB)
 * of the range in use, a conversion takes
 *   x = ideal * (1 + gain_error) + offset_lsb
 *   x += inl_lsb * sin(pi * x / 2048)        (0 at 0 V and the range ends)
 *   x += noise_lsb * (a Gaussian draw of the noise generator)
 * and quantises x at transitions each moved by a fixed amount of up to
 * dnl_lsb / 2 from the ideal place, so that each code is 1 +- dnl_lsb wide;
 * its input first passes a first-order low-pass of bandwidth_hz (-3 dB; 0 for
 * none), exactly for a sine, else as a weighted sum of the input over the last
 * eight time constants (the analog loopback is not filtered). */
typedef struct velk_sim_analog {
  double offset_lsb;   /* added to every conversion, in LSB; at most 2048 in size */
  double gain_error;   /* relative: 0.001 is +0.1 %; below 0.5 in size */
  double inl_lsb;      /* peak integral non-linearity, in LSB; at most 64 in size */
  double dnl_lsb;      /* peak differential non-linearity, 0 to 0.9 LSB */
  double noise_lsb;    /* standard deviation of the input noise, in LSB, 0 or more */
  double bandwidth_hz; /* -3 dB bandwidth of the input; 0 for unlimited */
} velk_sim_analog;

/* The bounds of the analog path's parameters given above. */
#define VELK_SIM_MAX_OFFSET_LSB 2048.0
#define VELK_SIM_MAX_GAIN_ERROR 0.5 /* excluded */
#define VELK_SIM_MAX_INL_LSB 64.0
#define VELK_SIM_MAX_DNL_LSB 0.9

/* Profiles: sets of the analog path's parameters. */
enum velk_sim_profile {
  VELK_SIM_IDEAL = 0,    /* every parameter 0: the exact path (the default) */
  VELK_SIM_REALISTIC = 1 /* offset 1.5 LSB, gain error +0.1 %, INL 0.75 LSB, DNL 0.5 LSB,
                          * noise 0.35 LSB, bandwidth 250 kHz: a typical 12-bit board */
};

/* Sets the analog path to profile's parameters. Returns 0, or -1 for an
 * unknown profile. */
int VELKIO_CALL velk_sim_set_profile(int profile);

/* Sets each parameter of the analog path (read them first with
 * velk_sim_get_analog to change one). Returns 0, or -1 changing nothing for
 * NULL, a number that is not finite, or one out of the range given above. */
int VELKIO_CALL velk_sim_set_analog(const velk_sim_analog *analog);

/* Copies the analog path's parameters to out and returns 0; -1 for NULL. */
int VELKIO_CALL velk_sim_get_analog(velk_sim_analog *out);

/* The board's settings (those velk_sim_reset brings back to their
 * defaults), apart from the signals (velk_sim_get_signal) and recordings
 * (velk_sim_get_waveform). */
typedef struct velk_sim_config {
  uint64_t seed;            /* the seed the noise generator last started from */
  uint32_t bus_cycle_ns;    /* velk_sim_set_bus_cycle_ns */
  uint32_t conversion_ns;   /* velk_sim_set_conversion_ns */
  uint32_t clock_hz;        /* velk_sim_set_clock_hz */
  int32_t analog_loop;      /* channel the analog output is wired into, or -1 */
  int32_t digital_loop;     /* 1 with the digital loopback on, else 0 */
  uint32_t digital_input;   /* the input pattern, 0-255 */
  uint32_t faults;          /* velk_sim_fault bits */
  int32_t abandon_on_start; /* velk_sim_abandon_on_start: 1 or 0 */
  int32_t playback[16];     /* velk_sim_playback of each channel */
} velk_sim_config;

/* Copies the board's settings to out and returns 0; -1 for a NULL out. */
int VELKIO_CALL velk_sim_get_config(velk_sim_config *out);

/* Copies up to max values of the recording channel (0-15) plays to out (out
 * may be NULL when max is 0) and its sample rate to *sample_rate_hz (when not
 * NULL; 0 without a recording). Returns the number of values the recording
 * holds (0 for none, or for a channel above 15). */
size_t VELKIO_CALL velk_sim_get_waveform(uint16_t channel, double *out, size_t max,
                                         double *sample_rate_hz);

/* Simulated time since the last reset, in nanoseconds. */
uint64_t VELKIO_CALL velk_sim_time_ns(void);

/* The control byte the board last received (channel bits 3-0, gain code bits
 * 5-4). */
uint8_t VELKIO_CALL velk_sim_control_register(void);

/* The analog output word last written, all 16 bits as written. */
uint16_t VELKIO_CALL velk_sim_da_word(void);

/* The analog output voltage the word sets. */
double VELKIO_CALL velk_sim_da_volts(void);

/* The digital output latch. */
uint8_t VELKIO_CALL velk_sim_digital_output(void);

/* A counter of the counter/timer, as of now. */
typedef struct velk_sim_counter {
  uint16_t mode;    /* 0-5 (a control word's modes 6 and 7 act as 2 and 3) */
  uint32_t count;   /* initial count, 1-65536 (a loaded 0 shows as 65536); 0 if never loaded */
  int32_t running;  /* 1 while it counts toward a pulse: loaded, no control word since,
                     * and for modes 0 and 4 not yet at its terminal count */
  double output_hz; /* pulse rate of a running counter in mode 2 or 3 (counter 1: while
                     * counter 0 runs in mode 2 or 3 too), else 0 */
} velk_sim_counter;

/* Copies the state of counter (0-2) to out and returns 0; -1 for another
 * counter or a NULL out. */
int VELKIO_CALL velk_sim_get_counter(uint16_t counter, velk_sim_counter *out);

/* Conversions completed since the last reset. */
uint64_t VELKIO_CALL velk_sim_conversions(void);

/* Results lost since the last reset: results overwritten, before the data
 * port was read, by the result of a conversion the pacer started. A
 * software trigger with a result unread sets that result aside and counts
 * nothing (ADChansMultiVelk does so with the pacer's result of every scan). */
uint64_t VELKIO_CALL velk_sim_overruns(void);

/* The longest velk_sim_idle (an hour). */
#define VELK_SIM_MAX_IDLE_NS 3600000000000ull

/* Lets ns nanoseconds of simulated time pass without an access, as they pass
 * on a real board while its program is busy elsewhere: every pacer tick and
 * conversion end that falls due meanwhile happens at its time (results the
 * program does not read are overwritten). Nothing is recorded or counted.
 * Returns 0, or -1 changing nothing for more than VELK_SIM_MAX_IDLE_NS. */
int VELKIO_CALL velk_sim_idle(uint64_t ns);

#ifdef __cplusplus
}
#endif

#endif /* VELKIO_SIM_H */
