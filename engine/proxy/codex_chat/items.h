// Codex's Responses "input" items regrouped as Chat Completions "messages": tool calls hung on
// an assistant message, each result a "tool" message naming its call, reasoning carried in the
// assistant messages' "reasoning_content", media out of tool results sent in a following user
// message, and results whose call never appeared written as labelled user text.
//
//   ChatItemState state;
//   if (auto done = append_responses_input(request.if_contains("input"), state, tools); !done) return ...;
//   boost::json::array messages = std::move(state.messages);
//
// Items are consumed: their content and outputs move into the messages. Nothing here fails on
// the shape of an item (a missing role is "user", missing content null, a missing output the
// empty text); the only error is one a nested conversion passes up. Nothing is logged.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_codex_chat {

// What stands in a tool message where media were taken out of its result.
inline constexpr std::string_view kToolMediaMovedMarker =
    "[vevodaz: tool result media moved to the following user message]";
// What stands in an orphan result's text where media were taken out (they follow as parts).
inline constexpr std::string_view kOrphanMediaMarker = "[vevodaz: tool result media attached as native media]";
// The label of a tool result whose call is not in the input.
inline constexpr std::string_view kOrphanResultLabel = "[tool_result without a matching tool_call]";

// The conversion of one request's input: owned by the caller, used on one task.
struct ChatItemState {
  // The Chat messages built so far.
  boost::json::array messages;
  // Chat tool calls of consecutive call items, not yet on an assistant message.
  boost::json::array pending_tool_calls;
  // Media parts out of tool results, waiting for one user message (providers/tool_media.h).
  boost::json::array pending_tool_media;
  // Reasoning paragraphs ("\n\n" between them) waiting for their assistant message.
  std::optional<std::string> pending_reasoning;
  // The assistant message that reasoning arriving later belongs to.
  std::optional<std::size_t> last_assistant_index;
  // Ids of the tool calls met so far in the input.
  std::set<std::string, std::less<>> known_tool_call_ids;
  // Tool-output items whose call id was not known when they came.
  boost::json::array orphan_results;
};

// True for "function_call_output", "custom_tool_call_output" and "tool_search_output" items.
bool is_tool_output_item(const boost::json::value& item);

// Translates a request's "input" (consumed; nullptr when absent) into `state`: a string is one
// user message; an object one item; a list item by item, waiting orphan results written before
// each item that is neither a tool output nor a plain-text system message; then
// `finish_chat_items`. Other values add nothing. Stops at the first item that fails.
[[nodiscard]] std::expected<void, ProxyError> append_responses_input(boost::json::value* input, ChatItemState& state,
                                                                     const codex::CodexToolContext& tools);

// Translates one input item into `state`. Call items wait in `pending_tool_calls`; results whose
// call is known become "tool" messages (media queued), unknown ones wait as orphans; messages and
// bare content parts flush what waits and are appended; compaction items are replayed as a user
// message of their summary and a compaction trigger as the compaction prompt; "additional_tools"
// and items with neither role nor content add nothing.
[[nodiscard]] std::expected<void, ProxyError> append_responses_item_as_chat_message(
    boost::json::value item, ChatItemState& state, const codex::CodexToolContext& tools);

// {"role":"system","content": text} for a system or developer message (or bare part) whose
// content converts to plain text; none for call, output, reasoning and compaction items, other
// roles and content with media. Such a message stays where it stands in the list.
std::optional<boost::json::object> hoisted_system_message(const boost::json::value& item);

// Hangs the pending tool calls on the last message before any plain-text system messages when
// that is an assistant message without tool calls (pending reasoning joins it, new paragraphs
// only), else flushes the queued media and appends {"role":"assistant","content":null,
// "tool_calls": [...]} carrying the pending reasoning. Either way that message becomes the last
// assistant. Nothing when no call waits.
void flush_pending_tool_calls(ChatItemState& state);

// Appends each waiting orphan as a user message: the label with " (call_id: <id>)" when the item
// has a string "call_id", a line feed, the output as text (JSON in canonical form); media of the
// output follow the text as parts. Empties the list.
void flush_pending_orphan_results(boost::json::array& messages, boost::json::array& orphan_results);

// The end of the input: the orphans, then the queued media, then the pending calls, then the
// pending reasoning onto the last assistant message (or dropped).
void finish_chat_items(ChatItemState& state);

// Adds trimmed `text` as a new paragraph; absent or blank text adds nothing.
void append_pending_reasoning(std::optional<std::string>& pending, std::optional<std::string_view> text);
// The same, but nothing when the pending text already contains the trimmed text.
void append_unique_pending_reasoning(std::optional<std::string>& pending, std::optional<std::string_view> text);
// Takes the pending reasoning (left absent) and adds it to the message's "reasoning_content"
// when it is not blank and the message is an object.
void attach_pending_reasoning_to_assistant(boost::json::value& message, std::optional<std::string>& pending);
// Takes the pending reasoning and adds only its paragraphs that the message's "reasoning_content"
// does not hold yet; the message's text is rewritten as trimmed paragraphs with single blank
// lines between them. Nothing changes when no paragraph is new.
void attach_pending_reasoning_to_assistant_unique(boost::json::value& message, std::optional<std::string>& pending);
// Takes the pending reasoning and adds it to the assistant message at `last_assistant_index`;
// dropped when blank, without an index, or when that message is not an assistant message.
void attach_pending_reasoning_to_previous_assistant(boost::json::array& messages,
                                                    std::optional<std::size_t> last_assistant_index,
                                                    std::optional<std::string>& pending);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
