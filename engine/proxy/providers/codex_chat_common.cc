#include "engine/proxy/providers/codex_chat_common.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vevodaz::proxy::providers::codex_chat_common {
namespace {

// The member `key` of `v` when `v` is an object and it is a non-empty string.
std::optional<std::string> non_empty_string(const boost::json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  const auto* member = obj->if_contains(key);
  if (!member) return std::nullopt;
  const auto* s = member->if_string();
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

std::optional<std::string> join_parts(const boost::json::array& parts) {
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

}  // namespace

std::optional<std::string> extract_reasoning_detail_part_text(const boost::json::value& part) {
  for (std::string_view key : {"text", "content", "summary"}) {
    if (auto s = non_empty_string(part, key)) return s;
  }
  const auto* obj = part.if_object();
  if (!obj) return std::nullopt;
  if (const auto* parts = obj->if_contains("parts"); parts && parts->is_array()) return join_parts(parts->get_array());
  return std::nullopt;
}

std::optional<std::string> extract_reasoning_field_text(const boost::json::value& message) {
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

}  // namespace vevodaz::proxy::providers::codex_chat_common
