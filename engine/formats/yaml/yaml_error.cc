/*
 * Formats a YAML error for display, adding line and column only when the line is nonzero.
 */
#include "engine/formats/yaml/yaml_error.h"

#include <fmt/format.h>

namespace vevodaz::formats::yaml {

std::string YamlError::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace vevodaz::formats::yaml
