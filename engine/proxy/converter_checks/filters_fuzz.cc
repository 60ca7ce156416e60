// Fuzz target for the native Responses stream filters (late arguments, the xAI rewrite, Copilot
// item ids, compaction): the first byte picks the filter, the second where the body is cut; any
// broken promise of stream_promises.h aborts.
// seeds: testdata/filters
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/converter_checks/stream_promises.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto broken = vevodaz::proxy::converter_checks::check_filter_input(input)) {
    std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
