// Fuzz target for the quick TOML reader: arbitrary bytes must never crash it, and whenever it
// answers, toml::parse must accept the text and give the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/toml_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto quick = vevodaz::toml_read_detail::read_common_toml(text);
  if (!quick) return 0;
  try {
    const toml::table expected = toml::parse(text);
    if (!(expected == *quick)) std::abort();
  } catch (const toml::parse_error&) {
    std::abort();
  }
  return 0;
}
