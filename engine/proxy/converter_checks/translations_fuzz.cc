// Fuzz target for the request translations (an Anthropic request to Chat, Responses and Gemini; a
// Responses request to Anthropic and Chat) and the markdown link context: the first byte picks; any
// broken promise of stream_promises.h aborts.
// seeds: testdata/translations
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/converter_checks/stream_promises.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto broken = vevodaz::proxy::converter_checks::check_translation_input(input)) {
    std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
