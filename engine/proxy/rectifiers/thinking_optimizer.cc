/*
 * Sorts a model name into a family and rewrites the request's thinking settings to suit. The
 * public predicates share in_family, which normalises the name before searching it, so callers may
 * pass a raw model id. optimize returns early for bodies it cannot use, then tests for Haiku, then
 * for the adaptive families, and treats what is left as legacy; both rewriting paths end in
 * append_beta.
 */
#include "engine/proxy/rectifiers/thinking_optimizer.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

#include <boost/json/value.hpp>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/database/dao/feature_configs.h"

namespace vevodaz::proxy::thinking_optimizer {
namespace {

namespace json = boost::json;

constexpr std::int64_t kDefaultLegacyBudget = 16383;

auto logger() {
  static const auto instance = log::get("proxy::thinking_optimizer");
  return instance;
}

// A JSON integer that is zero or more, as a signed count (clamped: no Messages budget comes near).
std::optional<std::int64_t> non_negative(const json::value& v) {
  if (v.is_int64() && v.as_int64() >= 0) return v.as_int64();
  if (v.is_uint64()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v.as_uint64(), std::numeric_limits<std::int64_t>::max()));
  }
  return std::nullopt;
}

// Substring search lets prefixes and suffixes through: "us.anthropic.claude-opus-4.7-v1" contains
// "opus-4-7" once normalised. Family strings must be written in normalised form, as "opus-4.7"
// could never match. "claude-sonnet-4-5" is not in "sonnet-5", because "4-" stands between the two
// parts.
bool in_family(std::string_view model, std::initializer_list<std::string_view> families) {
  const std::string name = normalize_model_name(model);
  if (name.empty()) return false;
  for (std::string_view family : families) {
    if (name.find(family) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string normalize_model_name(std::string_view model) {
  std::string name(trim_unicode_whitespace(model));
  for (char& c : name) {
    // Bytes outside ASCII fail these tests and pass through, so multi-byte UTF-8 characters stay
    // intact.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '.' || c == '_') {
      c = '-';
    }
  }
  return name;
}

bool uses_adaptive_thinking(std::string_view model) {
  return in_family(model, {"fable-5", "mythos-5", "mythos-preview", "sonnet-5", "opus-5", "opus-4-8", "opus-4-7",
                           "opus-4-6", "sonnet-4-6"});
}

bool adaptive_thinking_is_default(std::string_view model) {
  return in_family(model, {"fable-5", "mythos-5", "mythos-preview", "opus-5", "sonnet-5"});
}

bool thinking_cannot_be_disabled(std::string_view model) { return in_family(model, {"fable-5", "mythos-5"}); }

void append_beta(json::value& body, std::string_view beta) {
  json::object* root = body.if_object();
  if (root == nullptr) return;
  // The contains test comes first because operator[] would insert a null member for a missing key.
  if (json::array* betas = root->contains("anthropic_beta") ? (*root)["anthropic_beta"].if_array() : nullptr) {
    for (const json::value& existing : *betas) {
      if (const json::string* s = existing.if_string(); s != nullptr && *s == beta) return;
    }
    betas->emplace_back(beta);
    return;
  }
  (*root)["anthropic_beta"] = json::array{json::value(beta)};
}

void optimize(json::value& body, const database::OptimizerConfig& config) {
  if (!config.thinking_optimizer) return;
  json::object* root = body.if_object();
  if (root == nullptr) return;
  const json::value* model_value = root->if_contains("model");
  if (model_value == nullptr || !model_value->is_string()) return;
  // A lower-cased copy, not a view: the inserts below can move the object's members and leave
  // `model_value` dangling. Dots stay in it, so the log shows "claude-opus-4.6" while the family
  // test normalises for itself.
  const std::string model = unicode_lower(std::string_view(model_value->get_string()));
  if (model.find("haiku") != std::string::npos) {
    logger()->info("[OPT] thinking: skip(haiku)");
    return;
  }
  if (uses_adaptive_thinking(model)) {
    logger()->info("[OPT] thinking: adaptive({})", model);
    (*root)["thinking"] = json::object{{"type", "adaptive"}};
    (*root)["output_config"] = json::object{{"effort", "max"}};
    append_beta(body, kContext1mBeta);
    return;
  }
  logger()->info("[OPT] thinking: legacy({})", model);
  std::int64_t budget = kDefaultLegacyBudget;
  if (const json::value* max_tokens = root->if_contains("max_tokens")) {
    // Keeps the budget below "max_tokens", so 32000 gives 31999; zero is kept at 0 instead of
    // becoming -1.
    if (const auto n = non_negative(*max_tokens)) budget = *n == 0 ? 0 : *n - 1;
  }
  json::value& thinking = (*root)["thinking"];
  json::object* thinking_object = thinking.if_object();
  const json::value* type = thinking_object != nullptr ? thinking_object->if_contains("type") : nullptr;
  const json::string* type_text = type != nullptr ? type->if_string() : nullptr;
  if (type_text != nullptr && *type_text == "enabled") {
    const json::value* current = thinking_object->if_contains("budget_tokens");
    // A missing, negative or non-integer budget counts as 0, so any positive target replaces it.
    const std::int64_t have = current != nullptr ? non_negative(*current).value_or(0) : 0;
    if (have < budget) (*thinking_object)["budget_tokens"] = budget;
  } else if (type_text == nullptr || *type_text == "disabled") {
    // Reached when "thinking" is missing, is not an object, has no string "type" or is disabled;
    // the whole value is replaced. Another type, such as "adaptive", matches neither branch and
    // stays, though the beta is still added. `thinking_object` and `type_text` point into the old
    // value and are dead after this assignment.
    thinking = json::object{{"type", "enabled"}, {"budget_tokens", budget}};
  }
  append_beta(body, kInterleavedThinkingBeta);
}

}  // namespace vevodaz::proxy::thinking_optimizer
