// Anthropic Messages history as reasoning vendors' Anthropic endpoints (DeepSeek, Xiaomi MiMo)
// accept it: they insist that every assistant turn which calls a tool carries readable thinking,
// and they reject Anthropic's thinking signatures and redacted thinking.
//
//   if (claude::is_reasoning_vendor_identifier(model)) ...
//   bool changed = claude::normalize_anthropic_messages_for_provider(body, provider, api_format);
//
// The normaliser acts only on requests that go out in Anthropic form (API format "anthropic").
// Pure functions over caller-owned values; nothing fails: members of unexpected types are
// skipped and such requests go out unchanged.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz {
struct Provider;
}  // namespace vevodaz

namespace vevodaz::proxy::providers::claude {

// The thinking text that replaces a redacted thinking block.
inline constexpr std::string_view kRedactedThinkingText = "[redacted thinking]";
// The thinking text of a tool-calling turn that had no (or blank) thinking.
inline constexpr std::string_view kToolCallThinkingText = "tool call";
// DeepSeek's Anthropic endpoint, compared without trailing slashes.
inline constexpr std::string_view kDeepSeekAnthropicEndpoint = "https://api.deepseek.com/anthropic";

// True when `text` (a model name or a URL), with ASCII letters lower-cased, contains "deepseek",
// "mimo" or "xiaomimimo".
bool is_reasoning_vendor_identifier(std::string_view text);

// Rewrites `request` (an Anthropic Messages body) in place for a reasoning vendor and reports
// whether anything changed. Nothing happens unless `api_format`, trimmed, is "anthropic".
// - The vendor is recognised from the request's "model", else from the first string of the
//   provider's "env"."ANTHROPIC_BASE_URL", "base_url", "baseURL", "apiEndpoint" that names one
//   (each looked at in turn).
// - For a vendor, in each assistant turn whose content array holds a "tool_use" block: redacted
//   thinking becomes {"type":"thinking","thinking":"[redacted thinking]"}; thinking blocks lose
//   their "signature" and get "tool call" as text when theirs is missing, not a string or blank;
//   a turn without thinking gets {"type":"thinking","thinking":"tool call"} as its first block.
// - On DeepSeek's Anthropic endpoint (the first string of the four base-URL settings, trailing
//   "/" removed) with "thinking"."type" "disabled", vendor or not: "output_config"."effort" is
//   removed (and "output_config" when that leaves it empty), and "reasoning_effort" too.
// Removals move an object's last member into the removed member's place.
bool normalize_anthropic_messages_for_provider(boost::json::value& request, const Provider& provider,
                                               std::string_view api_format);

}  // namespace vevodaz::proxy::providers::claude
