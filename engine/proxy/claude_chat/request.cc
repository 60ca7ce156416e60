/*
 * Translates an Anthropic Messages request into an OpenAI Chat Completions body, reading it
 * leniently: small lookups turn a missing or mistyped field into null or nullopt instead of an
 * error. The main translation builds the system message, expands each message into zero or more
 * Chat messages, then maps limits, reasoning effort and tools in a fixed order that sets the key
 * order of the result. Streamed usage and system-message demotion edit a body already translated;
 * the adaptive-thinking default edits the Anthropic request, so it can influence the result only
 * when made before translation. No state is kept between calls.
 */
#include "engine/proxy/claude_chat/request.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/proxy/json_canonical.h"
#include "engine/proxy/rectifiers/thinking_optimizer.h"
#include "engine/proxy/providers/transform_reasoning.h"
#include "engine/proxy/providers/tool_media.h"

namespace vevodaz::proxy::providers::transform {
namespace {

namespace json = boost::json;

constexpr std::string_view kBillingHeader = "x-anthropic-billing-header:";

// Null when `v` is not an object or lacks the key. A key present with JSON null gives a non-null
// pointer, so a caller that cares must test is_null itself.
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

// The view points into the JSON value's own string and holds only while that value lives
// unchanged. An empty string is still a text, distinct from nullopt.
std::optional<std::string_view> text_of(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::string_view text_or_empty(const json::value* v) { return text_of(v).value_or(std::string_view()); }

// Needs a lower-case o followed at once by a digit: "o3-mini" matches, "O3" and "gpt-4o" do not.
bool is_o_series(std::string_view model) {
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

// Strips the billing line from each block, not just the first, and joins what remains with line
// feeds. A value that is neither string nor array leaves the content empty and so gives no
// message.
std::optional<json::value> system_message(const json::value& system, const json::storage_ptr& sp) {
  std::string content;
  if (auto text = text_of(&system)) {
    content = strip_leading_anthropic_billing_header(*text);
  } else if (const json::array* blocks = system.if_array()) {
    bool first = true;
    for (const json::value& block : *blocks) {
      auto text = text_of(member(block, "text"));
      if (!text) continue;
      const std::string_view rest = strip_leading_anthropic_billing_header(*text);
      // Tested after stripping, so a block that held only the billing header adds no separator
      // either.
      if (rest.empty()) continue;
      if (!first) content.push_back('\n');
      content.append(rest);
      first = false;
    }
  }
  if (content.empty()) return std::nullopt;
  return json::object({{"role", "system"}, {"content", content}}, sp);
}

// Only a missing input takes the default "{}"; an explicit null becomes the arguments text "null".
json::object tool_call(const json::value& block, const json::storage_ptr& sp) {
  const json::value* input = member(block, "input");
  json::object function(sp);
  function["name"] = text_or_empty(member(block, "name"));
  function["arguments"] =
      input == nullptr ? std::string("{}") : json_canonical::canonical_json_string(*input);
  json::object call(sp);
  call["id"] = text_or_empty(member(block, "id"));
  call["type"] = "function";
  call["function"] = std::move(function);
  return call;
}

// The tool message goes out at once; media moved out of the result waits for the user message
// that follows the tool messages.
json::object tool_message(const json::value& block, json::array& pending_media, const json::storage_ptr& sp) {
  const std::string_view id = text_or_empty(member(block, "tool_use_id"));
  std::string text;
  // Set when the content is a plain string, which is then copied once, straight into the message,
  // instead of through `text`.
  std::optional<std::string_view> plain;
  if (const json::value* content = member(block, "content")) {
    // The plan works on a copy of the result: made only for a result that has media to move.
    std::optional<tool_media::ChatToolOutputPlan> plan;
    if (tool_media::tool_output_contains_media_at_depth(*content, tool_media::ToolMediaScope::AllMedia, 0)) {
      plan = tool_media::plan_chat_tool_output_media_with_marker(*content, tool_media::kChatMediaMovedMarker);
    }
    // Content with media sends the plan's text and queues its parts, a string goes through
    // unchanged, and other values, null included, become canonical JSON text. Absent content
    // reaches none of these and sends the empty text.
    if (plan) {
      text = std::move(plan->text);
      tool_media::queue_chat_tool_output_media(pending_media, id, std::move(plan->parts));
    } else if (auto s = text_of(content)) {
      plain = *s;
    } else {
      text = json_canonical::canonical_json_string(*content);
    }
  }
  json::object message(sp);
  message["role"] = "tool";
  message["tool_call_id"] = id;
  if (plain) {
    message["content"] = *plain;
  } else {
    message["content"] = std::move(text);
  }
  return message;
}

json::value chat_tool(const json::value& tool, const json::storage_ptr& sp) {
  json::object function(sp);
  function["name"] = text_or_empty(member(tool, "name"));
  if (const json::value* description = member(tool, "description"); description != nullptr && !description->is_null()) {
    function["description"] = *description;
  }
  const json::value* schema = member(tool, "input_schema");
  // An absent schema starts as {} and root cleaning makes it {"type":"object","properties":{}}. A
  // schema that is present but null is no object and stays null. The argument is a copy, so the
  // request's schema is untouched.
  function["parameters"] = clean_schema_inner(schema == nullptr ? json::value(json::object(sp)) : *schema, true);
  json::object out(sp);
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// Chat spells Anthropic's "any" as "required" and names a forced tool through a function object.
// "auto" and "none" lose their object wrapper. Sibling keys such as "disable_parallel_tool_use"
// vanish from the mapped forms; a form that matches nothing is returned unchanged.
json::value chat_tool_choice(const json::value& choice) {
  if (auto text = text_of(&choice)) return *text == "any" ? json::value("required") : choice;
  auto type = text_of(member(choice, "type"));
  if (!type) return choice;
  if (*type == "auto" || *type == "none") return json::value(*type);
  if (*type == "any") return json::value("required");
  if (*type == "tool") {
    json::object function;
    function["name"] = text_or_empty(member(choice, "name"));
    json::object out;
    out["type"] = "function";
    out["function"] = std::move(function);
    return out;
  }
  return choice;
}

// True also proves that `message` is an object, which the demotion relies on before it calls
// get_object.
bool has_role(const json::value& message, std::string_view role) { return text_of(member(message, "role")) == role; }

// Array elements are not inspected, so [1] counts as content, and so does a scalar such as false.
bool has_demotable_content(const json::value& message) {
  const json::value* content = member(message, "content");
  if (content == nullptr || content->is_null()) return false;
  if (content->is_string()) return !content->get_string().empty();
  if (content->is_array()) return !content->get_array().empty();
  return true;
}

}  // namespace

std::string_view strip_leading_anthropic_billing_header(std::string_view text) {
  if (text.size() < kBillingHeader.size() || !text.starts_with(kBillingHeader)) return text;
  // The header text holds no line break, so the first one found ends the header line.
  const std::size_t line_end = text.find_first_of("\n\r");
  if (line_end == std::string_view::npos) return {};
  std::string_view rest = text.substr(line_end + 1);
  // Takes CRLF as one break. Without this the leftover "\n" would be mistaken for the blank line
  // removed below, and the real blank line would survive.
  if (text[line_end] == '\r' && rest.starts_with('\n')) rest.remove_prefix(1);
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with('\n') || rest.starts_with('\r')) {
    rest.remove_prefix(1);
  }
  return rest;
}

// Recurses with `root` false, so a nested schema without a type stays without one. Taking the
// schema by value lets each level edit in place and hand its children down by move.
json::value clean_schema_inner(json::value schema, bool root) {
  json::object* o = schema.if_object();
  if (o == nullptr) return schema;
  if (root && !o->contains("type")) {
    (*o)["type"] = "object";
    if (!o->contains("properties")) (*o)["properties"] = json::object();
  }
  // Erasing moves the object's last key into the gap, so "properties" and "items" are looked up
  // only after this step.
  if (auto format = text_of(o->if_contains("format")); format == "uri") o->erase("format");
  if (json::value* properties = o->if_contains("properties"); properties != nullptr && properties->is_object()) {
    for (auto& property : properties->get_object()) property.value() = clean_schema_inner(std::move(property.value()), false);
  }
  if (json::value* items = o->if_contains("items")) *items = clean_schema_inner(std::move(*items), false);
  return schema;
}

// Sorts the blocks by kind in one pass: tool results go out at once, while texts, images and calls
// gather for one closing message. Chat expects tool replies directly after the assistant message
// that made the calls, so text standing before a tool_result still ends up after it.
json::array convert_message_to_openai(std::string_view role, const json::value* content, bool with_reasoning_content) {
  // Built on the request's storage (its arena, when it has one).
  const json::storage_ptr sp = content == nullptr ? json::storage_ptr() : content->storage();
  json::array out(sp);
  const json::array* blocks = content == nullptr ? nullptr : content->if_array();
  if (blocks == nullptr) {
    json::object message(sp);
    message["role"] = role;
    message["content"] = content == nullptr ? json::value(nullptr) : *content;
    out.emplace_back(std::move(message));
    return out;
  }
  json::array parts(sp);
  json::array calls(sp);
  // Views into the request's thinking texts, so `content` must stay unchanged until they are
  // joined below.
  std::vector<std::string_view> reasoning;
  json::array pending_media(sp);
  for (const json::value& block : *blocks) {
    auto type = text_of(member(block, "type"));
    if (!type) continue;
    if (*type == "text") {
      if (auto text = text_of(member(block, "text"))) parts.push_back(json::object({{"type", "text"}, {"text", *text}}, sp));
    } else if (*type == "image") {
      // A plain message takes images only: file and audio parts have no Chat form here.
      if (auto part = tool_media::chat_media_part_from_tool_part(block, tool_media::ToolMediaScope::Images)) {
        parts.push_back(std::move(*part));
      }
    } else if (*type == "thinking") {
      if (auto text = text_of(member(block, "thinking")); text && !text->empty()) reasoning.push_back(*text);
    } else if (*type == "redacted_thinking") {
      if (with_reasoning_content) reasoning.push_back("[redacted thinking]");
    } else if (*type == "tool_use") {
      calls.push_back(tool_call(block, sp));
    } else if (*type == "tool_result") {
      out.emplace_back(tool_message(block, pending_media, sp));
    }
  }
  // Has to run after the loop and before the closing message: media from several results then
  // follows the last tool message and does not split the replies.
  tool_media::flush_pending_chat_tool_media(out, pending_media);
  // Thinking does not count as content, so a message holding nothing else disappears together with
  // its reasoning.
  if (parts.empty() && calls.empty()) return out;
  json::object message(sp);
  message["role"] = role;
  // A lone text is sent as a plain string; a lone image has no "text" key and stays an array of
  // one part.
  if (parts.size() == 1 && parts.front().get_object().contains("text")) {
    message["content"] = parts.front().get_object().at("text");
  } else if (!parts.empty()) {
    message["content"] = std::move(parts);
  } else {
    message["content"] = nullptr;
  }
  // Read before `calls` is moved from, because the reasoning condition still needs the answer.
  const bool has_calls = !calls.empty();
  if (has_calls) message["tool_calls"] = std::move(calls);
  if (with_reasoning_content && role == "assistant" && has_calls) {
    std::string joined;
    for (std::size_t i = 0; i < reasoning.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined.append(reasoning[i]);
    }
    // Empty thinking texts were never collected, so the fallback also covers a message whose
    // thinking was blank. The text "plan" followed by a redacted block gives "plan\n[redacted
    // thinking]".
    message["reasoning_content"] = reasoning.empty() ? std::string("tool call") : std::move(joined);
  }
  out.emplace_back(std::move(message));
  return out;
}

std::expected<json::value, ProxyError> anthropic_to_openai_with_reasoning_content(const json::value& request,
                                                                                  bool with_reasoning_content) {
  // Built on the request's storage (its arena, when it has one), so moving the parts together
  // never copies them.
  const json::storage_ptr& sp = request.storage();
  json::object out(sp);
  const json::object* in = request.if_object();
  if (in == nullptr) {
    out["messages"] = json::array();
    return out;
  }
  // A model that is not a string is left out of the body and counts as empty below, which selects
  // the "max_tokens" key.
  const std::string_view model = text_or_empty(in->if_contains("model"));
  if (text_of(in->if_contains("model"))) out["model"] = model;

  json::array messages(sp);
  if (const json::value* system = in->if_contains("system")) {
    if (auto message = system_message(*system, sp)) messages.push_back(std::move(*message));
  }
  if (const json::value* list = in->if_contains("messages"); list != nullptr && list->is_array()) {
    for (const json::value& message : list->get_array()) {
      auto role = text_of(member(message, "role"));
      auto converted =
          convert_message_to_openai(role.value_or("user"), member(message, "content"), with_reasoning_content);
      for (json::value& m : converted) messages.push_back(std::move(m));
    }
  }
  out["messages"] = std::move(messages);

  if (const json::value* max_tokens = in->if_contains("max_tokens")) {
    out[is_o_series(model) ? "max_completion_tokens" : "max_tokens"] = *max_tokens;
  }
  if (const json::value* v = in->if_contains("temperature")) out["temperature"] = *v;
  if (const json::value* v = in->if_contains("top_p")) out["top_p"] = *v;
  if (const json::value* v = in->if_contains("stop_sequences")) out["stop"] = *v;
  if (const json::value* v = in->if_contains("stream")) out["stream"] = *v;
  // Both gates must pass: "gpt-5" with a thinking budget of 5000 gets "medium", while "gpt-4o"
  // gets no key whatever its thinking says.
  if (supports_reasoning_effort(model)) {
    if (auto effort = resolve_reasoning_effort(request)) out["reasoning_effort"] = *effort;
  }
  if (const json::value* tools = in->if_contains("tools"); tools != nullptr && tools->is_array()) {
    json::array converted(sp);
    for (const json::value& tool : tools->get_array()) {
      if (text_of(member(tool, "type")) == "BatchTool") continue;
      converted.push_back(chat_tool(tool, sp));
    }
    // A list of nothing but BatchTool entries ends up empty here, and then no "tools" key is
    // written.
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  if (const json::value* choice = in->if_contains("tool_choice")) out["tool_choice"] = chat_tool_choice(*choice);
  return out;
}

// A first scan finds the leading run and returns without rebuilding when no system message follows
// it. The second pass holds later ones back: s1, u1, assistant, s2, tool, u2 becomes s1, u1,
// assistant, tool, s2 as user, u2.
void demote_mid_conversation_system_messages(json::value& chat_body) {
  json::object* body = chat_body.if_object();
  json::value* list = body == nullptr ? nullptr : body->if_contains("messages");
  if (list == nullptr || !list->is_array()) return;
  json::array& messages = list->get_array();
  std::size_t leading = 0;
  while (leading < messages.size() && has_role(messages[leading], "system")) ++leading;
  bool later_system = false;
  for (std::size_t i = leading; i < messages.size(); ++i) later_system = later_system || has_role(messages[i], "system");
  if (!later_system) return;

  json::array rebuilt;
  std::vector<json::value> held;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    json::value& message = messages[i];
    if (i < leading) {
      rebuilt.push_back(std::move(message));
    } else if (has_role(message, "system")) {
      if (!has_demotable_content(message)) continue;
      message.get_object()["role"] = "user";
      held.push_back(std::move(message));
    } else if (has_role(message, "tool")) {
      // Leaves the held messages waiting, since a user message between an assistant's tool calls
      // and their replies would break the pairing Chat requires.
      rebuilt.push_back(std::move(message));
    } else {
      for (json::value& h : held) rebuilt.push_back(std::move(h));
      held.clear();
      rebuilt.push_back(std::move(message));
    }
  }
  // Releases what is still held when the conversation ends in system or tool messages.
  for (json::value& h : held) rebuilt.push_back(std::move(h));
  // The array keeps its own storage; elements are copied here when `rebuilt`, on the default
  // storage, does not share it.
  messages = std::move(rebuilt);
}

// Only a boolean true counts, not the string "true". An options object keeps its other keys while
// "include_usage" is overwritten; options of another type are replaced as a whole.
void inject_openai_stream_include_usage(json::value& chat_body) {
  json::object* body = chat_body.if_object();
  if (body == nullptr) return;
  const json::value* stream = body->if_contains("stream");
  if (stream == nullptr || !stream->is_bool() || !stream->get_bool()) return;
  if (json::value* options = body->if_contains("stream_options"); options != nullptr && options->is_object()) {
    options->get_object()["include_usage"] = true;
    return;
  }
  (*body)["stream_options"] = json::object{{"include_usage", true}};
}

void make_default_adaptive_thinking_explicit(json::value& request, std::optional<std::string_view> model) {
  json::object* body = request.if_object();
  if (!model || body == nullptr) return;
  // An explicit null counts as absent and is overwritten; another value, such as a disabled
  // setting, stays.
  if (const json::value* thinking = body->if_contains("thinking"); thinking != nullptr && !thinking->is_null()) return;
  if (!thinking_optimizer::adaptive_thinking_is_default(*model)) return;
  (*body)["thinking"] = json::object{{"type", "adaptive"}};
}

// A tool that fails the checks is skipped and leaves an earlier hint of the same name in place.
// Names are copied, so the hints can outlive `tools`.
ToolSchemaHints build_tool_schema_hints(std::span<const json::value> tools) {
  ToolSchemaHints hints;
  for (const json::value& tool : tools) {
    auto name = text_of(member(tool, "name"));
    const json::value* schema = member(tool, "input_schema");
    const json::value* properties = schema == nullptr ? nullptr : member(*schema, "properties");
    if (!name || schema == nullptr || !schema->is_object() || properties == nullptr || !properties->is_object() ||
        properties->get_object().empty()) {
      continue;
    }
    AnthropicToolSchemaHint hint;
    for (const auto& property : properties->get_object()) hint.properties.emplace_back(property.key());
    if (const json::value* required = member(*schema, "required"); required != nullptr && required->is_array()) {
      for (const json::value& r : required->get_array()) {
        // Entries that are not strings are skipped, and names are not checked against the declared
        // properties.
        if (auto text = text_of(&r)) hint.required.emplace_back(*text);
      }
    }
    hints.insert_or_assign(std::string(*name), std::move(hint));
  }
  return hints;
}

}  // namespace vevodaz::proxy::providers::transform
