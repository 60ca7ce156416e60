#include "engine/proxy/codex_chat/items.h"

#include <array>
#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json/string.hpp>

#include "engine/core/unicode_text.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/codex_chat/content.h"
#include "engine/proxy/codex_chat/custom_tools.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/tool_media.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

constexpr std::array<std::string_view, 4> kBarePartTypes = {"input_text", "input_file", "input_image", "input_audio"};
constexpr std::array<std::string_view, 12> kNeverHoistedTypes = {
    "reasoning",          "compaction",           "function_call",      "custom_tool_call",
    "tool_search_call",   "additional_tools",     "tool_search_output", "compaction_trigger",
    "compaction_summary", "context_compaction",   "function_call_output", "custom_tool_call_output"};
constexpr std::array<std::string_view, 3> kToolOutputTypes = {"function_call_output", "custom_tool_call_output",
                                                             "tool_search_output"};

std::optional<std::string_view> string_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const bj::value* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

std::optional<std::string_view> item_type(const bj::value& item) { return string_member(item, "type"); }

bool has_role(const bj::value& message, std::string_view role) { return string_member(message, "role") == role; }

// The output of a tool result as tool-message text: a string that holds JSON in canonical form,
// any other value as canonical JSON.
std::string output_text(const bj::value& output) {
  if (const bj::string* text = output.if_string()) {
    return json_canonical::canonicalize_json_string_if_parseable(std::string_view(*text));
  }
  return json_canonical::canonical_json_string(output);
}

// The text of a tool output with its media taken out under `marker` into `media`; the output as
// text when it holds none.
std::string output_text_moving_media(const bj::value& output, std::string_view marker, bj::array& media) {
  if (tool_media::tool_output_contains_media_at_depth(output, tool_media::ToolMediaScope::AllMedia, 0)) {
    if (auto plan = tool_media::plan_chat_tool_output_media_with_marker(output, marker)) {
      media = std::move(plan->parts);
      return std::move(plan->text);
    }
  }
  return output_text(output);
}

// The call id of an output item: its "call_id" when a non-empty string.
std::optional<std::string_view> output_call_id(const bj::value& item) {
  auto id = string_member(item, "call_id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// The Chat message of a "message" item (or an item of no known type): role, then content moved
// out of the item, then the reasoning that belongs to it.
bj::object responses_message_item_to_chat_message(bj::value& item, ChatItemState& state) {
  const std::string_view role = responses_role_to_chat_role(string_member(item, "role").value_or("user"));
  bj::value content = nullptr;
  if (bj::value* source = item.as_object().if_contains("content")) {
    content = source->is_array() ? responses_content_to_chat_content(*source) : std::move(*source);
  }
  bj::object message;
  message["role"] = role;
  message["content"] = std::move(content);
  if (role != "assistant") {
    attach_pending_reasoning_to_previous_assistant(state.messages, state.last_assistant_index,
                                                   state.pending_reasoning);
  } else {
    const std::optional<std::string> own = codex_chat_common::extract_reasoning_field_text(item);
    append_pending_reasoning(state.pending_reasoning, own);
    std::optional<std::string> pending = std::exchange(state.pending_reasoning, std::nullopt);
    if (pending) codex_chat_common::append_reasoning_content(message, *pending);
  }
  return message;
}

void update_last_assistant_index(std::size_t index, const bj::object& message,
                                 std::optional<std::size_t>& last_assistant_index) {
  const bj::value* role = message.if_contains("role");
  const bj::string* text = role != nullptr ? role->if_string() : nullptr;
  if (text != nullptr && *text == "assistant") {
    last_assistant_index = index;
  } else if (text == nullptr || *text != "tool") {
    last_assistant_index.reset();
  }
}

void append_converted(bj::object message, ChatItemState& state) {
  update_last_assistant_index(state.messages.size(), message, state.last_assistant_index);
  state.messages.push_back(std::move(message));
}

void message_step(bj::value item, ChatItemState& state) {
  if (auto system = hoisted_system_message(item)) {
    flush_pending_tool_calls(state);
    state.messages.push_back(std::move(*system));
    return;
  }
  const bj::object* object = item.if_object();
  if (object == nullptr || (!object->contains("role") && !object->contains("content"))) {
    if (state.pending_tool_media.empty()) flush_pending_tool_calls(state);
    return;
  }
  flush_pending_tool_calls(state);
  tool_media::flush_pending_chat_tool_media(state.messages, state.pending_tool_media);
  append_converted(responses_message_item_to_chat_message(item, state), state);
}

void bare_part_step(bj::value item, ChatItemState& state) {
  if (auto system = hoisted_system_message(item)) {
    flush_pending_tool_calls(state);
    state.messages.push_back(std::move(*system));
    return;
  }
  flush_pending_tool_calls(state);
  tool_media::flush_pending_chat_tool_media(state.messages, state.pending_tool_media);
  const std::string_view role = responses_role_to_chat_role(string_member(item, "role").value_or("user"));
  bj::value content = responses_content_to_chat_content(bj::array{std::move(item)});
  bj::value message = bj::object{{"role", role}, {"content", std::move(content)}};
  if (role != "assistant") {
    attach_pending_reasoning_to_previous_assistant(state.messages, state.last_assistant_index,
                                                   state.pending_reasoning);
  } else {
    attach_pending_reasoning_to_assistant(message, state.pending_reasoning);
  }
  append_converted(std::move(message.as_object()), state);
}

void tool_call_step(const bj::value& item, std::string_view type, ChatItemState& state,
                    const codex::CodexToolContext& tools) {
  append_unique_pending_reasoning(state.pending_reasoning, codex_chat_common::extract_reasoning_field_text(item));
  bj::value call;
  if (type == "function_call") {
    call = responses_function_call_to_chat_tool_call(item, tools);
  } else if (type == "custom_tool_call") {
    call = responses_custom_tool_call_to_chat_tool_call(item, tools);
  } else {
    call = responses_tool_search_call_to_chat_tool_call(item);
  }
  codex_chat_common::copy_tool_call_extra_content(call, item);
  codex::register_known_tool_call_id(state.known_tool_call_ids, call);
  state.pending_tool_calls.push_back(std::move(call));
}

// The call id of a result whose call is known; otherwise the item waits as an orphan.
std::optional<std::string> known_output_call_id(bj::value& item, ChatItemState& state) {
  const std::optional<std::string_view> id = output_call_id(item);
  if (!id || !state.known_tool_call_ids.contains(*id)) {
    state.orphan_results.push_back(std::move(item));
    return std::nullopt;
  }
  return std::string(*id);
}

void append_tool_message(ChatItemState& state, std::string call_id, std::string content) {
  bj::object message;
  message["role"] = "tool";
  message["tool_call_id"] = call_id;
  message["content"] = content;
  state.messages.push_back(std::move(message));
}

void function_output_step(bj::value item, ChatItemState& state) {
  std::optional<std::string> call_id = known_output_call_id(item, state);
  if (!call_id) return;
  flush_pending_tool_calls(state);
  std::string content;
  if (const bj::value* output = item.as_object().if_contains("output")) {
    bj::array media;
    content = output_text_moving_media(*output, kToolMediaMovedMarker, media);
    if (!media.empty()) tool_media::queue_chat_tool_output_media(state.pending_tool_media, *call_id, std::move(media));
  }
  append_tool_message(state, std::move(*call_id), std::move(content));
}

// A custom tool's or the tool search's result travels as the canonical JSON of the whole item,
// so the upstream sees its type and every member.
void structured_output_step(bj::value item, ChatItemState& state) {
  std::optional<std::string> call_id = known_output_call_id(item, state);
  if (!call_id) return;
  flush_pending_tool_calls(state);
  if (bj::value* output = item.as_object().if_contains("output")) {
    const bj::value replacement = bj::object{{"type", "text"}, {"text", kToolMediaMovedMarker}};
    bj::array media;
    // The walk changes nothing when it finds no media, so the item itself is written then.
    if (tool_media::strip_and_clamp_media_from_tool_value(*output, media, tool_media::ToolMediaScope::AllMedia,
                                                          replacement, kToolMediaMovedMarker) > 0) {
      tool_media::queue_chat_tool_output_media(state.pending_tool_media, *call_id, std::move(media));
    }
  }
  append_tool_message(state, std::move(*call_id), json_canonical::canonical_json_string(item));
}

std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t cut = text.find("\n\n");
    const std::string_view piece = trim_unicode_whitespace(text.substr(0, cut));
    if (!piece.empty()) out.push_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 2);
  }
  return out;
}

void join_paragraphs(std::string& out, const std::vector<std::string_view>& list) {
  for (std::string_view piece : list) {
    if (!out.empty()) out.append("\n\n");
    out.append(piece);
  }
}

}  // namespace

bool is_tool_output_item(const bj::value& item) {
  const auto type = item_type(item);
  return type && is_one_of(*type, kToolOutputTypes);
}

std::expected<void, ProxyError> append_responses_item_as_chat_message(bj::value item, ChatItemState& state,
                                                                      const codex::CodexToolContext& tools) {
  const std::optional<std::string_view> type_view = item_type(item);
  // The type outlives moves of the item.
  const std::string type(type_view.value_or(""));
  if (!type_view) {
    message_step(std::move(item), state);
  } else if (type == "reasoning") {
    append_pending_reasoning(state.pending_reasoning, codex_chat_common::extract_reasoning_summary_text(item));
  } else if (type == "function_call" || type == "custom_tool_call" || type == "tool_search_call") {
    tool_call_step(item, type, state, tools);
  } else if (type == "additional_tools") {
    // Tools declared in the input reach the upstream through the tool context only.
  } else if (is_one_of(std::string_view(type), kBarePartTypes)) {
    bare_part_step(std::move(item), state);
  } else if (type == "function_call_output") {
    function_output_step(std::move(item), state);
  } else if (type == "custom_tool_call_output" || type == "tool_search_output") {
    structured_output_step(std::move(item), state);
  } else if (codex_compaction::is_compaction_item_type(type)) {
    std::optional<std::string> replay = codex_compaction::compaction_item_replay_text(item);
    if (!replay) return {};
    return append_responses_item_as_chat_message(codex_compaction::user_message_item(*replay), state, tools);
  } else if (type == "compaction_trigger") {
    return append_responses_item_as_chat_message(codex_compaction::user_message_item(codex_compaction::kCompactionPrompt),
                                                 state, tools);
  } else {
    message_step(std::move(item), state);
  }
  return {};
}

std::expected<void, ProxyError> append_responses_input(bj::value* input, ChatItemState& state,
                                              const codex::CodexToolContext& tools) {
  if (input == nullptr) return {};
  if (bj::string* text = input->if_string()) {
    state.messages.push_back(bj::object{{"role", "user"}, {"content", std::move(*text)}});
  } else if (input->is_object()) {
    if (auto done = append_responses_item_as_chat_message(std::move(*input), state, tools); !done) return done;
  } else if (bj::array* items = input->if_array()) {
    for (bj::value& item : *items) {
      if (!is_tool_output_item(item)) {
        // A plain-text system message is converted once, here; the item step would do the same.
        if (auto system = hoisted_system_message(item)) {
          flush_pending_tool_calls(state);
          state.messages.push_back(std::move(*system));
          continue;
        }
        flush_pending_orphan_results(state.messages, state.orphan_results);
      }
      if (auto done = append_responses_item_as_chat_message(std::move(item), state, tools); !done) return done;
    }
  } else {
    return {};
  }
  finish_chat_items(state);
  return {};
}

std::optional<bj::object> hoisted_system_message(const bj::value& item) {
  const bj::object* object = item.if_object();
  if (object == nullptr) return std::nullopt;
  const std::optional<std::string_view> type = item_type(item);
  if (type && is_one_of(*type, kNeverHoistedTypes)) return std::nullopt;
  const std::optional<std::string_view> role = string_member(item, "role");
  if (!role || responses_role_to_chat_role(*role) != "system") return std::nullopt;
  bj::value content;
  if (type && is_one_of(*type, kBarePartTypes)) {
    content = responses_content_to_chat_content(bj::array{item});
  } else if (const bj::value* source = object->if_contains("content")) {
    content = responses_content_to_chat_content(*source);
  } else {
    return std::nullopt;
  }
  if (!content.is_string()) return std::nullopt;
  bj::object message;
  message["role"] = "system";
  message["content"] = std::move(content);
  return message;
}

void flush_pending_tool_calls(ChatItemState& state) {
  if (state.pending_tool_calls.empty()) return;
  bj::array& messages = state.messages;
  std::size_t index = messages.size();
  while (index > 0) {
    const bj::value& message = messages[index - 1];
    const bj::value* content = message.is_object() ? message.as_object().if_contains("content") : nullptr;
    if (!(has_role(message, "system") && content != nullptr && content->is_string())) break;
    --index;
  }
  if (index > 0 && has_role(messages[index - 1], "assistant")) {
    bj::object& target = messages[index - 1].as_object();
    const bj::value* calls = target.if_contains("tool_calls");
    if (calls == nullptr || !calls->is_array() || calls->get_array().empty()) {
      target["tool_calls"] = std::move(state.pending_tool_calls);
      state.pending_tool_calls = bj::array();
      attach_pending_reasoning_to_assistant_unique(messages[index - 1], state.pending_reasoning);
      state.last_assistant_index = index - 1;
      return;
    }
  }
  tool_media::flush_pending_chat_tool_media(messages, state.pending_tool_media);
  bj::object message;
  message["role"] = "assistant";
  message["content"] = nullptr;
  message["tool_calls"] = std::move(state.pending_tool_calls);
  state.pending_tool_calls = bj::array();
  if (std::optional<std::string> pending = std::exchange(state.pending_reasoning, std::nullopt)) {
    codex_chat_common::append_reasoning_content(message, *pending);
  }
  state.last_assistant_index = messages.size();
  messages.push_back(std::move(message));
}

void flush_pending_orphan_results(bj::array& messages, bj::array& orphan_results) {
  if (orphan_results.empty()) return;
  bj::array orphans = std::move(orphan_results);
  orphan_results = bj::array();
  for (const bj::value& orphan : orphans) {
    std::string text(kOrphanResultLabel);
    if (auto id = string_member(orphan, "call_id")) {
      text.append(" (call_id: ").append(*id).append(")");
    }
    text.push_back('\n');
    bj::array media;
    const bj::value* output = orphan.is_object() ? orphan.as_object().if_contains("output") : nullptr;
    if (output != nullptr) text += output_text_moving_media(*output, kOrphanMediaMarker, media);
    bj::object message;
    message["role"] = "user";
    if (media.empty()) {
      message["content"] = std::move(text);
    } else {
      bj::array parts;
      parts.reserve(media.size() + 1);
      parts.push_back(bj::object{{"type", "text"}, {"text", std::move(text)}});
      for (bj::value& part : media) parts.push_back(std::move(part));
      message["content"] = std::move(parts);
    }
    messages.push_back(std::move(message));
  }
}

void finish_chat_items(ChatItemState& state) {
  flush_pending_orphan_results(state.messages, state.orphan_results);
  tool_media::flush_pending_chat_tool_media(state.messages, state.pending_tool_media);
  flush_pending_tool_calls(state);
  attach_pending_reasoning_to_previous_assistant(state.messages, state.last_assistant_index, state.pending_reasoning);
}

void append_pending_reasoning(std::optional<std::string>& pending, std::optional<std::string_view> text) {
  if (!text) return;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return;
  if (!pending || pending->empty()) {
    pending = std::string(trimmed);
  } else {
    pending->append("\n\n").append(trimmed);
  }
}

void append_unique_pending_reasoning(std::optional<std::string>& pending, std::optional<std::string_view> text) {
  if (!text) return;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (pending && !trimmed.empty() && pending->find(trimmed) != std::string::npos) return;
  append_pending_reasoning(pending, trimmed);
}

void attach_pending_reasoning_to_assistant(bj::value& message, std::optional<std::string>& pending) {
  const std::optional<std::string> text = std::exchange(pending, std::nullopt);
  if (!text || !message.is_object()) return;
  codex_chat_common::append_reasoning_content(message.as_object(), *text);
}

void attach_pending_reasoning_to_assistant_unique(bj::value& message, std::optional<std::string>& pending) {
  const std::optional<std::string> text = std::exchange(pending, std::nullopt);
  if (!text || trim_unicode_whitespace(*text).empty()) return;
  bj::object* object = message.if_object();
  const std::optional<std::string_view> existing_text = string_member(message, "reasoning_content");
  const std::vector<std::string_view> existing = paragraphs(existing_text.value_or(""));
  std::vector<std::string_view> added;
  for (std::string_view piece : paragraphs(*text)) {
    if (std::find(existing.begin(), existing.end(), piece) == existing.end()) added.push_back(piece);
  }
  if (added.empty() || object == nullptr) return;
  std::string joined;
  join_paragraphs(joined, existing);
  join_paragraphs(joined, added);
  (*object)["reasoning_content"] = std::move(joined);
}

void attach_pending_reasoning_to_previous_assistant(bj::array& messages, std::optional<std::size_t> last_assistant_index,
                                                    std::optional<std::string>& pending) {
  const std::optional<std::string> text = std::exchange(pending, std::nullopt);
  if (!text || !last_assistant_index || *last_assistant_index >= messages.size()) return;
  bj::value& message = messages[*last_assistant_index];
  if (!has_role(message, "assistant")) return;
  codex_chat_common::append_reasoning_content(message.as_object(), *text);
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
