// Shared boards where the system has no POSIX shared memory (Windows): every
// process has its own board, and attaching to a named one fails.
#include <cerrno>

#include "core/export.h"
#include "sim/board.h"
#include "velkio_sim.h"

namespace velk::sim {

namespace {
std::atomic<uint32_t> never_lent{0};
std::atomic<uint32_t> never_busy{0};
}  // namespace

// Never used: no board is shared here.
constinit Loan loan{&never_lent, &never_busy, 0xFFFFFFFF};

// Never called: no board is shared here.
void LockSharedBoard() {}
void UnlockSharedBoard() {}
void OpenSharedBoard(uint16_t) {}
uint8_t SharedRead8(uint16_t port) {
  return device.board->Read8(port);
}
uint16_t SharedRead16(uint16_t port) {
  return device.board->Read16(port);
}
void SharedWrite8(uint16_t port, uint8_t value) {
  device.board->Write8(port, value);
}
void SharedWrite16(uint16_t port, uint16_t value) {
  device.board->Write16(port, value);
}

}  // namespace velk::sim

VELK_API int velk_sim_attach(const char *name) {
  if (name == nullptr || *name == '\0') return 0;
  errno = ENOSYS;
  return -1;
}

VELK_API int velk_sim_remove(const char *) {
  errno = ENOSYS;
  return -1;
}

VELK_API int velk_sim_shared(void) {
  return 0;
}

VELK_API int velk_sim_hold(int) {
  return 0;  // only the process's own board: no one else can work it
}

VELK_API int velk_sim_release(void) {
  return 0;
}

VELK_API int velk_sim_holder(const char *, velk_sim_holder_info *) {
  errno = ENOSYS;
  return -1;
}
