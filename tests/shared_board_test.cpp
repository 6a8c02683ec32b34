// Boards shared between processes: what one process does, another sees.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace {

using namespace velk_test;

// The code of a voltage inside the range of gain code 1 (+-5 V).
int16_t Code(double volts, unsigned gain) {
  return static_cast<int16_t>(std::lround(volts / (10.0 / (1u << gain)) * 2048));
}

// Each test on a board of its own name, removed at the end; the process goes
// back to its own board.
class SharedBoardTest : public testing::Test {
 protected:
  void SetUp() override {
    velk_sim_reset();
    name_ = "test-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    velk_sim_remove(name_.c_str());
    ASSERT_EQ(velk_sim_attach(name_.c_str()), 0) << std::strerror(errno);
    velk_sim_reset();
    velk_sim_trace_enable(0);
  }
  void TearDown() override {
    velk_sim_attach(nullptr);
    velk_sim_remove(name_.c_str());
    velk_sim_reset();
  }

  // Runs body in a child process attached to the board by name; returns its
  // exit status (body's result).
  int InChild(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
      velk_sim_attach(nullptr);  // leave the parent's mapping; attach anew by name
      if (velk_sim_attach(name_.c_str()) != 0) _exit(100);
      velk_sim_trace_enable(0);
      _exit(body());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string name_;
};

TEST_F(SharedBoardTest, AnalogOutputOfOneProcessReadsBackInAnother) {
  ASSERT_EQ(velk_sim_loop_analog(15), 0);
  EXPECT_EQ(InChild([] {
              DAVelk(1000);
              return 0;
            }),
            0);
  EXPECT_EQ(velk_sim_da_word(), 0x800 + 1000);
  SetADGainVelk(0);
  EXPECT_EQ(ADChanVelk(15), 1000);
  // And the other way round: the child sees the parent's wiring and output.
  DAVelk(-300);
  EXPECT_EQ(InChild([] {
              SetADGainVelk(0);
              return ADChanVelk(15) == -300 ? 0 : 1;
            }),
            0);
}

TEST_F(SharedBoardTest, PacerStartedByOneProcessPacesAnother) {
  EXPECT_EQ(InChild([] {
              SetADChanVelk(8);
              SetTimerVelk(0, 2, 4);
              SetTimerVelk(1, 2, 500);
              return 0;
            }),
            0);
  velk_sim_counter pacer{};
  ASSERT_EQ(velk_sim_get_counter(1, &pacer), 0);
  EXPECT_EQ(pacer.running, 1);
  EXPECT_DOUBLE_EQ(pacer.output_hz, 5000.0);
  EXPECT_EQ(ADWaitReadVelk(1000), Code(-3.5, 1)) << "a result of the child's pacer";
  EXPECT_EQ(InChild([] { return ADWaitReadVelk(1000) == Code(-3.5, 1) ? 0 : 1; }), 0);
  StopTimerVelk(0);
}

TEST_F(SharedBoardTest, SettingsReachEveryProcessAtOnce) {
  EXPECT_EQ(InChild([] {
              velk_sim_signal dc{VELK_SIM_DC, 0, 0, 2.0, 0, 0};
              velk_sim_set_signal(3, &dc);
              const double volts[2] = {1.0, -1.0};
              velk_sim_set_waveform(4, volts, 2, 10.0);
              velk_sim_set_playback(4, VELK_SIM_PLAY_HOLD);
              velk_sim_set_digital_input(0x3C);
              return velk_sim_set_faults(VELK_SIM_FAULT_NEVER_READY);
            }),
            0);
  EXPECT_EQ(ADChanVelk(3), kTimeout) << "the child's fault";
  ASSERT_EQ(velk_sim_set_faults(0), 0);
  EXPECT_EQ(ADChanVelk(3), Code(2.0, 1));
  EXPECT_EQ(ADChanVelk(4), Code(1.0, 1)) << "the child's recording, held";
  EXPECT_EQ(DigInVelk(), 0x3C);
  velk_sim_reset();
  EXPECT_EQ(InChild([] { return DigInVelk() == 0xA5 ? 0 : 1; }), 0) << "reset for everyone";
}

// Two processes call the library at once; every access takes its bus cycle
// exactly once, so the board's time is the sum of their accesses.
TEST_F(SharedBoardTest, ConcurrentProcessesLeaveTheBoardConsistent) {
  constexpr int kCalls = 3000;
  constexpr int kReads = 2000000;  // single accesses, to collide often
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  int pipes[2][2];
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(pipe(pipes[p]), 0);
    pids[p] = fork();
    if (pids[p] == 0) {
      velk_sim_attach(nullptr);
      if (velk_sim_attach(name_.c_str()) != 0) _exit(100);
      velk_sim_trace_enable(0);
      char start = 0;
      close(go[1]);
      if (read(go[0], &start, 1) != 0) _exit(102);  // both start when the parent closes it
      for (int i = 0; i < kReads; ++i)
        (void)DigInVelk();
      int bad = 0;
      for (int i = 0; i < kCalls; ++i) {
        DigOutVelk(static_cast<uint16_t>(i));
        (void)DigInVelk();
        const int16_t sample = ADChanVelk(p == 0 ? 8 : 15);
        // The other process may read the result first, or start the conversion
        // this one then reads: a sample of either channel, or a time-out.
        if (sample != Code(-3.5, 1) && sample != Code(3.5, 1) && sample != kTimeout) ++bad;
      }
      uint64_t accesses = 0;
      for (int op = VELK_SIM_READ8; op <= VELK_SIM_WRITE16; ++op) {
        accesses += velk_sim_count(static_cast<velk_sim_op>(op), kDelayPort);
        for (uint16_t port = kBase; port < kBase + 16; ++port)
          accesses += velk_sim_count(static_cast<velk_sim_op>(op), port);
      }
      const uint64_t message[2] = {accesses, static_cast<uint64_t>(bad)};
      _exit(write(pipes[p][1], message, sizeof message) == sizeof message ? 0 : 101);
    }
    close(pipes[p][1]);
  }
  close(go[0]);
  close(go[1]);
  uint64_t total = 0;
  for (int p = 0; p < 2; ++p) {
    uint64_t message[2] = {0, 0};
    EXPECT_EQ(read(pipes[p][0], message, sizeof message), static_cast<ssize_t>(sizeof message));
    close(pipes[p][0]);
    int status = -1;
    waitpid(pids[p], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(message[1], 0u) << "process " << p << " read samples of no channel";
    EXPECT_GT(message[0], kReads + 4u * kCalls);
    total += message[0];
  }
  EXPECT_EQ(velk_sim_time_ns(), total * 1000) << "an access lost or counted twice";
  EXPECT_LE(velk_sim_conversions(), 2u * kCalls);
  EXPECT_EQ(DigInVelk(), 0xA5) << "the board still answers";
}

TEST_F(SharedBoardTest, OwnBoardKeepsItsStateWhileAway) {
  velk_sim_attach(nullptr);
  DAVelk(111);
  ASSERT_EQ(velk_sim_attach(name_.c_str()), 0);
  EXPECT_EQ(velk_sim_shared(), 1);
  EXPECT_EQ(velk_sim_da_word(), 0x800) << "the shared board's own output";
  DAVelk(222);
  ASSERT_EQ(velk_sim_attach(""), 0);
  EXPECT_EQ(velk_sim_shared(), 0);
  EXPECT_EQ(velk_sim_da_word(), 0x800 + 111);
  ASSERT_EQ(velk_sim_attach(name_.c_str()), 0);
  EXPECT_EQ(velk_sim_da_word(), 0x800 + 222);
}

TEST_F(SharedBoardTest, AttachRefusesWhatItCannotUse) {
  for (const char *bad : {"a/b", ".hidden", "with space",
                          "x123456789x123456789x123456789x123456789x123456789x123456789xxxxx"}) {
    errno = 0;
    EXPECT_EQ(velk_sim_attach(bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(velk_sim_shared(), 1) << "still on the board it was on";
  }
  // A board another layout made: its header says so, and it is not read.
  const std::string other = name_ + "-other";
  const std::string object = "/velkio-sim-" + other;
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  const uint32_t header[5] = {0x564B5342, 99, 12, 4, 1};
  ASSERT_EQ(pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
  close(fd);
  errno = 0;
  EXPECT_EQ(velk_sim_attach(other.c_str()), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(velk_sim_remove(other.c_str()), 0);
  errno = 0;
  EXPECT_EQ(velk_sim_remove(other.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
