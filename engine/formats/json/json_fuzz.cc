// libFuzzer target: whatever the reader accepts, the compact writer writes and the reader reads
// back to an equal value; a mismatch or a refused round trip aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vevodaz::formats::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = json::parse(text);
  if (!first) return 0;
  auto written = json::write_compact(*first);
  if (!written) std::abort();  // a parsed value never holds a non-finite number
  auto second = json::parse(*written);
  if (!second || !json::equal(*first, *second)) std::abort();
  // The compact text is a fixed point.
  auto rewritten = json::write_compact(*second);
  if (!rewritten || *rewritten != *written) std::abort();
  auto pretty = json::write_pretty(*first);
  if (!pretty) std::abort();
  auto third = json::parse(*pretty);
  if (!third || !json::equal(*first, *third)) std::abort();
  return 0;
}
