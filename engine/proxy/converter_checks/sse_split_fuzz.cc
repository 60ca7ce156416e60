// Fuzz target for the event splitter: the same blocks however the bytes are cut, and the same as
// the blocks of the whole text read at once.
// seeds: testdata/sse_split
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/converter_checks/stream_promises.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto broken = vevodaz::proxy::converter_checks::check_sse_split_input(input)) {
    std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
