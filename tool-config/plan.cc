/*
 * Checks an import plan given as JSON and turns it into a ProviderSpec, and answers which context
 * window applies to a model. from_plan reads key by key and stops at the first one it cannot use,
 * naming that key in the error, so the order of the checks decides what a plan with several
 * problems reports. The small helpers share one rule through member(): a key set to null counts as
 * absent.
 */
#include "tool-config/plan.h"

#include <boost/json/object.hpp>

namespace vevodaz::tool_config {
namespace {

std::unexpected<ToolConfigError> unusable(std::string key) {
  return std::unexpected(ToolConfigError::invalid_plan(std::move(key)));
}

// A positive integer as the JSON text wrote it: a number with a fraction or exponent reads as a
// double and is refused, as are 0 and negatives.
std::optional<std::uint64_t> positive_count(const boost::json::value& v) {
  // The JSON parser stores an integer as int64 when it fits and as uint64 only above that range,
  // so a parsed 400000 takes the second branch. Both are needed to cover the full range.
  if (v.is_uint64()) return v.get_uint64() >= 1 ? std::optional(v.get_uint64()) : std::nullopt;
  if (v.is_int64()) {
    return v.get_int64() >= 1 ? std::optional(static_cast<std::uint64_t>(v.get_int64())) : std::nullopt;
  }
  return std::nullopt;
}

// Accepts a null object, so a plan that is not an object looks like one with no keys.
const boost::json::value* member(const boost::json::object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const auto* v = obj->if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// A required non-empty string.
std::optional<std::string> required_text(const boost::json::object* obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

// An optional non-empty string: absent or null is fine, anything else but a non-empty string is not.
bool optional_text(const boost::json::object* obj, std::string_view key, std::optional<std::string>& out) {
  const auto* v = member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string() || v->get_string().empty()) return false;
  out = std::string(v->get_string());
  return true;
}

}  // namespace

// The model's own entry wins, then the plan's default, then kDefaultContextWindow.
std::uint64_t ContextWindows::window_of(const std::string& model) const {
  if (auto it = per_model.find(model); it != per_model.end()) return it->second;
  return default_window.value_or(kDefaultContextWindow);
}

// A model with no window set anywhere gets exactly kDefaultContextWindow and so answers true.
bool ContextWindows::one_m(const std::string& model) const { return window_of(model) >= kDefaultContextWindow; }

ToolResult<ProviderSpec> ProviderSpec::from_plan(const boost::json::value& plan) {
  const boost::json::object* obj = plan.if_object();
  ProviderSpec spec;

  const auto* tool = member(obj, "tool");
  // Also the error for a plan that is no object at all, since this is the first key looked up.
  if (tool == nullptr || !tool->is_string()) return unusable("tool");
  auto parsed = parse_tool(std::string_view(tool->get_string()));
  if (!parsed) return unusable("tool");
  spec.tool = *parsed;

  if (const auto* models = member(obj, "models")) {
    if (!models->is_array()) return unusable("models");
    for (const auto& m : models->get_array()) {
      // One bad item refuses the whole plan, while an empty or absent list passes and leaves
      // models empty.
      if (!m.is_string() || m.get_string().empty()) return unusable("models");
      spec.models.emplace_back(m.get_string());
    }
  }

  if (const auto* window = member(obj, "contextWindow")) {
    auto count = positive_count(*window);
    if (!count) return unusable("contextWindow");
    spec.context_windows.default_window = *count;
  }

  if (const auto* windows = member(obj, "contextWindows")) {
    if (!windows->is_object()) return unusable("contextWindows");
    for (const auto& [model, size] : windows->get_object()) {
      // A null size is refused here, unlike a null "contextWindow", because the value does not
      // pass through member().
      auto count = positive_count(size);
      if (!count) return unusable("contextWindows");
      spec.context_windows.per_model[std::string(model)] = *count;
    }
  }

  auto name = required_text(obj, "name");
  if (!name) return unusable("name");
  spec.name = std::move(*name);
  auto base_url = required_text(obj, "baseUrl");
  if (!base_url) return unusable("baseUrl");
  spec.base_url = std::move(*base_url);
  auto api_key = required_text(obj, "apiKey");
  if (!api_key) return unusable("apiKey");
  spec.api_key = std::move(*api_key);

  // An absent key leaves the field at none, while an empty string is refused instead of being read
  // as none.
  if (!optional_text(obj, "model", spec.model)) return unusable("model");
  if (!optional_text(obj, "fastModel", spec.fast_model)) return unusable("fastModel");
  if (!optional_text(obj, "note", spec.note)) return unusable("note");
  return spec;
}

}  // namespace vevodaz::tool_config
