// A Gemini streamGenerateContent event stream turned into an Anthropic Messages event stream, and
// the assistant turn it carried recorded in the shadow store for the next request.
//
//   // The handler's form: the converted body, pulled by the task that writes the response.
//   auto body = streaming_gemini::create_anthropic_sse_stream_from_gemini(
//       std::move(upstream), state.gemini_shadow, provider.id, session_id, hints);
//
//   // The push parser underneath.
//   streaming_gemini::GeminiToAnthropicConverter converter(store, provider_id, session_id, hints);
//   for (auto chunk : upstream) for (auto& frame : converter.feed(chunk)) send(frame);
//   for (auto& frame : converter.finish()) send(frame);
//
// Output, one "event: <type>\ndata: <compact JSON>\n\n" frame per item: message_start (id and
// model from the first chunk that names them, usage of the chunk that started it), at most one
// text block at index 0 streamed as it arrives (Gemini sends either increments or cumulative
// snapshots; a chunk that begins with everything sent so far counts as a snapshot), then, once the
// upstream has ended, the tool_use blocks (each with its whole arguments in one delta),
// message_delta with the stop reason and the last usage seen, and message_stop. Thought parts
// never reach the client; their signatures go only to the shadow store. A blocked prompt with no
// text answers the block reason as text, with the stop reason "refusal".
//
// Calls may be repeated, refined or given an id by later chunks; they are merged into one list
// (`merge_tool_call_snapshots`) so that each call ends up once and always with an id.
//
// How a stream can end:
// - the upstream ends: a last event without its blank line is still read, then the closing events;
//   the turn is recorded (text, its thought signature, the calls) when the converter has a store,
//   a provider id and a session id.
// - an upstream read error, or one event growing past the cap without its blank line: no more
//   frames; the body ends with a read error carrying the cause (`take_error`), so the client sees a
//   cut stream, never a whole one. Nothing is recorded.
// Blocks that are not JSON, have no data line or hold "[DONE]" are skipped. The converter writes no
// log; it never fails and never blocks; one task drives it at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/claude_gemini/shadow.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::streaming_gemini {

// The most an unfinished upstream event may hold, as the relay caps it (64 MiB).
inline constexpr std::size_t kMaxPendingEventBytes = 67'108'864;

// The function calls of one chunk's parts, in part order, their arguments repaired against
// `hints` (the parts themselves are not changed). A call's id is its non-empty text "id"; its
// name its text "name" or empty; its args any JSON value ({} when absent); its signature the
// part's text "thoughtSignature", or "thought_signature" when the former is absent.
std::vector<GeminiToolCallMeta> extract_tool_calls(const boost::json::array& parts,
                                                   const transform::ToolSchemaHints* hints);

// Merges one chunk's calls into the stream's list. A call with an id replaces the entry with the
// same id, else a synthetic-id entry at the call's position in its chunk, else is appended. A call
// without an id replaces the entry at its position only when that entry has a synthetic or no id
// and the same name (a repeated snapshot of one call); otherwise it is appended under a new
// synthetic id, so a second call is never lost. A replacing call keeps the old id when it has
// none and the old signature when it has none. Afterwards every entry has an id.
void merge_tool_call_snapshots(std::vector<GeminiToolCallMeta>& accumulated, std::vector<GeminiToolCallMeta> incoming);

// The signature of the chunk's text: from the last part that has a "text" member and no
// "functionCall", the first text signature found walking backwards; none when none.
std::optional<std::string> extract_text_thought_signature(const boost::json::array& parts);

// The Gemini parts of the finished turn: a text part (with the signature) when there is text or a
// signature, then one functionCall part per call (with its signature). May be empty.
boost::json::array build_shadow_assistant_parts(std::optional<std::string_view> text,
                                                std::optional<std::string_view> thought_signature,
                                                const std::vector<GeminiToolCallMeta>& calls);

class GeminiToAnthropicConverter {
 public:
  // The turn is recorded only when `store`, `provider_id` and `session_id` are all given.
  GeminiToAnthropicConverter(std::shared_ptr<GeminiShadowStore> store, std::optional<std::string> provider_id,
                             std::optional<std::string> session_id, std::optional<transform::ToolSchemaHints> hints,
                             std::size_t max_pending_event_bytes = kMaxPendingEventBytes);

  // Converts the next upstream bytes (any boundary); returns the frames they complete, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // The upstream ended normally: the closing frames.
  std::vector<std::string> finish();
  // The upstream failed with `cause`: no frame; `take_error` then gives the cause.
  std::vector<std::string> fail(std::string_view cause);
  // Once: the cause the body must end with, after a read error or an oversized event.
  std::optional<std::string> take_error();

  bool ended() const { return ended_; }

 private:
  void handle_block(std::string_view block, std::vector<std::string>& out);
  void handle_chunk(boost::json::object& chunk, std::vector<std::string>& out);
  void emit_text(std::string_view delta, std::vector<std::string>& out);

  std::shared_ptr<GeminiShadowStore> store_;
  std::optional<std::string> provider_id_;
  std::optional<std::string> session_id_;
  std::optional<transform::ToolSchemaHints> hints_;
  std::size_t max_pending_event_bytes_;
  sse::SseBuffer sse_buffer_;
  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
  bool message_start_sent_ = false;
  std::optional<boost::json::object> usage_metadata_;
  std::optional<std::string> safety_message_;
  std::optional<std::string> finish_reason_;
  std::string accumulated_text_;
  std::optional<unsigned> text_block_index_;
  unsigned next_block_index_ = 0;
  bool text_block_open_ = false;
  std::vector<GeminiToolCallMeta> tool_calls_;
  std::optional<std::string> text_thought_signature_;
  std::optional<std::string> error_;
  bool ended_ = false;
};

// The converter over an upstream body: one frame per `next()`, the upstream read only when no
// frame is waiting; a read error or an oversized event ends the body with a read error.
std::shared_ptr<BodyStream> create_anthropic_sse_stream_from_gemini(
    std::shared_ptr<BodyStream> upstream, std::shared_ptr<GeminiShadowStore> store,
    std::optional<std::string> provider_id, std::optional<std::string> session_id,
    std::optional<transform::ToolSchemaHints> hints);

}  // namespace vevodaz::proxy::providers::streaming_gemini
