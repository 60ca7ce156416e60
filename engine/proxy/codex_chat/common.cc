#include "engine/proxy/codex_chat/common.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::providers::codex_chat_common {
namespace {

namespace json = boost::json;

// The member `key` of `v` when `v` is an object and it is a non-empty string.
std::optional<std::string> non_empty_string(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  const auto* member = obj->if_contains(key);
  if (!member) return std::nullopt;
  const auto* s = member->if_string();
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

std::optional<std::string> join_parts(const json::array& parts) {
  std::string out;
  for (const auto& part : parts) {
    auto text = extract_reasoning_detail_part_text(part);
    if (!text || text->empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += *text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The object at `key` of `parent`, made an empty object first when missing or of another type.
json::object& object_member(json::object& parent, std::string_view key) {
  json::value& member = parent[key];
  if (!member.is_object()) member = json::object();
  return member.get_object();
}

bool has_thought_signature(const json::object& call) {
  const auto* extra = call.if_contains("extra_content");
  if (!extra) return false;
  const auto* google = extra->is_object() ? extra->get_object().if_contains("google") : nullptr;
  if (!google || !google->is_object()) return false;
  const auto* signature = google->get_object().if_contains("thought_signature");
  return signature && signature->is_string() && !signature->get_string().empty();
}

bool has_role(const json::value& message, std::string_view role) {
  const auto* obj = message.if_object();
  if (!obj) return false;
  const auto* r = obj->if_contains("role");
  return r && r->is_string() && r->get_string() == role;
}

}  // namespace

std::optional<std::string> response_item_call_id(const json::value& item) {
  const auto* obj = item.if_object();
  if (!obj) return std::nullopt;
  const json::value* chosen = obj->if_contains("call_id");
  if (!chosen) chosen = obj->if_contains("id");
  if (!chosen || !chosen->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(chosen->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool append_reasoning_content(json::object& message, std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return false;
  json::value& existing = message["reasoning_content"];
  if (auto* s = existing.if_string(); s && !s->empty()) {
    s->append("\n\n");
    s->append(trimmed);
  } else {
    existing = trimmed;
  }
  return true;
}

bool attach_optional_reasoning_content_field(json::value& item, std::optional<std::string_view> reasoning) {
  if (!reasoning) return false;
  auto* obj = item.if_object();
  if (!obj) return false;
  const std::string_view trimmed = trim_unicode_whitespace(*reasoning);
  if (trimmed.empty()) return false;
  (*obj)["reasoning_content"] = trimmed;
  return true;
}

json::object response_function_call_item(std::string_view id, std::string_view status, std::string_view call_id,
                                         std::string_view name, std::string_view arguments,
                                         std::optional<std::string_view> reasoning) {
  json::value item = json::object{{"id", id},           {"type", "function_call"}, {"status", status},
                                  {"call_id", call_id}, {"name", name},            {"arguments", arguments}};
  (void)attach_optional_reasoning_content_field(item, reasoning);
  return std::move(item.get_object());
}

json::object response_function_call_item_with_namespace(std::string_view id, std::string_view status,
                                                       std::string_view call_id, std::string_view name,
                                                       std::optional<std::string_view> namespace_name,
                                                       std::string_view arguments,
                                                       std::optional<std::string_view> reasoning) {
  json::object item = response_function_call_item(id, status, call_id, name, arguments, reasoning);
  if (namespace_name && !namespace_name->empty()) item["namespace"] = *namespace_name;
  return item;
}

bool copy_tool_call_extra_content(json::value& target, const json::value& source) {
  auto* out = target.if_object();
  const auto* in = source.if_object();
  if (!out || !in) return false;
  const auto* extra = in->if_contains("extra_content");
  if (!extra || !extra->is_object() || extra->get_object().empty()) return false;
  (*out)["extra_content"] = *extra;
  return true;
}

std::optional<std::string> extract_reasoning_detail_part_text(const json::value& part) {
  for (std::string_view key : {"text", "content", "summary"}) {
    if (auto s = non_empty_string(part, key)) return s;
  }
  const auto* obj = part.if_object();
  if (!obj) return std::nullopt;
  if (const auto* parts = obj->if_contains("parts"); parts && parts->is_array()) return join_parts(parts->get_array());
  return std::nullopt;
}

std::optional<std::string> extract_reasoning_field_text(const json::value& message) {
  if (auto s = non_empty_string(message, "reasoning_content")) return s;
  if (auto s = non_empty_string(message, "reasoning")) return s;
  const auto* obj = message.if_object();
  if (!obj) return std::nullopt;
  if (const auto* reasoning = obj->if_contains("reasoning")) {
    for (std::string_view key : {"content", "text", "summary"}) {
      if (auto s = non_empty_string(*reasoning, key)) return s;
    }
  }
  const auto* details = obj->if_contains("reasoning_details");
  if (!details) return std::nullopt;
  if (details->is_object()) return extract_reasoning_detail_part_text(*details);
  if (details->is_array()) return join_parts(details->get_array());
  if (const auto* s = details->if_string(); s && !s->empty()) return std::string(*s);
  return std::nullopt;
}

std::optional<std::string> extract_reasoning_summary_text(const json::value& item) {
  for (std::string_view key : {"reasoning_content", "content", "text"}) {
    if (auto s = non_empty_string(item, key)) return s;
  }
  const auto* obj = item.if_object();
  const auto* summary = obj ? obj->if_contains("summary") : nullptr;
  if (!summary) return std::nullopt;
  if (const auto* s = summary->if_string()) {
    if (s->empty()) return std::nullopt;
    return std::string(*s);
  }
  const auto* elements = summary->if_array();
  if (!elements) return std::nullopt;
  std::string out;
  bool taken = false;
  for (const auto& element : *elements) {
    const json::string* text = element.if_string();
    if (const auto* e = element.if_object()) {
      text = nullptr;
      for (std::string_view key : {"text", "content"}) {
        if (const auto* member = e->if_contains(key); member && member->is_string()) {
          text = &member->get_string();
          break;
        }
      }
    }
    if (!text || text->empty()) continue;
    if (taken) out += "\n\n";
    out.append(text->data(), text->size());
    taken = true;
  }
  if (!taken) return std::nullopt;
  return out;
}

bool requires_gemini_thought_signature(std::string_view model) {
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "gemini-";
  if (model.size() <= kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = model[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  const char* first = model.data() + kPrefix.size();
  const char* last = model.data() + model.size();
  // from_chars takes a leading "-" for signed types only; the run must start with a digit.
  if (*first < '0' || *first > '9') return false;
  std::uint32_t major = 0;
  const auto [end, ec] = std::from_chars(first, last, major);
  (void)end;
  return ec == std::errc() && major >= 3;
}

std::size_t fill_gemini_thought_signature_fallback(json::value& body) {
  auto* request = body.if_object();
  if (!request) return 0;
  const auto* model = request->if_contains("model");
  if (!model || !model->is_string() || !requires_gemini_thought_signature(model->get_string())) return 0;
  auto* messages_value = request->if_contains("messages");
  auto* messages = messages_value ? messages_value->if_array() : nullptr;
  if (!messages || messages->empty()) return 0;

  std::size_t turn_start = 0;
  for (std::size_t i = messages->size(); i > 0; --i) {
    if (has_role((*messages)[i - 1], "user")) {
      turn_start = i;
      break;
    }
  }
  std::size_t filled = 0;
  for (std::size_t i = turn_start; i < messages->size(); ++i) {
    json::value& message = (*messages)[i];
    if (!has_role(message, "assistant")) continue;
    auto* calls = message.get_object().if_contains("tool_calls");
    if (!calls || !calls->is_array() || calls->get_array().empty()) continue;
    auto* call = calls->get_array().front().if_object();
    if (!call || has_thought_signature(*call)) continue;
    object_member(object_member(*call, "extra_content"), "google")["thought_signature"] = kGeminiSkipThoughtSignature;
    ++filled;
  }
  return filled;
}

}  // namespace vevodaz::proxy::providers::codex_chat_common
