// The Copilot request optimizer: makes a request to a GitHub Copilot upstream say truthfully and
// stably who started it. It classifies an Anthropic Messages request (user or agent; warm-up,
// compaction, sub-agent), rewrites the history the way Copilot accepts it (orphan tool results
// as text, text beside tool results folded in, tool-result-only turns merged), strips thinking
// blocks a translated request cannot carry, and derives request and interaction ids from the
// conversation so that a repeated request carries the same ids.
//
//   auto verdict = classify_request(body, has_anthropic_beta, true, true);
//   sanitize_orphan_tool_results(body); merge_tool_results(body);
//   std::string id = deterministic_request_id(body, session_seed);
//
// Pure functions (the request id of a body without user material is random); never fail: bodies
// of unexpected shape are left as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/proxy/forwarder/rectifier_hooks.h"

namespace vevodaz::proxy::copilot_optimizer {

using forwarder::CopilotClassification;

// The "system" string, or the "text" strings of its elements joined by one blank; else "".
std::string extract_system_text(const boost::json::value& body);
// The "content" string, or the "text" strings of its "text" blocks joined by one blank; else "".
std::string extract_text_from_message(const boost::json::value& message);

CopilotClassification classify_request(const boost::json::value& body, bool has_anthropic_beta,
                                       bool compact_detection, bool subagent_detection);
// A beta-header request with no (or an empty) tool list that is not a compaction.
bool is_warmup_request(const boost::json::value& body, bool has_anthropic_beta, bool is_compact);

// One Responses input item's verdict: "agent", "user", or none (the item does not decide).
std::optional<std::string_view> classify_responses_request(const boost::json::value& item);

// Tool results whose call is not in the immediately preceding assistant turn become text blocks
// "[Tool result for {id}]: {text}". The first message is never examined.
void sanitize_orphan_tool_results(boost::json::value& body);
// Folds text blocks into the tool results beside them, then merges runs of consecutive
// tool-result-only user messages into one.
void merge_tool_results(boost::json::value& body);
// Removes "thinking" and "redacted_thinking" blocks from assistant messages.
void strip_thinking_blocks(boost::json::value& body);

boost::json::array merge_blocks_into_tool_results(boost::json::array tool_results, const boost::json::array& text_blocks);
void append_text_to_tool_result(boost::json::value& tool_result, const boost::json::value& text_block);
bool is_tool_result_only_message(const boost::json::value& message);

// A UUID-shaped SHA-256 of `seed` and the latest user material (tool results and "cache_control"
// left out); a random version-4 UUID when there is no such material.
std::string deterministic_request_id(const boost::json::value& body, std::string_view seed);
// SHA-256 of "interaction:" + seed, UUID-shaped; none for an empty seed.
std::optional<std::string> deterministic_interaction_id(std::string_view seed);

}  // namespace vevodaz::proxy::copilot_optimizer
