// Fuzz target for the URL reader: arbitrary bytes must never crash it; a serialisation it produces
// must read back as itself; and the form decoder must always give well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/formats/text/utf8.h"
#include "engine/formats/url/form_urlencoded.h"
#include "engine/formats/url/url.h"

using namespace vevodaz::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto u = url::Url::parse(input)) {
    const std::string href = u->href();
    auto again = url::Url::parse(href);
    if (!again || again->href() != href) std::abort();
  }
  for (const auto& [name, value] : url::decode_form_urlencoded(input)) {
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) std::abort();
  }
  return 0;
}
