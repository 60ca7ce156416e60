// Fuzz target for the privacy filter: findings are sorted, disjoint spans of the text, and a
// second redaction of redacted text changes nothing. The first byte picks the label language.
// seeds: testdata/redaction
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/converter_checks/stream_promises.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto broken = vevodaz::proxy::converter_checks::check_redaction_input(input)) {
    std::fprintf(stderr, "broken promise: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
