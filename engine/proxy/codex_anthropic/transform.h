// A Codex Responses request as the body of an Anthropic Messages request, for Codex providers
// whose upstream speaks Anthropic Messages.
//
//   auto anthropic = transform_codex_anthropic::responses_request_to_anthropic(std::move(body), 32000);
//   if (!anthropic) return std::unexpected(anthropic.error());   // InvalidRequest: nothing was sent
//
// "instructions" and the system and developer messages of "input" become "system"; the other
// items become "messages" (codex_anthropic/input.h), then the history is repaired the
// way Anthropic insists on: a tool_use turn is kept only with a following user turn answering
// exactly its calls, a result without its call is dropped, a history that opens with the
// assistant gets a short user turn in front, and the last assistant text loses its trailing
// white space. Thinking is chosen from the model family (rectifiers/thinking_optimizer.h), the
// requested reasoning effort and whether the history can replay signed thinking; tools go under
// the names the request's tool context gives them. Every other Responses field is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {

// The user turn put in front of a history that does not open with one.
inline constexpr std::string_view kContinuationText = "(continuing the conversation)";

// The Anthropic Messages body for `request` (consumed: texts and values move into the result).
// "max_tokens" is the request's "max_output_tokens" when that is an integer of at least 1, else
// `default_max_tokens`. Fails with InvalidRequest, and no body, when no message is left after
// the repairs, when a model whose thinking cannot be turned off has a tool history with no
// signed thinking block to replay, or when such a model is asked for a forced tool choice.
[[nodiscard]] std::expected<boost::json::value, ProxyError> responses_request_to_anthropic(
    boost::json::value request, std::uint64_t default_max_tokens);

// Anthropic's effort level for a Codex reasoning effort (trimmed, ASCII letters lower-cased):
// "minimal" and "low" -> "low", "medium" -> "medium", "high" -> "high", "xhigh", "max" and
// "ultra" -> "max"; none for anything else.
std::optional<std::string_view> codex_effort_to_anthropic(std::string_view effort);

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
