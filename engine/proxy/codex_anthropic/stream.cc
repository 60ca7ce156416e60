/*
 * Converts an Anthropic event stream into Responses events as bytes arrive, and can also replay a
 * whole message as events. feed() cuts the bytes into event blocks and process_block() passes each
 * to a handler; finish() deals with what is left when the upstream ends, and fail() reports a
 * broken one. Each content block is opened, extended by deltas and closed under its upstream
 * index, and closed items are gathered for the final response. finalize() or failed_event() sends
 * the last event and sets finished_, after which feed, finish and fail give no more. The replay
 * drives the same handlers, so both paths build their items alike.
 */
#include "engine/proxy/codex_anthropic/stream.h"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/codex_anthropic/response.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/codex_response_items.h"
#include "engine/proxy/providers/codex_responses_sse.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::streaming_codex_anthropic {
namespace {

namespace json = boost::json;
namespace sse_out = codex_responses_sse;
using namespace transform_codex_chat;
using transform_codex_anthropic::build_responses_usage_from_anthropic;

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Accepts null and gives null for a non-object, so lookups can be nested without a check at each
// level.
const json::value* member(const json::value* value, std::string_view key) {
  const json::object* object = value != nullptr ? value->if_object() : nullptr;
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// A missing member and a non-string both read as empty. Callers that must tell them from a real
// empty string test the value themselves.
std::string_view string_or_empty(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// An index of -1, 1.0 or "0" gives none, and the event's block handling is then skipped.
std::optional<std::uint64_t> non_negative_integer(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// A body that is one JSON document rather than an event stream.
bool looks_like_json(std::string_view text) {
  // Looks at the first character only. An array counts as well: it is then parsed as a document,
  // and the replay reports it as a non-object body.
  text = trim_unicode_whitespace_start(text);
  return text.starts_with('{') || text.starts_with('[');
}

// A value the writer cannot write becomes an empty string.
std::string compact(const json::value& value) {
  auto text = formats::json::write_compact(value);
  return text ? std::move(*text) : std::string();
}

}  // namespace

// Reads the nested "error" if there is one, otherwise the value itself. Without a string message
// the whole error is reported as compact JSON, so its details still reach the client. A plain
// string error has no type, and none is set.
AnthropicSseError extract_anthropic_sse_error(const json::value& value) {
  const json::value* inner = member(&value, "error");
  const json::value& error = inner != nullptr ? *inner : value;
  AnthropicSseError out;
  if (error.is_string()) {
    out.message = std::string(error.get_string());
  } else if (const json::value* message = member(&error, "message"); message != nullptr && message->is_string()) {
    out.message = std::string(message->get_string());
  } else {
    out.message = compact(error);
  }
  if (const json::value* type = member(&error, "type"); type != nullptr && type->is_string()) {
    out.type = std::string(type->get_string());
  }
  return out;
}

// A generated id is provisional: a message_start with a string id replaces it. It stands for
// streams that begin without one.
AnthropicToResponsesState::AnthropicToResponsesState(codex::CodexToolContext tools,
                                                     std::optional<std::string> response_id,
                                                     std::size_t max_pending_event_bytes)
    : tools_(std::move(tools)),
      max_pending_event_bytes_(max_pending_event_bytes),
      sse_buffer_(sse::SseBuffer::with_max_bytes(max_pending_event_bytes)),
      response_id_(response_id ? std::move(*response_id) : new_response_id()) {}

// Bytes that follow the final event are dropped, because the loop stops once finished_ is set.
std::vector<std::string> AnthropicToResponsesState::feed(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty() && !finished_) {
    // Slices keep the cap judging the unfinished event (or the held JSON body), not a read's size.
    const std::size_t slice = stream_pull::next_feed_slice(sse_buffer_, max_pending_event_bytes_, bytes.size());
    // The counter is compared around this one push, so only an overflow caused by this slice ends
    // the stream.
    const std::uint64_t overflows = sse_buffer_.overflow_count();
    sse_buffer_.push_bytes(bytes.substr(0, slice));
    bytes.remove_prefix(slice);
    if (sse_buffer_.overflow_count() != overflows) {
      failed_event(fmt::format("Stream error: upstream event larger than {} bytes", max_pending_event_bytes_),
                   "stream_error", out);
      break;
    }
    // A JSON document is held whole until the upstream ends (the blank lines in front of it
    // aside); only a body that has not sent an event yet can be one.
    while (!finished_ && !(!event_seen_ && stream_pull::opens_as_json_document(sse_buffer_) &&
                           !sse_buffer_.next_block_is_blank())) {
      // Gives nothing while the front event is still incomplete; its bytes stay in the buffer for
      // the next feed() or for finish().
      auto block = sse_buffer_.next_block();
      if (!block) break;
      process_block(*block, out);
    }
  }
  return out;
}

// Tries the leftover bytes first as a JSON document, then as a last event, and only then decides
// how a stream without a final event should end.
std::vector<std::string> AnthropicToResponsesState::finish() {
  std::vector<std::string> out;
  if (finished_) return out;
  const std::string tail = sse_buffer_.take_tail();
  if (const std::string_view text = trim_unicode_whitespace(tail); !text.empty()) {
    if (!event_seen_ && looks_like_json(text)) {
      // Text that starts like JSON but does not parse falls through and is tried as an event.
      if (auto parsed = formats::json::parse(text)) {
        // The replay runs on a state of its own, with its own id and events, so this one has only
        // to be marked finished. tools_ is copied for it.
        out = responses_sse_events_from_anthropic_message(*parsed, tools_);
        finished_ = true;
        return out;
      }
    }
    // A last event whose blank line never came is still an event.
    process_block(tail, out);
  }
  if (finished_) return out;
  // The upstream gave its stop reason and only message_stop is absent, so the answer ends as
  // usual.
  if (stop_reason_) {
    finalize(out);
  } else if (has_substantive_output()) {
    // Output without a stop reason is treated as cut short: "max_tokens" maps to an incomplete
    // status with the reason "max_output_tokens". incomplete_ has to be set before finalize(),
    // which closes the open tool calls and reads the flag there; calls closed earlier keep
    // "completed".
    stop_reason_ = "max_tokens";
    incomplete_ = true;
    finalize(out);
  } else {
    failed_event(kTruncatedMessage, "stream_truncated", out);
  }
  return out;
}

// Gives an empty list if the stream has already ended, so a late transport error adds no second
// final event.
std::vector<std::string> AnthropicToResponsesState::fail(std::string_view cause) {
  std::vector<std::string> out;
  failed_event(fmt::format("Stream error: {}", cause), "stream_error", out);
  return out;
}

// Returns true for an error event alone. message_stop also ends the stream but returns false, so
// the callers watch finished_ instead.
bool AnthropicToResponsesState::process_block(std::string_view block, std::vector<std::string>& out) {
  block = trim_unicode_whitespace(block);
  if (block.empty()) return false;
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  const std::string_view event = trim_unicode_whitespace(parts.last_event.value_or(""));
  // A block without data, such as a keep-alive comment, is not counted as an event, so a JSON
  // document may still follow it.
  if (!parts.has_data()) return false;
  // Set before parsing: even data that is not valid JSON shows that the body is an event stream.
  event_seen_ = true;
  auto parsed = formats::json::parse(parts.joined_data());
  if (!parsed) return false;
  const json::value* type_member = member(&*parsed, "type");
  // The payload's own type wins over the SSE event name, which serves only when the payload has no
  // string "type".
  const std::string_view type =
      type_member != nullptr && type_member->is_string() ? std::string_view(type_member->get_string()) : event;
  if (type.empty()) return false;

  if (type == "error") {
    AnthropicSseError error = extract_anthropic_sse_error(*parsed);
    failed_event(error.message, error.type, out);
    return true;
  }
  if (type == "message_start") {
    handle_message_start(member(&*parsed, "message"), out);
  } else if (type == "message_delta") {
    // Sends nothing by itself; the stop reason and usage are kept for the final response.
    if (const json::object* object = parsed->if_object()) handle_message_delta(*object);
  } else if (type == "content_block_start") {
    // Opens the response even if message_start never came, since item events must not precede
    // response.created.
    ensure_response_started(out);
    const auto index = non_negative_integer(member(&*parsed, "index"));
    const json::value* block_value = member(&*parsed, "content_block");
    // start_block() reads "type" as a string without checking, so this test is its precondition.
    if (index && block_value != nullptr && block_value->is_object() && member(block_value, "type") != nullptr &&
        member(block_value, "type")->is_string()) {
      start_block(*index, block_value->get_object(), out);
    }
  } else if (type == "content_block_delta") {
    if (const auto index = non_negative_integer(member(&*parsed, "index"))) {
      handle_delta(*index, member(&*parsed, "delta"), out);
    }
  } else if (type == "content_block_stop") {
    if (const auto index = non_negative_integer(member(&*parsed, "index"))) close_block(*index, out);
  } else if (type == "message_stop") {
    finalize(out);
  }
  return false;
}

// Id, model and usage are taken before the response is opened, because the opening events already
// show them and the item ids are built from the response id.
void AnthropicToResponsesState::handle_message_start(const json::value* message, std::vector<std::string>& out) {
  if (message != nullptr) {
    if (const json::value* id = member(message, "id"); id != nullptr && id->is_string()) {
      response_id_ = response_id_from_chat_id(std::string_view(id->get_string()));
    }
    // An empty or missing model leaves the earlier one in place.
    if (std::string_view model = string_or_empty(member(message, "model")); !model.empty()) model_ = std::string(model);
    merge_usage(member(message, "usage"));
  }
  ensure_response_started(out);
}

// "stop_reason" sits inside "delta" but "usage" beside it. A null stop_reason does not erase one
// already received.
void AnthropicToResponsesState::handle_message_delta(const json::object& event) {
  if (const json::value* reason = member(event.if_contains("delta"), "stop_reason");
      reason != nullptr && reason->is_string()) {
    stop_reason_ = std::string(reason->get_string());
  }
  merge_usage(event.if_contains("usage"));
}

// Later values replace earlier ones key by key and are not added, since Anthropic's message_delta
// counts are cumulative. A start of 10 input and 1 output followed by a delta of 7 output gives 10
// and 7.
void AnthropicToResponsesState::merge_usage(const json::value* usage) {
  const json::object* object = usage != nullptr ? usage->if_object() : nullptr;
  if (object == nullptr) return;
  for (const auto& entry : *object) {
    // Skipping nulls keeps a count from message_start when a later event repeats its key with no
    // value.
    if (!entry.value().is_null()) usage_[entry.key()] = entry.value();
  }
}

// Runs once per stream. Both events carry the same object, with an empty output and the usage
// known so far.
void AnthropicToResponsesState::ensure_response_started(std::vector<std::string>& out) {
  if (started_) return;
  started_ = true;
  const json::object response = base_response("in_progress", json::array());
  out.push_back(sse_out::response_created(response));
  out.push_back(sse_out::response_in_progress(response));
}

// Output indices are counted apart from upstream ones, and unsupported blocks take none: for text,
// server_tool_use and tool_use at 0, 1 and 2, the text gets output index 0 and the tool call 1.
void AnthropicToResponsesState::start_block(std::uint64_t index, json::object block, std::vector<std::string>& out) {
  // This view points into `block`, so the block may be moved away only after the last comparison
  // with the type.
  const std::string_view type = block.at("type").get_string();
  BlockState state;
  if (type == "text") {
    state.kind = BlockKind::Text;
    state.output_index = next_output_index_++;
    state.item_id = response_message_item_id_indexed(response_id_, state.output_index);
    // Text already present at the start is kept for the closing events but not sent as a delta.
    state.text = std::string(string_or_empty(block.if_contains("text")));
    out.push_back(sse_out::message_item_added(state.output_index, state.item_id));
    out.push_back(sse_out::message_content_part_added(state.output_index, state.item_id));
  } else if (type == "thinking" || type == "redacted_thinking") {
    state.kind = BlockKind::Reasoning;
    state.output_index = next_output_index_++;
    state.item_id = fmt::format("{}_{}", response_reasoning_item_id(response_id_), state.output_index);
    state.text = std::string(string_or_empty(block.if_contains("thinking")));
    out.push_back(sse_out::reasoning_item_added(state.output_index, state.item_id));
    // Redacted thinking has no text to show and opens no summary part. The flag tells
    // close_block() whether there is a part to finish.
    if (type == "thinking") {
      out.push_back(sse_out::reasoning_summary_part_added(state.output_index, state.item_id));
      state.summary_part_added = true;
    }
  } else if (type == "tool_use") {
    state.kind = BlockKind::ToolUse;
    state.output_index = next_output_index_++;
    state.call_id = std::string(string_or_empty(block.if_contains("id")));
    state.name = std::string(string_or_empty(block.if_contains("name")));
    // The input is usually an empty object here and arrives later in pieces. One that is filled
    // already is kept as a fallback for when no pieces come.
    if (const json::value* input = block.if_contains("input");
        input != nullptr && input->is_object() && !input->get_object().empty()) {
      state.initial_arguments = compact(*input);
    }
    // The id depends on the tool's kind: call "c1" to a custom tool gives "ctc_c1", a function
    // call "tu_1" gives "fc_tu_1".
    state.item_id = response_tool_call_item_id_from_chat_name(state.call_id, state.name, tools_);
    out.push_back(sse_out::output_item_added(
        state.output_index, response_tool_call_item_from_chat_name(state.item_id, "in_progress", state.call_id,
                                                                   state.name, "", std::nullopt, tools_)));
  } else {
    // No state is stored for other types, so their later deltas and stop find nothing and are
    // ignored.
    return;
  }
  // The upstream block is kept because a thinking block has to be rebuilt from it, signature
  // included, when it closes.
  state.block = std::move(block);
  blocks_.insert_or_assign(index, std::move(state));
}

void AnthropicToResponsesState::handle_delta(std::uint64_t index, const json::value* delta,
                                             std::vector<std::string>& out) {
  auto found = blocks_.find(index);
  // Deltas for blocks that were never started, or were of an unsupported type, end here. A delta
  // type without a branch below is ignored as well.
  if (found == blocks_.end()) return;
  BlockState& block = found->second;
  const std::string_view type = string_or_empty(member(delta, "type"));
  if (type == "text_delta") {
    const std::string_view piece = string_or_empty(member(delta, "text"));
    block.text.append(piece);
    out.push_back(sse_out::output_text_delta(block.output_index, block.item_id, piece));
  } else if (type == "thinking_delta") {
    // The block copy takes the gathered text once, when the block closes.
    const std::string_view piece = string_or_empty(member(delta, "thinking"));
    block.text.append(piece);
    out.push_back(sse_out::reasoning_summary_text_delta(block.output_index, block.item_id, piece));
  } else if (type == "signature_delta") {
    if (const json::value* signature = member(delta, "signature"); signature != nullptr && signature->is_string()) {
      // Arrives separately from the text. Without it close_block() gets no carrier and finishes
      // the item with its summary alone.
      block.block["signature"] = signature->get_string();
    }
  } else if (type == "input_json_delta") {
    const std::string_view piece = string_or_empty(member(delta, "partial_json"));
    block.text.append(piece);
    // Pieces for these two are gathered but not passed on: the Read arguments are cleaned at the
    // close, and a custom tool's input is taken out of the JSON around it, so the raw pieces could
    // differ from the final value. The client gets the whole value when the block closes.
    if (block.name != "Read" && !tools_.is_custom_tool_chat_name(block.name)) {
      out.push_back(sse_out::function_call_arguments_delta(block.output_index, block.item_id, piece));
    }
  }
}

// Sends a block's closing events and files its finished item. The closed flag makes a second call
// do nothing, which matters because finalize() goes over every block, including those that had
// their own stop event.
void AnthropicToResponsesState::close_block(std::uint64_t index, std::vector<std::string>& out) {
  auto found = blocks_.find(index);
  if (found == blocks_.end() || found->second.closed) return;
  BlockState& block = found->second;
  block.closed = true;
  switch (block.kind) {
    case BlockKind::Text: {
      sse_out::ClosedItem closed = sse_out::message_close(block.output_index, block.item_id, block.text);
      for (auto& frame : closed.frames) out.push_back(std::move(frame));
      // Stored with its output index, since blocks may close in another order than they opened.
      output_items_.emplace_back(block.output_index, std::move(closed.item));
      break;
    }
    case BlockKind::Reasoning: {
      json::value copy(block.block);
      // The copy still has the text from the block's start, so the gathered text is put in before
      // encoding. Redacted thinking passes through unchanged.
      if (string_or_empty(member(&copy, "type")) == "thinking") copy.get_object()["thinking"] = block.text;
      std::optional<json::object> item =
          transform_codex_anthropic::responses_reasoning_item_from_anthropic_block(block.item_id, copy);
      if (!item) {
        // Thinking without a signature cannot be replayed upstream, but Codex was told the item
        // opened: it is finished with its summary alone.
        json::array summary;
        if (!block.text.empty()) summary.push_back(json::object{{"type", "summary_text"}, {"text", block.text}});
        item.emplace();
        (*item)["id"] = block.item_id;
        (*item)["type"] = "reasoning";
        (*item)["summary"] = std::move(summary);
      }
      for (auto& frame : sse_out::reasoning_close_with_item(block.output_index, block.item_id, block.text, *item,
                                                            block.summary_part_added)) {
        out.push_back(std::move(frame));
      }
      output_items_.emplace_back(block.output_index, json::value(std::move(*item)));
      break;
    }
    case BlockKind::ToolUse: {
      // Streamed pieces win over the input given at the start; the two are never joined.
      const std::string_view source = !is_blank(block.text) ? std::string_view(block.text) : block.initial_arguments;
      std::string arguments;
      // A call without arguments still gets a valid JSON object, as in the whole answer.
      if (is_blank(source)) {
        arguments = "{}";
      } else if (block.name == "Read") {
        arguments = transform_responses::sanitize_anthropic_tool_use_input_json("Read", source);
      } else {
        arguments = json_canonical::canonicalize_json_string_if_parseable(source);
      }
      json::object item = response_tool_call_item_from_chat_name(
          block.item_id, incomplete_ ? "incomplete" : "completed", block.call_id, block.name, arguments, std::nullopt,
          tools_);
      // An interrupted call may hold half of its arguments. It is closed with the status
      // "incomplete" and without an event declaring the arguments done.
      if (!incomplete_) {
        // A custom tool's event carries the plain input, which is read back from the finished item
        // rather than from the JSON arguments.
        if (tools_.is_custom_tool_chat_name(block.name)) {
          out.push_back(sse_out::custom_tool_call_input_done(block.output_index, block.item_id,
                                                             string_or_empty(item.if_contains("input"))));
        } else {
          out.push_back(sse_out::function_call_arguments_done(block.output_index, block.item_id, arguments));
        }
      }
      out.push_back(sse_out::output_item_done(block.output_index, item));
      output_items_.emplace_back(block.output_index, json::value(std::move(item)));
      break;
    }
  }
}

// Closes what is still open and ends the response in one of three ways: a compaction cut short, a
// compaction with its summary, or an ordinary answer. The blocks have to be closed first, as only
// closed items appear in the final output.
void AnthropicToResponsesState::finalize(std::vector<std::string>& out) {
  if (finished_) return;
  ensure_response_started(out);
  // Safe to do while iterating: close_block() changes the entries but neither adds nor removes
  // any.
  for (auto& entry : blocks_) close_block(entry.first, out);
  std::optional<std::string_view> reason;
  // A view into stop_reason_, which must stay unchanged until this function returns.
  if (stop_reason_) reason = *stop_reason_;
  if (tools_.compaction_trigger) {
    // Checked before the summary is read, so a partial summary never becomes a compaction item.
    if (auto incomplete = codex_compaction::compaction_incomplete_reason(reason)) {
      json::object response = base_response("incomplete", sorted_output_items());
      response["incomplete_details"] = json::object{{"reason", std::move(*incomplete)}};
      out.push_back(sse_out::response_incomplete(std::move(response)));
      finished_ = true;
      return;
    }
    const json::array items = sorted_output_items();
    // The span only views the array, so the items need a named variable that outlives the call.
    const std::string summary = codex_compaction::summary_from_output_items(std::span(items.data(), items.size()));
    if (summary.empty()) {
      // finished_ must still be false at this point, or failed_event() would return without
      // sending anything.
      failed_event("Upstream returned no summary text for the compaction turn", "compaction_summary_empty", out);
      return;
    }
    json::object compaction = codex_compaction::compaction_output_item(summary);
    // Takes the next free index, so the compaction item sorts behind the items it was made from;
    // those stay in the output as well.
    const std::uint32_t index = next_output_index_++;
    out.push_back(sse_out::output_item_done(index, compaction));
    output_items_.emplace_back(index, std::move(compaction));
    out.push_back(sse_out::response_completed(base_response("completed", sorted_output_items())));
    finished_ = true;
    return;
  }
  const auto status = transform_codex_anthropic::map_anthropic_stop_reason_to_status(reason);
  json::object response = base_response(status.status, sorted_output_items());
  if (status.incomplete) response["incomplete_details"] = json::object{{"reason", *status.incomplete}};
  out.push_back(sse_out::response_completed(std::move(response)));
  finished_ = true;
}

// The first final event wins. Items already closed are kept in the failed response, blocks still
// open are left out, and "type" is omitted when there is none.
void AnthropicToResponsesState::failed_event(std::string_view message, std::optional<std::string_view> type,
                                             std::vector<std::string>& out) {
  if (finished_) return;
  finished_ = true;
  json::object error;
  error["message"] = message;
  if (type) error["type"] = *type;
  json::object response = base_response("failed", sorted_output_items());
  response["error"] = std::move(error);
  out.push_back(sse_out::response_failed(std::move(response)));
}

// The common body of every event that carries the response, from created to failed, with the usage
// known at that moment.
json::object AnthropicToResponsesState::base_response(std::string_view status, json::array output) const {
  json::object response;
  response["id"] = response_id_;
  response["object"] = "response";
  response["created_at"] = 0;
  response["status"] = status;
  response["model"] = model_;
  response["output"] = std::move(output);
  if (usage_.empty()) {
    response["usage"] = build_responses_usage_from_anthropic(nullptr);
  } else {
    // usage_ is a plain object, but the mapping takes a pointer to a value, hence the wrapped
    // copy. Without any usage the null pointer gives zero counts.
    const json::value usage(usage_);
    response["usage"] = build_responses_usage_from_anthropic(&usage);
  }
  return response;
}

// Restores the order in which the items were opened: if output index 1 closes before 0, the list
// holds 1, 0 and the result 0, 1. Pointers are sorted so that each value is copied once, and
// output_items_ stays intact for the second call a compaction makes.
json::array AnthropicToResponsesState::sorted_output_items() const {
  std::vector<const std::pair<std::uint32_t, json::value>*> sorted;
  sorted.reserve(output_items_.size());
  for (const auto& entry : output_items_) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  json::array items;
  items.reserve(sorted.size());
  for (const auto* entry : sorted) items.push_back(entry->second);
  return items;
}

// Decides whether a stream without a stop reason counts as cut short or as failed. A closed item
// is enough, even an empty one. An open block needs text, a call id or a name, so a text block
// that only just opened does not count.
bool AnthropicToResponsesState::has_substantive_output() const {
  if (!output_items_.empty()) return true;
  return std::any_of(blocks_.begin(), blocks_.end(), [](const auto& entry) {
    const BlockState& block = entry.second;
    return !is_blank(block.text) || !is_blank(block.call_id) || !is_blank(block.name);
  });
}

// Plays a complete message through the streaming handlers, each text or thinking block as a start,
// one delta and a stop. Expects a fresh state.
std::vector<std::string> AnthropicToResponsesState::replay(const json::value& message) {
  std::vector<std::string> out;
  if (!message.is_object()) {
    failed_event("upstream returned a non-object Anthropic message body", "invalid_response", out);
    return out;
  }
  const json::object& object = message.get_object();
  if (string_or_empty(object.if_contains("type")) == "error" || object.contains("error")) {
    AnthropicSseError error = extract_anthropic_sse_error(message);
    failed_event(error.message, error.type, out);
    return out;
  }
  // The message has id, model and usage at its top level, just as the "message" of a message_start
  // event does, so it can be passed as it is.
  handle_message_start(&message, out);
  if (const json::value* content = object.if_contains("content"); content != nullptr && content->is_array()) {
    // Counts every element, skipped ones included, as the upstream's own indices would.
    std::uint64_t index = 0;
    for (const json::value& element : content->get_array()) {
      const std::string_view type = string_or_empty(member(&element, "type"));
      if (const json::object* block = element.if_object(); block != nullptr && member(&element, "type") != nullptr &&
                                                           member(&element, "type")->is_string()) {
        // The start copy without the text it streams as one delta.
        const std::string_view streamed = type == "text" ? "text" : type == "thinking" ? "thinking" : "";
        // The streamed member starts out empty because start_block() keeps initial text and the
        // delta appends to it: "ab" left in both would close as "abab".
        json::object start;
        for (const auto& entry : *block) {
          if (!streamed.empty() && entry.key() == streamed) {
            start.emplace(entry.key(), "");
          } else {
            // Everything else is copied as it stands. A tool's input thus reaches start_block() as
            // its initial arguments and needs no delta, and a signature is in place before the
            // close.
            start.emplace(entry.key(), entry.value());
          }
        }
        start_block(index, std::move(start), out);
        if (!streamed.empty()) {
          if (const json::value* text = block->if_contains(streamed); text != nullptr && text->is_string()) {
            json::object delta;
            delta["type"] = type == "text" ? "text_delta" : "thinking_delta";
            delta[streamed] = text->get_string();
            const json::value delta_value(std::move(delta));
            handle_delta(index, &delta_value, out);
          }
        }
      }
      // Does nothing for an element that start_block() did not take.
      close_block(index, out);
      ++index;
    }
  }
  // Set before finalize(), which reads it. Without a stop reason the replayed answer ends as
  // completed, since a whole message was not cut off in transit.
  if (const json::value* reason = object.if_contains("stop_reason"); reason != nullptr && reason->is_string()) {
    stop_reason_ = std::string(reason->get_string());
  }
  finalize(out);
  return out;
}

std::shared_ptr<BodyStream> create_responses_sse_stream_from_anthropic_with_context(
    std::shared_ptr<BodyStream> upstream, codex::CodexToolContext tools, std::size_t max_pending_event_bytes) {
  // With no id given the state makes one, and it stands until message_start brings the upstream's.
  return stream_pull::make_push_parser_stream(
      std::move(upstream), AnthropicToResponsesState(std::move(tools), std::nullopt, max_pending_event_bytes));
}

// Uses a new state for each message, so nothing carries over between calls. No bytes are buffered
// here, so the size cap plays no part.
std::vector<std::string> responses_sse_events_from_anthropic_message(const json::value& message,
                                                                     codex::CodexToolContext tools) {
  AnthropicToResponsesState state(std::move(tools));
  return state.replay(message);
}

}  // namespace vevodaz::proxy::providers::streaming_codex_anthropic
