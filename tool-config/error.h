// ToolConfigError: the one error of the tool-access layer, and its wire form for the front end.
//
//   return std::unexpected(ToolConfigError::not_running(Tool::CursorByok));
//   ToolConfigError::library(app_error).message();   // "tool library: " + the engine error's text
//   err.to_wire();   // {"code":"tool_conflict","message":"...","models":["a","b"]}
//
// Every operation of the layer returns this as a value; nothing here throws. The codes and texts
// are what the front end matches on and shows, so they are exact.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config {

class ToolConfigError {
 public:
  struct Library { AppError error; };
  struct DidNot { std::string phrase; };
  struct Unreadable { Tool tool; std::string reason; };
  struct ModelRequired { Tool tool; };
  struct NothingToSwitchTo { Tool tool; };
  struct NotRunning { Tool tool; };
  struct Conflict { Tool tool; std::vector<std::string> models; };
  struct InvalidPlan { std::string key; };
  struct Unsupported { Tool tool; };
  struct RouteFailed { std::string message; };
  struct Failed { std::string message; };

  using Value = std::variant<Library, DidNot, Unreadable, ModelRequired, NothingToSwitchTo, NotRunning, Conflict,
                             InvalidPlan, Unsupported, RouteFailed, Failed>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  ToolConfigError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  static ToolConfigError library(AppError error) { return Library{std::move(error)}; }
  static ToolConfigError did_not(std::string phrase) { return DidNot{std::move(phrase)}; }
  static ToolConfigError unreadable(Tool tool, std::string reason) { return Unreadable{tool, std::move(reason)}; }
  static ToolConfigError model_required(Tool tool) { return ModelRequired{tool}; }
  static ToolConfigError nothing_to_switch_to(Tool tool) { return NothingToSwitchTo{tool}; }
  static ToolConfigError not_running(Tool tool) { return NotRunning{tool}; }
  static ToolConfigError conflict(Tool tool, std::vector<std::string> models) {
    return Conflict{tool, std::move(models)};
  }
  static ToolConfigError invalid_plan(std::string key) { return InvalidPlan{std::move(key)}; }
  static ToolConfigError unsupported(Tool tool) { return Unsupported{tool}; }
  static ToolConfigError route_failed(std::string message) { return RouteFailed{std::move(message)}; }
  static ToolConfigError failed(std::string message) { return Failed{std::move(message)}; }

  const Value& value() const { return value_; }
  template <typename V> bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V> const V* as() const { return std::get_if<V>(&value_); }

  // "tool_config_failed", "tool_config_unreadable", "model_required", "nothing_to_switch_to",
  // "tool_not_running", "tool_conflict", "invalid_plan", "tool_unsupported" or "local_route_failed".
  std::string_view code() const;
  // The display text the front end shows.
  std::string message() const;
  // {"code", "message"} and, for a conflict only, "models" (the names in order), in that key order.
  boost::json::value to_wire() const;

 private:
  Value value_;
};

template <typename T>
using ToolResult = std::expected<T, ToolConfigError>;

// The bracketed debug form of a list of names: ["a", "b \"q\""] (quotes, backslashes and control
// characters escaped).
std::string debug_list(const std::vector<std::string>& names);

// Lifts an engine result into this layer, its error becoming `Library`.
template <typename T>
ToolResult<T> from_engine(Result<T> r) {
  if (!r) return std::unexpected(ToolConfigError::library(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace vevodaz::tool_config
