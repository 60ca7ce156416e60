#include "engine/proxy/providers/codex_response_items.h"

#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/codex_chat/common.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace json = boost::json;

constexpr std::string_view kResponsePrefix = "resp_";

}  // namespace

std::string new_id_token() {
  std::string token = new_uuid_v4();
  std::erase(token, '-');
  return token;
}

std::string new_response_id() { return std::string(kResponsePrefix) + new_id_token(); }

std::string response_id_from_chat_id(std::optional<std::string_view> chat_id) {
  if (!chat_id || chat_id->empty()) return new_response_id();
  if (chat_id->starts_with(kResponsePrefix)) return std::string(*chat_id);
  return std::string(kResponsePrefix) + std::string(*chat_id);
}

std::string_view response_id_suffix(std::string_view response_id) {
  if (response_id.starts_with(kResponsePrefix)) {
    response_id.remove_prefix(kResponsePrefix.size());
  }
  return response_id;
}

std::string response_message_item_id(std::string_view response_id) {
  return fmt::format("msg_{}", response_id_suffix(response_id));
}

std::string response_message_item_id_indexed(std::string_view response_id, std::uint64_t index) {
  return fmt::format("msg_{}_{}", response_id_suffix(response_id), index);
}

std::string response_message_item_id_indexed(std::string_view response_id, std::uint32_t index) {
  return response_message_item_id_indexed(response_id, static_cast<std::uint64_t>(index));
}

std::string response_reasoning_item_id(std::string_view response_id) { return fmt::format("rs_{}", response_id); }

std::string fallback_call_id(std::string_view response_id, std::uint64_t position) {
  return fmt::format("call_{}_{}", response_id_suffix(response_id), position);
}

std::string response_tool_call_item_id_from_chat_name(std::string_view call_id, std::string_view chat_name,
                                                      const codex::CodexToolContext& tools) {
  return fmt::format("{}{}", tools.is_custom_tool_chat_name(chat_name) ? "ctc_" : "fc_", call_id);
}

std::string custom_tool_input_from_chat_arguments(std::string_view arguments) {
  if (trim_unicode_whitespace(arguments).empty()) return {};
  if (auto parsed = formats::json::parse(arguments)) {
    if (const json::object* object = parsed->if_object()) {
      if (const json::value* input = object->if_contains("input"); input != nullptr && input->is_string()) {
        return std::string(input->get_string());
      }
    }
  }
  return std::string(arguments);
}

json::object response_tool_call_item_from_chat_name(std::string_view item_id, std::string_view status,
                                                    std::string_view call_id, std::string_view chat_name,
                                                    std::string_view arguments,
                                                    std::optional<std::string_view> reasoning,
                                                    const codex::CodexToolContext& tools) {
  const auto found = tools.tools_by_chat_name.find(chat_name);
  if (found == tools.tools_by_chat_name.end()) {
    return codex_chat_common::response_function_call_item(item_id, status, call_id, chat_name, arguments, reasoning);
  }
  const codex::CodexToolSpec& spec = found->second;
  switch (spec.kind) {
    case codex::CodexToolKind::Custom: {
      json::value item = json::object{};
      json::object& o = item.get_object();
      o["id"] = item_id;
      o["type"] = "custom_tool_call";
      o["status"] = status;
      o["call_id"] = call_id;
      o["name"] = spec.name;
      o["input"] = custom_tool_input_from_chat_arguments(arguments);
      codex_chat_common::attach_optional_reasoning_content_field(item, reasoning);
      return std::move(o);
    }
    case codex::CodexToolKind::ToolSearch: {
      json::value parsed_arguments = json::object{};
      if (!trim_unicode_whitespace(arguments).empty()) {
        auto parsed = formats::json::parse(arguments);
        if (parsed && parsed->is_object()) {
          parsed_arguments = std::move(*parsed);
        } else {
          parsed_arguments = json::object{{"query", arguments}};
        }
      }
      json::value item = json::object{};
      json::object& o = item.get_object();
      o["type"] = "tool_search_call";
      o["call_id"] = call_id;
      o["status"] = status;
      o["execution"] = "client";
      o["arguments"] = std::move(parsed_arguments);
      codex_chat_common::attach_optional_reasoning_content_field(item, reasoning);
      return std::move(o);
    }
    case codex::CodexToolKind::Function:
    case codex::CodexToolKind::NamespaceFunction:
      break;
  }
  std::optional<std::string_view> namespace_name;
  if (spec.namespace_name) namespace_name = *spec.namespace_name;
  return codex_chat_common::response_function_call_item_with_namespace(item_id, status, call_id, spec.name,
                                                                       namespace_name, arguments, reasoning);
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
