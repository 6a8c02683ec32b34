/* Port permission as the hardware library obtains it, seen from inside the
 * emulated PC. A probe is one 8-bit read of a port made directly, outside the
 * library: it shows whether the calling thread may use that port (a thread
 * without permission takes SIGSEGV, which the probe catches).
 *
 *   vm_perm threads        a thread started before any call is granted the
 *                          window by its own first call, not by another's
 *   vm_perm move           moving the board moves the grant
 *   vm_perm system-bases   bases on the motherboard's ports are never driven */
#define _GNU_SOURCE /* ioperm, sigsetjmp, setgroups */
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/io.h>

#include "velkio.h"

#define COUNT_OF(array) (sizeof(array) / sizeof((array)[0]))

static __thread sigjmp_buf probe_jump;

static void OnFault(int signal) {
  (void)signal;
  siglongjmp(probe_jump, 1);
}

static const char *Probe(uint16_t port) {
  if (sigsetjmp(probe_jump, 1) != 0) return "refused";
  (void)inb(port);
  return "granted";
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
static int turn;

static void WaitTurn(int wanted) {
  pthread_mutex_lock(&lock);
  while (turn != wanted)
    pthread_cond_wait(&turn_changed, &lock);
  pthread_mutex_unlock(&lock);
}

static void GiveTurn(int next) {
  pthread_mutex_lock(&lock);
  turn = next;
  pthread_cond_broadcast(&turn_changed);
  pthread_mutex_unlock(&lock);
}

static void *SecondThread(void *unused) {
  (void)unused;
  WaitTurn(1);
  printf("thread: probe 0x304 before its first call: %s\n", Probe(0x304));
  printf("thread: DigOutVelk(0x22) = %u\n", DigOutVelk(0x22));
  printf("thread: probe 0x304 after its first call: %s\n", Probe(0x304));
  return NULL;
}

static int Threads(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, SecondThread, NULL) != 0) return 1;
  printf("main: probe 0x304 before its first call: %s\n", Probe(0x304));
  printf("main: DigOutVelk(0x11) = %u\n", DigOutVelk(0x11));
  printf("main: probe 0x304 after its first call: %s\n", Probe(0x304));
  fflush(stdout);
  GiveTurn(1);
  pthread_join(thread, NULL);
  return 0;
}

static int Move(void) {
  printf("DigOutVelk(0x01) at 0x300 = %u\n", DigOutVelk(0x01));
  printf("probe 0x304: %s\n", Probe(0x304));
  SetBaseAddressVelk(0x280);
  printf("after the move, before a call: probe 0x284: %s\n", Probe(0x284));
  printf("DigOutVelk(0x02) at 0x280 = %u\n", DigOutVelk(0x02));
  printf("probe 0x304: %s\n", Probe(0x304));
  printf("probe 0x284: %s\n", Probe(0x284));
  return 0;
}

static int SystemBases(void) {
  static const uint16_t bases[] = {0x0000, 0x0040, 0x00F0, 0x00F8, 0x0CE9, 0x0CF0,
                                   0x0CF8, 0x0CFF, 0xFFF1, 0xFFF8, 0xFFFF};
  for (size_t b = 0; b < COUNT_OF(bases); ++b) {
    int16_t buffer[2] = {0x5555, 0x5555};
    SetBaseAddressVelk(bases[b]);
    printf("base 0x%04x: InitVelk %u TestVelk %u DigInVelk %u", bases[b], InitVelk(), TestVelk(),
           DigInVelk());
    printf(" DigOutVelk %u", DigOutVelk(0x5A));
    DAVelk(100);
    SetTimerVelk(2, 3, 1000);
    printf(" ADVelk %d ADChanMultiVelk %u [%d %d]", ADVelk(), ADChanMultiVelk(buffer, 2, 0, 500),
           buffer[0], buffer[1]);
    printf(" probe 0x61 %s\n", Probe(0x61));
  }
  return 0;
}

int main(int argc, char **argv) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnFault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, NULL);
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 2 && strcmp(argv[1], "threads") == 0) return Threads();
  if (argc == 2 && strcmp(argv[1], "move") == 0) return Move();
  if (argc == 2 && strcmp(argv[1], "system-bases") == 0) return SystemBases();
  fprintf(stderr, "usage: vm_perm threads | move | system-bases\n");
  return 2;
}
