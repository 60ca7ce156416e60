/*
 * Turns message contents, roles and past tool calls of a Responses request into their Chat
 * Completions form. Content parts are tried first as text and then as media; whether any media
 * turned up decides between a part list and one joined string. Both call converters read the item
 * leniently, let the tool context choose the Chat name, bring the arguments into canonical JSON
 * text and finish in the same builder. No state is kept between calls, and wrongly typed members
 * lead to fallbacks instead of errors.
 */
#include "engine/proxy/codex_chat/content.h"

#include <optional>
#include <utility>

#include <boost/json/string.hpp>

#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/tool_media.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace json = boost::json;

// Null stands for both a missing member and one that is not a string, so callers need a single
// check. The pointer refers into the object and is valid only as long as that is unchanged.
const json::string* content_string_member(const json::object& obj, std::string_view key) {
  const auto* member = obj.if_contains(key);
  return member ? member->if_string() : nullptr;
}

// The text of a text-like part, when its text member is a non-empty string.
const json::string* content_part_text(const json::object& part, std::string_view type) {
  std::string_view key;
  if (type == "text" || type == "input_text" || type == "output_text") {
    key = "text";
  } else if (type == "refusal") {
    key = "refusal";
  } else {
    // Not a text type; the caller then tries the part as media.
    return nullptr;
  }
  const json::string* text = content_string_member(part, key);
  // Dropping empty texts here is what lets the joining step use an empty result to mean "nothing
  // added yet".
  return text && !text->empty() ? text : nullptr;
}

// The Chat media part for a Responses media part, or none (a type without a Chat form, or a
// part missing what it needs).
std::optional<json::object> content_media_part(const json::object& part, std::string_view type) {
  if (type == "input_image") {
    const auto* image_url = part.if_contains("image_url");
    if (!image_url) return std::nullopt;
    json::object image;
    // An object is copied with all its members, so a "detail" inside it survives. For a plain
    // string only the URL is taken, and any other value, null included, gives an empty "url".
    if (image_url->is_object()) {
      image = image_url->get_object();
    } else {
      const json::string* url = image_url->if_string();
      image["url"] = url ? std::string_view(*url) : std::string_view();
    }
    return json::object{{"type", "image_url"}, {"image_url", std::move(image)}};
  }
  if (type == "input_audio") {
    const auto* audio = part.if_contains("input_audio");
    if (!audio) return std::nullopt;
    // The value is copied unchecked, whatever its type; only its absence drops the part.
    return json::object{{"type", "input_audio"}, {"input_audio", *audio}};
  }
  if (type == "input_file") {
    auto file = tool_media::chat_file_from_input_file(part);
    if (!file) return std::nullopt;
    return json::object{{"type", "file"}, {"file", std::move(*file)}};
  }
  return std::nullopt;
}

}  // namespace

json::value responses_content_to_chat_content(const json::value& content) {
  const auto* parts = content.if_array();
  if (!parts) return content;
  json::array produced;
  // Set by any media part. While it is false, everything in the list is a text part built in this
  // loop.
  bool has_media = false;
  for (const auto& value : *parts) {
    const auto* part = value.if_object();
    if (!part) continue;
    const json::string* type = content_string_member(*part, "type");
    if (!type) continue;
    if (const json::string* text = content_part_text(*part, *type)) {
      produced.push_back(json::object{{"type", "text"}, {"text", *text}});
    } else if (auto media = content_media_part(*part, *type)) {
      produced.push_back(std::move(*media));
      has_media = true;
    }
  }
  if (has_media) return produced;
  json::string joined;
  // The unchecked accessors hold because without media each entry has a string "text". The
  // separator goes only between texts: "a" and "b" give "a\nb", with no newline at either end.
  for (const auto& part : produced) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(part.get_object().at("text").get_string());
  }
  return joined;
}

// Returns views of string literals, never of the argument, so the result may outlive the role
// passed in.
std::string_view responses_role_to_chat_role(std::string_view role) {
  if (role == "system" || role == "developer") return "system";
  if (role == "assistant") return "assistant";
  if (role == "tool") return "tool";
  return "user";
}

std::string responses_call_item_id(const json::value& item) {
  const auto* obj = item.if_object();
  if (!obj) return {};
  // The fallback depends on presence, not type: a "call_id" that is a number still hides a usable
  // "id".
  const json::value* chosen = obj->if_contains("call_id");
  if (!chosen) chosen = obj->if_contains("id");
  const json::string* id = chosen ? chosen->if_string() : nullptr;
  return id ? std::string(*id) : std::string();
}

json::object chat_tool_call(std::string_view id, std::string_view chat_name, std::string_view arguments) {
  return json::object{{"id", id},
                      {"type", "function"},
                      {"function", json::object{{"name", chat_name}, {"arguments", arguments}}}};
}

json::object responses_function_call_to_chat_tool_call(const json::value& item, const codex::CodexToolContext& tools) {
  const auto* obj = item.if_object();
  std::string_view name;
  // Left empty when the member is absent or not a string, which the name lookup can tell apart
  // from an empty namespace.
  std::optional<std::string_view> namespace_name;
  if (obj) {
    if (const json::string* n = content_string_member(*obj, "name")) name = *n;
    if (const json::string* ns = content_string_member(*obj, "namespace")) namespace_name = std::string_view(*ns);
  }
  // An item that is not an object still gives a well-formed call, with an empty id and name and
  // "{}" as arguments.
  return chat_tool_call(responses_call_item_id(item), tools.chat_name_for_response_function(name, namespace_name),
                        json_canonical::canonicalize_tool_arguments(obj ? obj->if_contains("arguments") : nullptr));
}

json::object responses_custom_tool_call_to_chat_tool_call(const json::value& item,
                                                         const codex::CodexToolContext& tools) {
  const auto* obj = item.if_object();
  std::string_view name;
  if (obj) {
    if (const json::string* n = content_string_member(*obj, "name")) name = *n;
  }
  // The canonical text of {"input": input}, written around the input without copying it.
  const json::value* input = obj ? obj->if_contains("input") : nullptr;
  std::string arguments = R"({"input":)";
  if (input) {
    // Appends straight to the text begun above, so an input of 12 ends up as {"input":12} once the
    // brace is closed.
    json_canonical::CanonicalValue(*input).append_to(arguments);
  } else {
    arguments += R"("")";
  }
  arguments += '}';
  // Any namespace on the item is ignored on purpose of the lookup by passing none.
  return chat_tool_call(responses_call_item_id(item), tools.chat_name_for_response_function(name, std::nullopt),
                        arguments);
}

namespace merge_chat_assistant_content {

json::array into_parts(json::value content) {
  // The content is taken by value, so a list can be moved out whole instead of being copied
  // element by element.
  if (auto* parts = content.if_array()) return std::move(*parts);
  json::array out;
  if (const auto* text = content.if_string()) {
    out.push_back(json::object{{"type", "text"}, {"text", *text}});
  } else {
    // Null is wrapped like any other value, so the result is [null] and not an empty list.
    out.push_back(std::move(content));
  }
  return out;
}

}  // namespace merge_chat_assistant_content

}  // namespace vevodaz::proxy::providers::transform_codex_chat
