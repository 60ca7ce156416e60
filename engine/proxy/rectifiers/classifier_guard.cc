#include "engine/proxy/rectifiers/classifier_guard.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vevodaz::proxy::classifier_guard {
namespace {

namespace json = boost::json;

const json::value* member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

bool string_is(const json::value* v, std::string_view s) { return v && v->is_string() && v->get_string() == s; }

bool text_matches(const json::value* v) {
  return v && v->is_string() && unavailable_classifier_result::matches_error(v->get_string());
}

bool is_classifier_failure(const json::value& block) {
  if (!string_is(member(block, "type"), "tool_result")) return false;
  const auto* is_error = member(block, "is_error");
  if (!is_error || !is_error->is_bool() || !is_error->get_bool()) return false;
  const auto* content = member(block, "content");
  if (!content) return false;
  if (content->is_string()) return text_matches(content);
  const auto* parts = content->if_array();
  if (!parts || parts->empty()) return false;
  for (const auto& part : *parts) {
    if (string_is(member(part, "type"), "text") && text_matches(member(part, "text"))) return true;
  }
  return false;
}

bool non_empty_array(const json::value* v) { return v && v->is_array() && !v->get_array().empty(); }

}  // namespace

namespace unavailable_classifier_result {

bool matches_error(std::string_view text) {
  return text.find("is temporarily unavailable, so auto mode cannot determine the safety of ") != std::string_view::npos ||
         text.find("The auto mode classifier is temporarily unavailable, so ") != std::string_view::npos;
}

}  // namespace unavailable_classifier_result

bool classifier_retry_loop(const boost::json::value& body) {
  const auto* tools = member(body, "tools");
  const auto* messages = member(body, "messages");
  if (!non_empty_array(tools) || !non_empty_array(messages)) return false;
  const auto& list = messages->get_array();
  int count = 0;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto* role = member(*it, "role");
    if (string_is(role, "assistant")) continue;
    if (!string_is(role, "user")) return false;
    const auto* content = member(*it, "content");
    if (!non_empty_array(content)) return false;
    for (const auto& block : content->get_array()) {
      if (!is_classifier_failure(block)) return false;
    }
    if (++count == 3) return true;
  }
  return false;
}

}  // namespace vevodaz::proxy::classifier_guard
