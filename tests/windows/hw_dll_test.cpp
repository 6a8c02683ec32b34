// The hardware DLL where no driver has opened the ports: its one probe of the
// ports faults, and from then on every thread's calls return without a crash,
// waits time out and reads give 0, as on Linux without permission.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

#include "ports_closed.h"
#include "velkio.h"

namespace {

class HwDllTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!velk_test::PortsSurelyClosed())
      GTEST_SKIP() << "ports may be open to this process; not touching real ports";
  }
};

TEST_F(HwDllTest, EveryThreadIsRefusedAlike) {
  auto refused = [] {
    std::array<int16_t, 2> buffer = {0x5A5A, 0x5A5A};
    return ADVelk() == VELKIO_TIMEOUT_STATUS && DigInVelk() == 0 &&
           ADChanMultiVelk(buffer.data(), 2, 0, 500) == VELKIO_TIMEOUT_STATUS &&
           buffer[0] == 0x5A5A;
  };
  EXPECT_TRUE(refused());
  bool other_thread = false;
  std::thread([&] { other_thread = refused(); }).join();
  EXPECT_TRUE(other_thread);
  EXPECT_TRUE(refused()) << "the first thread after the second";
}

}  // namespace
