#include "engine/proxy/claude_responses/stream_web_search.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/json/object.hpp>

#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/stream.h"
#include "engine/proxy/claude_responses/web_search_bridge.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

std::string with_decimal(std::string_view prefix, std::uint64_t n) {
  std::string out(prefix);
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  return out;
}

json::object direct_caller() { return json::object{{"type", "direct"}}; }

std::string server_tool_use_start_sse(std::uint32_t index, std::string_view id, std::string_view name) {
  json::object block(5);
  block["type"] = "server_tool_use";
  block["id"] = id;
  block["name"] = name;
  block["input"] = json::object();
  block["caller"] = direct_caller();
  return block_start_sse(index, std::move(block));
}

// The compact JSON of the search's input, "{}" when it cannot be written.
std::string action_input_json(const json::value& item) {
  auto text = formats::json::write_compact(json::value(web_search_bridge::web_search_action_input(item)));
  return text ? std::move(*text) : std::string("{}");
}

template <class Map>
std::optional<std::uint32_t> find_index(const Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// A non-empty text member, else none.
std::optional<std::string_view> non_empty(const json::string* s) {
  if (s == nullptr || s->empty()) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// ---- Result blocks and the limit stop ----

void reserve_web_search_result_index(const std::string& id, KeyIndexMap& web_search_result_index_by_id,
                                     std::uint32_t& next_block_index) {
  if (web_search_result_index_by_id.contains(id)) return;
  web_search_result_index_by_id.emplace(id, next_block_index++);
}

Frames web_search_result_events(std::uint32_t index, std::string_view tool_use_id, json::value content) {
  json::object block(4);
  block["type"] = "web_search_tool_result";
  block["tool_use_id"] = tool_use_id;
  block["content"] = std::move(content);
  block["caller"] = direct_caller();
  Frames frames;
  frames.push_back(block_start_sse(index, std::move(block)));
  frames.push_back(content_block_stop_sse(index));
  return frames;
}

Frames take_web_search_result_events(const std::vector<std::string>& ids,
                                     std::unordered_map<std::string, json::array>& web_search_results_by_id,
                                     std::unordered_map<std::string, json::value>& web_search_errors_by_id,
                                     KeyIndexMap& web_search_result_index_by_id, std::uint32_t& next_block_index) {
  Frames frames;
  for (const std::string& id : ids) {
    std::uint32_t index = 0;
    if (auto reserved = web_search_result_index_by_id.find(id); reserved != web_search_result_index_by_id.end()) {
      index = reserved->second;
      web_search_result_index_by_id.erase(reserved);
    } else {
      index = next_block_index++;
    }
    json::value content;
    json::array results;
    if (auto found = web_search_results_by_id.find(id); found != web_search_results_by_id.end()) {
      results = std::move(found->second);
      web_search_results_by_id.erase(found);
    }
    if (auto error = web_search_errors_by_id.find(id); error != web_search_errors_by_id.end()) {
      content = std::move(error->second);
      web_search_errors_by_id.erase(error);
    } else {
      content = std::move(results);
    }
    for (std::string& f : web_search_result_events(index, id, std::move(content))) frames.push_back(std::move(f));
  }
  return frames;
}

Frames web_search_limit_stop_events(std::uint64_t web_search_requests, bool emitted_tool_use) {
  json::object delta(2);
  delta["stop_reason"] = emitted_tool_use ? "tool_use" : "end_turn";
  delta["stop_sequence"] = nullptr;
  json::object usage(3);
  usage["input_tokens"] = 0;
  usage["output_tokens"] = 0;
  usage["server_tool_use"] = json::object{{"web_search_requests", web_search_requests}};
  json::object data(3);
  data["type"] = "message_delta";
  data["delta"] = std::move(delta);
  data["usage"] = std::move(usage);
  Frames frames;
  frames.push_back(anthropic_sse(json::value(std::move(data))));
  frames.push_back(anthropic_sse(json::object{{"type", "message_stop"}}));
  return frames;
}

void retain_new_result_urls(json::array& results, const std::unordered_set<std::string>& urls) {
  json::array kept;
  kept.reserve(results.size());
  for (json::value& r : results) {
    const json::string* url = string_member(r, "url");
    if (url == nullptr || urls.contains(std::string(*url))) continue;
    kept.push_back(std::move(r));
  }
  results = std::move(kept);
}

// ---- Recording ----

WebSearchRecord ResponsesToAnthropicState::record_web_search_call(const std::string& id, const json::value& item) {
  auto gather = [&] {
    append_unique_web_search_results(web_search_results_by_id[id], web_search_bridge::web_search_results_from_action(item));
    if (std::optional<json::object> error = web_search_bridge::web_search_tool_result_error(item)) {
      web_search_errors_by_id.insert_or_assign(id, json::value(std::move(*error)));
    } else {
      web_search_errors_by_id.erase(id);
    }
  };
  if (recorded_web_search_ids.contains(id)) {
    if (over_limit_web_search_id == id) return WebSearchRecord::OverLimit;
    if (std::find(web_search_ids.begin(), web_search_ids.end(), id) == web_search_ids.end()) {
      return WebSearchRecord::Ignored;
    }
    gather();
    return WebSearchRecord::Proceed;
  }
  recorded_web_search_ids.insert(id);
  if (max_web_search_uses && web_search_calls >= *max_web_search_uses) {
    if (over_limit_web_search_id) return WebSearchRecord::Ignored;
    over_limit_web_search_id = id;
    web_search_ids.push_back(id);
    web_search_errors_by_id.insert_or_assign(id, json::value(web_search_bridge::web_search_max_uses_exceeded_error()));
    return WebSearchRecord::OverLimit;
  }
  ++web_search_calls;
  web_search_ids.push_back(id);
  gather();
  return WebSearchRecord::Proceed;
}

void ResponsesToAnthropicState::finish_at_search_limit(Frames& out) {
  for (std::string& f : take_open_web_search_block_stop_events(open_blocks, web_search_id_by_block)) {
    out.push_back(std::move(f));
  }
  for (std::string& f : take_web_search_result_events(web_search_ids, web_search_results_by_id, web_search_errors_by_id,
                                                       web_search_result_index_by_id, next_block_index)) {
    out.push_back(std::move(f));
  }
  if (open_blocks.empty()) {
    for (std::string& f : web_search_limit_stop_events(web_search_calls, emitted_tool_use)) out.push_back(std::move(f));
  } else {
    out.push_back(anthropic_error_sse(kWebSearchOverLimitMessage, "stream_truncated"));
  }
  finished = true;
}

// ---- Search items in the stream ----

bool ResponsesToAnthropicState::on_web_search_call_added(const json::value& event, const json::value& item, Frames& out) {
  received_output = true;
  stop_current_text_block(out);
  ensure_message_start(out);

  const std::vector<std::string> keys = web_search_item_keys(event, item);
  std::optional<std::uint32_t> found;
  for (const std::string& key : keys) {
    if ((found = find_index(block_index_by_key, key))) break;
  }
  const std::uint32_t index = found ? *found : next_block_index++;
  for (const std::string& key : keys) block_index_by_key.insert_or_assign(key, index);

  std::string id;
  if (auto known = web_search_id_by_block.find(index); known != web_search_id_by_block.end()) {
    id = known->second;
  } else {
    const json::string* own = string_member(item, "id");
    if (own == nullptr) own = string_member(event, "item_id");
    id = own != nullptr && !own->empty() ? std::string(*own) : with_decimal("ws_stream_", index);
  }

  const WebSearchRecord record = record_web_search_call(id, item);
  if (record == WebSearchRecord::Ignored) return false;
  web_search_block_by_id.insert_or_assign(id, index);
  web_search_id_by_block.insert_or_assign(index, id);
  reserve_web_search_result_index(id, web_search_result_index_by_id, next_block_index);
  // A search announced again after its block completed does not start that block twice.
  if (!open_blocks.contains(index) && !web_search_inputs_sent.contains(id) && !ended_item_blocks.contains(index)) {
    out.push_back(server_tool_use_start_sse(index, id, web_search_tool_name));
    open_blocks.insert(index);
  }
  if (record == WebSearchRecord::Proceed) return false;

  // Beyond max_uses: the announcement is all the upstream says of it; its input is empty.
  if (open_blocks.contains(index)) {
    out.push_back(input_json_delta_sse(index, "{}"));
    stop_block(index, out);
  }
  web_search_inputs_sent.insert(id);
  finish_at_search_limit(out);
  return true;
}

std::uint32_t ResponsesToAnthropicState::send_web_search_call_block(const std::string& id,
                                                                   std::optional<std::uint32_t> known,
                                                                   const json::value& item, Frames& out) {
  std::uint32_t index = 0;
  if (auto block = find_index(web_search_block_by_id, id)) {
    index = *block;
  } else if (known) {
    index = *known;
  } else {
    index = next_block_index++;
  }
  web_search_block_by_id.insert_or_assign(id, index);
  web_search_id_by_block.insert_or_assign(index, id);
  reserve_web_search_result_index(id, web_search_result_index_by_id, next_block_index);
  if (!open_blocks.contains(index) && !ended_item_blocks.contains(index)) {
    out.push_back(server_tool_use_start_sse(index, id, web_search_tool_name));
    open_blocks.insert(index);
  }
  if (open_blocks.contains(index)) {
    out.push_back(input_json_delta_sse(index, action_input_json(item)));
    stop_block(index, out);
  }
  web_search_inputs_sent.insert(id);
  return index;
}

bool ResponsesToAnthropicState::on_web_search_call_item_done(const json::value& event, const json::value& item,
                                                             Frames& out) {
  received_output = true;
  // The text that came before the search reaches the client before the search's block.
  if (citation_buffering) release_buffered_text(out);
  ensure_message_start(out);

  const std::vector<std::string> keys = web_search_item_keys(event, item);
  std::optional<std::uint32_t> known;
  for (const std::string& key : keys) {
    if ((known = find_index(block_index_by_key, key))) break;
  }
  std::string id;
  if (auto stored = known ? web_search_id_by_block.find(*known) : web_search_id_by_block.end();
      stored != web_search_id_by_block.end()) {
    id = stored->second;
  } else {
    const json::string* own = string_member(item, "id");
    if (own == nullptr) own = string_member(event, "item_id");
    id = own != nullptr && !own->empty() ? std::string(*own)
                                         : with_decimal("ws_stream_", known ? *known : next_block_index);
  }

  const WebSearchRecord record = record_web_search_call(id, item);
  if (record == WebSearchRecord::Ignored) return false;
  // Completed before: its results were gathered again, its block is the client's already.
  if (web_search_inputs_sent.contains(id)) return false;

  stop_current_text_block(out);
  const std::uint32_t index = send_web_search_call_block(id, known, item, out);
  for (const std::string& key : keys) block_index_by_key.insert_or_assign(key, index);

  if (record == WebSearchRecord::OverLimit) {
    finish_at_search_limit(out);
    return true;
  }
  // The result block goes out at completion, or at a limit stop.
  return false;
}

// ---- The terminal output ----

void ResponsesToAnthropicState::reconcile_terminal_output(const json::value& response, Frames& out) {
  json::array citation_results = std::exchange(web_search_results, json::array());
  std::vector<std::pair<std::uint64_t, const json::value*>> messages;
  std::optional<std::uint32_t> reserved;
  const json::value* output = value_member(response, "output");
  const json::array* items = output != nullptr ? output->if_array() : nullptr;

  // The first search of the output turns on held text, as it would have in the stream.
  if (items != nullptr) {
    for (const json::value& item : *items) {
      const json::string* type = string_member(item, "type");
      if (type == nullptr || *type != "web_search_call") continue;
      if (web_search_declared) citation_buffering = true;
      take_text_block(reserved, out);
      break;
    }
  }

  // Searches the stream did not complete, and the sources cited anywhere in the output.
  if (items != nullptr) {
    for (std::size_t position = 0; position < items->size(); ++position) {
      const json::value& item = (*items)[position];
      const json::string* type = string_member(item, "type");
      if (type != nullptr && *type == "message") messages.emplace_back(position, &item);
      if (type != nullptr && *type == "web_search_call") {
        received_output = true;
        const std::optional<std::uint32_t> k =
            find_index(block_index_by_key, with_decimal("web-search:out:", position));
        std::string id;
        if (auto stored = k ? web_search_id_by_block.find(*k) : web_search_id_by_block.end();
            stored != web_search_id_by_block.end()) {
          id = stored->second;
        } else if (std::optional<std::string_view> own = non_empty(string_member(item, "id"))) {
          id = std::string(*own);
        } else {
          id = k ? with_decimal("ws_stream_", *k) : with_decimal("ws_terminal_", position);
        }
        const WebSearchRecord record = record_web_search_call(id, item);
        if (record == WebSearchRecord::Ignored) continue;
        if (!web_search_inputs_sent.contains(id)) send_web_search_call_block(id, k, item, out);
        if (record == WebSearchRecord::OverLimit) {
          // Beyond the limit: nothing after it, and no message before it, goes out.
          messages.clear();
          citation_results.clear();
          break;
        }
      }
      for (json::value& result : web_search_bridge::web_search_results_from_output_item(item)) {
        const json::string* url = string_member(result, "url");
        if (url == nullptr || !web_search_result_urls.emplace(url->data(), url->size()).second) continue;
        citation_results.push_back(std::move(result));
      }
    }
  }

  // Cited sources complete the searches' own results; the new ones join the last search.
  std::unordered_set<std::string> known_urls;
  for (auto& [id, results] : web_search_results_by_id) {
    if (web_search_errors_by_id.contains(id)) continue;
    web_search_bridge::merge_web_search_result_metadata(results, citation_results);
    for (const json::value& r : results) {
      if (const json::string* url = string_member(r, "url")) known_urls.emplace(url->data(), url->size());
    }
  }
  for (auto id = web_search_ids.rbegin(); id != web_search_ids.rend(); ++id) {
    if (web_search_errors_by_id.contains(*id)) continue;
    retain_new_result_urls(citation_results, known_urls);
    append_unique_web_search_results(web_search_results_by_id[*id], std::move(citation_results));
    break;
  }

  // Every recorded search completes and gets its result block.
  if (!web_search_ids.empty()) {
    take_text_block(reserved, out);
    for (const std::string& id : web_search_ids) {
      if (web_search_inputs_sent.contains(id)) continue;
      if (auto block = find_index(web_search_block_by_id, id); block && open_blocks.contains(*block)) {
        out.push_back(input_json_delta_sse(*block, "{}"));
        stop_block(*block, out);
      }
      web_search_inputs_sent.insert(id);
    }
    for (std::string& f : take_web_search_result_events(web_search_ids, web_search_results_by_id, web_search_errors_by_id,
                                                         web_search_result_index_by_id, next_block_index)) {
      out.push_back(std::move(f));
    }
  }

  // The text of message items the stream missed.
  for (const auto& [position, item] : messages) {
    const std::vector<std::string> texts = missing_message_text_parts(
        *item, position, streamed_text, citation_buffering ? &buffered_citations : nullptr);
    if (texts.empty()) continue;
    received_output = true;
    take_text_block(reserved, out);
    emit_text_blocks(texts, reserved, out);
    reserved.reset();
  }

  // Text still held.
  if (citation_buffering) {
    const std::vector<std::string> texts = buffered_citations.render_pending_parts();
    if (!texts.empty()) {
      received_output = true;
      take_text_block(reserved, out);
      emit_text_blocks(texts, reserved, out);
    }
  }
}

}  // namespace vevodaz::proxy::providers::streaming_responses
