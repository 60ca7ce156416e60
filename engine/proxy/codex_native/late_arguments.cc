#include "engine/proxy/codex_native/late_arguments.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::responses_late_arguments {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::responses_late_arguments");
  return instance;
}

constexpr std::string_view kDeltaType = "response.function_call_arguments.delta";
constexpr std::string_view kArgumentsDoneType = "response.function_call_arguments.done";
constexpr std::string_view kItemDoneType = "response.output_item.done";
constexpr std::string_view kCompletedType = "response.completed";

const json::string* text_member(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member ? member->if_string() : nullptr;
}

bool lacks_arguments(const json::object& subject) {
  const json::string* arguments = text_member(subject, "arguments");
  return arguments == nullptr || arguments->empty();
}

// Whether the block's data can be one of the events the repair looks into. Every such event names
// "function_call" or "response.completed" in its text; a block that names neither (or is not JSON)
// only releases what is held, so it is not parsed. An escaped spelling falls back to parsing.
bool may_matter(std::string_view data) {
  return data.find("function_call") != std::string_view::npos ||
         data.find(kCompletedType) != std::string_view::npos || data.find("\\u") != std::string_view::npos;
}

std::string frame_of(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 2);
  frame.append(text);
  frame.append("\n\n");
  return frame;
}

// The held block rebuilt with `arguments` written in; the block as received when it cannot be.
std::string with_arguments(const std::string& text, const std::optional<std::string>& event_name, json::value value,
                           std::string_view arguments) {
  json::object* object = value.if_object();
  if (object == nullptr) return frame_of(text);
  json::value* target = &value;
  if (const json::string* type = text_member(*object, "type"); type != nullptr && *type == kItemDoneType) {
    target = object->if_contains("item");
    if (target == nullptr) return frame_of(text);
  }
  json::object* target_object = target->if_object();
  if (target_object == nullptr) return frame_of(text);
  (*target_object)["arguments"] = arguments;
  auto data = formats::json::write_compact(value);
  if (!data) return frame_of(text);
  std::string frame;
  if (event_name) frame.append("event: ").append(*event_name).append("\n");
  frame.append("data: ").append(*data).append("\n\n");
  return frame;
}

}  // namespace

std::optional<std::string> completed_arguments(const json::value& completed, std::string_view item_id) {
  const json::object* root = completed.if_object();
  const json::value* response = root ? root->if_contains("response") : nullptr;
  const json::object* response_object = response ? response->if_object() : nullptr;
  const json::value* output = response_object ? response_object->if_contains("output") : nullptr;
  if (output == nullptr || !output->is_array()) return std::nullopt;
  for (const json::value& element : output->get_array()) {
    const json::object* object = element.if_object();
    if (object == nullptr) continue;
    const json::string* id = text_member(*object, "id");
    if (id == nullptr || *id != item_id) continue;
    const json::string* arguments = text_member(*object, "arguments");
    if (arguments == nullptr || arguments->empty()) return std::nullopt;
    return std::string(*arguments);
  }
  return std::nullopt;
}

LateArgumentsRepair::LateArgumentsRepair(std::size_t max_pending_event_bytes, std::size_t max_held_bytes)
    : max_pending_event_bytes_(max_pending_event_bytes),
      max_held_bytes_(max_held_bytes),
      buffer_(sse::SseBuffer::with_max_bytes(max_pending_event_bytes)) {}

std::vector<std::string> LateArgumentsRepair::feed(std::string_view bytes) {
  std::vector<std::string> out;
  if (ended_) return out;
  const bool fits = stream_pull::feed_capped_sse(buffer_, max_pending_event_bytes_, bytes, [&] { return ended_; },
                                                 [&](std::string_view block) {
                                                   if (trim_unicode_whitespace(block).empty()) return;
                                                   for (auto& f : push(block)) out.push_back(std::move(f));
                                                 });
  if (!fits) fail_with(fmt::format("upstream event larger than {} bytes", max_pending_event_bytes_), out);
  return out;
}

std::vector<std::string> LateArgumentsRepair::finish() {
  std::vector<std::string> out;
  if (ended_) return out;
  // The last block lost its separator, perhaps only half of it: its trailing line breaks go, so
  // that it leaves closed by exactly one blank line.
  std::string tail = buffer_.take_tail();
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  if (!trim_unicode_whitespace(tail).empty()) out = push(tail);
  release(nullptr, out);
  ended_ = true;
  return out;
}

std::vector<std::string> LateArgumentsRepair::fail(std::string_view cause) {
  std::vector<std::string> out;
  if (!ended_) fail_with(std::string(cause), out);
  return out;
}

std::optional<std::string> LateArgumentsRepair::take_error() { return std::exchange(error_, std::nullopt); }

void LateArgumentsRepair::fail_with(std::string cause, std::vector<std::string>& out) {
  release(nullptr, out);
  error_ = std::move(cause);
  ended_ = true;
}

std::vector<std::string> LateArgumentsRepair::push(std::string_view block) {
  std::vector<std::string> out;
  if (passthrough_) {
    out.push_back(frame_of(block));
    return out;
  }
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  json::value value;
  if (parts.has_data()) {
    const std::string data = parts.joined_data();
    if (may_matter(data)) {
      if (auto parsed = formats::json::parse(data)) value = std::move(*parsed);
    }
  }
  const json::object* object = value.if_object();
  const json::string* type = object ? text_member(*object, "type") : nullptr;

  if (type != nullptr && *type == kDeltaType) {
    const json::string* item_id = text_member(*object, "item_id");
    const json::string* delta = text_member(*object, "delta");
    if (item_id != nullptr && delta != nullptr) {
      deltas_[std::string(*item_id)].append(*delta);
      held_bytes_ += delta->size();
      out.push_back(frame_of(block));
      if (held_bytes_ > max_held_bytes_) stop_repairing(out);
      return out;
    }
  }

  const json::string* hold_id = nullptr;
  if (type != nullptr && *type == kItemDoneType) {
    const json::value* item = object->if_contains("item");
    const json::object* item_object = item ? item->if_object() : nullptr;
    const json::string* item_type = item_object ? text_member(*item_object, "type") : nullptr;
    if (item_type != nullptr && *item_type == "function_call" && lacks_arguments(*item_object)) {
      hold_id = text_member(*item_object, "id");
    }
  } else if (type != nullptr && *type == kArgumentsDoneType && lacks_arguments(*object)) {
    hold_id = text_member(*object, "item_id");
  }
  if (hold_id != nullptr) {
    std::optional<std::string> event_name;
    if (parts.last_event) event_name = std::string(trim_unicode_whitespace(*parts.last_event));
    held_bytes_ += block.size() + hold_id->size();
    held_.push_back(Held{std::string(*hold_id), std::string(block), std::move(event_name), std::move(value)});
    if (held_bytes_ > max_held_bytes_) stop_repairing(out);
    return out;
  }

  const bool completed = type != nullptr && *type == kCompletedType;
  release(completed ? &value : nullptr, out);
  out.push_back(frame_of(block));
  return out;
}

void LateArgumentsRepair::release(const json::value* completed, std::vector<std::string>& out) {
  for (Held& held : held_) {
    std::optional<std::string> arguments;
    if (auto it = deltas_.find(held.item_id); it != deltas_.end() && !it->second.empty()) {
      arguments = it->second;
    } else if (completed != nullptr) {
      arguments = completed_arguments(*completed, held.item_id);
    }
    if (!arguments) {
      out.push_back(frame_of(held.text));
      continue;
    }
    out.push_back(with_arguments(held.text, held.event_name, std::move(held.value), *arguments));
  }
  for (const Held& held : held_) held_bytes_ -= held.text.size() + held.item_id.size();
  held_.clear();
}

void LateArgumentsRepair::stop_repairing(std::vector<std::string>& out) {
  logger()->warn("[Codex] late argument repair holds more than {} bytes; passing the rest of the stream through",
                 max_held_bytes_);
  for (Held& held : held_) out.push_back(frame_of(held.text));
  held_.clear();
  deltas_.clear();
  held_bytes_ = 0;
  passthrough_ = true;
}

std::shared_ptr<BodyStream> create_late_arguments_repair_stream(std::shared_ptr<BodyStream> upstream,
                                                                std::size_t max_pending_event_bytes,
                                                                std::size_t max_held_bytes) {
  return stream_pull::make_push_parser_stream(std::move(upstream),
                                              LateArgumentsRepair(max_pending_event_bytes, max_held_bytes));
}

}  // namespace vevodaz::proxy::providers::responses_late_arguments
