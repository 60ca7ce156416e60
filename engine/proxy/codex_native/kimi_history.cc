#include "engine/proxy/codex_native/kimi_history.h"

#include <array>
#include <set>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/providers/url_hosts.h"

namespace vevodaz::proxy::providers::transform_codex_responses_kimi_history {
namespace {

namespace json = boost::json;

const json::string* text_member(const json::value& item, std::string_view key) {
  const json::object* object = item.if_object();
  const json::value* member = object ? object->if_contains(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

bool type_is(const json::value& item, std::string_view a, std::string_view b) {
  const json::string* type = text_member(item, "type");
  return type != nullptr && (*type == a || *type == b);
}

bool is_empty_assistant_message(const json::value& item) {
  const json::value* content = item.as_object().if_contains("content");
  if (content == nullptr) return false;
  if (const json::string* text = content->if_string()) return text->empty();
  const json::array* parts = content->if_array();
  if (parts == nullptr || parts->empty()) return false;
  for (const json::value& part : *parts) {
    const json::string* type = text_member(part, "type");
    if (type == nullptr || (*type != "text" && *type != "input_text" && *type != "output_text")) return false;
    const json::string* text = text_member(part, "text");
    if (text == nullptr || !text->empty()) return false;
  }
  return true;
}

// The item's non-empty "call_id".
const json::string* call_id_of(const json::value& item) {
  const json::string* id = text_member(item, "call_id");
  return id != nullptr && !id->empty() ? id : nullptr;
}

}  // namespace

bool is_assistant_message(const json::value& item) {
  const json::object* object = item.if_object();
  if (object == nullptr) return false;
  const json::string* role = text_member(item, "role");
  if (role == nullptr || *role != "assistant") return false;
  const json::value* type = object->if_contains("type");
  return type == nullptr || !type->is_string() || type->get_string() == "message";
}

bool upstream_rejects_messages_inside_tool_calls(std::string_view base_url) {
  static constexpr std::array<std::string_view, 4> kDomains = {kMoonshotCnDomain, kMoonshotAiDomain, kKimiDomain,
                                                               kDeepSeekDomain};
  return url_host_is_or_under(base_url, kDomains);
}

bool repair_tool_history(json::value& body) {
  json::object* object = body.if_object();
  json::value* input_value = object ? object->if_contains("input") : nullptr;
  json::array* input = input_value ? input_value->if_array() : nullptr;
  if (input == nullptr) return false;
  bool any_assistant = false;
  for (const json::value& item : *input) any_assistant |= is_assistant_message(item);
  if (!any_assistant) return false;

  json::array items = std::move(*input);
  json::array out;
  out.reserve(items.size());
  std::set<std::string, std::less<>> open;
  std::size_t group_start = 0;
  bool changed = false;
  for (json::value& item : items) {
    if (is_assistant_message(item)) {
      if (is_empty_assistant_message(item)) {
        changed = true;
      } else if (!open.empty()) {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(group_start), std::move(item));
        ++group_start;
        changed = true;
      } else {
        out.push_back(std::move(item));
      }
    } else if (type_is(item, "function_call", "custom_tool_call")) {
      if (open.empty()) group_start = out.size();
      if (const json::string* id = call_id_of(item)) open.emplace(*id);
      out.push_back(std::move(item));
    } else if (type_is(item, "function_call_output", "custom_tool_call_output")) {
      if (const json::string* id = call_id_of(item)) {
        if (auto it = open.find(std::string_view(*id)); it != open.end()) open.erase(it);
      }
      out.push_back(std::move(item));
    } else {
      out.push_back(std::move(item));
    }
  }
  *input_value = std::move(out);
  return changed;
}

}  // namespace vevodaz::proxy::providers::transform_codex_responses_kimi_history
