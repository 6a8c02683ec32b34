// The tool's pacer model behind a C interface, for the binding's tests to call
// through ctypes beside the package's own model (velkio/_pacing.py): the two
// must agree on every rule. Built in the build tree only; never installed.
//
// A timing is passed as its three numbers; a divisor of 0 stands for none.
#include <cstdint>

#include "engine/pacer_model.h"

// Built with hidden visibility: these four are all the library shows.
#define VELKIO_TEST_EXPORT __attribute__((visibility("default")))

namespace {

velk::engine::BoardTiming Timing(uint32_t clock_hz, uint32_t conversion_ns, uint32_t bus_cycle_ns) {
  velk::engine::BoardTiming timing;
  timing.clock_hz = clock_hz;
  timing.conversion_ns = conversion_ns;
  timing.bus_cycle_ns = bus_cycle_ns;
  return timing;
}

}  // namespace

extern "C" {

VELKIO_TEST_EXPORT int velkio_test_serves_every_tick(uint32_t clock_hz, uint32_t conversion_ns,
                                                     uint32_t bus_cycle_ns, uint32_t divisor,
                                                     uint32_t channels) {
  return velk::engine::ServesEveryTick(Timing(clock_hz, conversion_ns, bus_cycle_ns), divisor,
                                       channels);
}

VELKIO_TEST_EXPORT uint32_t velkio_test_fastest_divisor(uint32_t clock_hz, uint32_t conversion_ns,
                                                        uint32_t bus_cycle_ns, uint32_t channels) {
  return velk::engine::FastestDivisor(Timing(clock_hz, conversion_ns, bus_cycle_ns), channels)
      .value_or(0);
}

VELKIO_TEST_EXPORT int velkio_test_waits_for_ticks(uint32_t clock_hz, uint32_t conversion_ns,
                                                   uint32_t bus_cycle_ns, uint32_t divisor,
                                                   uint32_t channels) {
  return velk::engine::WaitsForTicks(Timing(clock_hz, conversion_ns, bus_cycle_ns), divisor,
                                     channels);
}

VELKIO_TEST_EXPORT uint32_t velkio_test_slowest_waited_divisor(uint32_t clock_hz,
                                                               uint32_t conversion_ns,
                                                               uint32_t bus_cycle_ns,
                                                               uint32_t channels, uint32_t from) {
  return velk::engine::SlowestWaitedDivisor(Timing(clock_hz, conversion_ns, bus_cycle_ns), channels,
                                            from)
      .value_or(0);
}

}  // extern "C"
