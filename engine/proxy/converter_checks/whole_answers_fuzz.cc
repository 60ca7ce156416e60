// Fuzz target for the whole-answer conversions (a Responses answer to an Anthropic message and to
// its replayed events; an Anthropic message to Responses events): the first byte picks one, the
// second the web-search limit; any broken promise of stream_promises.h aborts.
// seeds: testdata/whole_answers
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/converter_checks/stream_promises.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto broken = vevodaz::proxy::converter_checks::check_whole_answer_input(input)) {
    std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
