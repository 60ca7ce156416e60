// YamlError: why a YAML text was refused or a value could not be written, with the place in the
// text where the reader found the fault.
//
//   YamlError e{"duplicate mapping key", 3, 1};
//   e.to_string();  // "duplicate mapping key at line 3 column 1"
//
// Writer errors and conversion errors carry no position and display as the message alone.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace vevodaz::formats::yaml {

struct YamlError {
  std::string message;
  // 1-based line and byte column; 0 means the error has no position.
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  std::string to_string() const;

  friend bool operator==(const YamlError&, const YamlError&) = default;
};

template <typename T>
using YamlResult = std::expected<T, YamlError>;

}  // namespace vevodaz::formats::yaml
