#include "engine/formats/json5/reader.h"

#include "engine/formats/json5/grammar.h"

namespace vevodaz::formats::json5 {

std::expected<boost::json::value, json::JsonError> parse(std::string_view text, ReadOptions options) {
  auto parsed = parse_json5(text, GrammarOptions{.build_value = true, .allow_non_finite = options.allow_non_finite});
  if (!parsed) return std::unexpected(std::move(parsed).error().error);
  return std::move(parsed->value);
}

}  // namespace vevodaz::formats::json5
