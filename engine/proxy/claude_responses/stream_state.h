// The per-stream state of the Responses-to-Anthropic conversion: one `ResponsesToAnthropicState`
// per streamed answer, fed every upstream event in order, appending finished Anthropic frames.
//
//   ResponsesToAnthropicState state("web_search", /*max_web_search_uses=*/std::nullopt,
//                                   /*web_search_declared=*/false);
//   for (auto& [name, data] : upstream_events) {
//     if (state.finished) break;
//     Frames out;
//     const bool stop = state.handle_event(name, data, out);
//     for (auto& f : out) send(std::move(f));
//     if (auto end = std::exchange(state.pending_message_end, std::nullopt)) {
//       send(end->message_delta());
//       send(end->message_stop());
//     }
//     if (stop) break;
//   }
//   if (!state.finished) { Frames out; state.finish_unterminated(out); send_all(out); }
//
// How Responses items and content parts meet Anthropic content blocks:
// - Block indexes are handed out by taking `next_block_index` and increasing it by one; an index is
//   never given to a second block of the same stream.
// - Items and content parts find their block through key texts in `block_index_by_key`:
//     "part:<item id>:<content index>"   "part:out:<output index>:<content index>"
//     "tool:<item id>"                    "tool:out:<output index>"
//     "reasoning:<id>"                    "reasoning:out:<output index>"
//     "web-search:<id>"                   "web-search:out:<output index>"
//   Text events without a key share one block (`unkeyed_text_block`) until it stops. A block that
//   stopped (`ended_item_blocks`) never starts again: later text of its part gets a new block.
// - `open_blocks` holds the blocks whose "content_block_start" went out and whose
//   "content_block_stop" did not: no block stops twice or before its start.
//
// Every frame is "event: <type>\ndata: <compact JSON>\n\n", written by claude_chat/stream_events.h's one
// frame builder; keys keep the order they are built in. Malformed events never fail: a missing or
// mistyped member skips its step. Log records go to the target
// "proxy::providers::streaming_responses" with the channel tag "[Claude/Responses]".
//
// A state belongs to one stream task and takes no lock. Its parts live in
// claude_responses/stream_state.cc (frames, readers, block operations), claude_responses/stream_dispatch.cc
// (`handle_event`), claude_responses/stream_text.cc (text and refusals, held text),
// claude_responses/stream_items.cc (items added, reasoning, function calls),
// claude_responses/stream_web_search.cc (hosted web searches, the terminal output's reconciliation) and
// claude_responses/stream_completion.cc (the two ends of a stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/claude_responses/stream_citations.h"
#include "engine/proxy/claude_responses/stream_text.h"

namespace vevodaz::proxy::providers::streaming_responses {

// The frames of one upstream event, in sending order. Frames are moved in, never copied.
using Frames = std::vector<std::string>;

// The log target of the conversion.
inline constexpr std::string_view kLogTarget = "proxy::providers::streaming_responses";

// Default messages of upstream failures that carry none of their own.
inline constexpr std::string_view kErrorEventMessage = "Responses upstream emitted an error event";
inline constexpr std::string_view kFailedEventMessage = "Responses upstream reported response.failed";

// ---- Frames ----

// The frame of `data`; its event name is the data's "type" (every frame of this conversion names
// itself so). Data that cannot be written gives an empty data part.
std::string anthropic_sse(const boost::json::value& data);
// {"type":"ping"}.
std::string anthropic_ping_sse();
// {"type":"error","error":{"type":<error_type>,"message":<message>}}.
std::string anthropic_error_sse(std::string_view message, std::string_view error_type);
// {"type":"message_start","message":{"id":..,"type":"message","role":"assistant","model":..,"usage":..}}:
// an absent id or model is written as the empty text.
std::string message_start_sse(const std::optional<std::string>& id, const std::optional<std::string>& model,
                              boost::json::object usage);
// {"type":"content_block_start","index":<index>,"content_block":<block>}.
std::string block_start_sse(std::uint32_t index, boost::json::object block);
// {"type":"content_block_delta","index":<index>,"delta":{"type":<delta_type>,<field>:<text>}}.
std::string block_delta_sse(std::uint32_t index, std::string_view delta_type, std::string_view field,
                            std::string_view text);
// {"type":"content_block_delta","index":i,"delta":{"type":"input_json_delta","partial_json":..}}.
std::string input_json_delta_sse(std::uint32_t index, std::string_view partial_json);
// {"type":"content_block_stop","index":<index>}.
std::string content_block_stop_sse(std::uint32_t index);
// {"type":"content_block_start","index":i,"content_block":{"type":"text","text":""}}.
std::string text_block_start_sse(std::uint32_t index);
// {"type":"content_block_delta","index":i,"delta":{"type":"text_delta","text":<text>}}.
std::string text_delta_sse(std::uint32_t index, std::string_view text);
// A complete text block at `index`: start, one delta with `text` (also when empty), stop, appended
// to `out`. The caller hands out the index; the block never enters `open_blocks`.
void text_block_events(std::uint32_t index, std::string_view text, Frames& out);

// The closing data a terminal event leaves for the driver.
struct MessageEnd {
  // The upstream Responses usage as received (any JSON value).
  boost::json::value usage;
  // The Anthropic stop reason; none is written as null.
  std::optional<std::string> stop_reason;
  // Hosted web searches performed; 0 reports none.
  std::uint64_t web_search_requests = 0;

  // {"type":"message_delta","delta":{"stop_reason":..,"stop_sequence":null},"usage":..}: the usage
  // mapped to Anthropic's, with "server_tool_use":{"web_search_requests":n} when n is not 0.
  std::string message_delta() const;
  // {"type":"message_stop"}.
  std::string message_stop() const;
};

// ---- Readers ----

// The member `key` of an object; else null.
const boost::json::value* value_member(const boost::json::value& v, std::string_view key);
// The member `key` of an object when it is a string; else null.
const boost::json::string* string_member(const boost::json::value& v, std::string_view key);
// The member `key` of an object when it is a non-negative integer; else none.
std::optional<std::uint64_t> index_member(const boost::json::value& v, std::string_view key);

// The JSON of one frame: its "data:" lines (prefix and one space removed) joined by line feeds and
// trimmed. None when the frame is not UTF-8 or the data does not parse.
std::optional<boost::json::value> anthropic_event_value(std::string_view frame);

struct ErrorDetails {
  std::string message;
  std::string error_type;
};
// The message and error type of an upstream failure: from "error" of the event's "response" (or of
// the event); the message when it is a non-blank text (used untrimmed), else `default_message`; the
// type from "type", else "code", else "upstream_error".
ErrorDetails responses_error_details(const boost::json::value& event, std::string_view default_message);

// "part:<item_id>:<content_index>" (an empty item id included), else
// "part:out:<output_index>:<content_index>", else none. Indexes count only as non-negative integers.
std::optional<std::string> content_part_key(const boost::json::value& event);
// "reasoning:" + the item's "id", else the event's "item_id" (texts; an empty one included), else
// "reasoning:out:<output_index>", else none.
std::optional<std::string> reasoning_item_key(const boost::json::value& event, const boost::json::value& item);
// "web-search:<id>" for a non-empty id (the item's "id", else the event's "item_id"; an empty item
// id does not fall back), then "web-search:out:<output_index>": zero, one or two keys.
std::vector<std::string> web_search_item_keys(const boost::json::value& event, const boost::json::value& item);
// An event's key within a family (`prefix` "reasoning:" or "tool:"): prefix + "item_id" when that is
// a text, else prefix + "out:<output_index>", else none. Unlike `reasoning_item_key` it reads the
// event alone.
std::optional<std::string> event_key(std::string_view prefix, const boost::json::value& event);

// Hash of the key maps: looks texts up without building a std::string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using KeyIndexMap = std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>>;

// The block of a text event: the block of its `content_part_key`, else a new index stored under
// the key; without a key the shared `unkeyed_text_block`, made when there is none.
std::uint32_t resolve_content_index(const boost::json::value& event, std::uint32_t& next_block_index,
                                    KeyIndexMap& block_index_by_key, std::optional<std::uint32_t>& unkeyed_text_block);

// ---- State ----

// What recording a hosted web search decided.
enum class WebSearchRecord : std::uint8_t {
  // Recorded (or recorded before and its results gathered again): go on.
  Proceed = 0,
  // The first search beyond max_uses: its blocks go out, then the stream ends.
  OverLimit = 1,
  // Nothing to do: a search seen and finished before, or one beyond a limit already reached.
  Ignored = 2,
};

struct ResponsesToAnthropicState {
  // Every map, set and list empty, every flag false but `web_search_declared`.
  ResponsesToAnthropicState(std::string web_search_tool_name, std::optional<std::uint64_t> max_web_search_uses,
                            bool web_search_declared);

  // Appends the frames of one upstream event to `out` (never cleared). True tells the driver to
  // stop reading the upstream. Called only while `finished` is false. Unknown event names give
  // nothing; "error" and "response.failed" give one "error" frame and set `finished`.
  bool handle_event(std::string_view event_type, const boost::json::value& event, Frames& out);
  // The upstream ended without a terminal event: the closing frames, or one "stream_truncated"
  // error. Called at most once, while `finished` is false.
  void finish_unterminated(Frames& out);
  // Sends "message_start" (id and model of "response.created", else empty texts) unless one went
  // out. Every handler that emits content calls it first.
  void ensure_message_start(Frames& out);

  // ---- Block operations the event handlers share ----

  // Stops `index` when it is open; reports whether a stop frame went out.
  bool stop_block(std::uint32_t index, Frames& out);
  // Takes `current_text_block` and stops it; clears `unkeyed_text_block` when it was that block.
  void stop_current_text_block(Frames& out);
  // `current_text_block`, else the event's `resolve_content_index`, which becomes current; when
  // that block already stopped, a new index that the event's part key (or the unkeyed block) takes.
  std::uint32_t current_text_index(const boost::json::value& event);
  // Starts a text block at `index` unless it is open.
  void start_text_block(std::uint32_t index, Frames& out);

  // ---- Event handlers ----
  // Text and refusals (claude_responses/stream_text.cc).
  void on_content_part_added(const boost::json::value& event, Frames& out);
  void on_output_text_delta(const boost::json::value& event, Frames& out);
  void on_refusal_delta(const boost::json::value& event, Frames& out);
  void on_output_text_done(const boost::json::value& event, Frames& out);
  void on_content_part_done(const boost::json::value& event, Frames& out);
  void on_refusal_done(const boost::json::value& event, Frames& out);
  // "response.output_text.annotation.added": held for the text it cites.
  void on_output_text_annotation_added(const boost::json::value& event);
  // "response.content_part.done" while text is held.
  void on_buffered_content_part_done(const boost::json::value& event);
  // "response.output_item.done" of a "message" item: the text the deltas missed, as whole blocks.
  void on_message_item_done(const boost::json::value& event, const boost::json::value& item, Frames& out);

  // Held text (claude_responses/stream_text.cc).
  // Sends every held part's unreleased text as a complete text block: the first in the block
  // reserved for it when that never started; an open text block stops first.
  void release_buffered_text(Frames& out);
  // Ends the text block that receives text: stops it when open; an index reserved for held text
  // and never started is kept in `reserved` (when that is free) for the next text block.
  void take_text_block(std::optional<std::uint32_t>& reserved, Frames& out);
  // Each text as a complete block: the first at `reserved` (which is then cleared) when set.
  void emit_text_blocks(const std::vector<std::string>& texts, std::optional<std::uint32_t>& reserved, Frames& out);

  // Hosted web searches (claude_responses/stream_web_search.cc).
  // Records a search against max_uses and gathers its results and error.
  WebSearchRecord record_web_search_call(const std::string& id, const boost::json::value& item);
  // "response.output_item.added" of a "web_search_call" item; true when the limit ended the stream.
  bool on_web_search_call_added(const boost::json::value& event, const boost::json::value& item, Frames& out);
  // "response.output_item.done" of a "web_search_call" item; true when the limit ended the stream.
  bool on_web_search_call_item_done(const boost::json::value& event, const boost::json::value& item, Frames& out);
  // After the search beyond max_uses completed its block: every open search block stops, every
  // recorded search gets its result block, and the message ends (or the stream, with
  // "stream_truncated", when another block is unfinished). Sets `finished`.
  void finish_at_search_limit(Frames& out);
  // A finished search's block: the one the search has, else `known`, else a new one, bound to the
  // search with its result index reserved right behind it; sent whole (start, its action as input,
  // stop) unless it is open or ended already. Returns the block's index.
  std::uint32_t send_web_search_call_block(const std::string& id, std::optional<std::uint32_t> known,
                                           const boost::json::value& item, Frames& out);
  // The terminal response's output against what the stream delivered: the first search turns on
  // held text, unfinished searches are completed, results (with the citations' sources) go out,
  // then the message text the stream missed and the text still held.
  void reconcile_terminal_output(const boost::json::value& response, Frames& out);

  // Items added, reasoning and function calls (claude_responses/stream_items.cc).
  // "response.output_item.added"; true only when the stream must end.
  bool on_output_item_added(const boost::json::value& event, Frames& out);
  // "response.reasoning_summary_text.delta", "response.reasoning_text.delta", "response.reasoning.delta".
  void on_reasoning_delta(const boost::json::value& event, Frames& out);
  // "response.reasoning_summary_text.done", "response.reasoning_text.done".
  void on_reasoning_text_done(const boost::json::value& event, Frames& out);
  // "response.reasoning.done".
  void on_reasoning_done(const boost::json::value& event, Frames& out);
  // "response.output_item.done" of a "reasoning" item.
  void on_reasoning_item_done(const boost::json::value& event, const boost::json::value& item, Frames& out);
  // "response.function_call_arguments.delta".
  void on_function_call_arguments_delta(const boost::json::value& event, Frames& out);
  // "response.output_item.done" of a "function_call" item.
  void on_function_call_item_done(const boost::json::value& event, const boost::json::value& item, Frames& out);
  // "response.function_call_arguments.done".
  void on_function_call_arguments_done(const boost::json::value& event, Frames& out);

  // "response.completed" and "response.incomplete": the end of the message.
  void on_response_completed(std::string_view event_name, const boost::json::value& event, Frames& out);

  // ---- Fields ----

  // The client's hosted web-search tool: its max_uses, the name written into server_tool_use
  // blocks, and whether the request declared it.
  std::optional<std::uint64_t> max_web_search_uses;
  std::string web_search_tool_name;
  bool web_search_declared = false;

  // Text streamed per content part, so terminal texts never send it twice.
  StreamedTextState streamed_text;
  // Text held back for url citations while `citation_buffering` is set.
  BufferedCitationTextState buffered_citations;

  // Hosted web searches: ids recorded in order, unique result entries, the first search beyond
  // max_uses, and the count against max_uses.
  std::vector<std::string> web_search_ids;
  boost::json::array web_search_results;
  std::optional<std::string> over_limit_web_search_id;
  std::uint64_t web_search_calls = 0;

  // "id" and "model" of "message_start", from "response.created".
  std::optional<std::string> message_id;
  std::optional<std::string> model;
  // The closing data a terminal event leaves; the driver takes it after that event's frames.
  std::optional<MessageEnd> pending_message_end;

  // The block shared by text parts without a key; cleared when it stops.
  std::optional<std::uint32_t> unkeyed_text_block;
  // The text block that receives text now.
  std::optional<std::uint32_t> current_text_block;
  // The tool_use block of the latest function_call item.
  std::optional<std::uint32_t> current_tool_block;
  // The thinking block of reasoning events without a key.
  std::optional<std::uint32_t> unkeyed_reasoning_block;

  KeyIndexMap block_index_by_key;
  // Ascending, so closing every open block goes in index order.
  std::set<std::uint32_t> open_blocks;
  // Blocks that stopped (text, tool_use, thinking): never started again, so no index starts twice.
  std::unordered_set<std::uint32_t> ended_item_blocks;

  // Function calls: item id to block, block to function name, to the argument text received so
  // far, and the blocks that received argument deltas.
  KeyIndexMap tool_block_by_item_id;
  std::unordered_map<std::uint32_t, std::string> tool_names;
  std::unordered_map<std::uint32_t, std::string> tool_arguments;
  std::unordered_set<std::uint32_t> tool_blocks_with_deltas;

  // Hosted web searches by server_tool_use id and by block.
  KeyIndexMap web_search_block_by_id;
  std::unordered_map<std::uint32_t, std::string> web_search_id_by_block;
  KeyIndexMap web_search_result_index_by_id;
  std::unordered_set<std::string> recorded_web_search_ids;
  std::unordered_set<std::string> web_search_inputs_sent;
  std::unordered_map<std::string, boost::json::array> web_search_results_by_id;
  std::unordered_map<std::string, boost::json::value> web_search_errors_by_id;
  std::unordered_set<std::string> web_search_result_urls;

  // Reasoning: item id to thinking block, block to the item as announced (removed when done), and
  // block to the reasoning text sent so far.
  KeyIndexMap reasoning_block_by_item_id;
  std::unordered_map<std::uint32_t, boost::json::value> reasoning_items;
  std::unordered_map<std::uint32_t, std::string> reasoning_text;

  // The next content block index; starts at 0.
  std::uint32_t next_block_index = 0;
  // "message_start" went out.
  bool message_started = false;
  // A function_call tool_use block was started (the "tool_use" stop reason).
  bool emitted_tool_use = false;
  // A hosted web search was seen while the client declared the tool: output text is held in
  // `buffered_citations` until its part can go out whole, with its url citations as links.
  bool citation_buffering = false;
  // An output-bearing event was handled (needed for a clean end of an unterminated stream).
  bool received_output = false;
  // The terminal sequence went out; no further event is handled.
  bool finished = false;
};

}  // namespace vevodaz::proxy::providers::streaming_responses
