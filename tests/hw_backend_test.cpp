// The hardware library, run on a machine that grants no port access.
//
// The test executable defines ioperm itself, so the library's requests for
// port access come here and are granted or refused at will. Where they are
// "granted", the library's in/out instructions fault (the process has no real
// permission); a SIGSEGV handler decodes each faulting instruction, records the
// access, answers reads from a small model, and resumes after the instruction.
// That runs the library's real machine code and shows its exact port accesses.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "velkio.h"

namespace {

struct PermissionRequest {
  unsigned long from;
  unsigned long num;
  int on;
  bool operator==(const PermissionRequest &) const = default;
};

void PrintTo(const PermissionRequest &r, std::ostream *os) {
  *os << "ioperm(0x" << std::hex << r.from << ", " << std::dec << r.num << ", " << r.on << ")";
}

std::mutex requests_mutex;
std::vector<PermissionRequest> requests;
std::atomic<bool> grant{false};

// Port accesses decoded from faulting instructions; written by the signal
// handler, so a fixed array and an atomic index.
struct Access {
  char op;  // 'i' in, 'o' out
  uint8_t bits;
  uint16_t port;
  uint16_t value;
  bool operator==(const Access &) const = default;
};

void PrintTo(const Access &a, std::ostream *os) {
  *os << (a.op == 'i' ? "in" : "out") << int{a.bits} << " 0x" << std::hex << a.port << " = 0x"
      << a.value << std::dec;
}
constexpr size_t kMaxAccesses = 4096;
Access accesses[kMaxAccesses];
std::atomic<size_t> access_count{0};
std::atomic<uint16_t> status_answer{0x0080};
std::atomic<uint16_t> data_answer{0xF123};
std::atomic<uint16_t> digital_answer{0x00A5};
std::atomic<uint16_t> base_seen{0x300};
// While set, data reads alternate between the samples -100 and +100 (a signal
// that crosses 0 at every sample), starting low.
std::atomic<bool> data_alternates{false};
std::atomic<unsigned> data_reads{0};

uint16_t Answer(uint16_t port) {
  const uint16_t base = base_seen.load();
  if (port == base) return status_answer.load();
  if (port == static_cast<uint16_t>(base + 2) && data_alternates)
    return data_reads.fetch_add(1) % 2 == 0 ? 0xFF9C : 0xF064;
  if (port == static_cast<uint16_t>(base + 2)) return data_answer.load();
  if (port == static_cast<uint16_t>(base + 4)) return digital_answer.load();
  return 0;
}

void EmulatePortInstruction(int, siginfo_t *, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  greg_t &ip = uc->uc_mcontext.gregs[REG_RIP];
  greg_t &ax = uc->uc_mcontext.gregs[REG_RAX];
  const greg_t dx = uc->uc_mcontext.gregs[REG_RDX];
#else
  greg_t &ip = uc->uc_mcontext.gregs[REG_EIP];
  greg_t &ax = uc->uc_mcontext.gregs[REG_EAX];
  const greg_t dx = uc->uc_mcontext.gregs[REG_EDX];
#endif
  const auto *code = reinterpret_cast<const uint8_t *>(ip);
  size_t length = 0;
  const bool operand16 = code[0] == 0x66;
  if (operand16) ++length;
  const uint8_t opcode = code[length++];
  uint16_t port = static_cast<uint16_t>(dx);
  if (opcode >= 0xE4 && opcode <= 0xE7) port = code[length++];  // immediate port number
  const bool wide = (opcode & 1) != 0;
  if (wide && !operand16) abort();  // 32-bit port access: never made by the library
  const bool is_in = opcode == 0xE4 || opcode == 0xE5 || opcode == 0xEC || opcode == 0xED;
  if (!is_in && opcode != 0xE6 && opcode != 0xE7 && opcode != 0xEE && opcode != 0xEF) abort();
  Access access{is_in ? 'i' : 'o', static_cast<uint8_t>(wide ? 16 : 8), port, 0};
  if (is_in) {
    access.value = wide ? Answer(port) : static_cast<uint8_t>(Answer(port));
    const greg_t mask = wide ? 0xFFFF : 0xFF;
    ax = (ax & ~mask) | access.value;
  } else {
    access.value = static_cast<uint16_t>(ax & (wide ? 0xFFFF : 0xFF));
  }
  const size_t slot = access_count.fetch_add(1);
  if (slot < kMaxAccesses) accesses[slot] = access;
  ip += static_cast<greg_t>(length);
}

std::vector<Access> TakeAccesses() {
  const size_t n = std::min(access_count.exchange(0), kMaxAccesses);
  return std::vector<Access>(accesses, accesses + n);
}

std::vector<PermissionRequest> TakeRequests() {
  std::lock_guard lock(requests_mutex);
  return std::exchange(requests, {});
}

// Runs body on a new thread, which has asked for no port access yet.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

class HwBackendTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    struct sigaction action = {};
    action.sa_sigaction = EmulatePortInstruction;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, nullptr), 0);
  }
  void SetUp() override {
    SetBaseAddressVelk(0x300);
    base_seen = 0x300;
    TakeRequests();
    TakeAccesses();
  }
};

Access In16(uint16_t port, uint16_t value) {
  return {'i', 16, port, value};
}
Access In8(uint16_t port, uint16_t value) {
  return {'i', 8, port, value};
}
Access Out16(uint16_t port, uint16_t value) {
  return {'o', 16, port, value};
}
Access Out8(uint16_t port, uint16_t value) {
  return {'o', 8, port, value};
}

}  // namespace

// Defined here, found by the library before the C library's own.
extern "C" __attribute__((visibility("default"))) int ioperm(unsigned long from, unsigned long num,
                                                             int on) {
  std::lock_guard lock(requests_mutex);
  requests.push_back({from, num, on});
  if (grant) return 0;
  errno = EPERM;
  return -1;
}

namespace {

// Must stay the first test: nothing has called the library yet.
TEST_F(HwBackendTest, LoadingAsksForNoPortAccess) {
  EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(HwBackendTest, WithoutPermissionReadsAreZeroWritesDroppedAndWaitsTimeOut) {
  grant = false;
  OnFreshThread([] {
    EXPECT_EQ(ADVelk(), VELKIO_TIMEOUT_STATUS);
    EXPECT_EQ(ADChanVelk(3), VELKIO_TIMEOUT_STATUS);
    EXPECT_EQ(ADWaitReadVelk(1000), VELKIO_TIMEOUT_STATUS);
    EXPECT_EQ(TestVelk(), 0);
    EXPECT_EQ(DigInVelk(), 0);
    EXPECT_EQ(InitVelk(), 0);
    DAVelk(100);
    int16_t buffer[4] = {7, 7, 7, 7};
    EXPECT_EQ(ADChanMultiVelk(buffer, 4, 0, 500), VELKIO_TIMEOUT_STATUS);
    EXPECT_EQ(buffer[0], 7) << "no made-up sample";
  });
  EXPECT_EQ(TakeAccesses().size(), 0u) << "no port instruction ran";
  // Asked once for the window, then not again on the same thread.
  const std::vector<PermissionRequest> asked = TakeRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (PermissionRequest{0x300, 16, 1}));
  EXPECT_EQ(asked[1], (PermissionRequest{0x300, 16, 0})) << "a partial grant is given back";
}

TEST_F(HwBackendTest, WithPermissionEachPortOperationIsOneInstruction) {
  grant = true;
  int16_t sample = 0;
  OnFreshThread([&] { sample = ADChanVelk(5); });
  EXPECT_EQ(sample, 0x123);
  const std::vector<Access> expected = {
      Out16(0x302, 0x0095), In8(0x61, 0),        In8(0x61, 0),
      In8(0x61, 0),         In8(0x61, 0),        In16(0x302, 0xF123),
      Out16(0x300, 0xFFFF), In16(0x300, 0x0080), In16(0x302, 0xF123),
  };
  EXPECT_EQ(TakeAccesses(), expected);
  EXPECT_EQ(TakeRequests(), (std::vector<PermissionRequest>{{0x300, 16, 1}, {0x61, 1, 1}}));
}

TEST_F(HwBackendTest, ATimeoutReadsTheStatusTenTimes) {
  grant = true;
  status_answer = 0x0000;
  int16_t sample = 0;
  OnFreshThread([&] { sample = ADVelk(); });
  status_answer = 0x0080;
  EXPECT_EQ(sample, VELKIO_TIMEOUT_STATUS);
  std::vector<Access> expected = {Out16(0x300, 0xFFFF)};
  expected.insert(expected.end(), 10, In16(0x300, 0));
  EXPECT_EQ(TakeAccesses(), expected);
}

TEST_F(HwBackendTest, EightBitPortsAndTheDelayPort) {
  grant = true;
  uint16_t digital = 0;
  OnFreshThread([&] {
    digital = DigInVelk();
    DigOutVelk(0x1C3);
    SetTimerVelk(2, 3, 500);
  });
  EXPECT_EQ(digital, 0xA5);
  const std::vector<Access> expected = {
      In8(0x304, 0xA5),      {'o', 8, 0x304, 0xC3}, {'o', 8, 0x30E, 0xB6},
      {'o', 8, 0x30C, 0xF4}, In8(0x61, 0),          {'o', 8, 0x30C, 0x01},
  };
  EXPECT_EQ(TakeAccesses(), expected);
}

TEST_F(HwBackendTest, MovingTheBoardMovesThePermission) {
  grant = true;
  OnFreshThread([] {
    DAVelk(0);
    EXPECT_EQ(TakeRequests(), (std::vector<PermissionRequest>{{0x300, 16, 1}, {0x61, 1, 1}}));
    SetBaseAddressVelk(0x280);
    EXPECT_TRUE(TakeRequests().empty()) << "moving the board asks for nothing by itself";
    DAVelk(0);
    EXPECT_EQ(TakeRequests(),
              (std::vector<PermissionRequest>{{0x300, 16, 0}, {0x280, 16, 1}, {0x61, 1, 1}}))
        << "the old window is given up";
    DAVelk(0);
    EXPECT_TRUE(TakeRequests().empty());
  });
  EXPECT_EQ(TakeAccesses(), (std::vector<Access>{Out16(0x306, 0x0800), Out16(0x286, 0x0800),
                                                 Out16(0x286, 0x0800)}));
}

// Windows that reach into the motherboard's own ports (0x000-0x0ff, the PCI
// configuration ports 0xcf8-0xcff) or past port 0xffff are refused: no ioperm
// is asked, no port instruction runs, reads give 0 and waits time out.
TEST_F(HwBackendTest, AWindowOnSystemPortsIsRefused) {
  grant = true;
  for (uint16_t base : {0x0000, 0x0060, 0x006E, 0x00F0, 0x00F8, 0x00FE, 0x00FF, 0x0CE9, 0x0CF0,
                        0x0CF8, 0x0CFF, 0xFFF1, 0xFFF8, 0xFFF9, 0xFFFD, 0xFFFF}) {
    SetBaseAddressVelk(base);
    base_seen = base;
    int16_t sample = 0;
    uint16_t digital = 1;
    int16_t block[2] = {7, 7};
    OnFreshThread([&] {
      sample = ADChanVelk(3);
      digital = DigInVelk();
      DigOutVelk(0xFE);
      DAVelk(0);
      SetTimerVelk(2, 3, 100);
      EXPECT_EQ(ADChanMultiVelk(block, 2, 0, 500), VELKIO_TIMEOUT_STATUS);
    });
    EXPECT_EQ(sample, VELKIO_TIMEOUT_STATUS) << "base 0x" << std::hex << base;
    EXPECT_EQ(digital, 0) << "base 0x" << std::hex << base;
    EXPECT_EQ(block[0], 7) << "base 0x" << std::hex << base;
    EXPECT_TRUE(TakeRequests().empty()) << "base 0x" << std::hex << base;
    EXPECT_TRUE(TakeAccesses().empty()) << "base 0x" << std::hex << base;
  }
}

// The windows next to the refused ones are driven as any other.
TEST_F(HwBackendTest, TheWindowsBesideTheSystemPortsAreDriven) {
  grant = true;
  for (uint16_t base : {0x0100, 0x0CE8, 0x0D00, 0xFFF0}) {
    SetBaseAddressVelk(base);
    base_seen = base;
    OnFreshThread([] { DAVelk(0); });
    EXPECT_EQ(TakeRequests(), (std::vector<PermissionRequest>{{base, 16, 1}, {0x61, 1, 1}}))
        << "base 0x" << std::hex << base;
    EXPECT_EQ(TakeAccesses(),
              (std::vector<Access>{Out16(static_cast<uint16_t>(base + 6), 0x0800)}));
  }
}

// Moving from a driven window to a refused one gives the old window up and
// asks for nothing more.
TEST_F(HwBackendTest, MovingOntoSystemPortsGivesTheWindowUp) {
  grant = true;
  OnFreshThread([] {
    DAVelk(0);
    TakeRequests();
    SetBaseAddressVelk(0x60);
    base_seen = 0x60;
    DAVelk(0);
    EXPECT_EQ(DigInVelk(), 0);
  });
  EXPECT_EQ(TakeRequests(), (std::vector<PermissionRequest>{{0x300, 16, 0}}));
  EXPECT_EQ(TakeAccesses(), (std::vector<Access>{Out16(0x306, 0x0800)}));
}

// The velkio tool relies on this: a block of 0 values obtains the thread's
// permission for the window and makes no port access.
TEST_F(HwBackendTest, AnEmptyOutputBlockOpensTheWindowOnly) {
  grant = true;
  OnFreshThread([] {
    DAMultiVelk(nullptr, 0);
    EXPECT_EQ(TakeRequests(), (std::vector<PermissionRequest>{{0x300, 16, 1}, {0x61, 1, 1}}));
    grant = false;  // as after the tool has dropped its capability
    DAVelk(0);
    EXPECT_TRUE(TakeRequests().empty()) << "the window is not asked for again";
  });
  grant = true;
  EXPECT_EQ(TakeAccesses(), (std::vector<Access>{Out16(0x306, 0x0800)}));
}

TEST_F(HwBackendTest, EveryThreadAsksForItself) {
  grant = true;
  OnFreshThread([] { DigOutVelk(1); });
  OnFreshThread([] { DigOutVelk(2); });
  EXPECT_EQ(TakeRequests(), (std::vector<PermissionRequest>{
                                {0x300, 16, 1}, {0x61, 1, 1}, {0x300, 16, 1}, {0x61, 1, 1}}));
  EXPECT_EQ(TakeAccesses().size(), 2u);
}

// A thread's port access comes from its first call, whichever it is: every
// exported function that touches the board asks for the window before its
// first access, and those that touch none ask for nothing.
TEST_F(HwBackendTest, EveryExportedFunctionIsAFitFirstCallOfAThread) {
  grant = true;
  static int16_t buffer[8];
  static const uint16_t channels[2] = {5, 6};
  static const int16_t values[2] = {0, 1};
  struct Case {
    const char *name;
    void (*call)();
    std::optional<Access> first;  // none: no permission asked, no port touched
  };
  const Case cases[] = {
      {"SetBaseAddressVelk", [] { SetBaseAddressVelk(0x300); }, std::nullopt},
      {"TestVelk", [] { TestVelk(); }, In16(0x302, 0xF123)},
      {"InitVelk", [] { InitVelk(); }, Out8(0x30E, 0x30)},
      {"IRQVelk", [] { IRQVelk(0); }, std::nullopt},
      {"SetADGainVelk", [] { SetADGainVelk(2); }, Out16(0x302, 0xA0)},
      {"SetTimerVelk", [] { SetTimerVelk(2, 3, 500); }, Out8(0x30E, 0xB6)},
      {"StopTimerVelk", [] { StopTimerVelk(2); }, Out8(0x30E, 0xB0)},
      {"ADWaitReadVelk", [] { ADWaitReadVelk(5); }, In16(0x300, 0x80)},
      {"SetADChanVelk", [] { SetADChanVelk(0); }, Out16(0x302, 0xA0)},
      {"ADVelk", [] { ADVelk(); }, Out16(0x300, 0xFFFF)},
      {"ADChanVelk", [] { ADChanVelk(3); }, Out16(0x302, 0xA3)},
      {"ADChansVelk", [] { ADChansVelk(buffer, channels, 2); }, Out16(0x302, 0xA5)},
      {"ADChanMultiVelk", [] { ADChanMultiVelk(buffer, 2, 7, 500); }, Out16(0x302, 0xA7)},
      {"ADChansMultiVelk", [] { ADChansMultiVelk(buffer, 2, channels, 2, 500); },
       Out8(0x30E, 0x34)},
      {"DigInVelk", [] { DigInVelk(); }, In8(0x304, 0xA5)},
      {"DigOutVelk", [] { DigOutVelk(0x12); }, Out8(0x304, 0x12)},
      {"DAVelk", [] { DAVelk(-1); }, Out16(0x306, 0x07FF)},
      {"DAMultiVelk", [] { DAMultiVelk(values, 2); }, Out16(0x306, 0x0800)},
      {"ADChanMultiSyncVelk",
       [] {
         data_alternates = true;
         ADChanMultiSyncVelk(buffer, 2, 9, 500, 1, 0);
         data_alternates = false;
       },
       Out16(0x302, 0xA9)},
      {"ADChanMultiFastVelk", [] { ADChanMultiFastVelk(buffer, 2, 4); }, Out8(0x302, 0xA4)},
  };
  for (const Case &c : cases) {
    OnFreshThread(c.call);
    const std::vector<PermissionRequest> asked = TakeRequests();
    const std::vector<Access> made = TakeAccesses();
    if (!c.first) {
      EXPECT_TRUE(asked.empty()) << c.name;
      EXPECT_TRUE(made.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(asked, (std::vector<PermissionRequest>{{0x300, 16, 1}, {0x61, 1, 1}})) << c.name;
    ASSERT_FALSE(made.empty()) << c.name << " made no port access";
    EXPECT_EQ(made.front(), *c.first) << c.name;
  }
}

}  // namespace
