// Reasoning effort words as Chat Completions upstreams accept them. Clients ask for "low",
// "high", "xhigh", ...; each upstream family takes its own set, named by the provider's effort
// value mode (`CodexChatReasoningConfig::effort_value_mode`).
//
//   auto word = transform_codex_chat::map_reasoning_effort(" HIGH ", "deepseek", std::nullopt);  // "high"
//   auto zen = transform_codex_chat::map_reasoning_effort("medium", "zen", config.supported_effort_levels);
//
// Pure functions; neither fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::proxy::providers::transform_codex_chat {

// The rank of an effort word, trimmed and with ASCII letters lower-cased: "minimal" 0, "low" 1,
// "medium" 2, "high" 3, "xhigh" 4, "max" 5, "ultra" 6; none for any other text.
std::optional<int> zen_effort_rank(std::string_view text);

// The effort word to send for a requested `effort` (trimmed, ASCII-lower-cased), or none when no
// effort is to be sent. "off", "disabled" and "none" never send one. `mode` is compared exactly;
// absent or unknown modes pass the seven effort words through (others give none);
// "openrouter" caps at "xhigh"; "deepseek" sends "low", "high" or "max" (unknown words "high");
// "low_high" sends "low" or "high" (unknown words "high"). "zen" picks from `supported`: the
// lowest-ranked entry at or above the requested rank (earliest on ties), else the highest-ranked
// entry (latest on ties); unranked entries are ignored, and without a list or a ranked request
// nothing is sent. A "zen" result views the chosen entry exactly as `supported` holds it, so it is
// valid only as long as that list is; every other result is a constant.
std::optional<std::string_view> map_reasoning_effort(std::string_view effort, std::optional<std::string_view> mode,
                                                     const std::optional<std::vector<std::string>>& supported);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
