#include "engine/proxy/codex_native/xai_sanitize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_native/namespace_tools.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::transform_codex_responses_xai_sanitize");
  return instance;
}

constexpr std::string_view kOrphanOutputMarker = "[tool_result without a matching tool_call]";
constexpr std::string_view kAutomationSuffix = "__automation_update";

// The trimmed text of a string member; empty when absent or not a string.
std::string_view trimmed_member(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member != nullptr && member->is_string() ? trim_unicode_whitespace(member->get_string()) : std::string_view();
}

bool has_type(const json::object& object, std::string_view type) {
  const json::value* member = object.if_contains("type");
  return member != nullptr && member->is_string() && member->get_string() == type;
}

// {"type": "object", "properties": {}, "additionalProperties": true}.
json::value open_object_schema() {
  return json::object{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", true}};
}

const json::string* non_empty_text(const json::value* value) {
  const json::string* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr && !text->empty() ? text : nullptr;
}

// --- Parameter schemas ---

// A schema variant or "oneOf"/"anyOf" element that is an object schema: "type" is the text "object".
bool is_object_variant(const json::value& variant) {
  const json::object* object = variant.if_object();
  return object != nullptr && has_type(*object, "object");
}

// The "oneOf" or "anyOf" array of `schema` when it holds an element that is not an object schema.
const json::array* mixed_variants(const json::object& schema, std::string_view key) {
  const json::value* member = schema.if_contains(key);
  const json::array* variants = member != nullptr ? member->if_array() : nullptr;
  if (variants == nullptr || variants->empty()) return nullptr;
  for (const json::value& variant : *variants) {
    if (!is_object_variant(variant)) return variants;
  }
  return nullptr;
}

// `schema` with "type" "object" and "properties" {} when it has none.
json::value as_object_schema(json::object schema) {
  schema["type"] = "object";
  if (!schema.contains("properties")) schema["properties"] = json::object();
  return schema;
}

// One object schema from the object variants of a list: the union of their properties (first
// definition wins) and the names every variant requires.
json::value merge_variants(const json::array& variants) {
  std::vector<const json::object*> objects;
  for (const json::value& variant : variants) {
    if (is_object_variant(variant)) objects.push_back(&variant.get_object());
  }
  if (objects.empty()) return open_object_schema();
  if (objects.size() == 1) return as_object_schema(*objects.front());

  json::object properties;
  for (const json::object* variant : objects) {
    const json::value* member = variant->if_contains("properties");
    if (member == nullptr || !member->is_object()) continue;
    for (const auto& property : member->get_object()) {
      if (!properties.contains(property.key())) properties.emplace(property.key(), property.value());
    }
  }
  json::array required;
  auto required_of = [](const json::object* variant) -> const json::array* {
    const json::value* member = variant->if_contains("required");
    return member != nullptr ? member->if_array() : nullptr;
  };
  if (const json::array* first = required_of(objects.front())) {
    for (const json::value& name : *first) {
      if (!name.is_string() || std::find(required.begin(), required.end(), name) != required.end()) continue;
      const bool everywhere = std::all_of(objects.begin() + 1, objects.end(), [&](const json::object* variant) {
        const json::array* list = required_of(variant);
        return list != nullptr && std::find(list->begin(), list->end(), name) != list->end();
      });
      if (everywhere) required.push_back(name);
    }
  }
  json::object merged{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) merged["required"] = std::move(required);
  return merged;
}

// The schema xAI takes for `parameters`; none when it already takes them as they are.
std::optional<json::value> normalized_schema(const json::value* parameters) {
  const json::object* schema = parameters != nullptr ? parameters->if_object() : nullptr;
  if (schema == nullptr || schema->empty()) return open_object_schema();
  const json::array* one_of = mixed_variants(*schema, "oneOf");
  const json::array* any_of = mixed_variants(*schema, "anyOf");
  const json::value* type = schema->if_contains("type");
  const bool object_type = type != nullptr && !type->is_null() && (!type->is_string() || type->get_string() == "object");
  if (object_type && one_of == nullptr && any_of == nullptr) return std::nullopt;
  if (one_of != nullptr) return merge_variants(*one_of);
  if (any_of != nullptr) return merge_variants(*any_of);
  return as_object_schema(*schema);
}

bool turn_strict_off(json::object& object) {
  json::value* strict = object.if_contains("strict");
  if (strict == nullptr || !strict->is_bool() || !strict->get_bool()) return false;
  *strict = false;
  return true;
}

// One function tool; true when it changed (or, for an automation tool whose "function" is not an
// object, would have).
bool normalize_function_tool(json::object& tool) {
  json::value* function = tool.if_contains("function");
  json::object* function_object = function != nullptr ? function->if_object() : nullptr;
  std::string_view name = trimmed_member(tool, "name");
  if (const json::value* own = tool.if_contains("name"); (own == nullptr || !own->is_string()) && function_object) {
    name = trimmed_member(*function_object, "name");
  }
  json::value* parameters = tool.if_contains("parameters");
  if (parameters == nullptr && function_object != nullptr) parameters = function_object->if_contains("parameters");

  if (name.ends_with(kAutomationSuffix)) {
    bool changed = false;
    if (parameters == nullptr || *parameters != open_object_schema()) {
      changed = true;
      if (tool.contains("parameters") || function == nullptr) {
        tool["parameters"] = open_object_schema();
      } else if (function_object != nullptr) {
        (*function_object)["parameters"] = open_object_schema();
      }
    }
    changed |= turn_strict_off(tool);
    if (function_object != nullptr) changed |= turn_strict_off(*function_object);
    return changed;
  }

  std::optional<json::value> normalized = normalized_schema(parameters);
  if (!normalized) return false;
  if (parameters != nullptr) {
    if (*normalized == *parameters) return false;
    tool["parameters"] = std::move(*normalized);
    return true;
  }
  if (function_object == nullptr) return false;
  (*function_object)["parameters"] = std::move(*normalized);
  return true;
}

// --- Argument numbers ---

// An arguments text with its whole-number floats as integers; none when it needs no change or is
// not JSON (logged).
std::optional<std::string> integer_arguments_text(std::string_view text) {
  auto parsed = formats::json::parse(text);
  if (!parsed) {
    logger()->debug("[Codex] xAI function_call arguments were not rewritten; passing through unchanged: {}",
                    parsed.error().to_string());
    return std::nullopt;
  }
  if (!rewrite_whole_number_floats(*parsed)) return std::nullopt;
  auto written = formats::json::write_compact(*parsed);
  if (!written) {
    logger()->debug("[Codex] xAI function_call arguments were not rewritten; passing through unchanged: {}",
                    written.error().to_string());
    return std::nullopt;
  }
  return std::move(*written);
}

std::string frame_of(std::string_view block) {
  std::string frame;
  frame.reserve(block.size() + 2);
  frame.append(block).append("\n\n");
  return frame;
}

}  // namespace

// --- Requests ---

std::string tool_dedup_key(const json::value& tool) {
  if (const json::object* object = tool.if_object()) {
    const std::string_view type = trimmed_member(*object, "type");
    const std::string_view name = trimmed_member(*object, "name");
    if (!type.empty() && !name.empty()) return fmt::format("type:{}{}name:{}", type, '\0', name);
    const std::string_view label = trimmed_member(*object, "server_label");
    if (type == "mcp" && !label.empty()) return fmt::format("type:mcp{}server_label:{}", '\0', label);
  }
  // A value holding a non-finite number (which no parsed body holds) keys as its empty text.
  return fmt::format("json:{}", formats::json::write_compact(tool).value_or(""));
}

json::value input_text_part(std::string_view text) { return json::object{{"type", "input_text"}, {"text", text}}; }

bool remove_field_recursive(json::value& value) {
  bool removed = false;
  if (json::object* object = value.if_object()) {
    removed = object->erase("external_web_access") > 0;
    for (auto& member : *object) removed |= remove_field_recursive(member.value());
  } else if (json::array* array = value.if_array()) {
    for (json::value& element : *array) removed |= remove_field_recursive(element);
  }
  return removed;
}

bool rewrite_agent_message_item(json::value& item) {
  json::object* object = item.if_object();
  if (object == nullptr || trimmed_member(*object, "type") != "agent_message") return false;
  std::optional<json::value> id;
  if (const json::value* kept = object->if_contains("id")) id = *kept;

  json::array parts;
  if (const json::value* content = object->if_contains("content")) {
    if (const json::string* text = non_empty_text(content)) {
      parts.push_back(input_text_part(*text));
    } else if (const json::array* elements = content->if_array()) {
      for (const json::value& element : *elements) {
        const json::object* part = element.if_object();
        if (part == nullptr) continue;
        if (trimmed_member(*part, "type") == "encrypted_content" && part->contains("encrypted_content")) {
          if (const json::string* text = non_empty_text(part->if_contains("encrypted_content"))) {
            parts.push_back(input_text_part(*text));
          }
        } else if (const json::string* text = non_empty_text(part->if_contains("text"))) {
          parts.push_back(input_text_part(*text));
        }
      }
    }
  }
  json::object message{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}};
  if (id) message["id"] = std::move(*id);
  item = std::move(message);
  return true;
}

bool rewrite_agent_message_value(json::value& value) {
  if (rewrite_agent_message_item(value)) return true;
  bool changed = false;
  if (json::object* object = value.if_object()) {
    for (auto& member : *object) changed |= rewrite_agent_message_value(member.value());
  } else if (json::array* array = value.if_array()) {
    for (json::value& element : *array) changed |= rewrite_agent_message_value(element);
  }
  return changed;
}

std::size_t rewrite_xai_call_id_less_tool_outputs(json::value& body) {
  json::object* object = body.if_object();
  json::value* input = object != nullptr ? object->if_contains("input") : nullptr;
  json::array* items = input != nullptr ? input->if_array() : nullptr;
  if (items == nullptr) return 0;
  std::size_t replaced = 0;
  for (json::value& item : *items) {
    json::object* output_item = item.if_object();
    if (output_item == nullptr || trimmed_member(*output_item, "type") != "function_call_output") continue;
    if (!trimmed_member(*output_item, "call_id").empty()) continue;

    json::array content;
    const json::value* output = output_item->if_contains("output");
    if (output != nullptr && output->is_array()) {
      content.push_back(input_text_part(kOrphanOutputMarker));
      for (const json::value& part : output->get_array()) content.push_back(part);
    } else if (output == nullptr || output->is_null() || (output->is_string() && output->get_string().empty())) {
      content.push_back(input_text_part(kOrphanOutputMarker));
    } else if (output->is_string()) {
      content.push_back(input_text_part(fmt::format("{}\n{}", kOrphanOutputMarker, std::string_view(output->get_string()))));
    } else {
      content.push_back(input_text_part(
          fmt::format("{}\n{}", kOrphanOutputMarker, formats::json::write_compact(*output).value_or(""))));
    }
    item = json::object{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
    ++replaced;
  }
  return replaced;
}

std::size_t normalize_xai_function_tool_parameter_schemas(json::value& body) {
  json::object* object = body.if_object();
  json::value* tools = object != nullptr ? object->if_contains("tools") : nullptr;
  json::array* list = tools != nullptr ? tools->if_array() : nullptr;
  if (list == nullptr) return 0;
  std::size_t changed = 0;
  for (json::value& tool : *list) {
    json::object* function_tool = tool.if_object();
    if (function_tool == nullptr || !has_type(*function_tool, "function")) continue;
    if (normalize_function_tool(*function_tool)) ++changed;
  }
  return changed;
}

// --- Answers ---

bool rewrite_whole_number_floats(json::value& value) {
  if (json::object* object = value.if_object()) {
    bool changed = false;
    for (auto& member : *object) changed |= rewrite_whole_number_floats(member.value());
    return changed;
  }
  if (json::array* array = value.if_array()) {
    bool changed = false;
    for (json::value& element : *array) changed |= rewrite_whole_number_floats(element);
    return changed;
  }
  if (!value.is_double()) return false;
  const double d = value.get_double();
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^64 and -2^63 are exact doubles; every whole double below the first fits an unsigned 64-bit
  // integer and every one from the second up to 0 a signed one.
  constexpr double kTwo64 = 18446744073709551616.0;
  constexpr double kMinusTwo63 = -9223372036854775808.0;
  if (d >= 0 && d < kTwo64) {
    value = static_cast<std::uint64_t>(d);
    return true;
  }
  if (d < 0 && d >= kMinusTwo63) {
    value = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool normalize_xai_function_call_integer_arguments_value(json::value& value) {
  if (json::array* array = value.if_array()) {
    bool changed = false;
    for (json::value& element : *array) changed |= normalize_xai_function_call_integer_arguments_value(element);
    return changed;
  }
  json::object* object = value.if_object();
  if (object == nullptr) return false;
  // A partial argument text cannot be read.
  if (has_type(*object, "response.function_call_arguments.delta")) return false;
  bool changed = false;
  if (has_type(*object, "function_call") || has_type(*object, "response.function_call_arguments.done")) {
    if (json::value* arguments = object->if_contains("arguments")) {
      if (const json::string* text = arguments->if_string()) {
        if (auto rewritten = integer_arguments_text(*text)) {
          arguments->emplace_string() = *rewritten;
          changed = true;
        }
      } else {
        changed |= rewrite_whole_number_floats(*arguments);
      }
    }
  }
  for (auto& member : *object) changed |= normalize_xai_function_call_integer_arguments_value(member.value());
  return changed;
}

std::string rewrite_xai_native_sse_block(std::string_view block, const codex::NamespaceRestoreMap& map) {
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  if (!parts.has_data()) return frame_of(block);
  const std::string data = parts.joined_data();
  // Only an event naming a function call (perhaps behind an escape) can need either fix.
  if (trim_unicode_whitespace(data) == "[DONE]" ||
      (data.find("function_call") == std::string::npos && data.find("\\u") == std::string::npos)) {
    return frame_of(block);
  }
  auto value = formats::json::parse(data);
  if (!value) return frame_of(block);
  bool changed = !map.empty() && transform_codex_responses_namespace::restore_value(*value, map);
  changed |= normalize_xai_function_call_integer_arguments_value(*value);
  if (!changed) return frame_of(block);
  auto json = formats::json::write_compact(*value);
  if (!json) return frame_of(block);
  std::string frame;
  if (parts.last_event) frame.append("event: ").append(trim_unicode_whitespace(*parts.last_event)).append("\n");
  frame.append("data: ").append(*json).append("\n\n");
  return frame;
}

XaiNativeStreamRewrite::XaiNativeStreamRewrite(codex::NamespaceRestoreMap map, std::size_t max_pending_event_bytes)
    : BlockFilter(max_pending_event_bytes), map_(std::move(map)) {}

void XaiNativeStreamRewrite::handle(std::string_view block, std::vector<std::string>& out) {
  if (trim_unicode_whitespace(block).empty()) return;
  out.push_back(rewrite_xai_native_sse_block(block, map_));
}

std::shared_ptr<BodyStream> create_xai_native_responses_sse_stream(std::shared_ptr<BodyStream> upstream,
                                                                   codex::NamespaceRestoreMap map,
                                                                   std::size_t max_pending_event_bytes) {
  return stream_pull::make_push_parser_stream(std::move(upstream),
                                              XaiNativeStreamRewrite(std::move(map), max_pending_event_bytes));
}

}  // namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize
