// What a translated Claude request should carry as its reasoning effort ("reasoning_effort" in
// Chat Completions, "reasoning"."effort" in Responses).
//
//   EffortPlan decided = claude_reasoning::plan(request, provider, base_url);   // before translating
//   ... translate ...
//   claude_reasoning::apply(translated, "openai_chat", decided);                 // after translating
//
// Many upstreams refuse an effort value for models that do not reason, for vendors without an
// effort setting or for words outside their vocabulary; the plan decides on the Anthropic request
// (where the client's wish is still readable) and `apply` writes the decision into the body the
// translator produced. Pure functions apart from one debug record per decision.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace vevodaz {
struct Provider;
struct CodexChatReasoningConfig;
}  // namespace vevodaz

namespace vevodaz::proxy::providers::claude_reasoning {

// Unchanged: leave what the translator produced; Omit: remove any effort; Send: set `effort`.
struct EffortPlan {
  enum class Kind : std::uint8_t { Unchanged, Omit, Send };
  Kind kind = Kind::Unchanged;
  std::string effort;  // Send only; empty otherwise

  static EffortPlan unchanged() { return {}; }
  static EffortPlan omit() { return {Kind::Omit, {}}; }
  static EffortPlan send(std::string effort) { return {Kind::Send, std::move(effort)}; }

  // "Unchanged", "Omit" or Send("high").
  std::string debug_form() const;

  friend bool operator==(const EffortPlan&, const EffortPlan&) = default;
  friend std::ostream& operator<<(std::ostream& out, const EffortPlan& plan) { return out << plan.debug_form(); }
};

// The effort the client asks for: none unless "/thinking/type" is a string other than "disabled";
// then "/output_config/effort" when it is a string (exactly "low", "medium", "high", "xhigh" or
// "max"; any other text: none), else the effort the "thinking" settings stand for. A static text.
std::optional<std::string_view> requested_effort(const boost::json::value& request);

// "low" and "medium" stay; every other word becomes "high".
std::string_view conservative(std::string_view effort);

// The plan for `request` (the Anthropic body as received) going to `provider` at `base_url` (empty
// when it could not be determined). In order: the provider's "claudeReasoningEffort" override
// ("passthrough" or "off", trimmed); models known to take an effort, sign-in providers and the
// Copilot API keep what the translator wrote; non-reasoning model families ("gpt-0".."gpt-4",
// "chatgpt-4", "llama") and the Mistral API get none; no requested effort gets none; then the
// vendor's reasoning settings (or, for an unknown vendor, the requested effort capped at "high").
EffortPlan plan(const boost::json::value& request, const Provider& provider, std::string_view base_url);

// The vendor step of `plan`, for a request that asks for `requested`: `vendor` is the vendor's
// reasoning settings (none for an unknown vendor). No record: the requested effort capped at
// "high" ("conservative"); no effort support or an effort parameter "none": Omit
// ("vendor-without-effort"); a value mode other than "passthrough": the word that mode maps to,
// Omit when it maps to none ("vendor"); otherwise the requested effort capped at "high" ("vendor").
// `reason` is a static text.
struct VendorDecision {
  EffortPlan plan;
  std::string_view reason;
};
VendorDecision plan_for_vendor(const std::optional<CodexChatReasoningConfig>& vendor, std::string_view requested);

// Writes `plan` into the translated `body` (a JSON object; anything else is left alone) for
// `api_format` "openai_chat" or "openai_responses" (other formats: nothing). Omit on Responses
// drops "reasoning" when "effort" was its only member; Send replaces a non-object "reasoning".
// Removal moves the object's last member into the removed member's place.
void apply(boost::json::value& body, std::string_view api_format, const EffortPlan& plan);

}  // namespace vevodaz::proxy::providers::claude_reasoning
