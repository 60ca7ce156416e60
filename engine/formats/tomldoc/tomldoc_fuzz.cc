// Fuzz target for the lossless TOML reader: arbitrary bytes must never crash it; whatever its
// reader accepts must render back byte for byte; and whatever toml++ accepts, the document must
// accept too, with the same data (else a user's valid file could not be edited).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/parser.h"
#include "engine/formats/tomldoc/reference.h"

using namespace vevodaz::formats::tomldoc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t offset = 0;
  if (auto tree = detail::parse_syntax(text, &offset)) {
    if (detail::render_syntax(tree->bom, tree->sections, tree->trailing) != text) std::abort();
  }
  auto reference = detail::reference_parse(text);
  auto doc = Document::parse(text);
  if (reference.has_value() != doc.has_value()) std::abort();
  if (doc && (doc->render() != text || !same_data(doc->root(), *reference))) std::abort();
  return 0;
}
