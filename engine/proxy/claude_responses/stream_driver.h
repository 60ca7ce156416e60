// A Claude client's streamed answer from an OpenAI Responses upstream: the upstream body (an event
// stream, or one whole Responses JSON document) turned into the Anthropic Messages event stream.
//
//   // The handler's form: the converted body, pulled by the task that writes the response.
//   std::shared_ptr<BodyStream> body = streaming_responses::create_anthropic_sse_stream_from_responses_with_web_search_options(
//       std::move(answer).bytes_stream(), web_search_tool_name, web_search_max_uses);
//
//   // The push parser underneath, for callers that hold the bytes themselves.
//   streaming_responses::ResponsesToAnthropicConverter converter(std::nullopt, std::nullopt);
//   for (auto chunk : upstream) for (auto& frame : converter.feed(chunk)) send(frame);
//   for (auto& frame : converter.finish()) send(frame);     // or fail(error_text) on a read error
//
// Reading. The body is cut into server-sent-event blocks; a block's "event:" line names the event
// (else its data's "type"), its "data:" lines joined by line feeds are the event's JSON. Blocks
// without data, and data that is not JSON, are skipped. Each event goes to one
// `ResponsesToAnthropicState` (claude_responses/stream_state.h); the closing "message_delta" and
// "message_stop" follow the frames of the event that ended the message. A body whose text starts
// with "{" or "[" (after white space) before its first event is one JSON document: it is held until the upstream ends,
// then replayed whole (claude_responses/stream_whole.h). A last event without its blank line is still
// read at the end.
//
// Ordering. Every frame then passes the web-search ordering stage (claude_responses/stream_order.h),
// which keeps a hosted search's result right behind its call.
//
// How a stream ends (after an "error" frame nothing follows):
// - the message is closed ("message_stop") or an upstream error event is sent: the stream ends at
//   once and the upstream is released unread, even if it stays open;
// - the upstream ends without a terminal event: the state closes the message as cut at the token
//   limit, or sends "stream_truncated";
// - an upstream read error: "stream_error" ("Stream error: <cause>");
// - a whole body that is not JSON: "response_parse_error" ("Invalid JSON response from Responses
//   upstream: <parser error>");
// - an unfinished event or a whole body past the cap, or frames held past the cap: "stream_error".
// The converter never fails and never blocks; one task drives it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/claude_responses/stream_order.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::streaming_responses {

class ResponsesToAnthropicConverter {
 public:
  // `web_search_tool_name`: the client's hosted web-search tool, "web_search" when absent or
  // empty; `max_uses` its limit. `max_pending_bytes` caps the unfinished event (or the whole body)
  // and, apart, the frames held by the ordering stage.
  ResponsesToAnthropicConverter(std::optional<std::string_view> web_search_tool_name,
                                std::optional<std::uint64_t> max_uses,
                                std::size_t max_pending_bytes = streaming::kMaxPendingEventBytes);

  // Converts the next upstream bytes (any boundary); returns the frames they complete, in order.
  // After the converter has ended, further bytes are ignored.
  std::vector<std::string> feed(std::string_view bytes);
  // The upstream ended normally: the frames that end the stream.
  std::vector<std::string> finish();
  // The upstream failed with `cause`: the frames that end the stream.
  std::vector<std::string> fail(std::string_view cause);
  // Yes once the output is complete; the upstream is then of no further use.
  bool ended() const { return order_.ended(); }

 private:
  // No event yet, and the pending text (white space aside) opens as a JSON document.
  bool whole_body();
  void handle_block(std::string_view block, std::vector<std::string>& out);
  void pass(Frames& frames, std::vector<std::string>& out);
  void end_inner(std::vector<std::string>& out);
  void finish_whole_body(std::vector<std::string>& out);

  std::size_t max_pending_bytes_;
  sse::SseBuffer buffer_;
  ResponsesToAnthropicState state_;
  WebSearchResultOrder order_;
  Frames frames_;
  // The pending text was a whole JSON body at the last push.
  bool holding_whole_body_ = false;
  // A block with data went to the state: the body is an event stream, and a later line that
  // starts with "{" is part of it, not a JSON body.
  bool event_seen_ = false;
};

// The converter over an upstream body (stream_pull.h's pull adapter): each `next()` hands out one
// frame, reading the upstream only when no converted frame waits; nothing is read before the first
// `next()`. It never yields a read error. Once the stream has ended the upstream is released
// unread; dropping the result drops the upstream with it.
std::shared_ptr<BodyStream> create_anthropic_sse_stream_from_responses_with_web_search_options(
    std::shared_ptr<BodyStream> upstream, std::optional<std::string_view> web_search_tool_name,
    std::optional<std::uint64_t> max_uses, std::size_t max_pending_bytes = streaming::kMaxPendingEventBytes);

}  // namespace vevodaz::proxy::providers::streaming_responses
