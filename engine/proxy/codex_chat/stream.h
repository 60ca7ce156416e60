// A Chat Completions event stream turned into a Responses event stream for Codex as it arrives.
//
//   // The handler's form: the converted body, pulled by the task that writes the response.
//   std::shared_ptr<BodyStream> body =
//       streaming_codex_chat::create_responses_sse_stream_from_chat_with_context(std::move(upstream), tools);
//
//   // The push parser underneath.
//   streaming_codex_chat::ChatToResponsesState state(tools);
//   for (auto chunk : upstream) for (auto& frame : state.feed(chunk)) send(frame);
//   for (auto& frame : state.finish()) send(frame);      // or fail(cause) on a read error
//
// Output, one frame per item (codex_responses_sse.h): "response.created" and
// "response.in_progress"; the added, delta and done events of a reasoning item, a message item and
// each call item (function, custom tool, tool search), output indexes handed out in opening order;
// then exactly one terminal event, after which nothing is read or sent:
// - "response.completed": "[DONE]", or the upstream ended after a finish reason; status
//   "incomplete" with {"reason":"max_output_tokens"} for finish reason "length" and for an answer
//   cut off after substantive output; on a compaction turn the summary as a compaction item, or
//   "response.incomplete" with the turn's reason;
// - "response.failed" {"message", "type"}: an error chunk (an "error" event, or a non-null
//   "error" member; mapped as `chat_error_to_response_error` maps it, a non-string "code" as its
//   JSON text), "stream_error" for a read error ("Stream error: <cause>") or an event past the
//   cap ("Stream error: upstream event larger than <cap> bytes"), "stream_truncated" when the
//   upstream ended with nothing worth keeping, "upstream_tool_call_dropped" when every call
//   lacked a name, "compaction_summary_empty" for a compaction turn without summary text.
// Blocks whose data is not JSON are skipped; a last block without its blank line is still read.
//
// Calls are announced in Chat index order as soon as they have an id and a name (so a call whose
// index comes later waits for the earlier ones); a call's reasoning is the reasoning seen before
// and while it streams. Ids as codex_response_items.h makes them: an answer whose chunks carry no
// id keeps the fresh response id it was created with. The state owns everything it holds; one
// task drives it at a time. Work per chunk is proportional to the chunk and the number of calls.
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
#include "engine/proxy/providers/inline_think.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::streaming_codex_chat {

// The "stream_truncated" message of an upstream that ended before anything worth keeping.
inline constexpr std::string_view kTruncatedMessage =
    "Upstream Chat Completions stream ended before sending finish_reason";

class ChatToResponsesState {
 public:
  // `response_id` until a chunk carries a non-empty id: a fresh one unless given (tests fix it).
  // An empty "id" never replaces it, so one answer keeps one id.
  explicit ChatToResponsesState(codex::CodexToolContext tools, std::optional<std::string> response_id = std::nullopt,
                                std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

  // The next upstream bytes (any boundary): the frames they complete, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // The upstream ended: the last unterminated block, then the closing frames.
  std::vector<std::string> finish();
  // The upstream failed with `cause`: one "response.failed" of type "stream_error".
  std::vector<std::string> fail(std::string_view cause);
  // Yes once the terminal event is out (or nothing more may be sent).
  bool ended() const { return finished_; }

  // One parsed Chat chunk: the frames it causes (the driver's per-chunk step; exposed for tests).
  std::vector<std::string> handle_chat_chunk(const boost::json::value& chunk);
  // Closes every open item and sends the terminal event; nothing once finished.
  std::vector<std::string> finalize();

 private:
  struct TextItemState {
    std::string item_id;
    std::string text;
    std::optional<std::uint32_t> output_index;
    bool started = false;
    bool done = false;
  };
  struct ToolCallState {
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string arguments;
    std::string reasoning;
    std::optional<boost::json::object> extra_content;
    std::optional<std::uint32_t> output_index;
    bool added = false;
    bool done = false;
  };

  void handle_block(std::string_view block, std::vector<std::string>& out);
  void ensure_response_started(std::vector<std::string>& out);
  void push_reasoning_delta(std::string_view text, std::vector<std::string>& out);
  void finalize_reasoning(std::vector<std::string>& out);
  void emit_inline_think_parts(inline_think::InlineThinkOutput parts, std::vector<std::string>& out);
  void handle_tool_call_deltas(const boost::json::array& deltas, std::vector<std::string>& out);
  void announce_ready_calls(std::vector<std::string>& out);
  void announce(std::uint64_t index, ToolCallState& call, std::vector<std::string>& out);
  void complete_call(std::uint64_t index, ToolCallState& call, std::vector<std::string>& out);
  std::string failed_event(std::string_view message, std::string_view error_type);
  std::string failed_event_with_error(boost::json::value error);
  boost::json::array completed_output_items() const;
  bool has_substantive_output() const;
  boost::json::object base_response(std::string_view status, boost::json::array output) const;

  codex::CodexToolContext tools_;
  std::size_t max_pending_event_bytes_;
  sse::SseBuffer sse_buffer_;
  std::string response_id_;
  std::string model_;
  std::uint64_t created_at_ = 0;
  TextItemState message_;
  TextItemState reasoning_;
  inline_think::InlineThinkSplitter think_splitter_;
  std::vector<std::pair<std::uint32_t, boost::json::value>> output_items_;
  std::optional<std::string> finish_reason_;
  std::optional<boost::json::object> usage_;
  std::map<std::uint64_t, ToolCallState> tool_calls_;
  std::uint64_t announce_cursor_ = 0;
  std::uint64_t dropped_tool_calls_ = 0;
  std::uint32_t next_output_index_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

// The converted stream over an upstream Chat body (see stream_pull.h for how it is pulled).
std::shared_ptr<BodyStream> create_responses_sse_stream_from_chat_with_context(
    std::shared_ptr<BodyStream> upstream, codex::CodexToolContext tools,
    std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

}  // namespace vevodaz::proxy::providers::streaming_codex_chat
