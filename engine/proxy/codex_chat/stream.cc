/*
 * Turns a streamed Chat Completions answer into Responses API event frames. `feed` cuts the bytes
 * into blocks, `handle_block` tells "[DONE]", errors and chunks apart, and `handle_chat_chunk`
 * routes reasoning, text and tool calls to their output items. Items take their output index from
 * one shared counter when they open, and closed items gather in `output_items_` for the closing
 * response. `finalize` closes what is still open and emits the ending, `finish` handles an
 * upstream that stopped without "[DONE]", and `fail` one that broke. `finished_` records that an
 * ending was produced.
 */
#include "engine/proxy/codex_chat/stream.h"

#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/codex_chat/response.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/codex_response_items.h"
#include "engine/proxy/providers/codex_responses_sse.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::streaming_codex_chat {
namespace {

namespace json = boost::json;
namespace sse_out = codex_responses_sse;
using transform_codex_chat::chat_usage_to_responses_usage;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::streaming_codex_chat");
  return instance;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// "[DONE]" with white space around it, judged without walking a long chunk's text.
bool is_done_marker(std::string_view data) {
  data = trim_unicode_whitespace_start(data);
  // The prefix test comes first because substr(6) throws on text shorter than six bytes. "[DONE] "
  // is a marker, "[DONE] x" is not.
  return data.starts_with("[DONE]") && is_blank(data.substr(6));
}

void append(std::vector<std::string>& out, std::vector<std::string> frames) {
  for (auto& f : frames) out.push_back(std::move(f));
}

// A value that is not an object counts as one without the key, so lookups on an oddly shaped chunk
// need no check of their own. The pointer borrows from `value`.
const json::value* member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// Boost.JSON parses 5 as a signed integer and uses the unsigned kind for numbers beyond the signed
// range, so both kinds are read. -1, 1.0 and "1" give nullopt.
std::optional<std::uint64_t> non_negative_integer(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Missing, non-string and empty values all come back as an empty view, so callers test one
// condition. The view points into the JSON value and must not outlive it.
std::string_view non_empty_string(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

bool is_call_item(const json::value& item) {
  const std::string_view type = non_empty_string(member(item, "type"));
  return type == "function_call" || type == "custom_tool_call" || type == "tool_search_call";
}

}  // namespace

// The id chosen here is provisional: a chunk with a non-empty "id" replaces it. The byte limit is
// kept beside the buffer because `feed` needs it for the cap and for the error text.
ChatToResponsesState::ChatToResponsesState(codex::CodexToolContext tools, std::optional<std::string> response_id,
                                           std::size_t max_pending_event_bytes)
    : tools_(std::move(tools)),
      max_pending_event_bytes_(max_pending_event_bytes),
      sse_buffer_(sse::SseBuffer::with_max_bytes(max_pending_event_bytes)),
      response_id_(response_id ? std::move(*response_id) : transform_codex_chat::new_response_id()) {}

std::vector<std::string> ChatToResponsesState::feed(std::string_view bytes) {
  std::vector<std::string> out;
  const bool within_cap = stream_pull::feed_capped_sse(
      sse_buffer_, max_pending_event_bytes_, bytes, [this] { return finished_; },
      [&](std::string_view block) { handle_block(block, out); });
  // An ending may already have been produced from these same bytes; the second test keeps a
  // failure from following it.
  if (!within_cap && !finished_) {
    out.push_back(failed_event(
        fmt::format("Stream error: upstream event larger than {} bytes", max_pending_event_bytes_), "stream_error"));
  }
  return out;
}

std::vector<std::string> ChatToResponsesState::finish() {
  std::vector<std::string> out;
  if (finished_) return out;
  // A last event whose blank line never came is still an event: it may hold the finish reason,
  // the usage or "[DONE]".
  const std::string tail = sse_buffer_.take_tail();
  handle_block(tail, out);
  if (finished_) return out;
  // A finish reason without "[DONE]" still counts as a proper end. Without either, a stream that
  // delivered nothing fails as truncated, and one that delivered something is closed as if cut by
  // length, so the partial answer is kept but marked incomplete.
  if (finish_reason_) {
    append(out, finalize());
  } else if (!has_substantive_output()) {
    out.push_back(failed_event(kTruncatedMessage, "stream_truncated"));
  } else {
    finish_reason_ = "length";
    append(out, finalize());
  }
  return out;
}

std::vector<std::string> ChatToResponsesState::fail(std::string_view cause) {
  std::vector<std::string> out;
  if (finished_) return out;
  out.push_back(failed_event(fmt::format("Stream error: {}", cause), "stream_error"));
  return out;
}

// Handles one event block. Blocks without data, and data that is not JSON, are skipped and the
// stream goes on. "[DONE]" is tested before parsing because it is not an object like the chunks,
// and errors are tested before the block is read as a chunk.
void ChatToResponsesState::handle_block(std::string_view block, std::vector<std::string>& out) {
  if (trim_unicode_whitespace_start(block).empty()) return;
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  const std::string_view event = trim_unicode_whitespace(parts.last_event.value_or(""));
  if (!parts.has_data()) return;
  const std::string data = parts.joined_data();
  if (is_done_marker(data)) {
    append(out, finalize());
    finished_ = true;
    return;
  }
  auto parsed = formats::json::parse(data);
  if (!parsed) return;
  const json::value* error = member(*parsed, "error");
  // An error is recognised by the event name or by an "error" member. A null member does not
  // count, so {"error":null,"choices":[...]} is still read as a normal chunk.
  if (event == "error" || (error != nullptr && !error->is_null())) {
    json::object mapped = transform_codex_chat::chat_error_to_response_error(&*parsed);
    json::value* inner = mapped.if_contains("error");
    out.push_back(failed_event_with_error(inner != nullptr ? std::move(*inner) : json::value(nullptr)));
    return;
  }
  append(out, handle_chat_chunk(*parsed));
}

// Applies one chunk in a fixed order: identity, opening events, usage, reasoning, text, tool
// calls, finish reason. When a chunk carries several of them, reasoning is therefore streamed
// ahead of the text, and the text ahead of the calls.
std::vector<std::string> ChatToResponsesState::handle_chat_chunk(const json::value& chunk) {
  std::vector<std::string> out;
  // An empty "id" (some Chat upstreams send one on every chunk) names nothing: the answer keeps
  // the id it has, so its events and the cached answer agree on one.
  if (const std::string_view id = non_empty_string(member(chunk, "id")); !id.empty()) {
    response_id_ = transform_codex_chat::response_id_from_chat_id(id);
  }
  if (std::string_view model = non_empty_string(member(chunk, "model")); !model.empty()) model_ = std::string(model);
  if (auto created = non_negative_integer(member(chunk, "created"))) created_at_ = *created;
  // Comes after id, model and creation time are read, so the opening events carry the upstream's
  // values when the first chunk has them.
  ensure_response_started(out);
  // Must stay ahead of the return for empty "choices": Chat Completions can send usage in a last
  // chunk whose list is empty, and its counts would be lost.
  if (const json::value* usage = member(chunk, "usage"); usage != nullptr && !usage->is_null()) {
    usage_ = chat_usage_to_responses_usage(usage);
  }
  const json::value* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return out;
  const json::value& choice = choices->get_array().front();

  if (const json::value* delta = member(choice, "delta")) {
    if (auto reasoning = codex_chat_common::extract_reasoning_field_text(*delta)) {
      push_reasoning_delta(*reasoning, out);
      if (!is_blank(*reasoning)) {
        // Reasoning that arrives while calls are open is added to each of them as well. The first
        // piece loses its leading white space; later pieces keep theirs, since it may separate
        // words.
        for (auto& [index, call] : tool_calls_) {
          if (call.done) continue;
          if (call.reasoning.empty()) {
            call.reasoning = std::string(trim_unicode_whitespace_start(*reasoning));
          } else {
            call.reasoning += *reasoning;
          }
        }
      }
    }
    if (std::string_view content = non_empty_string(member(*delta, "content")); !content.empty()) {
      emit_inline_think_parts(think_splitter_.push(content), out);
    }
    if (const json::value* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
      handle_tool_call_deltas(calls->get_array(), out);
    }
  }
  // A null finish reason, usual on chunks before the last, leaves an earlier one in place.
  if (const json::value* finish = member(choice, "finish_reason"); finish != nullptr && finish->is_string()) {
    finish_reason_ = std::string(finish->get_string());
  }
  return out;
}

// Merges tool call fragments into `tool_calls_`. Text held by the think splitter is flushed and
// the reasoning item closed first, so their events come before those of the calls.
void ChatToResponsesState::handle_tool_call_deltas(const json::array& deltas, std::vector<std::string>& out) {
  emit_inline_think_parts(think_splitter_.flush(), out);
  // The reasoning so far, trimmed, for calls that have none yet; found only when one needs it, so
  // a fragment's work does not grow with the reasoning gathered.
  std::optional<std::string_view> reasoning_so_far;
  finalize_reasoning(out);
  for (const json::value& delta : deltas) {
    // Finds the call a fragment belongs to. Given calls 0 and 3, a fragment with an index uses it,
    // one with a known id joins that call, one with a new id opens call 4, and one with neither
    // continues call 3. The first call without an index gets 0.
    std::uint64_t index = 0;
    const std::string_view id = non_empty_string(member(delta, "id"));
    if (auto given = non_negative_integer(member(delta, "index"))) {
      index = *given;
    } else if (!id.empty()) {
      auto same = std::find_if(tool_calls_.begin(), tool_calls_.end(),
                               [&](const auto& entry) { return entry.second.call_id == id; });
      if (same != tool_calls_.end()) {
        index = same->first;
      } else if (!tool_calls_.empty()) {
        index = tool_calls_.rbegin()->first + 1;
      }
    } else if (!tool_calls_.empty()) {
      index = tool_calls_.rbegin()->first;
    }
    ToolCallState& call = tool_calls_[index];
    // Later fragments often leave out the id and the name, so empty values do not overwrite what
    // is known. Arguments are appended, since they arrive in pieces.
    if (!id.empty()) call.call_id = std::string(id);
    std::string_view fragment;
    if (const json::value* function = member(delta, "function")) {
      if (std::string_view name = non_empty_string(member(*function, "name")); !name.empty()) {
        call.name = std::string(name);
      }
      fragment = non_empty_string(member(*function, "arguments"));
      call.arguments += fragment;
    }
    if (const json::value* extra = member(delta, "extra_content");
        extra != nullptr && extra->is_object() && !extra->get_object().empty()) {
      call.extra_content = extra->get_object();
    }
    if (call.reasoning.empty() && !reasoning_.text.empty()) {
      // The view stays valid through the loop because nothing in it changes `reasoning_.text`.
      if (!reasoning_so_far) reasoning_so_far = trim_unicode_whitespace(reasoning_.text);
      call.reasoning = std::string(*reasoning_so_far);
    }
    // Fragments of an announced call go out at once. Those of a call not yet announced wait in
    // `call.arguments` and are sent by `announce_ready_calls`; testing `added` before that call
    // keeps a fragment from going out twice. Custom tools are left out because their input is
    // taken from the complete arguments in `complete_call`.
    if (call.added && call.output_index && !fragment.empty() && !tools_.is_custom_tool_chat_name(call.name)) {
      out.push_back(sse_out::function_call_arguments_delta(*call.output_index, call.item_id, fragment));
    }
    announce_ready_calls(out);
  }
}

// Announces calls in index order, starting at `announce_cursor_` and stopping at a gap or at a
// call still lacking its id or name. With the cursor at 0, a complete call 1 waits until call 0 is
// ready, then both go out, 0 first. Calls still waiting at the end are announced by
// `complete_call`.
void ChatToResponsesState::announce_ready_calls(std::vector<std::string>& out) {
  for (;;) {
    auto found = tool_calls_.find(announce_cursor_);
    if (found == tool_calls_.end()) return;
    ToolCallState& call = found->second;
    if (call.added || call.done) {
      ++announce_cursor_;
      continue;
    }
    if (call.call_id.empty() || call.name.empty()) return;
    announce(found->first, call, out);
    if (!call.arguments.empty() && !tools_.is_custom_tool_chat_name(call.name)) {
      out.push_back(sse_out::function_call_arguments_delta(*call.output_index, call.item_id, call.arguments));
    }
    ++announce_cursor_;
  }
}

// Opens the output item of a call and fixes its output index and item id, which later events
// reuse. The caller must have set the id and name, as both go into the item. The item starts with
// empty arguments, which follow in events of their own.
void ChatToResponsesState::announce(std::uint64_t, ToolCallState& call, std::vector<std::string>& out) {
  const std::uint32_t output_index = next_output_index_++;
  call.added = true;
  call.output_index = output_index;
  call.item_id = transform_codex_chat::response_tool_call_item_id_from_chat_name(call.call_id, call.name, tools_);
  json::object item = transform_codex_chat::response_tool_call_item_from_chat_name(
      call.item_id, "in_progress", call.call_id, call.name, "", call.reasoning, tools_);
  out.push_back(sse_out::output_item_added(output_index, std::move(item)));
}

// Closes a call at the end of the stream. One without a name cannot be turned into an item, so it
// is counted in `dropped_tool_calls_` and logged, with the size of its arguments and not their
// text.
void ChatToResponsesState::complete_call(std::uint64_t index, ToolCallState& call, std::vector<std::string>& out) {
  if (is_blank(call.name)) {
    call.done = true;
    ++dropped_tool_calls_;
    logger()->warn(
        "[Codex] dropped streaming tool call: model={} chat_index={} call_id_empty={} args_bytes={} finish_reason={} "
        "tools_total={}",
        model_, index, call.call_id.empty(), call.arguments.size(), finish_reason_.value_or("<none>"),
        tool_calls_.size());
    return;
  }
  if (!call.added) {
    // A call that came without an id gets one built from the response id and its index, so it can
    // still be announced. Its arguments were not streamed, but the completing events below carry
    // them whole.
    if (call.call_id.empty()) call.call_id = transform_codex_chat::fallback_call_id(response_id_, index);
    announce(index, call, out);
  }
  const std::uint32_t output_index = *call.output_index;
  // Blank arguments become "{}", so a tool without parameters still receives a JSON object.
  const std::string arguments = is_blank(call.arguments)
                                    ? std::string("{}")
                                    : json_canonical::canonicalize_json_string_if_parseable(call.arguments);
  json::value item = transform_codex_chat::response_tool_call_item_from_chat_name(
      call.item_id, "completed", call.call_id, call.name, arguments, call.reasoning, tools_);
  if (call.extra_content) item.get_object()["extra_content"] = *call.extra_content;
  call.done = true;
  // Stores a copy for the closing response; the item itself is moved into the last event below, so
  // this has to come first.
  output_items_.emplace_back(output_index, item);
  if (tools_.is_custom_tool_chat_name(call.name)) {
    // The input is extracted once the arguments are complete. An empty input sends no delta, but
    // the done event still goes out.
    const std::string input = transform_codex_chat::custom_tool_input_from_chat_arguments(arguments);
    if (!input.empty()) out.push_back(sse_out::custom_tool_call_input_delta(output_index, call.item_id, input));
    out.push_back(sse_out::custom_tool_call_input_done(output_index, call.item_id, input));
  } else {
    out.push_back(sse_out::function_call_arguments_done(output_index, call.item_id, arguments));
  }
  out.push_back(sse_out::output_item_done(output_index, std::move(item)));
}

// Emits the two opening events once. `finalize` calls this too, so a stream holding nothing but
// "[DONE]" is opened before it is closed.
void ChatToResponsesState::ensure_response_started(std::vector<std::string>& out) {
  if (started_) return;
  started_ = true;
  out.push_back(sse_out::response_created(base_response("in_progress", {})));
  out.push_back(sse_out::response_in_progress(base_response("in_progress", {})));
}

// Opens the reasoning item on the first piece, taking the next output index, then streams the
// text. The text is also gathered, because the closing event and the tool calls need it whole.
void ChatToResponsesState::push_reasoning_delta(std::string_view text, std::vector<std::string>& out) {
  if (!reasoning_.started) {
    const std::uint32_t index = next_output_index_++;
    reasoning_.item_id = transform_codex_chat::response_reasoning_item_id(response_id_);
    reasoning_.output_index = index;
    reasoning_.started = true;
    out.push_back(sse_out::reasoning_item_added(index, reasoning_.item_id));
    out.push_back(sse_out::reasoning_summary_part_added(index, reasoning_.item_id));
  }
  reasoning_.text += text;
  out.push_back(sse_out::reasoning_summary_text_delta(*reasoning_.output_index, reasoning_.item_id, text));
}

// Does nothing when no reasoning came or the item is closed already, so callers can use it freely
// before a message, before tool calls and at the end.
void ChatToResponsesState::finalize_reasoning(std::vector<std::string>& out) {
  if (!reasoning_.started || reasoning_.done) return;
  sse_out::ClosedItem closed = sse_out::reasoning_close(*reasoning_.output_index, reasoning_.item_id, reasoning_.text);
  append(out, std::move(closed.frames));
  output_items_.emplace_back(*reasoning_.output_index, std::move(closed.item));
  reasoning_.done = true;
}

// Sends the reasoning part before the text part, and text closes the reasoning item before the
// message opens. For reasoning, text and then one call, the output indexes are 0, 1 and 2.
void ChatToResponsesState::emit_inline_think_parts(inline_think::InlineThinkOutput parts,
                                                   std::vector<std::string>& out) {
  if (parts.reasoning) push_reasoning_delta(*parts.reasoning, out);
  if (!parts.text) return;
  finalize_reasoning(out);
  if (!message_.started) {
    const std::uint32_t index = next_output_index_++;
    message_.item_id = transform_codex_chat::response_message_item_id(response_id_);
    message_.output_index = index;
    message_.started = true;
    out.push_back(sse_out::message_item_added(index, message_.item_id));
    out.push_back(sse_out::message_content_part_added(index, message_.item_id));
  }
  message_.text += *parts.text;
  out.push_back(sse_out::output_text_delta(*message_.output_index, message_.item_id, *parts.text));
}

// Closes the open items in order (held-back text, reasoning, message, calls), then picks the
// ending. The order matters: flushing may still open a message, and the closing response lists
// closed items alone.
std::vector<std::string> ChatToResponsesState::finalize() {
  std::vector<std::string> out;
  if (finished_) return out;
  ensure_response_started(out);
  emit_inline_think_parts(think_splitter_.flush(), out);
  finalize_reasoning(out);
  if (message_.started && !message_.done) {
    sse_out::ClosedItem closed = sse_out::message_close(*message_.output_index, message_.item_id, message_.text);
    append(out, std::move(closed.frames));
    output_items_.emplace_back(*message_.output_index, std::move(closed.item));
    message_.done = true;
  }
  for (auto& [index, call] : tool_calls_) {
    if (!call.done) complete_call(index, call, out);
  }

  if (!tools_.compaction_trigger) {
    const bool cut = finish_reason_ == "length";
    const bool any_call = std::any_of(output_items_.begin(), output_items_.end(),
                                      [](const auto& entry) { return is_call_item(entry.second); });
    // Dropped calls fail the turn when no call is left and the answer was not cut by length. With
    // two calls of which one has no name, the other survives and the turn completes.
    if (!cut && dropped_tool_calls_ != 0 && !any_call) {
      out.push_back(failed_event(fmt::format("Upstream returned {} tool call(s) without a function name, leaving no "
                                             "usable tool call in this turn",
                                             dropped_tool_calls_),
                                 "upstream_tool_call_dropped"));
      return out;
    }
    json::object response = base_response(cut ? "incomplete" : "completed", completed_output_items());
    // A length cut goes out through `response_completed` as well; the status "incomplete" and this
    // reason are what mark it.
    if (cut) response["incomplete_details"] = json::object{{"reason", "max_output_tokens"}};
    out.push_back(sse_out::response_completed(std::move(response)));
    finished_ = true;
    return out;
  }

  // From here on the turn is a compaction: its result is a summary drawn from the output items,
  // and a finish reason that the compaction code maps to an incomplete reason ends the turn before
  // a summary is made.
  std::optional<std::string_view> reason;
  if (finish_reason_) reason = *finish_reason_;
  if (auto incomplete = codex_compaction::compaction_incomplete_reason(reason)) {
    json::object response = base_response("incomplete", completed_output_items());
    response["incomplete_details"] = json::object{{"reason", std::move(*incomplete)}};
    out.push_back(sse_out::response_incomplete(std::move(response)));
    finished_ = true;
    return out;
  }
  // Held in a local because the span passed to the next call points into it.
  const json::array items = completed_output_items();
  const std::string summary = codex_compaction::summary_from_output_items(std::span(items.data(), items.size()));
  if (summary.empty()) {
    out.push_back(
        failed_event("Upstream returned no summary text for the compaction turn", "compaction_summary_empty"));
    return out;
  }
  json::object compaction = codex_compaction::compaction_output_item(summary);
  // The index is drawn after all other items, so the compaction item sorts last. It is stored
  // before the closing response is built, which would otherwise lack it.
  const std::uint32_t index = next_output_index_++;
  out.push_back(sse_out::output_item_done(index, compaction));
  output_items_.emplace_back(index, std::move(compaction));
  out.push_back(sse_out::response_completed(base_response("completed", completed_output_items())));
  finished_ = true;
  return out;
}

std::string ChatToResponsesState::failed_event(std::string_view message, std::string_view error_type) {
  json::object error;
  error["message"] = message;
  if (!error_type.empty()) error["type"] = error_type;
  return failed_event_with_error(std::move(error));
}

// Builds the failure ending that all the error paths share, and sets `finished_` so that callers
// need not. Items closed before the failure are still listed in the response.
std::string ChatToResponsesState::failed_event_with_error(json::value error) {
  if (json::object* object = error.if_object()) {
    // A code that is neither null nor a string is turned into its JSON text: 429 becomes "429".
    if (json::value* code = object->if_contains("code"); code != nullptr && !code->is_null() && !code->is_string()) {
      auto text = formats::json::write_compact(*code);
      *code = text ? json::string(*text) : json::string();
    }
  }
  finished_ = true;
  json::object response = base_response("failed", completed_output_items());
  response["error"] = std::move(error);
  return sse_out::response_failed(std::move(response));
}

// Items are stored in the order they close, which can differ from their output index. If a call
// opens at 0 and text follows at 1, the message closes first, yet the call must be listed first.
// Sorting pointers leaves the stored list unchanged and copies each item once.
json::array ChatToResponsesState::completed_output_items() const {
  std::vector<const std::pair<std::uint32_t, json::value>*> sorted;
  sorted.reserve(output_items_.size());
  for (const auto& entry : output_items_) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  json::array items;
  items.reserve(sorted.size());
  for (const auto* entry : sorted) items.push_back(entry->second);
  return items;
}

// Tells `finish` whether a cut stream delivered something worth keeping. White space alone does
// not count, but text still held by the think splitter does, as does a call of which just the id
// or name arrived.
bool ChatToResponsesState::has_substantive_output() const {
  if (!is_blank(message_.text) || !is_blank(reasoning_.text) || !is_blank(think_splitter_.held())) return true;
  if (!output_items_.empty()) return true;
  return std::any_of(tool_calls_.begin(), tool_calls_.end(), [](const auto& entry) {
    const ToolCallState& call = entry.second;
    return call.added || !is_blank(call.call_id) || !is_blank(call.name) || !is_blank(call.arguments) ||
           !is_blank(call.reasoning);
  });
}

// Takes a snapshot of the response fields as known now, so the opening events may carry less than
// the closing one. Until usage has arrived, the converter's result for a null input fills that
// field.
json::object ChatToResponsesState::base_response(std::string_view status, json::array output) const {
  json::object response;
  response["id"] = response_id_;
  response["object"] = "response";
  response["created_at"] = created_at_;
  response["status"] = status;
  response["model"] = model_;
  response["output"] = std::move(output);
  response["usage"] = usage_ ? *usage_ : chat_usage_to_responses_usage(nullptr);
  return response;
}

// Wraps the upstream body in a stream that runs it through a new state object. No response id is
// passed, so a generated one serves until a chunk names its own.
std::shared_ptr<BodyStream> create_responses_sse_stream_from_chat_with_context(std::shared_ptr<BodyStream> upstream,
                                                                               codex::CodexToolContext tools,
                                                                               std::size_t max_pending_event_bytes) {
  return stream_pull::make_push_parser_stream(
      std::move(upstream), ChatToResponsesState(std::move(tools), std::nullopt, max_pending_event_bytes));
}

}  // namespace vevodaz::proxy::providers::streaming_codex_chat
