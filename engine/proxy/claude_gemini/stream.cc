/*
 * Translates a Gemini server-sent event stream into Anthropic message events. Bytes passed to
 * `feed` are cut into blocks, each block's JSON becomes a chunk, and a chunk updates the
 * converter's state while visible text goes out at once as deltas. Tool calls are only merged
 * during the stream, since later chunks may still change them; `finish` emits them after closing
 * the text block, records the turn in the shadow store, and ends the message. `ended_` is the
 * shared terminal flag: finishing, failing or exceeding the size cap sets it, and the error, if
 * there is one, is fetched with `take_error`.
 */
#include "engine/proxy/claude_gemini/stream.h"

#include <algorithm>
#include <utility>

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_chat/stream_events.h"
#include "engine/proxy/claude_gemini/request.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::streaming_gemini {
namespace {

namespace json = boost::json;
using streaming::sse_event_string;

constexpr std::string_view kBlockedPrefix = "Request blocked by Gemini safety filters: ";

bool is_synthetic(const std::optional<std::string>& id) {
  return id && id->starts_with(transform_gemini::kSyntheticCallIdPrefix);
}

// The part's signature member: "thoughtSignature", or "thought_signature" when that is absent.
const json::value* signature_member(const json::object& part) {
  // A present "thoughtSignature" wins even when it is not a string; callers check the type and
  // then treat it as no signature.
  const json::value* v = part.if_contains("thoughtSignature");
  return v != nullptr ? v : part.if_contains("thought_signature");
}

std::string_view trim_ws(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The data of one block: its only data line as a view into the block, or its data lines joined
// with LF in `joined` (the view then points there); none when it has no data line.
std::optional<std::string_view> block_data(std::string_view block, std::string& joined) {
  // Example: "data: a\r\nevent: x\ndata:b" gives "a\nb". The result may point into `joined`, so
  // that string must live as long as the view is used.
  std::optional<std::string_view> data;
  bool several = false;
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    // The last line has no LF, so the rest becomes empty and the loop ends.
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    // Just one space after the colon is dropped; further spaces belong to the data.
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (!data) {
      data = line;
      continue;
    }
    // Done for the second data line only. From the third on, `data` already views `joined`, which
    // holds everything so far.
    if (!several) joined.assign(*data);
    several = true;
    joined.push_back('\n');
    joined.append(line);
    // The view is taken again each time because appending may have moved the string's buffer.
    data = joined;
  }
  return data;
}

json::object usage_of(const json::object* metadata) {
  if (metadata == nullptr) return transform_gemini::build_anthropic_usage(nullptr);
  // The usage builder takes a pointer to a JSON value, so the object is wrapped in a temporary
  // copy. A null pointer is passed on as null.
  const json::value v(*metadata);
  return transform_gemini::build_anthropic_usage(&v);
}

}  // namespace

// Makes one record per part with a "functionCall" member, in part order. That order matters,
// because merging compares calls by position when ids do not settle the match.
std::vector<GeminiToolCallMeta> extract_tool_calls(const json::array& parts_in, const transform::ToolSchemaHints* hints) {
  // The caller's parts stay as they are: a repair works on a copy, made only when there is one to do.
  std::optional<json::array> repaired;
  if (hints != nullptr && !hints->empty()) {
    repaired.emplace(parts_in);
    transform_gemini::rectify_tool_call_parts(*repaired, hints);
  }
  const json::array& parts = repaired ? *repaired : parts_in;
  std::vector<GeminiToolCallMeta> calls;
  for (const json::value& part_value : parts) {
    const json::object* part = part_value.if_object();
    const json::value* call_value = part ? part->if_contains("functionCall") : nullptr;
    if (call_value == nullptr) continue;
    static const json::object kNone;
    // A "functionCall" that is not an object still yields a record, with an empty name and empty
    // arguments, so the positions of later calls do not shift.
    const json::object& call = call_value->is_object() ? call_value->get_object() : kNone;
    std::optional<std::string> id;
    // An empty id counts as absent, which lets the merge step assign a synthetic one.
    if (const json::value* v = call.if_contains("id"); v && v->is_string() && !v->get_string().empty()) {
      id.emplace(v->get_string());
    }
    std::string_view name;
    if (const json::value* v = call.if_contains("name"); v && v->is_string()) name = v->get_string();
    const json::value* args = call.if_contains("args");
    std::optional<std::string_view> signature;
    if (const json::value* v = signature_member(*part); v && v->is_string()) signature = std::string_view(v->get_string());
    // Missing "args" become an empty object, while a present value, even null, is copied
    // unchanged. The name and signature views are copied into the record.
    calls.emplace_back(std::move(id), name, args ? *args : json::value(json::object()), signature);
  }
  return calls;
}

// Folds one chunk's calls into the list gathered so far. A matching id decides first, then the
// position, and a call matching neither is appended. Every incoming call leaves here with an id,
// so the shadow record and the emitted tool block carry the same one.
void merge_tool_call_snapshots(std::vector<GeminiToolCallMeta>& accumulated, std::vector<GeminiToolCallMeta> incoming) {
  // The newer snapshot replaces name and arguments, but an id or signature it lacks is carried
  // over from the old entry. Otherwise a later chunk without the signature would erase it.
  auto replace = [](GeminiToolCallMeta& entry, GeminiToolCallMeta call) {
    if (!call.id) call.id = entry.id;
    // Reached only when neither the entry nor the new call has an id.
    if (!call.id) call.id = transform_gemini::new_synthetic_call_id();
    if (!call.thought_signature) call.thought_signature = std::move(entry.thought_signature);
    entry = std::move(call);
  };
  for (std::size_t p = 0; p < incoming.size(); ++p) {
    GeminiToolCallMeta& call = incoming[p];
    if (call.id) {
      auto same = std::find_if(accumulated.begin(), accumulated.end(),
                               [&](const GeminiToolCallMeta& e) { return e.id == call.id; });
      if (same != accumulated.end()) {
        replace(*same, std::move(call));
      } else if (p < accumulated.size() && is_synthetic(accumulated[p].id)) {
        // A real id has arrived for a call that so far had a synthetic one. With a synthetic entry
        // at position 0 and an incoming id "x" at position 0 that matches no entry, that entry
        // takes over "x" instead of being duplicated.
        replace(accumulated[p], std::move(call));
      } else {
        accumulated.push_back(std::move(call));
      }
      continue;
    }
    // Without an id only the name tells a repeated snapshot from another call at that position.
    if (p < accumulated.size() && (!accumulated[p].id || is_synthetic(accumulated[p].id)) &&
        accumulated[p].name == call.name) {
      // The call has no id of its own, so `replace` keeps the entry's synthetic id and repeated
      // snapshots do not get a new id each time.
      replace(accumulated[p], std::move(call));
    } else {
      // Appended as a separate call when the position is past the end, holds a real id, or holds
      // another name.
      call.id = transform_gemini::new_synthetic_call_id();
      accumulated.push_back(std::move(call));
    }
  }
}

// Scans backwards, so the last text part with a string signature wins. Parts that also hold a
// function call are skipped, because their signature is stored with the call.
std::optional<std::string> extract_text_thought_signature(const json::array& parts) {
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const json::object* part = it->if_object();
    if (part == nullptr || !part->contains("text") || part->contains("functionCall")) continue;
    const json::value* v = signature_member(*part);
    if (v != nullptr && v->is_string()) return std::string(v->get_string());
  }
  return std::nullopt;
}

// Rebuilds a Gemini parts array from the merged state: at most one text part, then the calls in
// their merged order. The result is empty when there is no text, signature or call.
json::array build_shadow_assistant_parts(std::optional<std::string_view> text,
                                         std::optional<std::string_view> thought_signature,
                                         const std::vector<GeminiToolCallMeta>& calls) {
  json::array parts;
  // A signature without text still needs a part to carry it, so the text is then written as an
  // empty string.
  if ((text && !text->empty()) || thought_signature) {
    json::object part;
    part["text"] = text ? *text : std::string_view();
    if (thought_signature) part["thoughtSignature"] = *thought_signature;
    parts.push_back(std::move(part));
  }
  for (const GeminiToolCallMeta& call : calls) {
    json::object function;
    function["id"] = call.id ? std::string_view(*call.id) : std::string_view();
    function["name"] = call.name;
    function["args"] = call.args;
    json::object part;
    part["functionCall"] = std::move(function);
    if (call.thought_signature) part["thoughtSignature"] = *call.thought_signature;
    parts.push_back(std::move(part));
  }
  return parts;
}

// The same byte limit goes to the buffer and to the capped feeding in `feed`.
GeminiToAnthropicConverter::GeminiToAnthropicConverter(std::shared_ptr<GeminiShadowStore> store,
                                                       std::optional<std::string> provider_id,
                                                       std::optional<std::string> session_id,
                                                       std::optional<transform::ToolSchemaHints> hints,
                                                       std::size_t max_pending_event_bytes)
    : store_(std::move(store)),
      provider_id_(std::move(provider_id)),
      session_id_(std::move(session_id)),
      hints_(std::move(hints)),
      max_pending_event_bytes_(max_pending_event_bytes),
      sse_buffer_(sse::SseBuffer::with_max_bytes(max_pending_event_bytes)) {}

std::vector<std::string> GeminiToAnthropicConverter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  // The callback runs once per block handed over and appends to `out`, and the `ended_` check lets
  // the helper see that the converter has stopped.
  const bool within_cap = stream_pull::feed_capped_sse(
      sse_buffer_, max_pending_event_bytes_, bytes, [this] { return ended_; },
      [&](std::string_view block) { handle_block(block, out); });
  // Events that blocks of this call already produced are still returned; the error is left for
  // `take_error`.
  if (!within_cap && !ended_) {
    error_ = fmt::format("upstream event larger than {} bytes", max_pending_event_bytes_);
    ended_ = true;
  }
  return out;
}

std::vector<std::string> GeminiToAnthropicConverter::fail(std::string_view cause) {
  // The first ending wins: a failure after a finished or failed stream changes nothing.
  if (!ended_) {
    error_ = std::string(cause);
    ended_ = true;
  }
  return {};
}

// Hands the error over once; a second call returns none.
std::optional<std::string> GeminiToAnthropicConverter::take_error() { return std::exchange(error_, std::nullopt); }

void GeminiToAnthropicConverter::handle_block(std::string_view block, std::vector<std::string>& out) {
  if (trim_ws(block).empty()) return;
  std::string joined;
  const std::optional<std::string_view> data = block_data(block, joined);
  // "[DONE]" is merely skipped. The closing events come from `finish`, not from this marker.
  if (!data || trim_ws(*data) == "[DONE]") return;
  auto parsed = formats::json::parse(*data);
  // A block that is not a JSON object is dropped and the stream goes on.
  if (!parsed || !parsed->is_object()) return;
  handle_chunk(parsed->get_object(), out);
}

void GeminiToAnthropicConverter::handle_chunk(json::object& chunk, std::vector<std::string>& out) {
  // The first string id is kept for the whole message, and the model below follows the same rule.
  if (const json::value* v = chunk.if_contains("responseId"); !message_id_ && v && v->is_string()) {
    message_id_.emplace(v->get_string());
  }
  if (const json::value* v = chunk.if_contains("modelVersion"); !model_ && v && v->is_string()) {
    model_.emplace(v->get_string());
  }
  const json::value* chunk_usage = chunk.if_contains("usageMetadata");
  // Each usage object replaces the previous one, so the closing message_delta reports the latest
  // counts.
  if (chunk_usage != nullptr && chunk_usage->is_object()) usage_metadata_ = chunk_usage->get_object();
  // Sent with the first JSON object, whatever it contains, so it precedes every text event. An id
  // or model not known by then is written as an empty string.
  if (!message_start_sent_) {
    json::object message;
    message["id"] = message_id_ ? std::string_view(*message_id_) : std::string_view();
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = model_ ? std::string_view(*model_) : std::string_view();
    message["usage"] = transform_gemini::build_anthropic_usage(chunk_usage);
    json::object event;
    event["type"] = "message_start";
    event["message"] = std::move(message);
    out.push_back(sse_event_string(event));
    message_start_sent_ = true;
  }
  if (const json::value* feedback = chunk.if_contains("promptFeedback"); feedback && feedback->is_object()) {
    if (const json::value* reason = feedback->get_object().if_contains("blockReason"); reason && reason->is_string()) {
      // Only remembered here. `finish` shows it as text when no other text came, and it forces the
      // "refusal" stop reason.
      safety_message_ = std::string(kBlockedPrefix) + std::string(reason->get_string());
    }
  }
  json::value* candidates = chunk.if_contains("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) return;
  // Only the first candidate is translated.
  json::object* candidate = candidates->get_array()[0].if_object();
  if (candidate == nullptr) return;
  // Read before the content check, because a chunk may carry a finish reason without any parts.
  if (const json::value* reason = candidate->if_contains("finishReason"); reason && reason->is_string()) {
    finish_reason_.emplace(reason->get_string());
  }
  json::value* content = candidate->if_contains("content");
  json::value* parts_value = content && content->is_object() ? content->get_object().if_contains("parts") : nullptr;
  if (parts_value == nullptr || !parts_value->is_array()) return;

  // The chunk is ours: its parts, repaired once, serve the text, the signature and the calls.
  json::array parts = std::move(parts_value->get_array());
  const transform::ToolSchemaHints* hints = hints_ ? &*hints_ : nullptr;
  transform_gemini::rectify_tool_call_parts(parts, hints);
  // A chunk without a text signature leaves the earlier one in place.
  if (auto signature = extract_text_thought_signature(parts)) text_thought_signature_ = std::move(signature);
  // No hints are passed, since the parts were already repaired above and a second repair would
  // need another copy.
  merge_tool_call_snapshots(tool_calls_, extract_tool_calls(parts, nullptr));

  // The chunk's text: a view of its one text part, joined in `joined` only when there are several.
  std::string joined;
  // This view may point into `parts` or `joined`, so both must stay unchanged until the text has
  // been emitted.
  std::string_view text;
  bool several = false;
  for (const json::value& part_value : parts) {
    const json::object* part = part_value.if_object();
    if (part == nullptr) continue;
    const json::value* thought = part->if_contains("thought");
    // Thought parts are kept out of the visible text.
    if (thought != nullptr && thought->is_bool() && thought->get_bool()) continue;
    const json::value* t = part->if_contains("text");
    if (t == nullptr || !t->is_string() || t->get_string().empty()) continue;
    if (text.empty()) {
      text = t->get_string();
      continue;
    }
    if (!several) joined.assign(text);
    several = true;
    joined.append(t->get_string());
    text = joined;
  }
  if (text.empty()) return;
  // Handles both cumulative and incremental chunks. After "Hel", a chunk "Hello" begins with the
  // accumulated text and yields the delta "lo"; a chunk "lo" does not, so it is sent whole. Either
  // way the accumulated text becomes "Hello". For the first text the accumulated string is empty,
  // so everything is new.
  if (text.starts_with(accumulated_text_)) {
    const std::string_view delta = text.substr(accumulated_text_.size());
    if (delta.empty()) return;
    // `delta` views the chunk's text, not the accumulated string, so appending it afterwards is
    // sound.
    emit_text(delta, out);
    accumulated_text_.append(delta);
  } else {
    emit_text(text, out);
    accumulated_text_.append(text);
  }
}

void GeminiToAnthropicConverter::emit_text(std::string_view delta, std::vector<std::string>& out) {
  // The index is taken only when text first appears, so a response made up solely of tool calls
  // starts its blocks at 0.
  if (!text_block_index_) text_block_index_ = next_block_index_++;
  if (!text_block_open_) {
    json::object block;
    block["type"] = "text";
    block["text"] = "";
    json::object event;
    event["type"] = "content_block_start";
    event["index"] = *text_block_index_;
    event["content_block"] = std::move(block);
    out.push_back(sse_event_string(event));
    text_block_open_ = true;
  }
  out.push_back(streaming::content_block_delta_event(*text_block_index_, "text", delta));
}

// Produces the closing sequence in the order the Anthropic protocol expects: message_start if
// still missing, the end of the text block, the tool blocks, message_delta and message_stop.
std::vector<std::string> GeminiToAnthropicConverter::finish() {
  std::vector<std::string> out;
  // After an error or an earlier finish there is nothing more to send, and no turn is recorded.
  if (ended_) return out;
  // A last event the upstream did not close with a blank line still counts.
  if (std::string tail = sse_buffer_.take_tail(); !trim_ws(tail).empty()) handle_block(tail, out);
  // Reached when no usable chunk arrived; the client still gets a complete message, with the usage
  // builder's result for null metadata.
  if (!message_start_sent_) {
    json::object message;
    message["id"] = message_id_ ? std::string_view(*message_id_) : std::string_view();
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = model_ ? std::string_view(*model_) : std::string_view();
    message["usage"] = usage_of(usage_metadata_ ? &*usage_metadata_ : nullptr);
    json::object event;
    event["type"] = "message_start";
    event["message"] = std::move(message);
    out.push_back(sse_event_string(event));
    message_start_sent_ = true;
  }
  // `accumulated_text_` stays empty here, which is why the recording below picks the safety
  // message separately.
  if (accumulated_text_.empty() && safety_message_) emit_text(*safety_message_, out);
  if (text_block_index_ && text_block_open_) {
    json::object event;
    event["type"] = "content_block_stop";
    event["index"] = *text_block_index_;
    out.push_back(sse_event_string(event));
    text_block_open_ = false;
  }

  // Recording needs the store and both key parts; without them the conversion still works, but
  // nothing is remembered.
  if (store_ && provider_id_ && session_id_) {
    std::optional<std::string_view> text;
    if (!accumulated_text_.empty()) {
      text = accumulated_text_;
    } else if (safety_message_) {
      text = *safety_message_;
    }
    std::optional<std::string_view> signature;
    if (text_thought_signature_) signature = *text_thought_signature_;
    json::array parts = build_shadow_assistant_parts(text, signature, tool_calls_);
    // A turn without text, signature or calls is not stored, so it cannot push an older useful
    // turn out of the session.
    if (!parts.empty()) {
      json::object content;
      content["parts"] = std::move(parts);
      // `tool_calls_` is passed as a copy because the loop below still reads it.
      store_->record_assistant_turn(*provider_id_, *session_id_, json::value(std::move(content)), tool_calls_);
    }
  }

  for (GeminiToolCallMeta& call : tool_calls_) {
    // Indexes continue after the text block: with text at 0, two calls get 1 and 2.
    const unsigned index = next_block_index_++;
    json::object block;
    block["type"] = "tool_use";
    block["id"] = call.id ? std::string_view(*call.id) : std::string_view();
    block["name"] = call.name;
    json::object start;
    start["type"] = "content_block_start";
    start["index"] = index;
    start["content_block"] = std::move(block);
    out.push_back(sse_event_string(start));
    json::object d;
    d["type"] = "input_json_delta";
    // The arguments are complete by now, so they go out as a single delta; if they cannot be
    // written, "{}" is sent instead.
    d["partial_json"] = formats::json::write_compact(call.args).value_or("{}");
    json::object delta;
    delta["type"] = "content_block_delta";
    delta["index"] = index;
    delta["delta"] = std::move(d);
    out.push_back(sse_event_string(delta));
    json::object stop;
    stop["type"] = "content_block_stop";
    stop["index"] = index;
    out.push_back(sse_event_string(stop));
  }

  // The default depends on whether there were calls, and the checks below override it. A prompt
  // block comes first, then the finish reason: "MAX_TOKENS" with a pending call gives
  // "max_tokens", while an unlisted reason such as "STOP" with a call keeps "tool_use".
  std::string_view stop_reason = tool_calls_.empty() ? "end_turn" : "tool_use";
  if (safety_message_) {
    stop_reason = "refusal";
  } else if (finish_reason_) {
    const std::string& r = *finish_reason_;
    if (r == "SPII" || r == "SAFETY" || r == "BLOCKLIST" || r == "RECITATION" || r == "PROHIBITED_CONTENT") {
      stop_reason = "refusal";
    } else if (r == "MAX_TOKENS") {
      stop_reason = "max_tokens";
    }
  }
  json::object d;
  d["stop_reason"] = stop_reason;
  d["stop_sequence"] = nullptr;
  json::object message_delta;
  message_delta["type"] = "message_delta";
  message_delta["delta"] = std::move(d);
  message_delta["usage"] = usage_of(usage_metadata_ ? &*usage_metadata_ : nullptr);
  out.push_back(sse_event_string(message_delta));
  json::object stop;
  stop["type"] = "message_stop";
  out.push_back(sse_event_string(stop));
  // From here on `finish` returns no events and `fail` records no error.
  ended_ = true;
  return out;
}

std::shared_ptr<BodyStream> create_anthropic_sse_stream_from_gemini(std::shared_ptr<BodyStream> upstream,
                                                                    std::shared_ptr<GeminiShadowStore> store,
                                                                    std::optional<std::string> provider_id,
                                                                    std::optional<std::string> session_id,
                                                                    std::optional<transform::ToolSchemaHints> hints) {
  // The converter is moved into the stream, which then owns its state. No byte limit is given, so
  // the constructor's declared default applies.
  return stream_pull::make_push_parser_stream(
      std::move(upstream), GeminiToAnthropicConverter(std::move(store), std::move(provider_id), std::move(session_id),
                                                      std::move(hints)));
}

}  // namespace vevodaz::proxy::providers::streaming_gemini
