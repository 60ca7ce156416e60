// A Codex Responses request as the body of a Chat Completions request, for providers whose
// upstream speaks only Chat Completions.
//
//   auto config = codex::resolve_codex_chat_reasoning_config(provider, body);
//   auto chat = transform_codex_chat::responses_to_chat_completions_with_reasoning(
//       std::move(body), config, !is_mistral_api(base_url));
//
// "instructions" and "input" become "messages" (codex_chat/items.h), then the history
// is repaired for strict upstreams: calls with broken arguments kept as text, DeepSeek's
// interleaved assistant turns folded together, every assistant message with calls given some
// reasoning text, system texts gathered at the front, empty user turns dropped. Token limits,
// sampling, the reasoning toggles the provider's settings name, the tools under their Chat names,
// the tool choice and the Chat-side options follow; every other Responses field is dropped.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/provider_meta_records.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_codex_chat {

// The text an assistant message with tool calls carries as "reasoning_content" when it has none:
// upstreams that check reasoning on replayed tool turns refuse an empty one.
inline constexpr std::string_view kToolCallReasoningPlaceholder = "tool call";

// The Chat Completions body for `request` (consumed). `reasoning` is the provider's resolved
// reasoning settings (none: an effort the model family takes is passed on as it came);
// `keep_reasoning_content` false removes every "reasoning_content" (an upstream that refuses the
// field). Never refuses a request for its shape; the only error is one from the conversion of a
// replayed compaction item, returned unchanged. Logs the number of broken calls kept as text
// (warning) and of reasoning fields and empty user messages dropped (debug), never any text.
[[nodiscard]] std::expected<boost::json::value, ProxyError> responses_to_chat_completions_with_reasoning(
    boost::json::value request, const std::optional<CodexChatReasoningConfig>& reasoning,
    bool keep_reasoning_content);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
