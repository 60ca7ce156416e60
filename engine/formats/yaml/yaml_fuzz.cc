// libFuzzer target: whatever the reader accepts, the writer writes, and the reader reads back to
// an equal value; the written text is a fixed point of reading and writing again. A refused write
// of a read value, a refused read of a written text or a difference aborts.
// seeds: testdata/fuzz_seeds
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/formats/yaml/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace yaml = vevodaz::formats::yaml;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = yaml::parse(text);
  if (!first) return 0;
  auto written = yaml::emit(*first);
  if (!written) std::abort();
  auto second = yaml::parse(*written);
  if (!second || !(*first == *second)) std::abort();
  auto rewritten = yaml::emit(*second);
  if (!rewritten || *rewritten != *written) std::abort();
  // A value that has a JSON form comes back from it as a value with the same JSON form.
  if (auto json = yaml::to_json(*first)) {
    auto again = yaml::to_json(yaml::from_json(*json));
    if (!again || *again != *json) std::abort();
  }
  return 0;
}
