// Fuzz target for the stream converters (Chat, Responses and Gemini to Anthropic; Anthropic and
// Chat to Responses): the first byte picks the converter, the second where the body is cut; any
// broken promise of stream_promises.h aborts.
// seeds: testdata/stream_converters
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/converter_checks/stream_promises.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto broken = vevodaz::proxy::converter_checks::check_stream_input(input)) {
    std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
