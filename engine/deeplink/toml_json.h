// JSON values to TOML text and TOML text to JSON values, for configurations carried by links.
//
//   auto json = toml_text_to_json("[env]\nKEY = \"v\"\n");   // {"env":{"KEY":"v"}}
//   auto text = json_to_toml_text(json->value());              // a TOML document
//
// Objects and tables map onto each other, arrays onto arrays, strings, booleans, integers and
// floats onto their kind; TOML date/times become their TOML text. What has no counterpart is
// refused with a message naming where it sits: JSON null, an integer beyond the signed 64-bit
// range, a TOML NaN or infinity, and (for a document) a JSON value that is not an object. Table
// keys come out in the order toml++ keeps them (by key).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::deeplink {

struct TomlToJsonError {
  enum class Kind { kParse, kConvert };
  Kind kind;
  std::string message;  // the parser's description with its position, or the converter's
};

[[nodiscard]] std::expected<boost::json::value, TomlToJsonError> toml_text_to_json(std::string_view text);
// A TOML document holding `value`'s members; the message says what could not be written.
[[nodiscard]] std::expected<std::string, std::string> json_to_toml_text(const boost::json::value& value);

}  // namespace vevodaz::deeplink
