// The thinking-budget repairs of an Anthropic Messages request an upstream refused: "budget" for a
// budget below the upstream's minimum of 1024 (thinking enabled with 32000 tokens and, where
// needed, "max_tokens" 64000); "disabled" for a model that cannot have thinking turned off (the
// "thinking" setting goes). Each reports the thinking settings before and after.
//
//   if (should_rectify_thinking_budget(error_text, config)) {
//     BudgetRectifyResult r = rectify_thinking_budget(body);   // r.changed: worth a retry
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/database/dao/feature_configs.h"
#include "engine/proxy/forwarder/rectifier_hooks.h"

namespace vevodaz::proxy::thinking_budget_rectifier {

// The thinking-related settings of a request; absent where the body has no value of that shape.
struct BudgetRectifySnapshot {
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> thinking_type;
  std::optional<std::uint64_t> thinking_budget_tokens;
  friend bool operator==(const BudgetRectifySnapshot&, const BudgetRectifySnapshot&) = default;
  // "BudgetRectifySnapshot { max_tokens: Some(1024), thinking_type: Some(\"enabled\"), ... }".
  std::string debug_text() const;
};

BudgetRectifySnapshot snapshot_budget(const boost::json::value& body);

bool should_rectify_thinking_budget(std::optional<std::string_view> error_message,
                                    const database::RectifierConfig& config);
bool should_rectify_thinking_disabled(std::optional<std::string_view> error_message,
                                      const database::RectifierConfig& config);

// The repairs in place; `before`/`after` are the snapshots' debug texts.
forwarder::BudgetRectifyResult rectify_thinking_budget(boost::json::value& body);
forwarder::BudgetRectifyResult rectify_thinking_disabled(boost::json::value& body);

}  // namespace vevodaz::proxy::thinking_budget_rectifier
