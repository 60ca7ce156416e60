// ProviderSpec: the checked import plan that every writer of this layer reads, and the plan's
// context-window sizes.
//
//   VZ_TRY(ProviderSpec spec, ProviderSpec::from_plan(plan_json));
//   spec.context_windows.window_of("gpt-5");   // its own size, else the plan default, else 1000000
//   spec.context_windows.one_m("gpt-5");       // counts as a one-million-token model
//
// `from_plan` reads the keys in a fixed order and refuses the plan on the first unusable one with
// `InvalidPlan` naming it; texts are kept exactly as sent (no trimming, no case change).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "tool-config/error.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config {

// The window a model gets when the plan names none.
inline constexpr std::uint64_t kDefaultContextWindow = 1000000;

struct ContextWindows {
  // The plan's "contextWindow": applies to every model without an entry of its own.
  std::optional<std::uint64_t> default_window;
  // The plan's "contextWindows", by exact model identifier. Every count is at least 1.
  std::map<std::string, std::uint64_t> per_model;

  // The model's own count, else the default, else 1000000.
  std::uint64_t window_of(const std::string& model) const;
  // Whether the model counts as a one-million-token model; a model whose window the plan does
  // not give at all does.
  bool one_m(const std::string& model) const;
};

struct ProviderSpec {
  ContextWindows context_windows;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;  // in plan order, repeats kept; may be empty
  std::optional<std::string> model;
  std::optional<std::string> fast_model;
  std::optional<std::string> note;
  Tool tool = Tool::ClaudeCode;

  // Checks the plan key by key ("tool", "models", "contextWindow", "contextWindows", "name",
  // "baseUrl", "apiKey", "model", "fastModel", "note") and fails with `InvalidPlan` for the first
  // unusable one. A plan that is not an object fails on "tool". Other keys are ignored.
  [[nodiscard]] static ToolResult<ProviderSpec> from_plan(const boost::json::value& plan);
};

}  // namespace vevodaz::tool_config
