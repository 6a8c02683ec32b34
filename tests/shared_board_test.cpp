// Boards shared between processes: what one process does, another sees.
#include <fcntl.h>
#include <linux/membarrier.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lock_steps.h"
#include "sim/shared_layout.h"
#include "sim_fixture.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace {

using namespace velk_test;

// The code of a voltage inside the range of gain code 1 (+-5 V).
int16_t Code(double volts, unsigned gain) {
  return static_cast<int16_t>(std::lround(volts / (10.0 / (1u << gain)) * 2048));
}

// The exit status of child pid once it has ended; -1 where it did not exit.
int ExitStatus(pid_t pid) {
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    return ExitStatus(pid);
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
    EXPECT_EQ(ExitStatus(pids[p]), 0);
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
  // The longest name there may be is a board like any other.
  std::string longest = name_ + "-";
  longest.resize(64, 'x');
  ASSERT_EQ(velk_sim_attach(longest.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(velk_sim_shared(), 1);
  ASSERT_EQ(velk_sim_attach(name_.c_str()), 0);
  EXPECT_EQ(velk_sim_remove(longest.c_str()), 0);
  errno = 0;
  EXPECT_EQ(velk_sim_attach((longest + "x").c_str()), -1) << "one past it";
  EXPECT_EQ(errno, EINVAL);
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

// The board's object mapped as any process of the user can map it: the
// tests below write into it what a faulty or hostile process might.
class Mapped {
 public:
  explicit Mapped(const std::string &name) {
    const int fd = shm_open(("/velkio-sim-" + name).c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void *base = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base != MAP_FAILED) base_ = static_cast<uint8_t *>(base);
  }
  ~Mapped() {
    if (base_ != nullptr) munmap(base_, kSize);
  }
  Mapped(const Mapped &) = delete;
  Mapped &operator=(const Mapped &) = delete;

  bool ok() const { return base_ != nullptr; }
  velk::sim::shared::Header &header() {
    return *reinterpret_cast<velk::sim::shared::Header *>(base_);
  }
  uint8_t *state() { return base_ + velk::sim::shared::kBoardOffset; }
  size_t state_size() const { return sizeof(velk::sim::Board); }
  std::vector<uint8_t> Snapshot() { return {state(), state() + state_size()}; }
  void Restore(const std::vector<uint8_t> &bytes) {
    std::memcpy(state(), bytes.data(), bytes.size());
  }

  // Where the state holds value, which must appear there exactly once.
  template <class T>
  size_t Find(T value) {
    size_t found = SIZE_MAX;
    for (size_t at = 0; at + sizeof value <= state_size(); ++at) {
      if (std::memcmp(state() + at, &value, sizeof value) != 0) continue;
      if (found != SIZE_MAX) return SIZE_MAX;  // twice: not a field of its own
      found = at;
    }
    return found;
  }

 private:
  static constexpr size_t kSize = velk::sim::shared::kRecordingsOffset;
  uint8_t *base_ = nullptr;
};

// The first byte a change of setting changed in the state.
size_t Changed(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after) {
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) return i;
  return SIZE_MAX;
}

// What a process that attaches now gets: 0, or errno.
// Whether the kernel frees the robust locks of a thread that dies: not under
// an emulator of another architecture (qemu-i386), which takes no robust list.
bool DeadHoldersReleaseLocks() {
  void *head = nullptr;
  size_t length = 0;
  return syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

int AttachAnew(const std::string &name) {
  const pid_t pid = fork();
  if (pid == 0) {
    velk_sim_attach(nullptr);
    _exit(velk_sim_attach(name.c_str()) == 0 ? 0 : errno);
  }
  return ExitStatus(pid);
}

// A board whose state another process damaged: no new process attaches to
// it, and a process attached before the damage reads within the board's
// memory and the range of a sample.
TEST_F(SharedBoardTest, DamagedStateIsRefusedAndBoundedWhereUsed) {
  constexpr uint32_t kCount = 0x12345;  // values of a recording, found by their count
  constexpr double kRate = 12345.678;
  std::vector<double> volts(kCount);
  for (size_t i = 0; i < kCount; ++i)
    volts[i] = std::sin(static_cast<double>(i));
  ASSERT_EQ(velk_sim_set_waveform(5, volts.data(), kCount, kRate), 0);
  ASSERT_EQ(velk_sim_set_bus_cycle_ns(1234567), 0);
  ASSERT_EQ(velk_sim_set_clock_hz(7654321), 0);
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  std::vector<uint8_t> before = board.Snapshot();
  ASSERT_EQ(velk_sim_set_playback(5, VELK_SIM_PLAY_HOLD), 0);
  const size_t hold = Changed(before, board.Snapshot());
  before = board.Snapshot();
  ASSERT_EQ(velk_sim_loop_analog(13), 0);
  const size_t loop = Changed(before, board.Snapshot());
  ASSERT_EQ(velk_sim_loop_analog(-1), 0);
  const std::vector<uint8_t> good = board.Snapshot();
  ASSERT_EQ(AttachAnew(name_), 0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char *what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  auto bytes = [](auto value) {
    std::vector<uint8_t> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
  };
  const Case cases[] = {
      {"recording count", board.Find(kCount), bytes(uint32_t{0xFFFFFFFF})},
      {"recording rate", board.Find(kRate), bytes(1e12)},
      {"recording rate NaN", board.Find(kRate), bytes(nan)},
      {"recording rate negative", board.Find(kRate), bytes(-kRate)},
      {"playback flag", hold, {7}},
      {"loopback channel", loop, bytes(int32_t{99})},
      {"bus cycle", board.Find(uint32_t{1234567}), bytes(uint32_t{0})},
      {"clock", board.Find(uint32_t{7654321}), bytes(uint32_t{0})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.at, board.state_size()) << "field not found";
    board.Restore(good);
    std::memcpy(board.state() + c.at, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(AttachAnew(name_), EBADMSG);
    // This process was attached before: what it reads stays inside the board.
    for (int i = 0; i < 3; ++i) {
      const int16_t sample = ADChanVelk(5);
      EXPECT_TRUE(sample == kTimeout || (sample >= -2048 && sample <= 2047)) << sample;
    }
    std::vector<double> copy(2 * velk::sim::Recordings::kSharedCapacity);
    double rate = 0;
    EXPECT_LE(velk_sim_get_waveform(5, copy.data(), copy.size(), &rate),
              velk::sim::Recordings::kSharedCapacity);
    velk_sim_config config{};
    ASSERT_EQ(velk_sim_get_config(&config), 0);
    EXPECT_GE(config.analog_loop, -1);
    EXPECT_LT(config.analog_loop, 16);
    EXPECT_EQ(DigInVelk(), 0xA5) << "the board still answers";
  }
  board.Restore(good);
  EXPECT_EQ(AttachAnew(name_), 0) << "whole again";
}

// Each field of the header names the layout on its own: a board that differs
// from this build's in any one of them is not read.
TEST_F(SharedBoardTest, EachHeaderFieldAloneNamesAnotherLayout) {
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  velk::sim::shared::Header &h = board.header();
  struct Case {
    const char *what;
    uint32_t *field;
  };
  const Case cases[] = {{"version", &h.version},
                        {"board size", &h.board_size},
                        {"pointer size", &h.pointer_size},
                        {"recording capacity", &h.recording_capacity}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t kept = *c.field;
    *c.field = kept + 4;
    EXPECT_EQ(AttachAnew(name_), EPROTO);
    *c.field = kept;
    EXPECT_EQ(AttachAnew(name_), 0);
  }
}

// A board file no creator leaves, or one whose creator never finished it, is
// damaged: refused at once where nobody can still be making it.
TEST_F(SharedBoardTest, FilesNoCreatorLeavesAreRefusedAsDamaged) {
  const std::string other = name_ + "-file";
  const std::string object = "/velkio-sim-" + other;
  struct Case {
    const char *what;
    size_t size;
    uint32_t first_word;  // 0: nothing written
    bool changed_long_ago;
  };
  const Case cases[] = {
      {"empty, long ago", 0, 0, true},
      {"empty, just made", 0, 0, false},  // refused after the creator's time
      {"shorter than a page", 100, 0xFFFFFFFF, false},
      {"sized, never filled in", velk::sim::shared::kMappingSize, 0, true},
      {"a header of nothing", velk::sim::shared::kMappingSize, 0xDEADBEEF, false},
      {"a whole header, wrong size", velk::sim::shared::kMappingSize / 2,
       velk::sim::shared::kReadyMark, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    shm_unlink(object.c_str());
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
    if (c.first_word == velk::sim::shared::kReadyMark) {
      // This layout's own header, but for the size.
      Mapped model(name_);
      ASSERT_TRUE(model.ok());
      ASSERT_EQ(pwrite(fd, &model.header(), sizeof(velk::sim::shared::Header), 0),
                static_cast<ssize_t>(sizeof(velk::sim::shared::Header)));
    } else if (c.first_word != 0) {
      ASSERT_EQ(pwrite(fd, &c.first_word, 4, 0), 4);
    }
    if (c.changed_long_ago) {
      const timespec long_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
      ASSERT_EQ(futimens(fd, long_ago), 0);
    }
    close(fd);
    EXPECT_EQ(AttachAnew(other), EBADMSG);
    EXPECT_EQ(velk_sim_remove(other.c_str()), 0) << "the remedy works";
    EXPECT_EQ(AttachAnew(other), 0) << "a new board in its place";
  }
  shm_unlink(object.c_str());
}

// A process that holds the board's lock and never lets it go.
class Holder {
 public:
  // Takes the lock itself (lock), or only writes its thread id into the lock
  // word, as a damaged board may hold it.
  Holder(Mapped &board, bool lock) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (lock) pthread_mutex_lock(&board.header().lock);
      (void)!write(ready[1], "x", 1);
      for (;;)
        pause();
    }
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    close(ready[1]);
    if (!lock) {
      // The lock word comes first in the mutex; a process's first thread has
      // the process's id.
      const int32_t tid = pid_;
      std::memcpy(&board.header().lock, &tid, sizeof tid);
    }
  }
  ~Holder() { End(); }
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// What a process attached to the board gets for an access: its exit status
// and what it wrote on standard error.
std::pair<int, std::string> AccessInChild() {
  int err[2];
  if (pipe(err) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    (void)DigInVelk();
    _exit(0);
  }
  close(err[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  return {ExitStatus(pid), text};
}

// A lock held by a process that makes no progress: attaching fails, an
// access ends the process with one sentence; once the holder is gone the
// board is the next process's again.
TEST_F(SharedBoardTest, LockThatMakesNoProgressIsToldNotWaitedForEver) {
  DAVelk(123);
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  Holder holder(board, true);
  EXPECT_EQ(AttachAnew(name_), EDEADLK);
  const auto [status, text] = AccessInChild();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("/dev/shm/velkio-sim-" + name_ + ")"), std::string::npos) << text;
  EXPECT_NE(text.find("velkio sim --remove " + name_ + "\n"), std::string::npos) << text;
  holder.End();  // a holder that dies leaves the lock to the next process
  if (!DeadHoldersReleaseLocks()) {
    // Here the dead holder's lock stays taken: told as stuck, not waited on.
    EXPECT_EQ(AttachAnew(name_), EDEADLK);
    return;
  }
  EXPECT_EQ(AttachAnew(name_), 0);
  EXPECT_EQ(velk_sim_da_word(), 0x800 + 123);
}

// The lock word of a damaged board naming a live thread of another process.
TEST_F(SharedBoardTest, StaleLockWordIsToldNotWaitedForEver) {
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  Holder holder(board, false);
  EXPECT_EQ(AttachAnew(name_), EDEADLK);
  EXPECT_EQ(velk_sim_remove(name_.c_str()), 0);
  EXPECT_EQ(AttachAnew(name_), 0) << "a new board in its place";
}

// ---------------------------------------------------------------------------
// Lending: a process alone on the board is lent it, and accesses it without
// the lock until another asks for it back. Each test steps its processes
// through pipes, so that what happens does not depend on the machine's load.

using velk::sim::shared::kRecalled;

// Accesses that get a process alone on the board lent it, with room to spare.
constexpr int kRun = 200;
constexpr uint64_t kBusCycleNs = 1000;

// Whether the system lets a board be lent: the barrier a process asking for
// it back needs.
bool BoardsCanBeLent() {
  const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  return commands > 0 && (commands & MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0;
}

// kRun digital input reads, each answered with the board's default pattern.
int Accesses() {
  int wrong = 0;
  for (int i = 0; i < kRun; ++i)
    wrong += DigInVelk() != 0xA5;
  return wrong;
}

// The word that marks the process holding token inside an access as the
// board's owner.
std::atomic<uint32_t> &Busy(Mapped &board, uint32_t token) {
  return board.header().busy[(token & velk::sim::shared::kTokenMask) - 1];
}

// A child process attached to the board anew that makes accesses when told,
// or marks itself inside an access as the board's owner and stays there, as
// one that stopped or died there would.
class AccessingChild {
 public:
  enum Step : char { kAccess = 'a', kInside = 'i' };

  explicit AccessingChild(const std::string &name) {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_[1]);
      close(from_[0]);
      velk_sim_attach(nullptr);
      if (velk_sim_attach(name.c_str()) != 0) _exit(100);
      velk_sim_trace_enable(0);
      Mapped board(name);
      for (char step = 0; read(to_[0], &step, 1) == 1;) {
        if (step == kAccess && Accesses() != 0) _exit(102);
        if (step == kInside) Busy(board, board.header().lent.load()).store(1);
        if (write(from_[1], &step, 1) != 1) _exit(101);
      }
      _exit(0);
    }
    close(to_[0]);
    close(from_[1]);
  }
  ~AccessingChild() {
    if (pid_ > 0) Kill();
    close(to_[1]);
    close(from_[0]);
  }
  AccessingChild(const AccessingChild &) = delete;
  AccessingChild &operator=(const AccessingChild &) = delete;

  // Makes the child take step; true once it has.
  bool Do(Step step) {
    char answer = 0;
    return write(to_[1], &step, 1) == 1 && read(from_[0], &answer, 1) == 1 && answer == step;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The board moves to whoever asks, an idle owner included, and every access
// of either process counts once in the board's time.
TEST_F(SharedBoardTest, ALentBoardGoesBackToAnotherProcessThatAsks) {
  if (!BoardsCanBeLent()) GTEST_SKIP() << "no process-wide memory barrier here: nothing is lent";
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(Accesses(), 0);
  const uint32_t to_parent = board.header().lent.load();
  ASSERT_NE(to_parent, 0u) << "a process alone on the board is lent it";
  EXPECT_EQ(to_parent & kRecalled, 0u);
  const uint64_t before = velk_sim_time_ns();

  // This process waits for the child, its loan untouched: the child asks.
  EXPECT_EQ(InChild(Accesses), 0);
  const uint32_t to_child = board.header().lent.load();
  EXPECT_NE(to_child, to_parent);
  EXPECT_NE(to_child, 0u) << "the child, alone in its turn, was lent the board";
  EXPECT_EQ(velk_sim_time_ns(), before + kRun * kBusCycleNs);

  // The child has ended, its loan with it: this process takes the board back.
  ASSERT_EQ(Accesses(), 0);
  EXPECT_EQ(velk_sim_time_ns(), before + 2 * kRun * kBusCycleNs);
  const uint32_t again = board.header().lent.load();
  EXPECT_NE(again, to_child);
  EXPECT_NE(again, 0u);
}

// A forked child shares the parent's mapping but not its loan: it takes the
// board back like any other process, and is never lent it.
TEST_F(SharedBoardTest, AForkedChildDoesNotUseItsParentsLoan) {
  if (!BoardsCanBeLent()) GTEST_SKIP() << "no process-wide memory barrier here: nothing is lent";
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(Accesses(), 0);
  ASSERT_NE(board.header().lent.load(), 0u);
  const uint64_t before = velk_sim_time_ns();
  const pid_t pid = fork();
  if (pid == 0) _exit(Accesses());
  EXPECT_EQ(ExitStatus(pid), 0);
  EXPECT_EQ(board.header().lent.load(), 0u);
  EXPECT_EQ(velk_sim_time_ns(), before + kRun * kBusCycleNs);
}

// A process with no token of its own (a forked child) takes the lock for
// every access whatever the board's word of the loan says, even where another
// process wrote there the value that stands for no token at all.
TEST_F(SharedBoardTest, ATokenlessProcessTakesTheLockWhateverTheLoanSays) {
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(Accesses(), 0);
  const uint64_t before = velk_sim_time_ns();
  const uint32_t taken = board.header().acquisitions.load();
  board.header().lent.store(0xFFFFFFFF);
  const pid_t pid = fork();
  if (pid == 0) _exit(Accesses());
  EXPECT_EQ(ExitStatus(pid), 0);
  EXPECT_EQ(board.header().acquisitions.load(), taken + kRun);
  EXPECT_EQ(board.header().lent.load(), 0u) << "the damaged loan is taken back, with the lock";
  EXPECT_EQ(velk_sim_time_ns(), before + kRun * kBusCycleNs);
}

// An owner that died inside an access: the next process takes the board on
// at once, as a dead holder of the lock leaves it; one that stays there,
// alive, is told as making no progress, not waited for for ever.
TEST_F(SharedBoardTest, AnOwnerThatEndsOrStaysInsideAnAccessWedgesNothing) {
  if (!BoardsCanBeLent()) GTEST_SKIP() << "no process-wide memory barrier here: nothing is lent";
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  const uint64_t before = velk_sim_time_ns();
  {
    AccessingChild child(name_);
    ASSERT_TRUE(child.Do(AccessingChild::kAccess));
    ASSERT_TRUE(child.Do(AccessingChild::kInside));
    ASSERT_NE(board.header().lent.load(), 0u);

    const auto [status, text] = AccessInChild();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("stays locked by a process that makes no progress"), std::string::npos)
        << text;
    child.Kill();
  }
  EXPECT_EQ(DigInVelk(), 0xA5);
  for (const auto &busy : board.header().busy)
    EXPECT_EQ(busy.load(), 0u);
  EXPECT_EQ(velk_sim_time_ns(), before + (kRun + 1) * kBusCycleNs);
}

// Tokens are few: a process that finds every one held by a live process is
// never lent the board, and its accesses still count once each; a token let
// go of is taken again.
TEST_F(SharedBoardTest, AProcessWithoutATokenIsNeverLentTheBoard) {
  if (!BoardsCanBeLent()) GTEST_SKIP() << "no process-wide memory barrier here: nothing is lent";
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(Accesses(), 0);
  ASSERT_NE(board.header().lent.load(), 0u);
  // Every other token held, each through a description of its own, as
  // processes attached to the board hold theirs.
  std::vector<int> holders;
  for (uint32_t token = 1; token <= velk::sim::shared::kOwners; ++token) {
    const int fd = shm_open(("/velkio-sim-" + name_).c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(token);
    byte.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &byte) == 0)
      holders.push_back(fd);
    else
      close(fd);  // this process's own token
  }
  EXPECT_EQ(holders.size(), velk::sim::shared::kOwners - 1);
  const uint64_t before = velk_sim_time_ns();
  const std::string name = name_;
  EXPECT_EQ(InChild([name] {
              const int wrong = Accesses();
              Mapped seen(name);
              return wrong == 0 && seen.ok() && seen.header().lent.load() == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(velk_sim_time_ns(), before + kRun * kBusCycleNs);

  for (const int fd : holders)
    close(fd);
  EXPECT_EQ(InChild([name] {
              const int wrong = Accesses();
              Mapped seen(name);
              return wrong == 0 && seen.ok() && seen.header().lent.load() != 0 ? 0 : 1;
            }),
            0);
}

// A forked child that may be stopped inside an access: killed unless waited
// for, so that a test that fails early leaves no process behind.
class StoppedChild {
 public:
  explicit StoppedChild(pid_t pid) : pid_(pid) {}
  ~StoppedChild() { Kill(); }
  StoppedChild(const StoppedChild &) = delete;
  StoppedChild &operator=(const StoppedChild &) = delete;
  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its exit status, -1 where it did not exit.
  int Wait() {
    const int status = pid_ > 0 ? ExitStatus(pid_) : -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// A board is its creator's alone: made for its owner only whatever the
// umask, and another user's board is never used, even by a process the file's
// mode would let in (root, or any user where the mode was widened).
TEST_F(SharedBoardTest, AnotherUsersBoardIsNeverUsed) {
  const std::string mine = name_ + "-mine";
  const mode_t umask_was = umask(0);
  const int made = AttachAnew(mine);
  umask(umask_was);
  ASSERT_EQ(made, 0);
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm/velkio-sim-" + mine).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(velk_sim_remove(mine.c_str()), 0);
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a board another user's";

  constexpr uid_t kOther = 4242;
  DAVelk(77);
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  const std::vector<uint8_t> before = board.Snapshot();
  const std::string object = "/velkio-sim-" + name_;
  // Open to all: only the owner's check stands between a process and it.
  const auto give = [&object](uid_t owner) {
    const int fd = shm_open(object.c_str(), O_RDWR, 0);
    const bool given = fd >= 0 && fchown(fd, owner, owner) == 0 && fchmod(fd, 0666) == 0;
    if (fd >= 0) close(fd);
    return given;
  };
  // A child taking another user's ids, real and effective, or the effective
  // ones alone (as a set-user-ID program runs): the effective ones count.
  const auto attach_as = [this](uid_t uid, bool effective_only) {
    const pid_t pid = fork();
    if (pid == 0) {
      velk_sim_attach(nullptr);
      const uid_t real = effective_only ? 0 : uid;
      if (setresgid(real, uid, real) != 0 || setresuid(real, uid, real) != 0) _exit(98);
      if (velk_sim_attach(name_.c_str()) != 0) _exit(errno);
      _exit(DigInVelk() == 0xA5 ? 0 : 99);
    }
    return ExitStatus(pid);
  };

  ASSERT_TRUE(give(kOther));
  EXPECT_EQ(AttachAnew(name_), EPERM) << "root at another user's board";
  errno = 0;
  EXPECT_EQ(velk_sim_attach(name_.c_str()), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(board.Snapshot(), before) << "refused, and left as it was";
  EXPECT_EQ(attach_as(kOther, false), 0) << "its owner uses it";
  EXPECT_EQ(attach_as(kOther, true), 0) << "its owner by the effective user id";

  ASSERT_TRUE(give(0));
  EXPECT_EQ(attach_as(kOther, false), EPERM) << "another user at root's board";
  EXPECT_EQ(attach_as(kOther, true), EPERM);
  EXPECT_EQ(AttachAnew(name_), 0);
  EXPECT_EQ(velk_sim_da_word(), 0x800 + 77) << "the board as it was";
}

// A process killed while it holds the board's lock, inside an access it has
// half done (the pacer's next tick not yet worked out): every process after
// it takes the lock, again and again, and finds the board's times whole.
TEST_F(SharedBoardTest, AHolderKilledInsideAnAccessLeavesTheBoardWhole) {
  SetADChanVelk(8);
  SetTimerVelk(0, 2, 4);
  SetTimerVelk(1, 2, 500);  // 5 kHz: a tick every 200 us
  ASSERT_EQ(ADWaitReadVelk(1000), Code(-3.5, 1));
  // Nothing of the library's from here while the holder holds the lock.
  const uint64_t now = velk_sim_time_ns();
  Mapped board(name_);
  ASSERT_TRUE(board.ok());
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  StoppedChild holder(fork());
  if (holder.pid() == 0) {
    close(told[0]);
    velk_sim_attach(nullptr);
    if (velk_sim_attach(name_.c_str()) != 0) _exit(100);
    velk_sim_trace_enable(0);
    velk_test::lock_steps::StopBeforeLettingGo(name_.c_str(), told[1]);
    (void)DigInVelk();
    _exit(101);
  }
  close(told[1]);
  char step = 0;
  const ssize_t got = read(told[0], &step, 1);
  close(told[0]);
  ASSERT_EQ(got, 1);
  ASSERT_EQ(step, 'U') << "the holder stopped with the lock held";
  // The next tick lies within a period of now, after any conversion's end:
  // wherever the board keeps it, it is made never, as a holder killed before
  // working it out leaves it.
  int cleared = 0;
  for (size_t at = 0; at + 8 <= board.state_size(); at += 4) {
    uint64_t time = 0;
    std::memcpy(&time, board.state() + at, 8);
    if (time > now + 20000 && time <= now + 200000) {
      std::memset(board.state() + at, 0xFF, 8);
      ++cleared;
    }
  }
  ASSERT_GT(cleared, 0) << "the next tick found";
  holder.Kill();
  if (!DeadHoldersReleaseLocks()) {
    EXPECT_EQ(AttachAnew(name_), EDEADLK) << "told as stuck, not waited on";
    return;
  }
  EXPECT_EQ(AttachAnew(name_), 0);
  EXPECT_EQ(AttachAnew(name_), 0) << "the lock made whole again, not only taken once";
  EXPECT_EQ(InChild([] { return ADWaitReadVelk(1000) == Code(-3.5, 1) ? 0 : 1; }), 0)
      << "the pacer ticks on";
  EXPECT_EQ(ADWaitReadVelk(1000), Code(-3.5, 1));
  EXPECT_EQ(DigInVelk(), 0xA5);
  StopTimerVelk(0);
}

// Two processes on the board, one stopped for certain with the lock taken,
// inside an access: the other's access waits for it, and both count once in
// the board's time.
TEST_F(SharedBoardTest, AnAccessWaitsForAnotherHoldingTheLock) {
  int told[2], go[2], found[2], start[2];
  for (int *ends : {told, go, found, start})
    ASSERT_EQ(pipe(ends), 0);
  // Only the parent may end a child's wait, by a byte or by ending.
  const auto keep_only = [&](std::initializer_list<int> kept) {
    for (int fd : {told[0], told[1], go[0], go[1], found[0], found[1], start[0], start[1]})
      if (std::find(kept.begin(), kept.end(), fd) == kept.end()) close(fd);
  };
  const auto access = [this](const std::function<void()> &arm) {
    const pid_t pid = fork();
    if (pid == 0) {
      velk_sim_attach(nullptr);
      if (velk_sim_attach(name_.c_str()) != 0) _exit(100);
      velk_sim_trace_enable(0);
      arm();
      _exit(DigInVelk() == 0xA5 ? 0 : 101);
    }
    return pid;
  };
  const uint64_t before = velk_sim_time_ns();
  // The second attaches first (attaching takes the lock too), then waits.
  StoppedChild second(access([&] {
    keep_only({found[1], start[0]});
    char byte = 0;
    if (write(found[1], "A", 1) != 1 || read(start[0], &byte, 1) != 1) _exit(102);
    velk_test::lock_steps::TellWhenFoundTaken(name_.c_str(), found[1]);
  }));
  char step = 0;
  ASSERT_EQ(read(found[0], &step, 1), 1);
  ASSERT_EQ(step, 'A');
  StoppedChild first(access([&] {
    keep_only({told[1], go[0]});
    velk_test::lock_steps::PauseAfterTaking(name_.c_str(), told[1], go[0]);
  }));
  close(told[1]);
  close(go[0]);
  close(found[1]);
  close(start[0]);
  ASSERT_EQ(read(told[0], &step, 1), 1);
  ASSERT_EQ(step, 'L') << "the first stopped with the lock taken";
  ASSERT_EQ(write(start[1], "s", 1), 1);
  // The second tells that it found the lock taken, or ends without telling:
  // then its pipe ends.
  step = 0;
  EXPECT_EQ(read(found[0], &step, 1), 1);
  EXPECT_EQ(step, 'B') << "the second access waited for the first";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(read(found[0], &step, 1), 0) << "the second let go of no lock it did not hold";
  EXPECT_EQ(velk_sim_time_ns(), before + 2 * kBusCycleNs);
  for (int fd : {told[0], go[1], found[0], start[1]})
    close(fd);
}

// ---------------------------------------------------------------------------
// Holding a board: one process at a time drives it.

// A child process attached to the board that holds it until told what to do:
// leave it, let go of it, or end (or until it is killed).
class HoldingChild {
 public:
  enum Step : char { kEnd = 'e', kLeave = 'l', kRelease = 'r' };

  explicit HoldingChild(const std::string &name) {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_[1]);
      close(from_[0]);
      velk_sim_attach(nullptr);  // leave the parent's mapping; attach anew by name
      Tell(velk_sim_attach(name.c_str()) == 0 && velk_sim_hold(0) == 0 ? 'h' : 'x');
      for (char step = 0; read(to_[0], &step, 1) == 1 && step != kEnd;) {
        if (step == kLeave) velk_sim_attach(nullptr);
        if (step == kRelease) velk_sim_release();
        Tell(step);
      }
      _exit(0);
    }
    close(to_[0]);
    close(from_[1]);
    char answer = 0;
    held_ = read(from_[0], &answer, 1) == 1 && answer == 'h';
  }
  ~HoldingChild() {
    if (pid_ > 0) Kill();
    close(to_[1]);
    close(from_[0]);
  }
  HoldingChild(const HoldingChild &) = delete;
  HoldingChild &operator=(const HoldingChild &) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

  // Makes the child take step; true once it has (or ended, for kEnd).
  bool Do(Step step) {
    if (write(to_[1], &step, 1) != 1) return false;
    if (step == kEnd) return Reap();
    char answer = 0;
    return read(from_[0], &answer, 1) == 1 && answer == step;
  }
  bool Kill() {
    kill(pid_, SIGKILL);
    return Reap();
  }

 private:
  void Tell(char c) {
    if (write(from_[1], &c, 1) != 1) _exit(101);
  }
  bool Reap() {
    int status = -1;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped;
  }

  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// The program this test runs as: the last part of its first argument.
std::string ProgramName() {
  char text[4096] = {};
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return "";
  const std::string first(text);
  return first.substr(first.find_last_of('/') + 1);
}

// Whether /proc/locks shows process pid waiting for an exclusive flock.
bool WaitingForFlock(pid_t pid) {
  char text[65536] = {};
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  const std::string locks(text, got > 0 ? static_cast<size_t>(got) : 0);
  return locks.find("-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ") != std::string::npos;
}

TEST_F(SharedBoardTest, AHeldBoardRefusesAnotherHolderAndNamesItsHolder) {
  velk_sim_holder_info info{};
  ASSERT_EQ(velk_sim_holder(name_.c_str(), &info), 0);
  EXPECT_EQ(info.held, 0) << "attaching alone holds nothing";
  EXPECT_EQ(info.pid, 0);
  EXPECT_STREQ(info.command, "");

  HoldingChild child(name_);
  ASSERT_TRUE(child.held());
  errno = 0;
  EXPECT_EQ(velk_sim_hold(0), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(velk_sim_holder(name_.c_str(), &info), 0);
  EXPECT_EQ(info.held, 1);
  EXPECT_EQ(info.pid, child.pid());
  const std::string program = ProgramName();
  ASSERT_FALSE(program.empty());
  EXPECT_NE(std::string(info.command).find(program), std::string::npos) << info.command;
  // Attached, and working the board, all the same: sharing without the hold.
  DAVelk(77);
  EXPECT_EQ(velk_sim_da_word(), 0x800 + 77);
  // The process's own board is its own whoever holds the shared one.
  ASSERT_EQ(velk_sim_attach(nullptr), 0);
  EXPECT_EQ(velk_sim_hold(0), 0);
  ASSERT_EQ(velk_sim_attach(name_.c_str()), 0);
  EXPECT_EQ(velk_sim_hold(0), -1);

  ASSERT_TRUE(child.Do(HoldingChild::kEnd));
  EXPECT_EQ(velk_sim_hold(0), 0);
  EXPECT_EQ(velk_sim_hold(0), 0) << "holding twice is holding once";
  ASSERT_EQ(velk_sim_holder(name_.c_str(), &info), 0);
  EXPECT_EQ(info.held, 1);
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(InChild([] { return velk_sim_hold(0) == -1 && errno == EWOULDBLOCK ? 0 : 1; }), 0);
  EXPECT_EQ(velk_sim_release(), 0);
  EXPECT_EQ(InChild([] { return velk_sim_hold(0); }), 0) << "let go of once";
}

TEST_F(SharedBoardTest, AHoldEndsWithItsHolderHoweverItEnds) {
  const std::pair<const char *, std::function<bool(HoldingChild &)>> ends[] = {
      {"exits", [](HoldingChild &c) { return c.Do(HoldingChild::kEnd); }},
      {"is killed", [](HoldingChild &c) { return c.Kill(); }},
      {"leaves the board", [](HoldingChild &c) { return c.Do(HoldingChild::kLeave); }},
      {"lets go", [](HoldingChild &c) { return c.Do(HoldingChild::kRelease); }},
  };
  for (const auto &[how, end] : ends) {
    SCOPED_TRACE(how);
    HoldingChild child(name_);
    ASSERT_TRUE(child.held());
    EXPECT_EQ(velk_sim_hold(0), -1);
    ASSERT_TRUE(end(child));
    EXPECT_EQ(velk_sim_hold(0), 0) << "held once its holder " << how;
    velk_sim_holder_info info{};
    ASSERT_EQ(velk_sim_holder(name_.c_str(), &info), 0);
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(velk_sim_release(), 0);
    ASSERT_EQ(velk_sim_holder(name_.c_str(), &info), 0);
    EXPECT_EQ(info.held, 0);
  }
}

TEST_F(SharedBoardTest, AWaitingHolderHoldsOnceTheBoardIsLetGo) {
  HoldingChild holder(name_);
  ASSERT_TRUE(holder.held());
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t waiter = fork();
  if (waiter == 0) {
    velk_sim_attach(nullptr);
    if (velk_sim_attach(name_.c_str()) != 0 || velk_sim_hold(1) != 0) _exit(100);
    velk_sim_holder_info info{};
    const bool mine = velk_sim_holder(name_.c_str(), &info) == 0 && info.pid == getpid();
    _exit(write(done[1], mine ? "m" : "x", 1) == 1 ? 0 : 101);
  }
  close(done[1]);
  // Seen waiting in the kernel, it cannot have the board yet.
  bool waiting = false;
  for (int i = 0; i < 10000 && !(waiting = WaitingForFlock(waiter)); ++i)
    usleep(1000);
  EXPECT_TRUE(waiting) << "the waiter never waited for the board";
  pollfd poll_done{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&poll_done, 1, 0), 0) << "the waiter held the board while another did";
  ASSERT_TRUE(holder.Do(HoldingChild::kEnd));
  char answer = 0;
  EXPECT_EQ(read(done[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'm') << "the waiter, once done waiting, holds the board";
  close(done[0]);
  EXPECT_EQ(ExitStatus(waiter), 0);
}

TEST_F(SharedBoardTest, HolderRefusesWhatIsNoBoard) {
  velk_sim_holder_info info{};
  errno = 0;
  EXPECT_EQ(velk_sim_holder((name_ + "-none").c_str(), &info), -1);
  EXPECT_EQ(errno, ENOENT);
  for (const char *bad : {"a/b", "", ".x"}) {
    errno = 0;
    EXPECT_EQ(velk_sim_holder(bad, &info), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  errno = 0;
  EXPECT_EQ(velk_sim_holder(nullptr, &info), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(velk_sim_holder(name_.c_str(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A board is removed under its hold: one another process holds is left to
// it, one this process holds goes. A FIFO planted under a board's name is
// no board to the look, and goes too, without a wait for a writer.
TEST_F(SharedBoardTest, RemovalLeavesAHeldBoardAndNeverWaitsOnAFifo) {
  {
    HoldingChild child(name_);
    ASSERT_TRUE(child.held());
    errno = 0;
    EXPECT_EQ(velk_sim_remove(name_.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_TRUE(child.Do(HoldingChild::kEnd));
  }
  ASSERT_EQ(velk_sim_hold(0), 0);
  EXPECT_EQ(velk_sim_remove(name_.c_str()), 0) << "its own holder removes it";

  const std::string fifo = name_ + "-fifo";
  ASSERT_EQ(mkfifo(("/dev/shm/velkio-sim-" + fifo).c_str(), 0600), 0);
  velk_sim_holder_info info{};
  errno = 0;
  EXPECT_EQ(velk_sim_holder(fifo.c_str(), &info), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(velk_sim_remove(fifo.c_str()), 0);
  EXPECT_NE(access(("/dev/shm/velkio-sim-" + fifo).c_str(), F_OK), 0);
}

}  // namespace
