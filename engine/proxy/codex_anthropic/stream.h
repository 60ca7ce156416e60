// An Anthropic Messages event stream turned into a Responses event stream for Codex as it arrives,
// and the replay of a whole Anthropic message as the events a stream would have produced.
//
//   // The handler's form: the converted body, pulled by the task that writes the response.
//   std::shared_ptr<BodyStream> body =
//       streaming_codex_anthropic::create_responses_sse_stream_from_anthropic_with_context(std::move(upstream), tools);
//   // A whole message for a client that asked for a stream.
//   std::vector<std::string> frames = streaming_codex_anthropic::responses_sse_events_from_anthropic_message(message, tools);
//
//   // The push parser underneath.
//   streaming_codex_anthropic::AnthropicToResponsesState state(tools);
//   for (auto chunk : upstream) for (auto& frame : state.feed(chunk)) send(frame);
//   for (auto& frame : state.finish()) send(frame);      // or fail(cause) on a read error
//
// Output (codex_responses_sse.h): "response.created" and "response.in_progress"; per converted
// content block, in the order blocks start, one item with its added, delta and done events: a
// message item per text block, a reasoning item per thinking or redacted_thinking block (a signed
// one carries the block back to Codex in "encrypted_content", codex_anthropic/input.h;
// an unsigned one is finished with its summary alone), the call item of its Responses tool kind
// per tool_use block (no argument deltas for "Read" and custom tools). Output lists are sorted by
// output index whatever order blocks close in. Then exactly one terminal event, after which
// nothing is read or sent:
// - "response.completed" at message_stop, or when the upstream ends after a stop reason; status
//   and usage as codex_anthropic/response.h maps them; an answer cut off after content
//   is "incomplete" ("max_output_tokens") and its open tool calls close "incomplete" without their
//   arguments' done event; on a compaction turn the summary as a compaction item, or
//   "response.incomplete" with the turn's reason;
// - "response.failed" {"message"[, "type"]}: an upstream error event (its message and type);
//   "stream_error" for a read error ("Stream error: <cause>") or an event, or a JSON body, past the
//   cap ("Stream error: upstream event larger than <cap> bytes"); "stream_truncated" when the
//   upstream ended with nothing worth keeping; "compaction_summary_empty"; "invalid_response" for
//   a JSON body that is not an object.
// A body that is one JSON document (its text starts with "{" or "[" before any event) is held (within the cap) until the upstream ends and then
// replayed. Malformed blocks, unknown events and bad indexes are skipped.
//
// Ids as codex_response_items.h makes them; an answer without an id keeps the fresh response id it
// was created with. The state owns what it holds; one task drives it at a time. Work per delta is
// proportional to the delta.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::streaming_codex_anthropic {

// The "stream_truncated" message of an upstream that ended before anything worth keeping.
inline constexpr std::string_view kTruncatedMessage = "Upstream Anthropic stream ended before message_stop";

// The message and type of an upstream error value (its "error" member, or the value itself).
struct AnthropicSseError {
  std::string message;
  std::optional<std::string> type;
};
AnthropicSseError extract_anthropic_sse_error(const boost::json::value& value);

class AnthropicToResponsesState {
 public:
  // `response_id` until a message_start carries an id: a fresh one unless given (tests fix it).
  explicit AnthropicToResponsesState(codex::CodexToolContext tools,
                                     std::optional<std::string> response_id = std::nullopt,
                                     std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

  // The next upstream bytes (any boundary): the frames they complete, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // The upstream ended: a held JSON body replayed, or the last unterminated block, then the end.
  std::vector<std::string> finish();
  // The upstream failed with `cause`: one "response.failed" of type "stream_error".
  std::vector<std::string> fail(std::string_view cause);
  // Yes once the terminal event is out.
  bool ended() const { return finished_; }

  // The frames of one whole message (the replay); the state must be fresh.
  std::vector<std::string> replay(const boost::json::value& message);

 private:
  enum class BlockKind { Text, ToolUse, Reasoning };
  struct BlockState {
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string text;
    std::string initial_arguments;
    boost::json::object block;
    std::uint32_t output_index = 0;
    bool summary_part_added = false;
    bool closed = false;
    BlockKind kind = BlockKind::Text;
  };

  // One event block; true when it was an upstream error (reading stops).
  bool process_block(std::string_view block, std::vector<std::string>& out);
  void handle_message_start(const boost::json::value* message, std::vector<std::string>& out);
  void handle_message_delta(const boost::json::object& event);
  void start_block(std::uint64_t index, boost::json::object block, std::vector<std::string>& out);
  void handle_delta(std::uint64_t index, const boost::json::value* delta, std::vector<std::string>& out);
  void close_block(std::uint64_t index, std::vector<std::string>& out);
  void finalize(std::vector<std::string>& out);
  void failed_event(std::string_view message, std::optional<std::string_view> type, std::vector<std::string>& out);
  void ensure_response_started(std::vector<std::string>& out);
  void merge_usage(const boost::json::value* usage);
  boost::json::object base_response(std::string_view status, boost::json::array output) const;
  boost::json::array sorted_output_items() const;
  bool has_substantive_output() const;

  codex::CodexToolContext tools_;
  std::size_t max_pending_event_bytes_;
  sse::SseBuffer sse_buffer_;
  std::string response_id_;
  std::string model_;
  std::vector<std::pair<std::uint32_t, boost::json::value>> output_items_;
  boost::json::object usage_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, BlockState> blocks_;
  std::uint32_t next_output_index_ = 0;
  bool started_ = false;
  // A block with data was read: the body is an event stream, never a JSON document.
  bool event_seen_ = false;
  bool finished_ = false;
  bool incomplete_ = false;
};

// The converted stream over an upstream Anthropic body (see stream_pull.h for how it is pulled).
std::shared_ptr<BodyStream> create_responses_sse_stream_from_anthropic_with_context(
    std::shared_ptr<BodyStream> upstream, codex::CodexToolContext tools,
    std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

// The frames streaming `message` would have produced: a non-object gives one "response.failed" of
// type "invalid_response", an error envelope one "response.failed" with its message and type.
std::vector<std::string> responses_sse_events_from_anthropic_message(const boost::json::value& message,
                                                                     codex::CodexToolContext tools);

}  // namespace vevodaz::proxy::providers::streaming_codex_anthropic
