// Hosted web searches of a Responses stream as the Anthropic client expects them: each search a
// "server_tool_use" block (its id, the client's web-search tool name, its input), answered later by
// a "web_search_tool_result" block that carries the search's results or its error, and the
// searches counted in the closing usage.
//
//   // a search finished upstream (state.on_web_search_call_item_done does this):
//   switch (state.record_web_search_call(id, item)) { ... }
//   reserve_web_search_result_index(id, state.web_search_result_index_by_id, state.next_block_index);
//   // results go out at completion, or all at once when the limit stops the stream:
//   for (auto& f : take_web_search_result_events(state.web_search_ids, ...)) send(f);
//
// The life of a search: recorded (counted against the client's max_uses), its server_tool_use block
// started (at its announcement or when it finishes), completed (input sent, block stopped), and its
// result block sent once, at the index reserved right behind the call's. The first search beyond
// max_uses still gets its call block and a "max_uses_exceeded" result; then every recorded search
// gets its result block and the message ends (or, with another block unfinished, the stream ends
// with "stream_truncated"), and the upstream is read no further. The ordering stage
// (claude_responses/stream_order.h) keeps each result block right behind its call on the wire.
// Nothing here fails: missing ids become "ws_stream_<index>" (or "ws_terminal_<position>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/claude_responses/stream_state.h"

namespace vevodaz::proxy::providers::streaming_responses {

// The "stream_truncated" message of a search beyond max_uses while another block was unfinished.
inline constexpr std::string_view kWebSearchOverLimitMessage =
    "Responses upstream started a web search beyond max_uses while another content block was incomplete";

// Reserves the index of the future result block of `id` (kept when it has one).
void reserve_web_search_result_index(const std::string& id, KeyIndexMap& web_search_result_index_by_id,
                                     std::uint32_t& next_block_index);

// The start and stop frames of a result block: {"type":"web_search_tool_result","tool_use_id":id,
// "content":content,"caller":{"type":"direct"}}.
Frames web_search_result_events(std::uint32_t index, std::string_view tool_use_id, boost::json::value content);

// The result blocks of `ids`, in order, each at its reserved index (else the next free one), with
// its error content, else its results ([] when none); their entries are taken out of the maps.
Frames take_web_search_result_events(const std::vector<std::string>& ids,
                                     std::unordered_map<std::string, boost::json::array>& web_search_results_by_id,
                                     std::unordered_map<std::string, boost::json::value>& web_search_errors_by_id,
                                     KeyIndexMap& web_search_result_index_by_id, std::uint32_t& next_block_index);

// The end of a message stopped at the search limit: "message_delta" (stop "tool_use" when a
// function call was started, else "end_turn"; zero tokens; `web_search_requests` searches) and
// "message_stop".
Frames web_search_limit_stop_events(std::uint64_t web_search_requests, bool emitted_tool_use);

// Drops the entries whose "url" is not a text or is in `urls`; the others keep their order.
void retain_new_result_urls(boost::json::array& results, const std::unordered_set<std::string>& urls);

}  // namespace vevodaz::proxy::providers::streaming_responses
