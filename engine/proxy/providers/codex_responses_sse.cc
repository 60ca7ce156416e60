#include "engine/proxy/providers/codex_responses_sse.h"

#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/response.h"

namespace vevodaz::proxy::providers::codex_responses_sse {
namespace {

namespace json = boost::json;

std::string frame(std::string_view name, json::object&& data) { return sse_event(name, json::value(std::move(data))); }

// A data object whose "type" is the event name.
json::object typed(std::string_view name) {
  json::object data;
  data["type"] = name;
  return data;
}

std::string with_response(std::string_view name, json::value response) {
  json::object data = typed(name);
  data["response"] = std::move(response);
  return frame(name, std::move(data));
}

std::string with_item(std::string_view name, std::uint32_t output_index, json::value item) {
  json::object data = typed(name);
  data["output_index"] = output_index;
  data["item"] = std::move(item);
  return frame(name, std::move(data));
}

// "type", "item_id", "output_index": the head every item-level event shares.
json::object item_event(std::string_view name, std::uint32_t output_index, std::string_view item_id) {
  json::object data = typed(name);
  data["item_id"] = item_id;
  data["output_index"] = output_index;
  return data;
}

// The per-delta events, written straight to text (they are most of a stream's frames): the same
// bytes `frame` gives for the object {"type", "item_id", "output_index"[, index_key: 0], text_key}.
std::string item_text_event(std::string_view name, std::uint32_t output_index, std::string_view item_id,
                            std::string_view index_key, std::string_view text_key, std::string_view text) {
  std::string out;
  out.reserve(name.size() * 2 + item_id.size() + text.size() + 96);
  out += "event: ";
  out += name;
  out += "\ndata: {\"type\":";
  formats::json::append_string_literal(out, name);
  out += ",\"item_id\":";
  formats::json::append_string_literal(out, item_id);
  out += ",\"output_index\":";
  out += std::to_string(output_index);
  if (!index_key.empty()) {
    out += ',';
    formats::json::append_string_literal(out, index_key);
    out += ":0";
  }
  out += ',';
  formats::json::append_string_literal(out, text_key);
  out += ':';
  formats::json::append_string_literal(out, text);
  out += "}\n\n";
  return out;
}

json::object output_text_part(std::string_view text) {
  json::object part;
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = json::array();
  return part;
}

json::object summary_text_part(std::string_view text) {
  json::object part;
  part["type"] = "summary_text";
  part["text"] = text;
  return part;
}

}  // namespace

std::string sse_event(std::string_view name, const json::value& data) {
  std::string frame;
  frame.reserve(name.size() + 64);
  frame += "event: ";
  frame += name;
  frame += "\ndata: ";
  // On failure the text is left as it was: the data line stays empty.
  (void)formats::json::append_compact(frame, data);
  frame += "\n\n";
  return frame;
}

std::string response_created(json::value response) { return with_response("response.created", std::move(response)); }
std::string response_in_progress(json::value response) {
  return with_response("response.in_progress", std::move(response));
}
std::string response_completed(json::value response) {
  return with_response("response.completed", std::move(response));
}
std::string response_incomplete(json::value response) {
  return with_response("response.incomplete", std::move(response));
}
std::string response_failed(json::value response) { return with_response("response.failed", std::move(response)); }

std::string output_item_added(std::uint32_t output_index, json::value item) {
  return with_item("response.output_item.added", output_index, std::move(item));
}

std::string output_item_done(std::uint32_t output_index, json::value item) {
  return with_item("response.output_item.done", output_index, std::move(item));
}

std::string message_item_added(std::uint32_t output_index, std::string_view item_id) {
  json::object item;
  item["id"] = item_id;
  item["type"] = "message";
  item["status"] = "in_progress";
  item["role"] = "assistant";
  item["content"] = json::array();
  return output_item_added(output_index, std::move(item));
}

std::string reasoning_item_added(std::uint32_t output_index, std::string_view item_id) {
  json::object item;
  item["id"] = item_id;
  item["type"] = "reasoning";
  item["status"] = "in_progress";
  item["summary"] = json::array();
  return output_item_added(output_index, std::move(item));
}

std::string message_content_part_added(std::uint32_t output_index, std::string_view item_id) {
  constexpr std::string_view kName = "response.content_part.added";
  json::object data = item_event(kName, output_index, item_id);
  data["content_index"] = 0;
  data["part"] = output_text_part("");
  return frame(kName, std::move(data));
}

std::string output_text_delta(std::uint32_t output_index, std::string_view item_id, std::string_view delta) {
  return item_text_event("response.output_text.delta", output_index, item_id, "content_index", "delta", delta);
}

std::string reasoning_summary_part_added(std::uint32_t output_index, std::string_view item_id) {
  constexpr std::string_view kName = "response.reasoning_summary_part.added";
  json::object data = item_event(kName, output_index, item_id);
  data["summary_index"] = 0;
  data["part"] = summary_text_part("");
  return frame(kName, std::move(data));
}

std::string reasoning_summary_text_delta(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view delta) {
  return item_text_event("response.reasoning_summary_text.delta", output_index, item_id, "summary_index", "delta",
                         delta);
}

std::string function_call_arguments_delta(std::uint32_t output_index, std::string_view item_id,
                                          std::string_view delta) {
  return item_text_event("response.function_call_arguments.delta", output_index, item_id, "", "delta", delta);
}

std::string function_call_arguments_done(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view arguments) {
  return item_text_event("response.function_call_arguments.done", output_index, item_id, "", "arguments", arguments);
}

std::string custom_tool_call_input_delta(std::uint32_t output_index, std::string_view item_id,
                                         std::string_view delta) {
  return item_text_event("response.custom_tool_call_input.delta", output_index, item_id, "", "delta", delta);
}

std::string custom_tool_call_input_done(std::uint32_t output_index, std::string_view item_id,
                                        std::string_view input) {
  return item_text_event("response.custom_tool_call_input.done", output_index, item_id, "", "input", input);
}

ClosedItem message_close(std::uint32_t output_index, std::string_view item_id, std::string_view text) {
  json::object item;
  item["id"] = item_id;
  item["type"] = "message";
  item["status"] = "completed";
  item["role"] = "assistant";
  item["content"] = json::array{output_text_part(text)};

  ClosedItem closed;
  closed.frames.reserve(3);
  closed.frames.push_back(
      item_text_event("response.output_text.done", output_index, item_id, "content_index", "text", text));
  constexpr std::string_view kPartDone = "response.content_part.done";
  json::object part_done = item_event(kPartDone, output_index, item_id);
  part_done["content_index"] = 0;
  part_done["part"] = output_text_part(text);
  closed.frames.push_back(frame(kPartDone, std::move(part_done)));
  closed.frames.push_back(output_item_done(output_index, item));
  closed.item = std::move(item);
  return closed;
}

ClosedItem reasoning_close(std::uint32_t output_index, std::string_view item_id, std::string_view text) {
  json::object item;
  item["id"] = item_id;
  item["type"] = "reasoning";
  item["summary"] = json::array{summary_text_part(text)};
  ClosedItem closed;
  closed.frames = reasoning_close_with_item(output_index, item_id, text, item, true);
  closed.item = std::move(item);
  return closed;
}

std::vector<std::string> reasoning_close_with_item(std::uint32_t output_index, std::string_view item_id,
                                                   std::string_view text, json::value item, bool with_summary) {
  std::vector<std::string> frames;
  frames.reserve(3);
  if (with_summary) {
    frames.push_back(item_text_event("response.reasoning_summary_text.done", output_index, item_id, "summary_index",
                                     "text", text));
    constexpr std::string_view kPartDone = "response.reasoning_summary_part.done";
    json::object part_done = item_event(kPartDone, output_index, item_id);
    part_done["summary_index"] = 0;
    part_done["part"] = summary_text_part(text);
    frames.push_back(frame(kPartDone, std::move(part_done)));
  }
  frames.push_back(output_item_done(output_index, std::move(item)));
  return frames;
}

namespace {

const json::value* replay_member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

void append_frames(std::vector<std::string>& out, std::vector<std::string> frames) {
  for (auto& f : frames) out.push_back(std::move(f));
}

std::string_view replay_text(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

}  // namespace

std::vector<std::string> responses_sse_events_from_response(const json::object& response) {
  std::vector<std::string> out;
  json::object start;
  for (std::string_view key : {"id", "object", "created_at"}) {
    if (const json::value* v = response.if_contains(key)) start[key] = *v;
  }
  start["status"] = "in_progress";
  if (const json::value* model = response.if_contains("model")) start["model"] = *model;
  start["output"] = json::array{};
  start["usage"] = transform_codex_chat::chat_usage_to_responses_usage(nullptr);
  out.push_back(response_created(start));
  out.push_back(response_in_progress(std::move(start)));

  const json::value* output = response.if_contains("output");
  const json::array empty;
  const json::array& items = output != nullptr && output->is_array() ? output->get_array() : empty;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    const json::value& item = items[i];
    const std::string_view type = replay_text(replay_member(item, "type"));
    const std::string_view id = replay_text(replay_member(item, "id"));
    const json::value* content = replay_member(item, "content");
    const json::value* summary = replay_member(item, "summary");
    if (type == "message" && content != nullptr && content->is_array() && content->get_array().size() == 1 &&
        replay_text(replay_member(content->get_array()[0], "type")) == "output_text") {
      const std::string_view text = replay_text(replay_member(content->get_array()[0], "text"));
      out.push_back(message_item_added(index, id));
      out.push_back(message_content_part_added(index, id));
      out.push_back(output_text_delta(index, id, text));
      append_frames(out, message_close(index, id, text).frames);
    } else if (type == "reasoning" && summary != nullptr && summary->is_array() && summary->get_array().size() == 1) {
      const std::string_view text = replay_text(replay_member(summary->get_array()[0], "text"));
      out.push_back(reasoning_item_added(index, id));
      out.push_back(reasoning_summary_part_added(index, id));
      out.push_back(reasoning_summary_text_delta(index, id, text));
      append_frames(out, reasoning_close_with_item(index, id, text, item, true));
    } else if (type == "function_call" || type == "custom_tool_call") {
      const bool custom = type == "custom_tool_call";
      const char* field = custom ? "input" : "arguments";
      const std::string_view text = replay_text(replay_member(item, field));
      json::object added = item.get_object();
      added["status"] = "in_progress";
      added[field] = "";
      out.push_back(output_item_added(index, std::move(added)));
      if (custom) {
        if (!text.empty()) out.push_back(custom_tool_call_input_delta(index, id, text));
        out.push_back(custom_tool_call_input_done(index, id, text));
      } else {
        if (!text.empty()) out.push_back(function_call_arguments_delta(index, id, text));
        out.push_back(function_call_arguments_done(index, id, text));
      }
      out.push_back(output_item_done(index, item));
    } else {
      // Tool-search calls, and messages of several parts or with a refusal: the item whole.
      json::value added = item;
      if (json::object* o = added.if_object(); o != nullptr && o->contains("status")) (*o)["status"] = "in_progress";
      out.push_back(output_item_added(index, std::move(added)));
      out.push_back(output_item_done(index, item));
    }
  }
  out.push_back(response_completed(response));
  return out;
}

}  // namespace vevodaz::proxy::providers::codex_responses_sse
