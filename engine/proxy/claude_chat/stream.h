// A Chat Completions event stream turned into an Anthropic Messages event stream as it arrives.
//
//   // The handler's form: the converted body, pulled by the task that writes the response.
//   std::shared_ptr<BodyStream> body = streaming::create_anthropic_sse_stream(std::move(answer).bytes_stream());
//
//   // The push parser underneath, for callers that hold the bytes themselves.
//   streaming::ChatToAnthropicConverter converter;
//   for (auto chunk : upstream) for (auto& frame : converter.feed(chunk)) send(frame);
//   for (auto& frame : converter.finish()) send(frame);     // or fail(error_text) on a read error
//
// Output: one frame "event: <type>\ndata: <compact JSON>\n\n" per item: "message_start", text,
// thinking and tool_use blocks with their deltas and stops, one "message_delta" with the stop
// reason and usage, "message_stop". The "message_delta" is held back until the stream ends ("[DONE]"
// or the end of the upstream), so usage sent after the finish reason still reaches it.
//
// Tool-use blocks stay open until the stream ends, not only until the finish reason: some upstreams
// send a call's last argument fragments after it, and a client reading a block's deltas after its
// stop would lose them (Claude Code keeps the arguments unparsed).
//
// How a stream can end:
// - "[DONE]": the open blocks close, the held "message_delta" (if any) and "message_stop" follow;
//   the upstream is not read any further. A "[DONE]" before any answer still opens the message
//   with its "message_start", so the client never sees a stream without one.
// - the upstream ends after a finish reason: the same closing events.
// - the upstream ends with neither a finish reason nor "[DONE]": the answer was cut, so the client
//   gets an "error" event of type "stream_truncated" and no "message_stop"; a cut answer never
//   looks whole. A last event that lacks its blank line is still read before this is decided.
// - an upstream read error: an "error" event of type "stream_error" ("Stream error: <cause>").
// - one event grows past `kMaxPendingEventBytes` without its blank line: an "error" event of type
//   "stream_error"; the upstream is not read any further.
// After an "error" event nothing follows. The converter knows nothing of the provider, the model
// asked for or the client: everything it emits comes from the upstream. It never fails and never
// blocks; one task drives it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/proxy/claude_chat/stream_chunk.h"
#include "engine/proxy/claude_chat/stream_events.h"
#include "engine/proxy/claude_chat/stream_tool_blocks.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/providers/inline_think.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::streaming {

// The most an unfinished upstream event may hold, as the relay caps it (64 MiB).
inline constexpr std::size_t kMaxPendingEventBytes = 67'108'864;

// The "stream_truncated" message of an upstream that ended mid-answer.
inline constexpr std::string_view kTruncatedMessage =
    "Chat Completions upstream stream ended before a finish reason or [DONE]";

class ChatToAnthropicConverter {
 public:
  explicit ChatToAnthropicConverter(std::size_t max_pending_event_bytes = kMaxPendingEventBytes);

  // Converts the next upstream bytes (any boundary); returns the frames they complete, in order.
  // After the converter has ended, further bytes are ignored.
  std::vector<std::string> feed(std::string_view bytes);
  // The upstream ended normally: the closing frames (see the header comment).
  std::vector<std::string> finish();
  // The upstream failed with `cause` (the whole cause chain): the frames that end the stream.
  std::vector<std::string> fail(std::string_view cause);

  // Yes once the output is complete: "[DONE]" seen, the event cap hit, `finish` or `fail` run.
  bool ended() const { return ended_; }

 private:
  struct PendingMessageDelta {
    std::optional<std::string> stop_reason;
    std::optional<boost::json::object> usage;
  };

  void handle_block(std::string_view block, std::vector<std::string>& out);
  void handle_chunk(const OpenAIStreamChunk& chunk, std::vector<std::string>& out);
  void finish_reason(std::string_view reason, const std::optional<boost::json::object>& chunk_usage,
                     std::vector<std::string>& out);
  void start_message(const std::optional<boost::json::object>& chunk_usage, std::vector<std::string>& out);
  void emit_splitter_output(inline_think::InlineThinkOutput output, std::vector<std::string>& out);
  void close_current_block(std::vector<std::string>& out);
  void emit_message_end(std::string_view log_suffix, std::vector<std::string>& out);
  void done(std::vector<std::string>& out);

  std::size_t max_pending_event_bytes_;
  sse::SseBuffer sse_buffer_;
  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
  bool message_started_ = false;
  bool finish_handled_ = false;
  bool ended_ = false;
  BlockBookkeeping blocks_;
  std::map<std::uint64_t, ToolBlockState> tool_blocks_;
  inline_think::InlineThinkSplitter think_splitter_;
  std::optional<boost::json::object> latest_usage_;
  std::optional<PendingMessageDelta> pending_message_delta_;
};

// The converter over an upstream body: each `next()` hands out one frame, reading the upstream
// only when no converted frame is waiting, so the upstream is read no faster than the client
// takes frames. Nothing is read before the first `next()`. The result never yields a read error:
// upstream failures become an "error" event and the end. After "[DONE]" or an error the upstream
// is released unread; dropping the result drops the upstream with it.
std::shared_ptr<BodyStream> create_anthropic_sse_stream(std::shared_ptr<BodyStream> upstream,
                                                         std::size_t max_pending_event_bytes = kMaxPendingEventBytes);

}  // namespace vevodaz::proxy::providers::streaming
