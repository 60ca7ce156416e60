/*
 * Reads one value, then checks with the same reader that only whitespace remains, so `1 x` fails
 * although its value was read.
 */
#include "engine/formats/json/reader.h"

#include "engine/formats/json/text_reader.h"

namespace vevodaz::formats::json {

std::expected<boost::json::value, JsonError> parse(std::string_view text, boost::json::storage_ptr storage) {
  TextReader reader(text);
  auto value = reader.parse_value(std::move(storage));
  if (!value) return value;
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace vevodaz::formats::json
