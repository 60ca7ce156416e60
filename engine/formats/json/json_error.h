// JsonError: the message of a failed JSON read or write, with the position where the text reader
// found it.
//
//   JsonError e{"trailing comma", 1, 8};
//   e.to_string();  // "trailing comma at line 1 column 8"
//
// Errors of the value reader (reading a record from an already parsed value) carry no position
// and display as the message alone.
#pragma once

#include <cstddef>
#include <string>

namespace vevodaz::formats::json {

struct JsonError {
  std::string message;
  // 1-based; 0 means the error has no position.
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace vevodaz::formats::json
