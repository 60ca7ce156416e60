// AppError: the engine's one error type, and the Result alias every fallible engine call returns.
//
//   [[nodiscard]] Result<Provider> load(...);
//   VZ_TRY(auto text, read_text(path));           // propagate, binding the value
//   VZ_TRY_VOID(write_text_file(path, text));     // propagate a Result<void>
//   return std::unexpected(AppError::config("无效的路径"));
//
// The display text (`to_string`) is what the front end shows; it is exact, Chinese for most
// variants, "zh (en)" for localized errors. Building or displaying an error never fails and never
// throws. Errors never cross a module boundary as exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "engine/formats/json/json_error.h"
#include "engine/formats/text/try.h"

namespace vevodaz {

// A TOML parse failure as the TOML reader reports it (message already holds its position).
struct TomlError {
  std::string message;
  friend bool operator==(const TomlError&, const TomlError&) = default;
};

// An I/O failure: the system error and, where the library gave one, a more specific message that
// replaces the system text when displayed.
struct IoError {
  std::error_code code;
  std::string message;  // empty: use code.message()

  IoError() = default;
  IoError(std::error_code c) : code(c) {}  // NOLINT: implicit by design
  IoError(std::error_code c, std::string m) : code(c), message(std::move(m)) {}
  static IoError from_errno(int err) { return IoError(std::error_code(err, std::generic_category())); }
  std::string to_string() const { return message.empty() ? code.message() : message; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

class AppError {
 public:
  struct Config { std::string text; };
  struct InvalidInput { std::string text; };
  struct Concurrency { std::string text; };
  struct Io { std::string path; IoError error; };
  struct IoContext { std::string context; IoError error; };
  struct Json { std::string path; formats::json::JsonError error; };
  struct JsonSerialize { formats::json::JsonError error; };
  struct Toml { std::string path; TomlError error; };
  struct Lock { std::string text; };
  struct McpValidation { std::string text; };
  struct Message { std::string text; };
  struct Http { std::uint16_t status; std::string message; };
  struct Localized { std::string_view key; std::string zh; std::string en; };
  struct Database { std::string text; };
  struct OmoConfigNotFound {};
  struct AllProvidersCircuitOpen {};
  struct NoProvidersConfigured {};

  // Variant order is part of the type's contract (index() names the kind).
  using Value = std::variant<Config, InvalidInput, Concurrency, Io, IoContext, Json, JsonSerialize,
                             Toml, Lock, McpValidation, Message, Http, Localized, Database,
                             OmoConfigNotFound, AllProvidersCircuitOpen, NoProvidersConfigured>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  AppError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  static AppError config(std::string text) { return Config{std::move(text)}; }
  static AppError invalid_input(std::string text) { return InvalidInput{std::move(text)}; }
  static AppError concurrency(std::string text) { return Concurrency{std::move(text)}; }
  static AppError io(const std::filesystem::path& path, IoError error);
  static AppError io_context(std::string context, IoError error) {
    return IoContext{std::move(context), std::move(error)};
  }
  static AppError json(const std::filesystem::path& path, formats::json::JsonError error);
  static AppError json_serialize(formats::json::JsonError error) { return JsonSerialize{std::move(error)}; }
  static AppError toml(const std::filesystem::path& path, TomlError error);
  static AppError lock(std::string text) { return Lock{std::move(text)}; }
  static AppError mcp_validation(std::string text) { return McpValidation{std::move(text)}; }
  static AppError message(std::string text) { return Message{std::move(text)}; }
  static AppError http(std::uint16_t status, std::string message) { return Http{status, std::move(message)}; }
  // `key` must be a string with static storage (a literal): errors keep only the view.
  static AppError localized(std::string_view key, std::string_view zh, std::string_view en) {
    return Localized{key, std::string(zh), std::string(en)};
  }
  static AppError database(std::string text) { return Database{std::move(text)}; }

  const Value& value() const { return value_; }
  template <typename V> bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V> const V* as() const { return std::get_if<V>(&value_); }

  // The key of a localized error; empty for every other variant.
  std::string_view key() const;
  // The exact display text.
  std::string to_string() const;

 private:
  Value value_;
};

template <typename T>
using Result = std::expected<T, AppError>;

// The display form of a path as errors keep it (invalid UTF-8 is replaced).
std::string path_display(const std::filesystem::path& path);

}  // namespace vevodaz
