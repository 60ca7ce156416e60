#include "engine/proxy/providers/claude_reasoning.h"

#include <array>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/provider.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/helpers.h"

namespace vevodaz::proxy::providers::claude {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 3> kVendorMarkers = {"deepseek", "mimo", "xiaomimimo"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const json::string* string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_string();
}

// The provider's base-URL settings in the order they are consulted; null where a value is
// absent or not a string.
std::array<const json::string*, 4> base_url_settings(const Provider& provider) {
  std::array<const json::string*, 4> out{};
  const json::object* settings = provider.settings_config.if_object();
  if (settings == nullptr) return out;
  if (const json::value* env = settings->if_contains("env"); env != nullptr && env->is_object()) {
    out[0] = string_member(env->get_object(), "ANTHROPIC_BASE_URL");
  }
  out[1] = string_member(*settings, "base_url");
  out[2] = string_member(*settings, "baseURL");
  out[3] = string_member(*settings, "apiEndpoint");
  return out;
}

bool is_vendor_request(const json::object& request, const std::array<const json::string*, 4>& urls) {
  if (const json::string* model = string_member(request, "model")) {
    if (is_reasoning_vendor_identifier(*model)) return true;
  }
  for (const json::string* url : urls) {
    if (url != nullptr && is_reasoning_vendor_identifier(*url)) return true;
  }
  return false;
}

bool is_type(const json::value& block, std::string_view type) {
  const json::object* object = block.if_object();
  if (object == nullptr) return false;
  const json::string* value = string_member(*object, "type");
  return value != nullptr && *value == type;
}

json::value thinking_block(std::string_view text) {
  json::object block;
  block["type"] = "thinking";
  block["thinking"] = text;
  return block;
}

bool normalize_tool_turn(json::array& content) {
  bool changed = false;
  bool has_thinking = false;
  for (json::value& block : content) {
    if (is_type(block, "redacted_thinking")) {
      block = thinking_block(kRedactedThinkingText);
      has_thinking = true;
      changed = true;
    } else if (is_type(block, "thinking")) {
      has_thinking = true;
      json::object& object = block.get_object();
      if (formats::json::swap_erase(object, "signature")) changed = true;
      const json::string* text = string_member(object, "thinking");
      if (text == nullptr || trim_unicode_whitespace_start(*text).empty()) {
        object["thinking"] = kToolCallThinkingText;
        changed = true;
      }
    }
  }
  if (!has_thinking) {
    content.insert(content.begin(), thinking_block(kToolCallThinkingText));
    changed = true;
  }
  return changed;
}

bool normalize_messages(json::object& request) {
  json::value* messages = request.if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return false;
  bool changed = false;
  for (json::value& message : messages->get_array()) {
    json::object* object = message.if_object();
    if (object == nullptr) continue;
    const json::string* role = string_member(*object, "role");
    if (role == nullptr || *role != "assistant") continue;
    json::value* content = object->if_contains("content");
    if (content == nullptr || !content->is_array() || content->get_array().empty()) continue;
    json::array& blocks = content->get_array();
    bool calls_tool = false;
    for (const json::value& block : blocks) calls_tool = calls_tool || is_type(block, "tool_use");
    if (calls_tool && normalize_tool_turn(blocks)) changed = true;
  }
  return changed;
}

bool is_deepseek_anthropic_endpoint(const std::array<const json::string*, 4>& urls) {
  for (const json::string* url : urls) {
    if (url == nullptr) continue;
    std::string_view text = *url;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text == kDeepSeekAnthropicEndpoint;
  }
  return false;
}

bool thinking_disabled(const json::object& request) {
  const json::value* thinking = request.if_contains("thinking");
  if (thinking == nullptr || !thinking->is_object()) return false;
  const json::string* type = string_member(thinking->get_object(), "type");
  return type != nullptr && *type == "disabled";
}

bool drop_effort(json::object& request) {
  bool changed = false;
  if (json::value* output = request.if_contains("output_config"); output != nullptr && output->is_object()) {
    if (formats::json::swap_erase(output->get_object(), "effort")) changed = true;
    if (output->get_object().empty()) {
      formats::json::swap_erase(request, "output_config");
      changed = true;
    }
  }
  if (formats::json::swap_erase(request, "reasoning_effort")) changed = true;
  return changed;
}

}  // namespace

bool is_reasoning_vendor_identifier(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  for (std::string_view marker : kVendorMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool normalize_anthropic_messages_for_provider(json::value& request, const Provider& provider,
                                               std::string_view api_format) {
  if (trim_unicode_whitespace(api_format) != "anthropic") return false;
  json::object* object = request.if_object();
  if (object == nullptr) return false;
  const auto urls = base_url_settings(provider);
  bool changed = false;
  if (is_vendor_request(*object, urls) && normalize_messages(*object)) changed = true;
  if (is_deepseek_anthropic_endpoint(urls) && thinking_disabled(*object) && drop_effort(*object)) changed = true;
  return changed;
}

}  // namespace vevodaz::proxy::providers::claude
