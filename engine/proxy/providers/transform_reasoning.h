// How hard an OpenAI-style model should think, read from an Anthropic Messages request.
//
//   supports_reasoning_effort("gpt-5.1-codex");          // true: the family takes an effort word
//   effort_from_thinking(request);                       // "medium" for {"type":"enabled","budget_tokens":8000}
//   resolve_reasoning_effort(request);                   // what to send as the effort, or nothing
//
// Anthropic clients say it through "output_config"."effort" and the "thinking" settings; OpenAI
// upstreams take one word: "low", "medium", "high", "xhigh" or "max". The Chat Completions and
// Responses translations and the reasoning-effort plan share these. Pure functions; the words
// returned are static texts.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::transform {

// True for the families that accept an effort word, on the fully lower-cased name: the o-series
// ("o" then an ASCII digit), "gpt-" with a fifth character from "5" to "9", "grok-4.N" with N a
// 32-bit number above 4, and "grok-build-".
bool supports_reasoning_effort(std::string_view model);

// The effort an Anthropic "thinking" setting stands for: "enabled" by its "budget_tokens" (below
// 4000 "low", below 16000 "medium", else "high"; a budget that is not a non-negative integer
// "high"), "adaptive" "xhigh"; nothing for no "thinking", a non-string "type" or any other type.
std::optional<std::string_view> effort_from_thinking(const boost::json::value& request);

// The effort to send: an explicit string "/output_config/effort" ("max" kept only for gpt-5.6
// and later, else "xhigh"; unknown words give nothing), lowered to "low" when thinking is absent
// or disabled; otherwise the effort from "thinking". Then, for a non-empty model: gpt-5-pro always
// "high", other gpt "-pro" models at least "medium".
std::optional<std::string_view> resolve_reasoning_effort(const boost::json::value& request);

}  // namespace vevodaz::proxy::providers::transform
