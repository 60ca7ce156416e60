// The "input" history of a Codex request for native Responses upstreams (Kimi, Moonshot,
// DeepSeek) that refuse an assistant message between a function call and its output: such
// messages move to just before the group's first call, and empty assistant messages are dropped.
//
//   if (upstream_rejects_messages_inside_tool_calls(base_url) && repair_tool_history(body)) log(...);
//
// A group opens at a call while no call is open and stays open until every "call_id" in it has
// its output. Items other than assistant messages never move; calls and outputs without a
// non-empty "call_id" stay in place and open nothing. Pure functions; nothing fails.
#pragma once

#include <string_view>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy::providers::transform_codex_responses_kimi_history {

// "role" "assistant" and a "type" that is missing, not text, or "message".
bool is_assistant_message(const boost::json::value& item);

// The base URL's host is one of the rejecting domains or under one.
bool upstream_rejects_messages_inside_tool_calls(std::string_view base_url);

// True when the "input" list changed.
bool repair_tool_history(boost::json::value& body);

}  // namespace vevodaz::proxy::providers::transform_codex_responses_kimi_history
