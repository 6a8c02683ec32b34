// Writes arbitrary bytes into a shared board's header and state, as any
// process of the user can, and checks that the library neither crashes nor
// reads or writes outside the board (the address sanitizer watches), nor
// hangs: a board whose header or state is out of range is refused when
// attached, and a board damaged after a process attached is bounded where
// the process uses it.
//
// The input: one byte of mode (bit 0: damage the board after attaching rather
// than before; bits 1-4: the channel the calls use), then patches, each a
// 16-bit offset into the header's fields (but the lock) and the board's state
// taken as one run of bytes, a length byte (1-8) and that many bytes.
//
// One board serves every input, made anew from a copy of its power-on image
// each time: creating a shared-memory object per input would be slow.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/shared_layout.h"
#include "velkio.h"
#include "velkio_sim.h"

namespace {

namespace layout = velk::sim::shared;

// The header's fields ahead of the lock and after it: the lock itself is the
// operating system's, and a lock that stays held is a test of its own (its
// wait takes seconds).
constexpr size_t kFieldsAhead = offsetof(layout::Header, lock);
constexpr size_t kFieldsAfter = offsetof(layout::Header, lent);
constexpr size_t kHeaderFields = kFieldsAhead + sizeof(layout::Header) - kFieldsAfter;
constexpr size_t kStateSize = sizeof(velk::sim::Board);
constexpr size_t kImageSize = layout::kRecordingsOffset;
// A board set so that one access spans more clock edges than this is slow by
// design: every pacer tick is an event, and a wait for a sample that never
// comes makes some 10^5 accesses. Only its settings are read then.
constexpr double kMaxEdgesPerAccess = 100;

class Board {
 public:
  Board() : name_("fuzz-shared-" + std::to_string(getpid())) {
    velk_sim_remove(name_.c_str());
    if (velk_sim_attach(name_.c_str()) != 0) Fail("cannot make the board");
    velk_sim_trace_enable(0);
    velk_sim_attach(nullptr);
    const int fd = shm_open(("/velkio-sim-" + name_).c_str(), O_RDWR, 0);
    if (fd < 0) Fail("cannot open the board");
    // Made long ago, as far as anyone can tell: a header made unready is
    // then refused at once, as a board nobody is still making.
    const timespec long_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
    futimens(fd, long_ago);
    void *base = mmap(nullptr, kImageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) Fail("cannot map the board");
    base_ = static_cast<uint8_t *>(base);
    power_on_.assign(base_, base_ + kImageSize);
  }
  // Gone with the process (at its normal exit).
  ~Board() { velk_sim_remove(name_.c_str()); }
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  static const std::string &Name() { return Instance().name_; }
  static Board &Instance() {
    static Board board;
    return board;
  }

  void PowerOn() { std::memcpy(base_, power_on_.data(), kImageSize); }

  // Byte at of the header's fields followed by the state.
  uint8_t &At(size_t at) {
    at %= kHeaderFields + kStateSize;
    if (at < kFieldsAhead) return base_[at];
    if (at < kHeaderFields) return base_[kFieldsAfter + at - kFieldsAhead];
    return base_[layout::kBoardOffset + at - kHeaderFields];
  }

 private:
  [[noreturn]] static void Fail(const char *what) {
    std::fprintf(stderr, "shared_board_fuzzer: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }

  std::string name_;
  uint8_t *base_ = nullptr;
  std::vector<uint8_t> power_on_;
};

void Patch(Board &board, const uint8_t *data, size_t size) {
  for (size_t i = 0; i + 3 <= size;) {
    const size_t at = data[i] | size_t{data[i + 1]} << 8;
    const size_t length = 1 + data[i + 2] % 8;
    i += 3;
    for (size_t k = 0; k < length && i < size; ++k, ++i)
      board.At(at + k) = data[i];
  }
}

void Check(bool promise, const char *what) {
  if (promise) return;
  std::fprintf(stderr, "shared_board_fuzzer: broken promise: %s\n", what);
  std::abort();
}

// What a program does with the board: its settings, then samples.
void Use(uint16_t channel) {
  velk_sim_config config{};
  Check(velk_sim_get_config(&config) == 0, "get_config");
  Check(config.analog_loop >= -1 && config.analog_loop < 16, "loopback channel in range");
  velk_sim_signal signal{};
  Check(velk_sim_get_signal(channel, &signal) == 0, "get_signal");
  for (uint16_t counter = 0; counter < 3; ++counter) {
    velk_sim_counter state{};
    Check(velk_sim_get_counter(counter, &state) == 0, "get_counter");
  }
  double volts[8] = {};
  double rate = 0;
  const size_t count = velk_sim_get_waveform(channel, volts, 8, &rate);
  Check(count <= velk::sim::Recordings::kSharedCapacity, "recording within its slot");
  const size_t total = velk_sim_get_waveform(channel, nullptr, 0, nullptr);
  std::vector<double> all(std::min<size_t>(total, 4096) + 1);
  velk_sim_get_waveform(channel, all.data(), all.size(), nullptr);

  const double edges = static_cast<double>(config.bus_cycle_ns) * 1e-9 * config.clock_hz;
  if (edges > kMaxEdgesPerAccess) return;
  const int16_t sample = ADChanVelk(channel);
  Check(sample == VELKIO_TIMEOUT_STATUS || (sample >= -2048 && sample <= 2047), "a sample");
  int16_t samples[2];
  ADChanMultiVelk(samples, 2, channel, 2);
  (void)DigInVelk();
  DAVelk(100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Board &board = Board::Instance();
  const uint8_t mode = size > 0 ? data[0] : 0;
  const bool after_attach = (mode & 1) != 0;
  const auto channel = static_cast<uint16_t>((mode >> 1) & 0x0F);
  if (size > 0) ++data, --size;

  board.PowerOn();
  if (!after_attach) Patch(board, data, size);
  const int attached = velk_sim_attach(Board::Name().c_str());
  // Refused only as damaged (or of another layout, for its layout words).
  Check(attached == 0 || errno == EBADMSG || errno == EPROTO, "refused for what it is");
  Check(after_attach ? attached == 0 : true, "the power-on board attaches");
  if (attached == 0) {
    velk_sim_trace_enable(0);
    if (after_attach) Patch(board, data, size);
    Use(channel);
    velk_sim_attach(nullptr);
  }
  return 0;
}
