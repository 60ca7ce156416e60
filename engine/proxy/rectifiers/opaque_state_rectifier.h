// The opaque-state repair: Responses clients (Codex, Grok Build) send back state only the upstream
// that issued it can read (encrypted reasoning, encrypted parts of agent messages and tool outputs,
// compaction items, item ids). After a switch of provider the new upstream refuses it; this module
// recognises such refusals, takes the foreign state out of a copy of the request, and gives the
// fixed answer for a sub-agent task that the current provider cannot read.
//
//   if (auto rejection = detect_opaque_state_rejection(error, config, body, non_official)) {
//     forwarder::OpaqueRectifyCounts counts = rectify_opaque_state(copy, *rejection);
//     if (counts.changed) retry(copy);
//   }
//
// Pure functions over request-local values; values of unexpected shape are skipped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "engine/database/dao/feature_configs.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/rectifier_hooks.h"

namespace vevodaz::proxy::opaque_state_rectifier {

// True when a Responses body's "input" holds reasoning, an agent message or tool output with an
// encrypted part, or a compaction item.
bool carries_opaque_state(const boost::json::value& body);
// True when the last real input item (trigger items aside) is an agent message with an encrypted part.
bool carries_encrypted_agent_task(const boost::json::value& body);

// The message texts of a parsed error body: "/error/message", "message", "error", "detail", the
// strings among them in that order.
std::vector<std::string_view> candidate_messages(const boost::json::value& parsed);
bool is_encrypted_function_output_rejection(std::string_view text, std::span<const std::string_view> candidates);
bool is_self_identified_rejection(std::string_view text, std::span<const std::string_view> candidates,
                                  const boost::json::value* parsed, const boost::json::value& request_body);

std::optional<forwarder::OpaqueStateRejection> detect_opaque_state_rejection(const ProxyError& error,
                                                                            const database::RectifierConfig& config,
                                                                            const boost::json::value& request_body,
                                                                            bool non_official);

// Repairs a Responses request in place.
forwarder::OpaqueRectifyCounts rectify_opaque_state(boost::json::value& body,
                                                    const forwarder::OpaqueStateRejection& rejection);

// Repairs the "messages" of a Claude request sent to a Responses upstream: drops thinking blocks
// that carry an OpenAI reasoning item (strip encrypted state) and server tool blocks (strip foreign
// ids); a message left without content goes.
forwarder::OpaqueRectifyCounts rectify_claude_responses_replay(boost::json::value& messages,
                                                               const forwarder::OpaqueStateRejection& rejection);

// Replaces every encrypted part of an array by {"type":"input_text","text":"[encrypted content
// omitted]"}; the count (0 for a value that is not an array).
std::size_t replace_encrypted_parts(boost::json::value& array);

// UpstreamError 400 with the bilingual "unreadable_encrypted_agent_task" body.
ProxyError unreadable_agent_task_error();

// A refusal met inside a 2xx answer (a stream's first decisive event, a JSON envelope's "error"),
// as the UpstreamError 400 the repair handles; none when the payload is not one.
std::optional<ProxyError> in_stream_rejection(const boost::json::value& payload, const boost::json::value* request_body);

}  // namespace vevodaz::proxy::opaque_state_rectifier
