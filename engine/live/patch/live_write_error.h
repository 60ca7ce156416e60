// LiveWriteError: why a live-file edit produced no content. Every patch returns it, and nothing is
// written when one is returned.
//
//   return std::unexpected(LiveWriteError::shape(path, KeyPath{"env"}, "对象"));
//   err.to_string();      // the error's own Chinese text
//   err.to_app_error();   // the bilingual engine error the user sees ("live.shape_error", ...)
//
// Two message sets exist on purpose: `to_string` is the error's own short Chinese text (used when
// the error itself is formatted), `to_app_error` the user message, which also says that nothing was
// written. Both are exact texts that callers and the front end match on.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/error.h"
#include "engine/live/patch/key_path.h"

namespace vevodaz::live {

class LiveWriteError {
 public:
  // The file is not UTF-8 or cannot be parsed. Line and column are 1-based; the column counts
  // characters (Unicode scalar values), not bytes.
  struct Parse {
    std::filesystem::path path;
    std::size_t line = 1;
    std::size_t column = 1;
    std::string message;
  };
  // The value at `key` is not the container the edit needs; `expected` is the Chinese type word
  // ("对象", "表" or "数组").
  struct Shape {
    std::filesystem::path path;
    KeyPath key;
    std::string expected;
  };
  // The current bytes could not be read, or a value could not be rendered.
  struct Io {
    std::filesystem::path path;
    IoError source;
  };
  // The file kept changing between planning and committing.
  struct KeptChanging {
    std::filesystem::path path;
  };
  // Keys the edit was about to change were changed by another program meanwhile.
  struct Conflict {
    std::filesystem::path path;
    std::vector<std::string> keys;
  };
  // The active Codex profile overrides `key`, so a switch would not take effect.
  struct CodexProfileOverride {
    std::string profile;
    std::string key;
  };
  // A line-wise entry cannot be written as one line: its value holds CR, LF or NUL, or its key is
  // not a plain name. Written as is, it would add lines (and so inject keys) or change another key.
  struct UnsafeEntry {
    std::filesystem::path path;
    std::string key;
  };

  using Value = std::variant<Parse, Shape, Io, KeptChanging, Conflict, CodexProfileOverride, UnsafeEntry>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  LiveWriteError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  static LiveWriteError parse(std::filesystem::path path, std::size_t line, std::size_t column,
                              std::string message) {
    return Parse{std::move(path), line, column, std::move(message)};
  }
  static LiveWriteError shape(std::filesystem::path path, KeyPath key, std::string expected) {
    return Shape{std::move(path), std::move(key), std::move(expected)};
  }
  static LiveWriteError io(std::filesystem::path path, IoError source) {
    return Io{std::move(path), std::move(source)};
  }
  static LiveWriteError kept_changing(std::filesystem::path path) { return KeptChanging{std::move(path)}; }
  static LiveWriteError conflict(std::filesystem::path path, std::vector<std::string> keys) {
    return Conflict{std::move(path), std::move(keys)};
  }
  static LiveWriteError codex_profile_override(std::string profile, std::string key) {
    return CodexProfileOverride{std::move(profile), std::move(key)};
  }
  static LiveWriteError unsafe_entry(std::filesystem::path path, std::string key) {
    return UnsafeEntry{std::move(path), std::move(key)};
  }

  const Value& value() const { return value_; }
  template <typename V> bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V> const V* as() const { return std::get_if<V>(&value_); }

  // The live file the error is about; null for `CodexProfileOverride`.
  const std::filesystem::path* path() const;

  // The error's own (Chinese) text.
  std::string to_string() const;
  // The engine error reported to the user. Never fails.
  AppError to_app_error() const;

 private:
  Value value_;
};

template <typename T>
using LiveResult = std::expected<T, LiveWriteError>;

}  // namespace vevodaz::live
