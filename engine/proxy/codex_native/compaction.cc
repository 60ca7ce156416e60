/*
 * Rewrites requests so that an upstream gets readable text in place of compaction items, and
 * rebuilds the answer so that the client gets a compaction item back. Both request rewrites
 * recognize an own item through `own_compaction_summary`, which needs the type, the marker and a
 * strict decode to succeed. On the way down, the filter hands each block to
 * `NativeCompactionState`, which forwards and remembers finished message items until the completed
 * event arrives, then builds the summary item from them. That state is not reset, so one filter
 * serves one response and must see its blocks in order.
 */
#include "engine/proxy/codex_native/compaction.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/base64.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/providers/codex_responses_sse.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::codex_compaction {
namespace {

namespace json = boost::json;
using formats::text::Base64Alphabet;
using formats::text::Base64Padding;

struct IdPrefix {
  std::string_view type;
  std::string_view prefix;
};

// The item types whose ids the official upstream checks, and the prefix each must have.
constexpr std::array<IdPrefix, 7> kIdPrefixes = {{
    {"message", "msg_"},
    {"reasoning", "rs_"},
    {"agent_message", "amsg_"},
    {"function_call", "fc_"},
    {"custom_tool_call", "ctc_"},
    {"web_search_call", "ws_"},
    {"tool_search_call", "tsc_"},
}};

// Folds a non-object, a missing key and a value of another type into one null result, so callers
// need a single check. The pointer refers into `v` and holds only while that member stays in
// place.
const json::string* compaction_string_member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  const auto* member = obj ? obj->if_contains(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_compaction_item_type(std::string_view type) {
  return type == "compaction" || type == "compaction_summary" || type == "context_compaction";
}

json::object user_message_item(std::string_view text) {
  return json::object{{"type", "message"},
                      {"role", "user"},
                      {"content", json::array{json::object{{"type", "input_text"}, {"text", text}}}}};
}

// The summary "ok" becomes "vevodaz-compaction-v1:b2s"; the "=" that padded Base64 would add is
// left off, and the decoder refuses it.
std::string encode_compaction_summary(std::string_view summary) {
  std::string carrier(kCompactionMarker);
  carrier += formats::text::base64_encode(summary, Base64Alphabet::kUrlSafe, /*pad=*/false);
  return carrier;
}

std::optional<std::string> decode_compaction_summary(std::string_view text) {
  if (!text.starts_with(kCompactionMarker)) return std::nullopt;
  text.remove_prefix(kCompactionMarker.size());
  auto bytes = formats::text::base64_decode(text, Base64Alphabet::kUrlSafe, Base64Padding::kForbidden);
  // The decoded bytes end up as text in a JSON message, so valid Base64 alone is not enough.
  if (!bytes || !formats::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The type is checked as well as the carrier, so an item of another type is not taken for a
// compaction item even if its "encrypted_content" decodes.
std::optional<std::string> own_compaction_summary(const json::value& item) {
  const json::string* type = compaction_string_member(item, "type");
  if (!type || !is_compaction_item_type(*type)) return std::nullopt;
  const json::string* carrier = compaction_string_member(item, "encrypted_content");
  if (!carrier || carrier->empty()) return std::nullopt;
  return decode_compaction_summary(*carrier);
}

json::object compaction_output_item(std::string_view summary) {
  std::string id = "cmp_";
  const std::string uuid = new_uuid_v4();
  std::copy_if(uuid.begin(), uuid.end(), std::back_inserter(id), [](char c) { return c != '-'; });
  return json::object{{"type", "compaction"}, {"id", id}, {"encrypted_content", encode_compaction_summary(summary)}};
}

std::string summary_from_output_items(std::span<const json::value> items) {
  std::string summary;
  for (const auto& item : items) {
    const json::string* type = compaction_string_member(item, "type");
    if (!type || *type != "message") continue;
    // `get_object` cannot throw here: a "type" member was found, so the item is an object.
    const auto* content = item.get_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : content->get_array()) {
      const json::string* part_type = compaction_string_member(part, "type");
      if (!part_type || *part_type != "output_text") continue;
      const json::string* text = compaction_string_member(part, "text");
      if (!text) continue;
      const std::string_view trimmed = trim_unicode_whitespace(*text);
      if (trimmed.empty()) continue;
      // The separator depends on text already collected, not on the part's position, so skipped
      // parts leave no gaps. Texts " a ", "  " and "b" give "a\n\nb", also when they come from
      // different messages.
      if (!summary.empty()) summary += "\n\n";
      summary += trimmed;
    }
  }
  return summary;
}

std::optional<std::string> compaction_item_replay_text(const json::value& item) {
  const json::string* carrier = compaction_string_member(item, "encrypted_content");
  if (!carrier || carrier->empty()) return std::nullopt;
  auto summary = decode_compaction_summary(*carrier);
  // A carrier that is present but unreadable still gets a text, so the upstream learns that
  // history is missing; only an absent or empty carrier gives none.
  if (!summary) return std::string(kUnreadableSummaryText);
  std::string text(kHandoffPreface);
  text += '\n';
  text += *summary;
  return text;
}

std::optional<std::string> compaction_incomplete_reason(std::optional<std::string_view> reason) {
  if (!reason) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*reason);
  if (trimmed.empty()) return std::nullopt;
  // The lower-cased copy serves the comparisons only. " LENGTH " gives "max_output_tokens", while
  // an unlisted " Custom_Stop " comes back as "Custom_Stop".
  const std::string lowered = ascii_lower(trimmed);
  if (lowered == "stop" || lowered == "end_turn" || lowered == "stop_sequence") return std::nullopt;
  if (lowered == "length" || lowered == "max_tokens" || lowered == "model_context_window_exceeded") {
    return "max_output_tokens";
  }
  if (lowered == "refusal" || lowered == "sensitive" || lowered == "content_filter") return "content_filter";
  return std::string(trimmed);
}

// An item with a compaction type and no "encrypted_content" counts too, because nothing can be
// decoded from it.
bool is_unrecognized_compaction_item(const json::value& item) {
  const json::string* type = compaction_string_member(item, "type");
  return type && is_compaction_item_type(*type) && !own_compaction_summary(item);
}

bool strip_mismatched_item_id(json::value& item, std::string_view item_type) {
  const auto entry = std::ranges::find(kIdPrefixes, item_type, &IdPrefix::type);
  if (entry == kIdPrefixes.end()) return false;
  auto* obj = item.if_object();
  if (!obj) return false;
  const auto* id = obj->if_contains("id");
  if (!id) return false;
  // A non-string id falls through to the removal. For a "message", "msg_1" stays and "item_1"
  // goes; an item without an id was already left alone above.
  if (const auto* s = id->if_string(); s && std::string_view(*s).starts_with(entry->prefix)) return false;
  obj->erase("id");
  return true;
}

// --- Upstreams that speak Responses natively ---

namespace {

constexpr std::string_view kTriggerType = "compaction_trigger";
constexpr std::string_view kItemDoneType = "response.output_item.done";
constexpr std::string_view kCompletedType = "response.completed";

bool is_trigger(const json::value& item) {
  const json::string* type = compaction_string_member(item, "type");
  return type && *type == kTriggerType;
}

json::array* input_items(json::value& body) {
  json::object* object = body.if_object();
  json::value* input = object ? object->if_contains("input") : nullptr;
  return input ? input->if_array() : nullptr;
}

std::string frame_of(std::string_view block) {
  std::string frame;
  frame.reserve(block.size() + 2);
  frame.append(block).append("\n\n");
  return frame;
}

// The JSON parser stores a non-negative number as signed when it fits and as unsigned only above
// that range, so both kinds are read. Negative and fractional values give none.
std::optional<std::uint64_t> output_index_of(const json::object& event) {
  const json::value* index = event.if_contains("output_index");
  if (index == nullptr) return std::nullopt;
  if (const std::uint64_t* u = index->if_uint64()) return *u;
  if (const std::int64_t* i = index->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

}  // namespace

bool scrub_vevodaz_state_for_official(json::value& body) {
  json::array* input = input_items(body);
  if (input == nullptr) return false;
  const json::value* store = body.get_object().if_contains("store");
  const bool stored = store != nullptr && store->is_bool() && store->get_bool();
  // Built on the input's own storage, so the final move assignment takes over the elements instead
  // of copying them.
  json::array kept(input->storage());
  kept.reserve(input->size());
  bool changed = false;
  for (json::value& item : *input) {
    if (own_compaction_summary(item)) {
      // An own summary implies a non-empty carrier, so the replay text is present and the empty
      // fallback is not used.
      kept.push_back(user_message_item(compaction_item_replay_text(item).value_or("")));
      changed = true;
      continue;
    }
    const json::string* type = compaction_string_member(item, "type");
    if (type && *type == "reasoning") {
      const json::string* carried = compaction_string_member(item, "encrypted_content");
      const bool ours = carried && std::string_view(*carried).starts_with("vevodaz-");
      const bool unusable = !carried || carried->empty();
      // An item with the proxy's prefix goes even when the request stores its responses; one that
      // merely lacks content stays in that case. With "store" absent, the request counts as not
      // storing.
      if (ours || (unusable && !stored)) {
        changed = true;
        continue;
      }
    }
    // An item without a type gets an empty text here, which matches no prefix entry, so its id
    // stays.
    const std::string item_type = type ? std::string(*type) : std::string();
    if (strip_mismatched_item_id(item, item_type)) changed = true;
    // Items are moved out even when nothing about them changed, so the assignment after the loop
    // must run in every case; otherwise the body would be left with emptied items.
    kept.push_back(std::move(item));
  }
  *input = std::move(kept);
  return changed;
}

bool prepare_native_third_party_request(json::value& body) {
  json::array* input = input_items(body);
  if (input == nullptr || input->empty()) return false;
  // This look ahead lets a request without such items return false before any edit.
  const bool any = std::ranges::any_of(*input, [](const json::value& item) {
    return is_trigger(item) || own_compaction_summary(item).has_value();
  });
  if (!any) return false;
  bool trigger_seen = false;
  for (json::value& item : *input) {
    if (is_trigger(item)) {
      item = user_message_item(kCompactionPrompt);
      trigger_seen = true;
    } else if (own_compaction_summary(item)) {
      item = user_message_item(compaction_item_replay_text(item).value_or(""));
    }
  }
  // Only old summaries were replaced, so this is an ordinary turn and its tool and text settings
  // must stay.
  if (!trigger_seen) return true;
  json::object& object = body.get_object();
  if (object.contains("tools")) {
    // The tools stay declared but may not be called, as the turn should yield text. Without tools
    // there is nothing to choose from, so the related settings are removed instead.
    object["tool_choice"] = "none";
  } else {
    object.erase("tool_choice");
    object.erase("parallel_tool_calls");
  }
  if (json::value* text = object.if_contains("text"); text != nullptr && text->is_object()) {
    // An output format meant for a normal turn would also shape the summary. Other members of
    // "text" are kept.
    text->get_object().erase("format");
    if (text->get_object().empty()) object.erase("text");
  }
  return true;
}

// Needs the body as it was before `prepare_native_third_party_request`: that rewrite replaces the
// trigger, and without a trigger this returns none.
std::optional<json::value> compaction_retry_without_tool_choice(const json::value& body) {
  const json::object* object = body.if_object();
  const json::value* input = object ? object->if_contains("input") : nullptr;
  if (input == nullptr || !input->is_array() || !std::ranges::any_of(input->get_array(), is_trigger)) {
    return std::nullopt;
  }
  if (!object->contains("tools")) return std::nullopt;
  json::value retry = body;
  prepare_native_third_party_request(retry);
  // The rewrite has just set "tool_choice" to "none", since a trigger and tools are both present;
  // removing it is the one difference from the first attempt.
  if (retry.get_object().erase("tool_choice") == 0) return std::nullopt;
  return retry;
}

// Most paths send the received block back unchanged with its blank line restored. Only a completed
// event is rewritten: into an incomplete or failed response alone, or into the new item followed
// by the completed response.
std::vector<std::string> NativeCompactionState::handle_block(std::string_view block) {
  std::vector<std::string> out;
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  if (!parts.has_data()) {
    out.push_back(frame_of(block));
    return out;
  }
  const std::string data = parts.joined_data();
  // Only two events matter, and each names itself in its data; an escaped spelling is parsed.
  if (data.find(kItemDoneType) == std::string::npos && data.find(kCompletedType) == std::string::npos &&
      data.find("\\u") == std::string::npos) {
    out.push_back(frame_of(block));
    return out;
  }
  auto parsed = formats::json::parse(data);
  json::object* event = parsed ? parsed->if_object() : nullptr;
  const json::string* type = event ? compaction_string_member(*parsed, "type") : nullptr;
  if (type == nullptr || (*type != kItemDoneType && *type != kCompletedType)) {
    out.push_back(frame_of(block));
    return out;
  }

  if (*type == kItemDoneType) {
    if (const auto index = output_index_of(*event)) {
      // Keeps the maximum, so events that arrive out of order cannot lower it. Indexes 0, 2, 1
      // leave 3.
      next_output_index_ = std::max(next_output_index_, *index + 1);
    }
    // Only message items can hold summary text; the others are not kept.
    if (json::value* item = event->if_contains("item")) {
      const json::string* item_type = compaction_string_member(*item, "type");
      if (item_type && *item_type == "message") output_items_.push_back(std::move(*item));
    }
    // Sends the received text, not the parsed event, whose item may have been moved away above.
    out.push_back(frame_of(block));
    return out;
  }

  json::value response = json::object();
  if (json::value* given = event->if_contains("response"); given != nullptr && given->is_object()) {
    response = std::move(*given);
  }
  json::object& fields = response.get_object();
  // Decided before any summary is built, so a cut-off summary is not passed on as a finished
  // compaction item.
  if (const json::string* status = compaction_string_member(response, "status"); status && *status == "incomplete") {
    out.push_back(codex_responses_sse::response_incomplete(std::move(response)));
    return out;
  }
  std::string summary = summary_from_output_items(output_items_);
  json::value* output = fields.if_contains("output");
  // The listed output is a fallback only. It may repeat the messages already seen as events, and
  // reading both would double the summary.
  if (summary.empty() && output != nullptr && output->is_array()) {
    const json::array& listed = output->get_array();
    summary = summary_from_output_items(std::span<const json::value>(listed.data(), listed.size()));
  }
  if (summary.empty()) {
    // Adding members can move the object's storage and leave `output` dangling, so this branch
    // returns without using it again.
    fields["status"] = "failed";
    fields["error"] = json::object{{"type", "compaction_summary_empty"},
                                   {"message", "Upstream returned no summary text for the compaction turn"}};
    out.push_back(codex_responses_sse::response_failed(std::move(response)));
    return out;
  }
  json::object item = compaction_output_item(summary);
  const std::uint64_t listed = output != nullptr && output->is_array() ? output->get_array().size() : 0;
  // The new item must come after everything announced or listed. With events up to index 2 and a
  // single listed item, the larger of 3 and 1 gives 3.
  const std::uint64_t index = std::max(listed, next_output_index_);
  // The event takes a copy of the item and the list below takes the item itself, so both carry the
  // same id and carrier.
  out.push_back(codex_responses_sse::sse_event(
      kItemDoneType, json::object{{"type", kItemDoneType}, {"output_index", index}, {"item", item}}));
  if (output != nullptr && output->is_array()) {
    output->get_array().push_back(std::move(item));
  } else {
    // A missing or non-array "output" is replaced, so the completed response still lists the item.
    fields["output"] = json::array{std::move(item)};
  }
  out.push_back(codex_responses_sse::response_completed(std::move(response)));
  return out;
}

NativeCompactionFilter::NativeCompactionFilter() : NativeCompactionFilter(streaming::kMaxPendingEventBytes) {}

NativeCompactionFilter::NativeCompactionFilter(std::size_t max_pending_event_bytes)
    : BlockFilter(max_pending_event_bytes) {}

void NativeCompactionFilter::handle(std::string_view block, std::vector<std::string>& out) {
  // Passing a blank block on would send a frame of nothing but white space.
  if (trim_unicode_whitespace(block).empty()) return;
  for (auto& frame : state_.handle_block(block)) out.push_back(std::move(frame));
}

std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> upstream) {
  // Each call builds a new filter, so remembered items and indexes are not shared between
  // responses.
  return stream_pull::make_push_parser_stream(std::move(upstream), NativeCompactionFilter());
}

std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> upstream,
                                                                std::size_t max_pending_event_bytes) {
  return stream_pull::make_push_parser_stream(std::move(upstream), NativeCompactionFilter(max_pending_event_bytes));
}

}  // namespace vevodaz::proxy::providers::codex_compaction
