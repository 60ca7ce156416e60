// Output items added, reasoning events and items, function-call events: the handlers that open,
// fill and close tool_use and thinking blocks.
//
// A tool_use block starts when its function_call item is announced (or at its first argument
// delta), receives "input_json_delta" frames as the arguments stream, and stops at whichever of
// "response.function_call_arguments.done" and the finished item comes first. Claude Code's "Read"
// tool is the exception: its arguments are held back and go out once, sanitised, when the call
// ends. A thinking block is registered when its reasoning item is announced, starts with the first
// reasoning text, and stops with "response.reasoning.done" or the finished item, whose signature
// carries the reasoning item itself back to the client.
//
// A tool_use or thinking block that stopped is never started again: late content for it is
// dropped, and what must still reach the client (a new call's arguments, a finished reasoning
// item's summary or signature) goes into a new block.
//
// While text is held for url citations, an announced item other than a message first releases it,
// so the text reaches the client before the block the item opens. A "web_search_call" item opens
// its server_tool_use block (claude_responses/stream_web_search.cc).
#include <utility>

#include <boost/json/object.hpp>

#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

// Claude Code's file reader; compared byte for byte.
constexpr std::string_view kReadTool = "Read";

std::string_view string_or_empty(const json::string* s) { return s == nullptr ? std::string_view() : std::string_view(*s); }

std::string thinking_block_start_sse(std::uint32_t index) {
  return block_start_sse(index, json::object{{"type", "thinking"}, {"thinking", ""}});
}

std::string thinking_delta_sse(std::uint32_t index, std::string_view text) {
  return block_delta_sse(index, "thinking_delta", "thinking", text);
}

std::string signature_delta_sse(std::uint32_t index, std::string_view signature) {
  return block_delta_sse(index, "signature_delta", "signature", signature);
}

// No "input" member: the input arrives as "input_json_delta" frames.
std::string tool_block_start_sse(std::uint32_t index, std::string_view id, std::string_view name) {
  json::object block(3);
  block["type"] = "tool_use";
  block["id"] = id;
  block["name"] = name;
  return block_start_sse(index, std::move(block));
}

// The id of an item: its own "id", else the event's "item_id" (texts; the empty one included).
const json::string* item_id_of(const json::value& event, const json::value& item) {
  const json::string* id = string_member(item, "id");
  return id != nullptr ? id : string_member(event, "item_id");
}

template <class Map>
std::optional<std::uint32_t> find_index(const Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The thinking block of a reasoning event: by its item id, else by its reasoning key, else (with
// neither) the shared unkeyed block. The key, when one was built, is left in `key_out`.
std::optional<std::uint32_t> find_reasoning_block(const ResponsesToAnthropicState& state, const json::value& event,
                                                  std::optional<std::string>* key_out) {
  if (const json::string* item_id = string_member(event, "item_id")) {
    if (auto found = find_index(state.reasoning_block_by_item_id, *item_id)) return found;
  }
  std::optional<std::string> key = event_key("reasoning:", event);
  const std::optional<std::uint32_t> found =
      key ? find_index(state.block_index_by_key, *key) : state.unkeyed_reasoning_block;
  if (key_out != nullptr) *key_out = std::move(key);
  return found;
}

template <class Map>
void erase_key(Map& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) map.erase(it);
}

}  // namespace

// ---- Output items added ----

bool ResponsesToAnthropicState::on_output_item_added(const json::value& event, Frames& out) {
  const json::value* item = value_member(event, "item");
  if (item == nullptr) return false;
  const json::string* type = string_member(*item, "type");
  if (web_search_declared && type != nullptr && *type == "web_search_call") citation_buffering = true;
  if (citation_buffering) {
    // A message item's text is still to come: nothing is released for it.
    if (type != nullptr && *type == "message") return false;
    release_buffered_text(out);
  }
  if (type == nullptr) return false;

  if (*type == "web_search_call") return on_web_search_call_added(event, *item, out);

  if (*type == "function_call") {
    emitted_tool_use = true;
    received_output = true;
    stop_current_text_block(out);
    ensure_message_start(out);
    const std::string_view call_id = string_or_empty(string_member(*item, "call_id"));
    const std::string_view name = string_or_empty(string_member(*item, "name"));

    const json::string* id = item_id_of(event, *item);
    std::optional<std::string> key = id != nullptr ? "tool:" + std::string(*id) : event_key("tool:", event);
    std::uint32_t index = 0;
    if (auto found = key ? find_index(block_index_by_key, *key) : std::nullopt) {
      index = *found;
    } else {
      index = next_block_index++;
      if (key) block_index_by_key.emplace(std::move(*key), index);
    }
    if (id != nullptr) tool_block_by_item_id.insert_or_assign(std::string(*id), index);
    tool_names.insert_or_assign(index, std::string(name));
    current_tool_block = index;
    // Announced again: the block keeps its arguments, and a finished one is not started twice.
    if (open_blocks.contains(index) || ended_item_blocks.contains(index)) return false;
    tool_arguments.insert_or_assign(index, std::string());
    out.push_back(tool_block_start_sse(index, call_id, name));
    open_blocks.insert(index);
    return false;
  }

  if (*type == "reasoning") {
    // The announcement alone is not output: the thinking block starts with its first text.
    ensure_message_start(out);
    std::uint32_t index = 0;
    if (std::optional<std::string> key = reasoning_item_key(event, *item)) {
      if (auto found = find_index(block_index_by_key, *key)) {
        index = *found;
      } else {
        index = next_block_index++;
        block_index_by_key.emplace(std::move(*key), index);
      }
    } else {
      index = next_block_index++;
    }
    if (const json::string* id = item_id_of(event, *item)) reasoning_block_by_item_id.insert_or_assign(std::string(*id), index);
    reasoning_items.insert_or_assign(index, *item);
    reasoning_text.try_emplace(index);
    return false;
  }

  // "message" items open their text blocks with their text events; any other type gives nothing.
  return false;
}

// ---- Reasoning events ----

void ResponsesToAnthropicState::on_reasoning_delta(const json::value& event, Frames& out) {
  received_output = true;
  ensure_message_start(out);
  const json::value* text_member = value_member(event, "delta");
  if (text_member == nullptr) text_member = value_member(event, "text");
  if (text_member == nullptr || !text_member->is_string()) return;
  const json::string& text = text_member->get_string();

  stop_current_text_block(out);
  std::optional<std::string> key;
  std::optional<std::uint32_t> index = find_reasoning_block(*this, event, &key);
  if (!index || ended_item_blocks.contains(*index)) {
    // Unknown, or its block already stopped: a new thinking block, found by this event's item id,
    // key or lack of both from now on.
    index = next_block_index++;
    const json::string* item_id = string_member(event, "item_id");
    if (!key) key = event_key("reasoning:", event);
    if (key) block_index_by_key.insert_or_assign(std::move(*key), *index);
    if (item_id != nullptr) reasoning_block_by_item_id.insert_or_assign(std::string(*item_id), *index);
    if (item_id == nullptr && !key) unkeyed_reasoning_block = index;
  }
  if (open_blocks.insert(*index).second) out.push_back(thinking_block_start_sse(*index));
  reasoning_text[*index].append(text.data(), text.size());
  out.push_back(thinking_delta_sse(*index, text));
}

void ResponsesToAnthropicState::on_reasoning_text_done(const json::value& event, Frames& out) {
  const std::optional<std::uint32_t> index = find_reasoning_block(*this, event, nullptr);
  // A stopped block takes no more text; the finished item still delivers its summary.
  if (!index || ended_item_blocks.contains(*index)) return;
  std::string& streamed = reasoning_text[*index];
  if (!streamed.empty()) return;  // the deltas delivered the text
  const json::string* text = string_member(event, "text");
  if (text == nullptr || text->empty()) return;
  ensure_message_start(out);
  if (open_blocks.insert(*index).second) out.push_back(thinking_block_start_sse(*index));
  streamed.append(text->data(), text->size());
  out.push_back(thinking_delta_sse(*index, *text));
}

void ResponsesToAnthropicState::on_reasoning_done(const json::value& event, Frames& out) {
  const std::optional<std::uint32_t> index = find_reasoning_block(*this, event, nullptr);
  if (!index) return;
  if (stop_block(*index, out)) ended_item_blocks.insert(*index);
  if (unkeyed_reasoning_block == index) unkeyed_reasoning_block.reset();
}

void ResponsesToAnthropicState::on_reasoning_item_done(const json::value& event, const json::value& item, Frames& out) {
  const json::string* id = item_id_of(event, item);
  std::optional<std::uint32_t> found;
  if (id != nullptr) found = find_index(reasoning_block_by_item_id, *id);
  if (!found) {
    if (std::optional<std::string> key = reasoning_item_key(event, item)) found = find_index(block_index_by_key, *key);
  }
  const std::uint32_t index = found ? *found : next_block_index++;
  reasoning_items.insert_or_assign(index, item);

  const std::string summary = reasoning_bridge::reasoning_summary_text(item);
  auto streamed_it = reasoning_text.find(index);
  const std::string_view streamed = streamed_it == reasoning_text.end() ? std::string_view() : streamed_it->second;

  // The block the rest goes to: `index` while it is open or was never started; a stopped block is
  // not started again, so its remainder opens a new one.
  std::uint32_t target = index;
  auto open_target = [&] {
    if (open_blocks.contains(target)) return;
    if (ended_item_blocks.contains(target)) target = next_block_index++;
    // A reasoning item may finish before "response.created": its block still comes after the one
    // "message_start".
    ensure_message_start(out);
    open_blocks.insert(target);
    out.push_back(thinking_block_start_sse(target));
  };

  if (!streamed.empty()) {
    // Only a summary that continues the streamed text adds to it, and only into the open block.
    if (open_blocks.contains(index) && summary.size() > streamed.size() && summary.starts_with(streamed)) {
      out.push_back(thinking_delta_sse(index, std::string_view(summary).substr(streamed.size())));
    }
  } else if (!summary.empty()) {
    open_target();
    out.push_back(thinking_delta_sse(target, summary));
  }

  const json::string* encrypted = string_member(item, "encrypted_content");
  if (encrypted != nullptr && !encrypted->empty()) {
    if (std::optional<std::string> signature = reasoning_bridge::encode_openai_reasoning_item(item)) {
      open_target();
      out.push_back(signature_delta_sse(target, *signature));
    }
  }
  if (stop_block(target, out)) ended_item_blocks.insert(target);

  if (id != nullptr) erase_key(reasoning_block_by_item_id, *id);
  reasoning_items.erase(index);
  reasoning_text.erase(index);
}

// ---- Function-call events ----

void ResponsesToAnthropicState::on_function_call_arguments_delta(const json::value& event, Frames& out) {
  received_output = true;
  ensure_message_start(out);
  const json::string* delta = string_member(event, "delta");
  if (delta == nullptr) return;
  emitted_tool_use = true;

  const json::string* item_id = string_member(event, "item_id");
  std::optional<std::uint32_t> index;
  if (item_id != nullptr) index = find_index(tool_block_by_item_id, *item_id);
  if (!index) {
    if (std::optional<std::string> key = event_key("tool:", event)) index = find_index(block_index_by_key, *key);
  }
  // Late arguments of a call whose block already stopped: the client has its input.
  if (index && ended_item_blocks.contains(*index)) return;
  if (!index && current_tool_block && !ended_item_blocks.contains(*current_tool_block)) index = current_tool_block;
  if (!index) index = next_block_index++;
  if (item_id != nullptr) tool_block_by_item_id.insert_or_assign(std::string(*item_id), *index);

  const json::string* name = string_member(event, "name");
  std::string& stored_name = tool_names[*index];
  if (name != nullptr) stored_name.assign(name->data(), name->size());
  current_tool_block = index;

  if (!open_blocks.contains(*index)) {
    const json::string* call_id = string_member(event, "call_id");
    out.push_back(tool_block_start_sse(*index, string_or_empty(call_id != nullptr ? call_id : item_id),
                                       string_or_empty(name)));
    open_blocks.insert(*index);
  }
  tool_arguments[*index].append(delta->data(), delta->size());
  tool_blocks_with_deltas.insert(*index);
  if (stored_name == kReadTool) return;  // held back: sent sanitised when the call ends
  out.push_back(input_json_delta_sse(*index, *delta));
}

void ResponsesToAnthropicState::on_function_call_item_done(const json::value& event, const json::value& item,
                                                           Frames& out) {
  emitted_tool_use = true;
  const json::string* id = item_id_of(event, item);
  std::optional<std::uint32_t> index;
  if (id != nullptr) index = find_index(tool_block_by_item_id, *id);
  if (!index) {
    if (std::optional<std::string> key = event_key("tool:", event)) index = find_index(block_index_by_key, *key);
  }
  if (!index) index = current_tool_block;
  if (!index || !open_blocks.contains(*index)) return;

  auto name_it = tool_names.find(*index);
  const bool is_read = name_it != tool_names.end() && name_it->second == kReadTool;
  if (is_read || !tool_blocks_with_deltas.contains(*index)) {
    std::string arguments;
    if (const json::string* a = string_member(item, "arguments"); a != nullptr && !a->empty()) {
      arguments.assign(a->data(), a->size());
    } else if (auto held = tool_arguments.find(*index); held != tool_arguments.end()) {
      arguments = held->second;
    }
    if (is_read) arguments = transform_responses::sanitize_anthropic_tool_use_input_json(kReadTool, arguments);
    if (!arguments.empty()) out.push_back(input_json_delta_sse(*index, arguments));
  }
  stop_block(*index, out);
  ended_item_blocks.insert(*index);

  if (id != nullptr) erase_key(tool_block_by_item_id, *id);
  tool_names.erase(*index);
  tool_arguments.erase(*index);
  tool_blocks_with_deltas.erase(*index);
}

void ResponsesToAnthropicState::on_function_call_arguments_done(const json::value& event, Frames& out) {
  emitted_tool_use = true;
  const json::string* item_id = string_member(event, "item_id");
  std::optional<std::uint32_t> index;
  if (item_id != nullptr) index = find_index(tool_block_by_item_id, *item_id);
  if (!index) {
    if (std::optional<std::string> key = event_key("tool:", event)) index = find_index(block_index_by_key, *key);
  }
  if (!index) index = current_tool_block;
  if (!index || open_blocks.erase(*index) == 0) return;
  ended_item_blocks.insert(*index);

  // The event's own argument text: "arguments", else "/item/arguments"; texts only.
  const json::string* arguments = nullptr;
  if (const json::value* a = value_member(event, "arguments")) {
    arguments = a->if_string();
  } else if (const json::value* item = value_member(event, "item")) {
    arguments = string_member(*item, "arguments");
  }

  auto name_it = tool_names.find(*index);
  if (name_it != tool_names.end() && name_it->second == kReadTool) {
    // An empty text in the event does not replace the arguments held back from the deltas.
    std::string_view input;
    if (arguments != nullptr && !arguments->empty()) {
      input = *arguments;
    } else if (auto held = tool_arguments.find(*index); held != tool_arguments.end()) {
      input = held->second;
    }
    std::string text = transform_responses::sanitize_anthropic_tool_use_input_json(kReadTool, input);
    if (!text.empty()) out.push_back(input_json_delta_sse(*index, text));
  } else if (!tool_blocks_with_deltas.contains(*index) && arguments != nullptr && !arguments->empty()) {
    out.push_back(input_json_delta_sse(*index, *arguments));
  }
  out.push_back(content_block_stop_sse(*index));

  if (item_id != nullptr) erase_key(tool_block_by_item_id, *item_id);
  tool_names.erase(*index);
  tool_arguments.erase(*index);
  tool_blocks_with_deltas.erase(*index);
}

}  // namespace vevodaz::proxy::providers::streaming_responses
