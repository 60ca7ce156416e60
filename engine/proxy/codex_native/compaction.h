// Codex context compaction through upstreams that cannot read Codex's compaction items.
//
// Codex asks for a compaction with a turn whose "input" holds a "compaction_trigger" item, keeps
// the "compaction" item the answer carries, and sends it back in place of the history it
// replaces. Only the official upstream can read its own items; for every other upstream the
// proxy makes its own: the summary the upstream wrote, carried in plain sight inside the item's
// "encrypted_content" behind a marker, so any later turn, any upstream and a restarted proxy can
// replay it without a store.
//
//   up:   user_message_item(std::string(kCompactionPrompt))        // in place of the trigger
//         user_message_item(*compaction_item_replay_text(item))    // in place of a compaction item
//   down: std::string summary = summary_from_output_items(output);
//         boost::json::object item = compaction_output_item(summary);
//
// Carrier: "vevodaz-compaction-v1:" and the summary's UTF-8 in URL-safe Base64 without padding,
// read strictly (no padding, no "+" or "/", no spare bits): anything else, or bytes that are not
// UTF-8, is not ours and replays as `kUnreadableSummaryText`. Pure functions; nothing here logs or
// fails; the only outside source is the random id of a new item.
//
// Upstreams that speak Responses themselves get whole-request rewrites and an answer filter:
//
//   forwarder, official upstream:  scrub_vevodaz_state_for_official(body);
//   forwarder, any other one:      prepare_native_third_party_request(body);
//   after its 400 to a compaction: if (auto retry = compaction_retry_without_tool_choice(sent_by_codex)) ...
//   handler, 2xx event stream of a compaction turn:
//       std::shared_ptr<BodyStream> body = create_native_compaction_sse_stream(std::move(upstream));
//
// The filter passes the upstream's events on and, in place of its "response.completed", sends our
// own compaction item ("response.output_item.done") and the completed response listing it last;
// an incomplete turn becomes "response.incomplete" and one without any text "response.failed"
// ("compaction_summary_empty").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/providers/sse_block_filter.h"

namespace vevodaz::proxy {
class BodyStream;
}  // namespace vevodaz::proxy

namespace vevodaz::proxy::providers::codex_compaction {

// The marker in front of an own item's carrier text.
inline constexpr std::string_view kCompactionMarker = "vevodaz-compaction-v1:";

// The user text sent in place of a compaction trigger (426 characters, ends in a line feed).
inline constexpr std::string_view kCompactionPrompt =
    "You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another LLM that will "
    "resume the task.\n"
    "\n"
    "Include:\n"
    "- Current progress and key decisions made\n"
    "- Important context, constraints, or user preferences\n"
    "- What remains to be done (clear next steps)\n"
    "- Any critical data, examples, or references needed to continue\n"
    "\n"
    "Be concise, structured, and focused on helping the next LLM seamlessly continue the work.\n";

// The line in front of a replayed summary (399 characters, no line feed).
inline constexpr std::string_view kHandoffPreface =
    "Another language model started to solve this problem and produced a summary of its thinking process. You "
    "also have access to the state of the tools that were used by that language model. Use this to build on the "
    "work that has already been done and avoid duplicating work. Here is the summary produced by the other "
    "language model, use the information in this summary to assist with your own analysis:";

// What stands for a compaction item whose summary this proxy cannot read (94 characters).
inline constexpr std::string_view kUnreadableSummaryText =
    "[earlier conversation was compacted; the summary is stored in a format this model cannot read]";

// True for "compaction", "compaction_summary" and "context_compaction".
bool is_compaction_item_type(std::string_view type);

// {"type":"message","role":"user","content":[{"type":"input_text","text": text}]}.
boost::json::object user_message_item(std::string_view text);

// The carrier text of a summary.
std::string encode_compaction_summary(std::string_view summary);

// The summary in a carrier text; none without the marker, for Base64 that is not strictly
// URL-safe and unpadded, or for bytes that are not UTF-8.
std::optional<std::string> decode_compaction_summary(std::string_view text);

// The summary of an own compaction item (a compaction item type and a carrier in a non-empty
// "encrypted_content" that decodes); none for any other item.
std::optional<std::string> own_compaction_summary(const boost::json::value& item);

// {"type":"compaction","id":"cmp_" and 32 lower-case hex digits of a new random UUID,
// "encrypted_content": the carrier}.
boost::json::object compaction_output_item(std::string_view summary);

// The summary an upstream wrote into its answer: of every "message" item, the "output_text" parts'
// texts, each trimmed, blank ones dropped, joined by "\n\n"; empty when there is none.
std::string summary_from_output_items(std::span<const boost::json::value> items);

// The text a compaction item stands for upstream: none when "encrypted_content" is missing, not a
// string or empty; `kHandoffPreface`, "\n" and the summary when it decodes; else
// `kUnreadableSummaryText`. The item's "type" is not looked at.
std::optional<std::string> compaction_item_replay_text(const boost::json::value& item);

// The Responses "incomplete_details" reason of a compaction turn that ended with the upstream's
// finish or stop `reason` (trimmed; compared with ASCII letters lower-cased): none for a normal
// end ("stop", "end_turn", "stop_sequence") and a blank or absent reason; "max_output_tokens" for
// "length", "max_tokens", "model_context_window_exceeded"; "content_filter" for "refusal",
// "sensitive", "content_filter"; any other reason trimmed, its case kept.
std::optional<std::string> compaction_incomplete_reason(std::optional<std::string_view> reason);

// True for a compaction item that is not our own (the official upstream's, or damaged).
bool is_unrecognized_compaction_item(const boost::json::value& item);

// Removes the item's "id" when `item_type` is one whose ids the official upstream checks and the
// id is not a string with that type's prefix ("msg_", "rs_", "amsg_", "fc_", "ctc_", "ws_",
// "tsc_" for "message", "reasoning", "agent_message", "function_call", "custom_tool_call",
// "web_search_call", "tool_search_call"); the last member moves into its place. True when removed.
bool strip_mismatched_item_id(boost::json::value& item, std::string_view item_type);

// --- Upstreams that speak Responses natively ---
//
// The request rewrites change `body` in place and return whether anything changed; a body that is
// not an object, or whose "input" is not an array, comes back false and unchanged.

// For the official upstream: own compaction items become user messages with their replay text;
// reasoning items are dropped when their "encrypted_content" starts with "vevodaz-" (carried for
// other upstreams) or, in a request that does not store its responses ("store" not true), when
// they have no usable "encrypted_content"; every other item loses an id of a form that upstream
// refuses (`strip_mismatched_item_id`).
bool scrub_vevodaz_state_for_official(boost::json::value& body);

// For every other native upstream: a trigger becomes the user message of `kCompactionPrompt` and
// an own compaction item the user message of its replay text; other items (compaction items that
// are not ours included) are kept. When a trigger was replaced, "tool_choice" becomes "none" if
// the body has "tools" (else "tool_choice" and "parallel_tool_calls" go), and "text"'s "format"
// goes ("text" too when nothing else is left in it).
bool prepare_native_third_party_request(boost::json::value& body);

// For a compaction turn a non-official upstream refused: `body` as Codex sent it, rewritten as
// above and without "tool_choice", for one retry; none when it has no trigger or no "tools" (the
// refusal stands). `body` is not changed.
std::optional<boost::json::value> compaction_retry_without_tool_choice(const boost::json::value& body);

// The per-response state of the answer filter: the items of the upstream's
// "response.output_item.done" events that can hold summary text, and one more than the highest
// output index those events named.
class NativeCompactionState {
 public:
  // One server-sent-event block (without its blank line): the frames to send in its place, one
  // or two. Blocks that are not JSON, and events other than "response.output_item.done" and
  // "response.completed", leave as received.
  std::vector<std::string> handle_block(std::string_view block);

  std::uint64_t next_output_index() const { return next_output_index_; }

 private:
  std::vector<boost::json::value> output_items_;
  std::uint64_t next_output_index_ = 0;
};

// The push core of the answer filter (stream_pull.h): blank blocks are not sent; a last block
// without its blank line still is handled. A read error is passed on as the body's read error
// after the blocks already complete (the unfinished rest is dropped); an unfinished event past
// the cap ends the stream the same way with "upstream event larger than <n> bytes".
class NativeCompactionFilter final : public sse_block_filter::BlockFilter {
 public:
  // Capped at the converters' limit for one unfinished event (claude_chat/stream.h).
  NativeCompactionFilter();
  explicit NativeCompactionFilter(std::size_t max_pending_event_bytes);

 protected:
  void handle(std::string_view block, std::vector<std::string>& out) override;

 private:
  NativeCompactionState state_;
};

std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> upstream);
std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> upstream,
                                                                std::size_t max_pending_event_bytes);

}  // namespace vevodaz::proxy::providers::codex_compaction
