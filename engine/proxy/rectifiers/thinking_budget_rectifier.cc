/*
 * Matches an upstream's error text against known wordings and, in a separate step, edits the
 * request body in place. The two checks read the error and the configuration but never the body,
 * so pairing a check with its repair is left to the caller. Each repair takes a snapshot before
 * its first edit and hands it to result_of, which takes a second one and compares them.
 */
#include "engine/proxy/rectifiers/thinking_budget_rectifier.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::thinking_budget_rectifier {
namespace {

namespace json = boost::json;

constexpr std::int64_t kBudgetTokens = 32000;
constexpr std::int64_t kMaxTokens = 64000;

// Boost.JSON parses an integer as int64 where it fits and as uint64 above that, so both kinds are
// tested. A negative number, 2.5 or a quoted "1024" comes back as absent.
std::optional<std::uint64_t> non_negative(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

template <typename T>
std::string option_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some({:?})", *v);
  else return fmt::format("Some({})", *v);
}

// Has to run after the edits, since it reads the body again; writing values that were already
// there counts as no change.
forwarder::BudgetRectifyResult result_of(const BudgetRectifySnapshot& before, const json::value& body) {
  const BudgetRectifySnapshot after = snapshot_budget(body);
  return {before.debug_text(), after.debug_text(), !(before == after)};
}

}  // namespace

std::string BudgetRectifySnapshot::debug_text() const {
  return fmt::format("BudgetRectifySnapshot {{ max_tokens: {}, thinking_type: {}, thinking_budget_tokens: {} }}",
                     option_text(max_tokens), option_text(thinking_type), option_text(thinking_budget_tokens));
}

BudgetRectifySnapshot snapshot_budget(const json::value& body) {
  BudgetRectifySnapshot s;
  if (!body.is_object()) return s;
  const json::object& root = body.as_object();
  s.max_tokens = non_negative(root.if_contains("max_tokens"));
  const json::value* thinking = root.if_contains("thinking");
  if (thinking && thinking->is_object()) {
    const json::value* type = thinking->as_object().if_contains("type");
    if (type && type->is_string()) s.thinking_type = std::string(type->as_string());
    s.thinking_budget_tokens = non_negative(thinking->as_object().if_contains("budget_tokens"));
  }
  return s;
}

bool should_rectify_thinking_budget(std::optional<std::string_view> error_message,
                                    const database::RectifierConfig& config) {
  if (!error_message || !config.enabled || !config.request_thinking_budget) return false;
  const std::string t = unicode_lower(*error_message);
  // The parameter, the word "thinking" and the minimum must all appear. "thinking.budget_tokens:
  // Input should be greater than or equal to 1024" passes once lower-cased; a bare "1024" counts
  // only together with "input should be".
  return (has(t, "budget_tokens") || has(t, "budget tokens")) && has(t, "thinking") &&
         (has(t, "greater than or equal to 1024") || has(t, ">= 1024") || (has(t, "1024") && has(t, "input should be")));
}

bool should_rectify_thinking_disabled(std::optional<std::string_view> error_message,
                                      const database::RectifierConfig& config) {
  if (!error_message || !config.enabled || !config.request_thinking_budget) return false;
  const std::string t = unicode_lower(*error_message);
  return has(t, "thinking") && has(t, "disabled") && (has(t, "not allowed") || has(t, "requires adaptive thinking"));
}

forwarder::BudgetRectifyResult rectify_thinking_budget(json::value& body) {
  const BudgetRectifySnapshot before = snapshot_budget(body);
  // Going on with an adaptive setting would turn it into enabled thinking with a fixed budget.
  if (!body.is_object() || before.thinking_type == "adaptive") return result_of(before, body);
  json::object& root = body.as_object();
  // operator[] adds a null member where "thinking" is missing, which the next line turns into an
  // object; an existing object keeps its other members.
  json::value& thinking = root["thinking"];
  if (!thinking.is_object()) thinking = json::object();
  thinking.as_object()["type"] = "enabled";
  thinking.as_object()["budget_tokens"] = kBudgetTokens;
  // The budget must stay below "max_tokens": 32000 becomes 64000, while 32001 is kept. A negative
  // or non-integer value is absent from the snapshot and is replaced too. Adding a member can move
  // the object's storage, so `thinking` must not be used after this line.
  if (!before.max_tokens || *before.max_tokens < 32001) root["max_tokens"] = kMaxTokens;
  return result_of(before, body);
}

forwarder::BudgetRectifyResult rectify_thinking_disabled(json::value& body) {
  const BudgetRectifySnapshot before = snapshot_budget(body);
  // stable_erase keeps the remaining members in order, which a plain erase does not promise.
  if (body.is_object() && before.thinking_type == "disabled") body.as_object().stable_erase("thinking");
  return result_of(before, body);
}

}  // namespace vevodaz::proxy::thinking_budget_rectifier
