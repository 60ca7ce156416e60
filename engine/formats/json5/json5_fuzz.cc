// libFuzzer target: arbitrary bytes through the JSON5 reader, the layout-keeping tree and the
// JSONC editor. Crashes, hangs and sanitizer reports are failures, and so is any broken promise:
// the reader and the tree accept the same texts, a tree renders back to its text, and a document
// edited to its own value writes its input bytes unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/formats/json5/jsonc_document.h"
#include "engine/formats/json5/reader.h"
#include "engine/formats/json5/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json5 = vevodaz::formats::json5;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json5::parse(text);
  auto tree = json5::parse_tree(text);
  if (value.has_value() != tree.has_value()) __builtin_trap();
  if (tree && json5::render(*tree) != text) __builtin_trap();

  auto doc = json5::JsoncDocument::parse(text);
  if (!doc) return 0;
  auto changed = doc->apply(doc->value());
  if (!changed || *changed) __builtin_trap();
  auto out = doc->validated_source();
  if (!out || *out != text) __builtin_trap();
  return 0;
}
