// Feeds arbitrary text to the reader of saved board configurations (velkio
// sim --load) and checks what it promises of any file: it returns a
// configuration or refuses in one message naming the place (never another
// exception, never a read past the text), and every configuration it returns
// is one the board takes whole: applied to the simulated board, no setting of
// it is refused. (A refusal there would leave a board half changed.)
#include <cstdint>
#include <exception>
#include <string_view>

#include "board/board_config.h"
#include "cli/common.h"
#include "files/inputs.h"
#include "promise.h"

namespace {

// The simulated library's controls, linked rather than loaded.
velk::tool::SimApi LinkedSim() {
  velk::tool::SimApi api;
#define VELKIO_FUZZ_LINK(name) api.name = &::name;
  VELKIO_TOOL_SIM_FUNCTIONS(VELKIO_FUZZ_LINK)
#undef VELKIO_FUZZ_LINK
  return api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace velk::tool;
  static const SimApi sim = LinkedSim();
  BoardConfig config;
  try {
    config = ParseBoardConfig(std::string_view(reinterpret_cast<const char *>(data), size));
  } catch (const InputError &error) {
    CheckPrintable(error.what());
    return 0;
  } catch (const std::exception &error) {
    Broken("the reader failed in another way than a refusal", error.what());
  }
  velk_sim_reset();
  velk_sim_trace_enable(0);
  try {
    for (const BoardChange &change : BoardChanges(config, "fuzz"))
      change(sim);
  } catch (const std::exception &error) {
    Broken("the board refused a configuration the reader accepted", error.what());
  }
  return 0;
}
