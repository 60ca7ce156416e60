// The server-sent events of the Responses streaming format, as the proxy writes them to Codex
// when it converts the answer of an upstream that does not speak Responses: one builder per event
// kind, and three closing builders for the fixed run of events that finishes an item.
//
//   send(codex_responses_sse::response_created(response));
//   send(codex_responses_sse::message_item_added(0, "msg_1"));
//   send(codex_responses_sse::message_content_part_added(0, "msg_1"));
//   send(codex_responses_sse::output_text_delta(0, "msg_1", "Hel"));
//   auto closed = codex_responses_sse::message_close(0, "msg_1", "Hello");
//   for (auto& frame : closed.frames) send(frame);   // text done, part done, item done
//   output.push_back(std::move(closed.item));
//
// A frame is "event: <name>\ndata: <compact JSON>\n\n": no carriage return, id, retry or comment
// line, and the data always on one line (a line feed in a text is escaped inside its string). The
// data's "type" is the event name, its members stand in the order each builder states, and none
// carries a sequence number. "content_index" and "summary_index" are always 0: a message item has
// exactly one content part and a reasoning item one summary part. Texts are written unchanged, an
// empty one as "". Response and item arguments are carried whole, with their own member order.
//
// The builders keep no state, log nothing and never fail; they may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::codex_responses_sse {

// One frame: "event: ", `name`, "\n", "data: ", `data` as compact JSON, "\n\n". Data that cannot
// be written as JSON (a non-finite number) leaves the data line empty.
std::string sse_event(std::string_view name, const boost::json::value& data);

// {"type", "response"}: the response lifecycle events.
std::string response_created(boost::json::value response);      // "response.created"
std::string response_in_progress(boost::json::value response);  // "response.in_progress"
std::string response_completed(boost::json::value response);    // "response.completed"
std::string response_incomplete(boost::json::value response);   // "response.incomplete"
std::string response_failed(boost::json::value response);       // "response.failed"

// {"type", "output_index", "item"}: "response.output_item.added" and "response.output_item.done".
std::string output_item_added(std::uint32_t output_index, boost::json::value item);
std::string output_item_done(std::uint32_t output_index, boost::json::value item);

// "response.output_item.added" with an opened item: a message {"id", "type":"message",
// "status":"in_progress", "role":"assistant", "content":[]}, a reasoning item {"id",
// "type":"reasoning", "status":"in_progress", "summary":[]}.
std::string message_item_added(std::uint32_t output_index, std::string_view item_id);
std::string reasoning_item_added(std::uint32_t output_index, std::string_view item_id);

// "response.content_part.added": {"type", "item_id", "output_index", "content_index",
// "part": {"type":"output_text", "text":"", "annotations":[]}}.
std::string message_content_part_added(std::uint32_t output_index, std::string_view item_id);
// "response.output_text.delta": {"type", "item_id", "output_index", "content_index", "delta"}.
std::string output_text_delta(std::uint32_t output_index, std::string_view item_id, std::string_view delta);

// "response.reasoning_summary_part.added": {"type", "item_id", "output_index", "summary_index",
// "part": {"type":"summary_text", "text":""}}.
std::string reasoning_summary_part_added(std::uint32_t output_index, std::string_view item_id);
// "response.reasoning_summary_text.delta": {"type", "item_id", "output_index", "summary_index", "delta"}.
std::string reasoning_summary_text_delta(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view delta);

// {"type", "item_id", "output_index", then "delta", "arguments" or "input"}.
std::string function_call_arguments_delta(std::uint32_t output_index, std::string_view item_id,
                                          std::string_view delta);
std::string function_call_arguments_done(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view arguments);
std::string custom_tool_call_input_delta(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view delta);
std::string custom_tool_call_input_done(std::uint32_t output_index, std::string_view item_id,
                                        std::string_view input);

// The frames that finish an item, in sending order, and the finished item the last frame carries
// (the caller keeps it for the final response's output list).
struct ClosedItem {
  std::vector<std::string> frames;
  boost::json::value item;
};

// Finishes a message item with its full text: "response.output_text.done" {"type", "item_id",
// "output_index", "content_index", "text"}, "response.content_part.done" {"type", "item_id",
// "output_index", "content_index", "part"}, and "response.output_item.done" with the item
// {"id", "type":"message", "status":"completed", "role":"assistant",
// "content":[{"type":"output_text", "text", "annotations":[]}]}.
ClosedItem message_close(std::uint32_t output_index, std::string_view item_id, std::string_view text);

// Finishes a reasoning item with its full summary: the three frames of `reasoning_close_with_item`
// with the summary, for the item {"id", "type":"reasoning", "summary":[{"type":"summary_text",
// "text"}]} (a finished reasoning item has no "status").
ClosedItem reasoning_close(std::uint32_t output_index, std::string_view item_id, std::string_view text);

// Finishes a reasoning item the caller built itself. With `with_summary`:
// "response.reasoning_summary_text.done" {"type", "item_id", "output_index", "summary_index",
// "text"} and "response.reasoning_summary_part.done" {"type", "item_id", "output_index",
// "summary_index", "part": {"type":"summary_text", "text"}}; always, last,
// "response.output_item.done" with `item` unchanged.
std::vector<std::string> reasoning_close_with_item(std::uint32_t output_index, std::string_view item_id,
                                                   std::string_view text, boost::json::value item,
                                                   bool with_summary);

// The frames a stream would have carried for a whole Responses answer (for a client that asked for
// a stream when the upstream answered whole): "response.created" and "response.in_progress" (the
// answer's id, created time and model, status "in_progress", no output, zero usage); per output
// item, in order and indexed by position, its added event, its text, arguments or input as one
// delta, the done events of its kind; then "response.completed" carrying `response` unchanged.
// A message of one output_text part and a reasoning item of one summary part use the closing
// builders; other messages and tool-search calls are added and done whole.
std::vector<std::string> responses_sse_events_from_response(const boost::json::object& response);

}  // namespace vevodaz::proxy::providers::codex_responses_sse
