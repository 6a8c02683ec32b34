/* The single-sample call from C, as the Python benchmark compares it with:
 * ADChanVelk(channel) of the shared library a Python program loads, called
 * through the address dlsym gives (as ctypes calls it), in batches.
 *   single_sample LIBRARY CHANNEL BATCHES CALLS
 * Prints the median and the fastest batch's nanoseconds per call. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef int16_t (*SampleFunction)(uint16_t);

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

static int Ascending(const void *a, const void *b) {
  const double x = *(const double *)a;
  const double y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: single_sample LIBRARY CHANNEL BATCHES CALLS\n");
    return 2;
  }
  const long channel = strtol(argv[2], NULL, 0);
  const long batches = strtol(argv[3], NULL, 0);
  const long calls = strtol(argv[4], NULL, 0);
  if (channel < 0 || channel > 15 || batches < 1 || batches > 100000 || calls < 1) {
    fprintf(stderr, "single_sample: channel 0-15, batches 1-100000, calls 1 or more\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW);
  if (library == NULL) {
    fprintf(stderr, "single_sample: %s\n", dlerror());
    return 1;
  }
  SampleFunction sample;
  *(void **)&sample = dlsym(library, "ADChanVelk");
  if (sample == NULL) {
    fprintf(stderr, "single_sample: no ADChanVelk in %s\n", argv[1]);
    return 1;
  }
  double *per_call = malloc((size_t)batches * sizeof *per_call);
  if (per_call == NULL) return 1;
  volatile int16_t sink = 0;
  for (long b = 0; b < batches; ++b) {
    const double start = Now();
    for (long i = 0; i < calls; ++i)
      sink = sample((uint16_t)channel);
    per_call[b] = (Now() - start) / (double)calls;
  }
  (void)sink;
  qsort(per_call, (size_t)batches, sizeof *per_call, Ascending);
  printf("%.1f %.1f\n", per_call[batches / 2], per_call[0]);
  free(per_call);
  dlclose(library);
  return 0;
}
