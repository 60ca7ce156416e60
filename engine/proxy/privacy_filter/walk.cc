/*
 * Walks a JSON request body and replaces sensitive text in the strings it reaches, adding up the
 * replacements on the way. redact_body tries the member names of several API shapes without first
 * deciding which API the body belongs to, so absent or oddly shaped members just add 0. Content
 * goes on to redact_content, redact_input_item or redact_gemini_content, and plain text ends in
 * redact_string, which writes the filter's result into the same JSON node. Compaction items take
 * their own path, since their text must be decoded before filtering and encoded afterwards.
 * Filter, labels and switches travel in the RedactContext.
 */
#include "engine/proxy/privacy_filter/walk.h"

#include <boost/json/value.hpp>

namespace vevodaz::proxy::privacy_filter {
namespace {

namespace json = boost::json;

std::size_t redact_string(const RedactContext& context, json::string& text) {
  Redacted redacted = context.filter.redact_cow(std::string_view(text), context.labels);
  // The string is assigned only when the filter hands back a text; otherwise it stays as it is and
  // just the count is reported.
  if (redacted.text) text = *redacted.text;
  return redacted.count;
}

// Accepts null so that callers can pass the result of member() straight in: a missing member and a
// non-string one both add 0.
std::size_t redact_if_string(const RedactContext& context, json::value* value) {
  return value != nullptr && value->is_string() ? redact_string(context, value->as_string()) : 0;
}

// The pointer leads into the caller's tree, so writing through it edits the body itself. Adding or
// removing members could invalidate it; the walk just assigns to values that already exist.
json::value* member(json::value& value, std::string_view name) {
  return value.is_object() ? value.as_object().if_contains(name) : nullptr;
}

// The view borrows the member's characters and must not be used once that same string is replaced.
// Callers read "role" and "type" this way and rewrite other members.
std::optional<std::string_view> string_member(json::value& value, std::string_view name) {
  const json::value* m = member(value, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->as_string());
}

// An unset role compares unequal to both names, so a message without a role is not taken for the
// model's and gets filtered.
bool is_model_role(std::optional<std::string_view> role) { return role == "assistant" || role == "model"; }

std::size_t redact_compaction(const RedactContext& context, json::value& item) {
  json::value* carrier = member(item, "encrypted_content");
  if (context.compaction == nullptr || carrier == nullptr || !carrier->is_string()) return 0;
  std::optional<std::string> summary = context.compaction->decode(std::string_view(carrier->as_string()));
  if (!summary) return 0;  // the upstream's own opaque state
  Redacted redacted = context.filter.redact_cow(*summary, context.labels);
  // Encoding again only after a real replacement keeps the exact carrier text of a summary that
  // had nothing to hide.
  if (redacted.count > 0 && redacted.text) *carrier = json::string(context.compaction->encode(*redacted.text));
  return redacted.count;
}

std::size_t redact_input_item(const RedactContext& context, json::value& item) {
  // The role is tested before the type, so an item from the model is left alone whatever its type.
  if (!item.is_object() || is_model_role(string_member(item, "role"))) return 0;
  json::value* type = member(item, "type");
  // An item without a string "type" is handled like a message: {"role":"user","content":"hi"} has
  // its content filtered.
  if (type == nullptr || !type->is_string()) {
    json::value* content = member(item, "content");
    return content ? redact_content(context, *content) : 0;
  }
  const std::string_view kind = type->as_string();
  if (kind == "message") {
    json::value* content = member(item, "content");
    return content ? redact_content(context, *content) : 0;
  }
  if (kind == "compaction" || kind == "compaction_summary" || kind == "context_compaction") {
    return redact_compaction(context, item);
  }
  if (kind == "function_call_output" || kind == "custom_tool_call_output" || kind == "tool_search_output") {
    json::value* output = member(item, "output");
    return context.filter_tool_results && output ? redact_content(context, *output) : 0;
  }
  // Other types, such as "reasoning" and "function_call", end here unchanged.
  return 0;
}

}  // namespace

std::size_t redact_body(const RedactContext& context, json::value& body) {
  if (!body.is_object()) return 0;
  std::size_t count = 0;
  // A wrapped request is a full body of its own, hence the recursion. Members beside the wrapper
  // are still visited below, and both counts are added.
  for (std::string_view wrapped : {"generateContentRequest", "generate_content_request"}) {
    if (json::value* inner = member(body, wrapped)) count += redact_body(context, *inner);
  }
  if (json::value* system = member(body, "system")) count += redact_content(context, *system);
  if (json::value* messages = member(body, "messages"); messages && messages->is_array()) {
    for (json::value& message : messages->as_array()) {
      const auto role = string_member(message, "role");
      if (is_model_role(role)) continue;
      // Chat tool results are whole messages, so the switch is applied by role here; "tool_result"
      // blocks inside a user message are held back in redact_content instead.
      if ((role == "tool" || role == "function") && !context.filter_tool_results) continue;
      if (json::value* content = member(message, "content")) count += redact_content(context, *content);
    }
  }
  count += redact_if_string(context, member(body, "instructions"));
  if (json::value* input = member(body, "input")) {
    if (input->is_string()) {
      count += redact_string(context, input->as_string());
    } else if (input->is_array()) {
      for (json::value& item : input->as_array()) count += redact_input_item(context, item);
    }
  }
  if (json::value* contents = member(body, "contents"); contents && contents->is_array()) {
    for (json::value& content : contents->as_array()) count += redact_gemini_content(context, content);
  }
  for (std::string_view name : {"systemInstruction", "system_instruction"}) {
    if (json::value* instruction = member(body, name)) count += redact_gemini_content(context, *instruction);
  }
  count += redact_if_string(context, member(body, "prompt"));
  if (json::value* commands = member(body, "commands"); commands && commands->is_object()) {
    // Only "q" strings in arrays are filtered: {"a":[{"q":"x"},{"q":1}],"b":"x"} sends one string
    // to the filter, the "x" under "a".
    for (auto& entry : commands->as_object()) {
      if (!entry.value().is_array()) continue;
      for (json::value& command : entry.value().as_array()) count += redact_if_string(context, member(command, "q"));
    }
  }
  return count;
}

// Blocks are picked by "type", and one without a string type is skipped. A "tool_result" block
// calls back into this function, so its content may again be a string or an array.
std::size_t redact_content(const RedactContext& context, json::value& value) {
  if (value.is_string()) return redact_string(context, value.as_string());
  if (!value.is_array()) return 0;
  std::size_t count = 0;
  for (json::value& block : value.as_array()) {
    const auto type = string_member(block, "type");
    if (!type) continue;
    if (type == "text" || type == "input_text" || type == "output_text") {
      count += redact_if_string(context, member(block, "text"));
    } else if (type == "tool_result" && context.filter_tool_results) {
      if (json::value* content = member(block, "content")) count += redact_content(context, *content);
    }
  }
  return count;
}

std::size_t redact_gemini_content(const RedactContext& context, json::value& value) {
  if (is_model_role(string_member(value, "role"))) return 0;
  json::value* parts = member(value, "parts");
  if (parts == nullptr || !parts->is_array()) return 0;
  std::size_t count = 0;
  for (json::value& part : parts->as_array()) {
    if (!part.is_object()) continue;
    const json::object& object = part.as_object();
    const json::value* thought = object.if_contains("thought");
    // "thought" skips a part only when it is the boolean true, while a signature member does so by
    // its mere presence. The skip also covers a function response in the same part.
    if ((thought && thought->is_bool() && thought->as_bool()) || object.contains("thoughtSignature") ||
        object.contains("thought_signature")) {
      continue;
    }
    count += redact_if_string(context, member(part, "text"));
    if (!context.filter_tool_results) continue;
    json::value* call = member(part, "functionResponse");
    if (call == nullptr) call = member(part, "function_response");
    if (call == nullptr) continue;
    if (json::value* response = member(*call, "response")) count += redact_json_strings(context, *response);
  }
  return count;
}

// Recurses depth first: {"k":["a",{"n":"b"},1]} filters "a" and "b", while numbers, booleans and
// null add 0.
std::size_t redact_json_strings(const RedactContext& context, json::value& value) {
  if (value.is_string()) return redact_string(context, value.as_string());
  std::size_t count = 0;
  if (value.is_object()) {
    for (auto& entry : value.as_object()) count += redact_json_strings(context, entry.value());
  } else if (value.is_array()) {
    for (json::value& element : value.as_array()) count += redact_json_strings(context, element);
  }
  return count;
}

}  // namespace vevodaz::proxy::privacy_filter
