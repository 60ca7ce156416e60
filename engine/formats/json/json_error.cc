/*
 * Prints the message alone when the line is 0, otherwise appends line and column.
 */
#include "engine/formats/json/json_error.h"

#include <fmt/format.h>

namespace vevodaz::formats::json {

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace vevodaz::formats::json
