#include "engine/proxy/claude_responses/input.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/proxy/claude_responses/list_rules.h"
#include "engine/proxy/claude_responses/markdown_link_context.h"
#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/tool_media.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::transform_responses");
  return instance;
}

json::value* member(json::value& v, std::string_view key) {
  json::object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

const json::string* string_member(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m == nullptr ? nullptr : m->if_string();
}

std::string_view string_or_empty(const json::value& v, std::string_view key) {
  const json::string* s = string_member(v, key);
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

json::object text_part(std::string_view type, json::value text) {
  json::object part;
  part["type"] = type;
  part["text"] = std::move(text);
  return part;
}

json::object input_text(json::value text) { return text_part("input_text", std::move(text)); }

json::object canonical_text_part(const json::value& v) {
  return input_text(json::value(json_canonical::canonical_json_string(v)));
}

bool is_text_part_type(const json::string* type) {
  return type != nullptr && (*type == "text" || *type == "input_text" || *type == "output_text");
}

// One text part for a text-typed object (its "text" when a string, else nothing), else the
// object's canonical JSON as text.
void append_text_of_element(json::value& element, json::array& out) {
  if (is_text_part_type(string_member(element, "type"))) {
    if (json::value* text = member(element, "text"); text != nullptr && text->is_string()) {
      out.push_back(input_text(std::move(*text)));
    }
    return;
  }
  out.push_back(canonical_text_part(element));
}

std::string base64_data_url(std::string_view media_type, std::string_view data) {
  return fmt::format("data:{};base64,{}", media_type, data);
}

// The media moved out of `value` (in place) as "input_image" parts after the text parts of what
// is left; none, with `value` untouched, when it held no image.
std::optional<json::array> strip_tool_result_images(json::value& value) {
  static const json::value kReplacement(input_text(json::value(tool_media::kNativeMediaMarker)));
  json::array moved;
  const std::size_t count = tool_media::strip_media_from_tool_value_at_depth(
      value, moved, tool_media::ToolMediaScope::Images, kReplacement, tool_media::kNativeMediaMarker,
      /*clamp_nested=*/true, 0);
  if (count == 0) return std::nullopt;
  tool_media::clamp_base64ish_strings(value);

  json::array parts;
  if (json::string* text = value.if_string()) {
    if (!text->empty()) parts.push_back(input_text(std::move(*text)));
  } else if (json::array* elements = value.if_array()) {
    for (json::value& element : *elements) append_text_of_element(element, parts);
  } else if (value.is_object()) {
    append_text_of_element(value, parts);
  } else if (!value.is_null()) {
    parts.push_back(canonical_text_part(value));
  }
  responses_list_rules::append_responses_image_inputs(moved, parts);
  return parts;
}

// The tool-result media walk on a value the caller owns, or its canonical text when it holds no
// image.
void append_tool_value(json::value& value, json::array& out) {
  if (auto parts = strip_tool_result_images(value)) {
    for (json::value& part : *parts) out.push_back(std::move(part));
    return;
  }
  out.push_back(canonical_text_part(value));
}

json::object function_call_output(json::value& block) {
  json::object item;
  item["type"] = "function_call_output";
  item["call_id"] = string_or_empty(block, "tool_use_id");
  const json::value* is_error = member(block, "is_error");
  const bool error = is_error != nullptr && is_error->is_bool() && is_error->get_bool();
  json::value* content = member(block, "content");

  if (!error && content != nullptr && content->is_string()) {
    if (auto parts = strip_tool_result_images(*content)) {
      item["output"] = std::move(*parts);
    } else {
      item["output"] = std::move(*content);
    }
    return item;
  }

  json::array output;
  if (error) output.push_back(input_text(json::value(kToolResultErrorMarker)));
  if (content == nullptr) {
    // nothing more
  } else if (json::string* text = content->if_string()) {
    if (auto parts = strip_tool_result_images(*content)) {
      for (json::value& part : *parts) output.push_back(std::move(part));
    } else {
      output.push_back(input_text(std::move(*text)));
    }
  } else if (json::array* elements = content->if_array()) {
    for (json::value& element : *elements) {
      const json::string* type = string_member(element, "type");
      if (type != nullptr && *type == "document") {
        if (auto part = anthropic_document_to_responses_part(element)) {
          output.push_back(std::move(*part));
        } else {
          output.push_back(canonical_text_part(element));
        }
      } else if (type != nullptr && *type == "image") {
        if (auto part = anthropic_image_to_responses_part(element)) {
          output.push_back(std::move(*part));
        } else {
          append_tool_value(element, output);
        }
      } else if (type != nullptr && *type == "text") {
        if (json::value* text = member(element, "text"); text != nullptr && text->is_string()) {
          output.push_back(input_text(std::move(*text)));
        }
      } else {
        append_tool_value(element, output);
      }
    }
  } else {
    append_tool_value(*content, output);
  }
  item["output"] = std::move(output);
  return item;
}

// The "find_in_page", "open_page" or "search" action of a server web search, from its input.
json::object web_search_action(const json::value* input, const json::value& result) {
  const json::object* in = input == nullptr ? nullptr : input->if_object();
  std::string_view type = "search";
  if (in != nullptr) {
    const json::value* pattern = in->if_contains("pattern");
    const json::value* url = in->if_contains("url");
    const bool url_text = url != nullptr && url->is_string();
    if (url_text && pattern != nullptr && pattern->is_string()) {
      type = "find_in_page";
    } else if (url_text && !in->contains("query") && !in->contains("queries")) {
      type = "open_page";
    }
  }
  json::object action;
  action["type"] = type;
  const auto copy = [&](std::string_view key) {
    if (in == nullptr) return;
    if (const json::value* v = in->if_contains(key)) action[key] = *v;
  };
  if (type == "find_in_page") {
    copy("url");
    copy("pattern");
  } else if (type == "open_page") {
    copy("url");
  } else {
    copy("query");
    copy("queries");
    json::array sources;
    responses_list_rules::UrlSet seen;
    if (const json::value* content = member(result, "content"); content != nullptr && content->is_array()) {
      for (const json::value& entry : content->get_array()) {
        const json::string* url = string_member(entry, "url");
        if (url == nullptr || url->empty() || !seen.emplace(*url).second) continue;
        sources.push_back(json::object{{"type", "url"}, {"url", *url}});
      }
    }
    if (!sources.empty()) action["sources"] = std::move(sources);
  }
  return action;
}

std::string_view web_search_status(const json::value& result) {
  const json::value* is_error = member(result, "is_error");
  if (is_error != nullptr && is_error->is_bool() && is_error->get_bool()) return "failed";
  if (const json::value* content = member(result, "content"); content != nullptr && content->is_object()) {
    const json::string* type = string_member(*content, "type");
    if (type != nullptr && type->size() > 5 && std::string_view(*type).ends_with("_error")) return "failed";
  }
  return "completed";
}

class MessageConverter {
 public:
  MessageConverter(json::array& out, std::string role) : out_(out), role_(std::move(role)), begin_(out.size()) {}

  void convert(json::array& blocks) {
    for (json::value& block : blocks) {
      const json::string* type = string_member(block, "type");
      if (type != nullptr && *type == "web_search_tool_result") {
        const json::string* id = string_member(block, "tool_use_id");
        if (id != nullptr && !id->empty()) search_results_[std::string(*id)] = &block;
      }
    }
    for (json::value& block : blocks) convert_block(block);
    flush();
    if (role_ == "assistant") drop_trailing_reasoning();
  }

 private:
  std::string_view text_type() const { return role_ == "assistant" ? "output_text" : "input_text"; }

  void flush() {
    if (pending_.empty()) return;
    json::object message;
    message["role"] = role_;
    message["content"] = std::move(pending_);
    out_.push_back(std::move(message));
    pending_ = json::array();
  }

  void convert_block(json::value& block) {
    const json::string* type_string = string_member(block, "type");
    if (type_string == nullptr) return;
    const std::string_view type = *type_string;
    if (type == "text") {
      if (json::value* text = member(block, "text"); text != nullptr && text->is_string()) {
        pending_.push_back(text_part(text_type(), std::move(*text)));
      }
    } else if (type == "image") {
      if (auto part = anthropic_image_to_responses_part(block)) {
        pending_.push_back(std::move(*part));
      } else {
        logger()->warn("[Responses] Unsupported or invalid Anthropic image block");
      }
    } else if (type == "document") {
      if (auto part = anthropic_document_to_responses_part(block)) {
        pending_.push_back(std::move(*part));
      } else {
        logger()->warn("[Responses] Unsupported or invalid Anthropic document block");
      }
    } else if (type == "tool_use") {
      flush();
      json::object call;
      call["type"] = "function_call";
      call["call_id"] = string_or_empty(block, "id");
      call["name"] = string_or_empty(block, "name");
      const json::value* input = member(block, "input");
      call["arguments"] = input == nullptr ? std::string("{}") : json_canonical::canonical_json_string(*input);
      out_.push_back(std::move(call));
    } else if (type == "tool_result") {
      flush();
      out_.push_back(function_call_output(block));
    } else if (type == "server_tool_use") {
      convert_server_tool_use(block);
    } else if (type == "thinking" || type == "redacted_thinking") {
      if (auto item = reasoning_bridge::openai_reasoning_item_from_anthropic_block(block)) {
        flush();
        out_.push_back(std::move(*item));
      }
    }
  }

  void convert_server_tool_use(const json::value& block) {
    const json::string* id = string_member(block, "id");
    if (id == nullptr || id->empty()) return;
    const auto found = search_results_.find(std::string_view(*id));
    if (found == search_results_.end()) return;
    const json::value& result = *found->second;
    json::object call;
    call["type"] = "web_search_call";
    call["id"] = *id;
    call["status"] = web_search_status(result);
    call["action"] = web_search_action(member(block, "input"), result);
    flush();
    out_.push_back(std::move(call));
  }

  // Reasoning that no later function call, web search call or assistant message of this message
  // anchors is removed: an upstream refuses a reasoning item that nothing follows.
  void drop_trailing_reasoning() {
    bool anchored = false;
    for (std::size_t i = out_.size(); i > begin_; --i) {
      json::value& item = out_[i - 1];
      const json::string* type = string_member(item, "type");
      const json::string* role = string_member(item, "role");
      if ((type != nullptr && (*type == "function_call" || *type == "web_search_call")) ||
          (role != nullptr && *role == "assistant")) {
        anchored = true;
      }
      if (type != nullptr && *type == "reasoning" && !anchored) {
        out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }

  json::array& out_;
  std::string role_;
  std::size_t begin_;
  json::array pending_;
  std::map<std::string, const json::value*, std::less<>> search_results_;
};

}  // namespace

json::array convert_messages_to_input(json::array messages) {
  json::array out;
  out.reserve(messages.size());
  for (json::value& message : messages) {
    const json::string* role_string = string_member(message, "role");
    std::string role = role_string == nullptr ? std::string("user") : std::string(*role_string);
    json::value* content = member(message, "content");
    if (content != nullptr && content->is_string()) {
      json::object item;
      item["role"] = role;
      item["content"] = json::array{text_part(role == "assistant" ? "output_text" : "input_text", std::move(*content))};
      out.push_back(std::move(item));
    } else if (content != nullptr && content->is_array()) {
      MessageConverter(out, std::move(role)).convert(content->get_array());
    } else {
      json::object item;
      item["role"] = role;
      out.push_back(std::move(item));
    }
  }
  return out;
}

std::optional<json::object> anthropic_image_to_responses_part(const json::value& block) {
  const json::value* source = member(block, "source");
  if (source == nullptr || !source->is_object()) return std::nullopt;
  const json::value* type = member(*source, "type");
  const bool typed = type != nullptr && type->is_string();
  std::string url;
  if (!typed || type->get_string() == "base64") {
    const json::string* data = string_member(*source, "data");
    if (data == nullptr || data->empty()) return std::nullopt;
    const json::string* media_type = string_member(*source, "media_type");
    url = base64_data_url(media_type == nullptr ? tool_media::kDefaultImageMediaType : std::string_view(*media_type),
                          *data);
  } else if (type->get_string() == "url") {
    const json::string* u = string_member(*source, "url");
    if (u == nullptr || !markdown_link_context::has_http_url_scheme(*u)) return std::nullopt;
    url = *u;
  } else {
    return std::nullopt;
  }
  json::object part;
  part["type"] = "input_image";
  part["image_url"] = std::move(url);
  return part;
}

std::optional<json::object> anthropic_document_to_responses_part(const json::value& block) {
  const json::value* source = member(block, "source");
  if (source == nullptr || !source->is_object()) return std::nullopt;
  std::string_view filename = "document.pdf";
  if (const json::value* title = member(block, "title")) {
    if (title->is_string()) filename = title->get_string();
  } else if (const json::string* name = string_member(block, "filename")) {
    filename = *name;
  }
  const json::string* type = string_member(*source, "type");
  if (type == nullptr) return std::nullopt;
  json::object part;
  part["type"] = "input_file";
  if (*type == "base64") {
    const json::string* data = string_member(*source, "data");
    if (data == nullptr || data->empty()) return std::nullopt;
    const json::string* media_type = string_member(*source, "media_type");
    part["file_data"] =
        base64_data_url(media_type == nullptr ? std::string_view("application/pdf") : std::string_view(*media_type), *data);
  } else if (*type == "url") {
    const json::string* url = string_member(*source, "url");
    if (url == nullptr || !markdown_link_context::has_http_url_scheme(*url)) return std::nullopt;
    part["file_url"] = *url;
  } else {
    return std::nullopt;
  }
  part["filename"] = filename;
  return part;
}

std::optional<json::array> alternate_image_tool_result_to_responses(const json::value& value) {
  json::value copy = value;
  return strip_tool_result_images(copy);
}

}  // namespace vevodaz::proxy::providers::transform_responses
