#include "engine/proxy/claude_chat/response.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/providers/inline_think.h"

namespace vevodaz::proxy::providers::transform {
namespace {

namespace json = boost::json;

bool has_choices_array(const json::value& v) {
  const json::object* o = v.if_object();
  if (o == nullptr) return false;
  const json::value* choices = o->if_contains("choices");
  return choices != nullptr && choices->is_array();
}

bool has_wrapped_choices(const json::object& body) {
  const json::value* data = body.if_contains("data");
  return data != nullptr && has_choices_array(*data);
}

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

std::string_view text_or_empty(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::optional<std::string_view> non_empty_text(const json::value* v) {
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string_view(v->get_string());
}

// A non-negative JSON integer.
std::optional<std::uint64_t> count(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

const json::value* at_pointer(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// Counts above the 32-bit range are held at its top rather than wrapped to a small number.
std::uint32_t clamp32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(n);
}

// The answer is built on the upstream answer's storage (its arena, when it has one): its parts
// are then moved together without copies, and freed with the arena.
json::object text_block(std::string_view text, const json::storage_ptr& sp) {
  return json::object({{"type", "text"}, {"text", text}}, sp);
}
json::object thinking_block(std::string_view text, const json::storage_ptr& sp) {
  return json::object({{"type", "thinking"}, {"thinking", text}}, sp);
}

// Tool input from an arguments text: the parsed value whatever its type, {} when it does not parse.
json::value parsed_arguments(std::string_view text, const json::storage_ptr& sp) {
  auto parsed = formats::json::parse(text, sp);
  return parsed ? std::move(*parsed) : json::value(json::object(sp));
}

json::object tool_use_block(const json::value* id, const json::value* name, json::value input,
                            const json::storage_ptr& sp) {
  json::object block(sp);
  block["type"] = "tool_use";
  block["id"] = text_or_empty(id);
  block["name"] = text_or_empty(name);
  block["input"] = std::move(input);
  return block;
}

class ContentBuilder {
 public:
  explicit ContentBuilder(const json::storage_ptr& sp) : content_(sp) {}
  const json::storage_ptr& storage() const { return content_.storage(); }
  // The first answer text may open with a think block; later ones are text as they are.
  void text_step(std::string_view text) {
    if (!first_text_seen_) {
      first_text_seen_ = true;
      if (auto split = inline_think::split_leading_think_block(text)) {
        if (!split->first.empty()) content_.push_back(thinking_block(split->first, storage()));
        if (!split->second.empty()) content_.push_back(text_block(split->second, storage()));
        return;
      }
    }
    content_.push_back(text_block(text, storage()));
  }
  void push(json::object block) { content_.push_back(std::move(block)); }
  json::array take() { return std::move(content_); }

 private:
  json::array content_;
  bool first_text_seen_ = false;
};

// Blocks of the message; returns whether a tool use block was made.
bool build_content(const json::value& message, ContentBuilder& content) {
  if (!message.is_object()) return false;
  const json::storage_ptr& sp = content.storage();
  if (auto reasoning = non_empty_text(member(message, "reasoning_content"))) {
    content.push(thinking_block(*reasoning, sp));
  }

  if (const json::value* body = member(message, "content")) {
    if (auto text = non_empty_text(body)) {
      content.text_step(*text);
    } else if (const json::array* parts = body->if_array()) {
      for (const json::value& part : *parts) {
        const json::value* type = member(part, "type");
        const std::string_view kind = type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
        if (kind == "text" || kind == "output_text") {
          if (auto text = non_empty_text(member(part, "text"))) content.text_step(*text);
        } else if (kind == "refusal") {
          if (auto refusal = non_empty_text(member(part, "refusal"))) content.push(text_block(*refusal, sp));
        }
      }
    }
  }
  if (auto refusal = non_empty_text(member(message, "refusal"))) content.push(text_block(*refusal, sp));

  const json::value* tool_calls = member(message, "tool_calls");
  if (tool_calls != nullptr && tool_calls->is_array() && !tool_calls->get_array().empty()) {
    for (const json::value& call : tool_calls->get_array()) {
      const json::value* function = member(call, "function");
      const json::value* arguments = function != nullptr ? member(*function, "arguments") : nullptr;
      const std::string text = arguments != nullptr && arguments->is_string() ? std::string(arguments->get_string()) : "{}";
      content.push(tool_use_block(member(call, "id"), function != nullptr ? member(*function, "name") : nullptr,
                                  parsed_arguments(text, sp), sp));
    }
    return true;
  }
  const json::object& m = message.get_object();
  if (const json::value* call = m.if_contains("function_call")) {
    const json::value* arguments = member(*call, "arguments");
    const bool has_name = non_empty_text(member(*call, "name")).has_value();
    if (arguments == nullptr && !has_name) return false;
    json::value input = json::object(sp);
    if (arguments != nullptr) {
      if (arguments->is_string()) {
        input = parsed_arguments(arguments->get_string(), sp);
      } else if (arguments->is_array() || arguments->is_object()) {
        input = *arguments;
      }
    }
    content.push(tool_use_block(member(*call, "id"), member(*call, "name"), std::move(input), sp));
    return true;
  }
  return false;
}

json::value stop_reason(const json::value* finish_reason, bool made_tool_use) {
  if (finish_reason == nullptr || !finish_reason->is_string()) {
    return made_tool_use ? json::value("tool_use") : json::value(nullptr);
  }
  const std::string_view r = finish_reason->get_string();
  if (r == "stop" || r == "content_filter") return "end_turn";
  if (r == "length") return "max_tokens";
  if (r == "tool_calls" || r == "function_call") return "tool_use";
  static const auto l = log::get("proxy::providers::transform");
  l->warn("[Claude/OpenAI] Unknown finish_reason in non-streaming response: {}", r);
  return "end_turn";
}

json::object usage_of(const json::value* usage_value, const json::storage_ptr& sp) {
  static const json::value kEmpty = json::object();
  const json::value& usage = usage_value != nullptr ? *usage_value : kEmpty;

  std::optional<std::uint64_t> cache_read;
  if (auto n = count(member(usage, "cache_read_input_tokens")); n && *n != 0) {
    cache_read = n;
  } else if (auto cached = count(at_pointer(usage, "/prompt_tokens_details/cached_tokens")); cached && *cached != 0) {
    cache_read = cached;
  } else {
    cache_read = count(member(usage, "prompt_cache_hit_tokens"));
  }

  std::optional<std::uint64_t> cache_creation = count(member(usage, "cache_creation_input_tokens"));
  if (!cache_creation) {
    if (const json::value* details = at_pointer(usage, "/prompt_tokens_details/cache_write_tokens")) {
      cache_creation = count(details);
    } else {
      cache_creation = count(at_pointer(usage, "/input_tokens_details/cache_write_tokens"));
    }
  }

  std::uint32_t input = 0;
  if (auto prompt = count(member(usage, "prompt_tokens"))) {
    std::uint64_t n = *prompt;
    const std::uint64_t read = cache_read.value_or(0);
    const std::uint64_t creation = cache_creation.value_or(0);
    n = n > read ? n - read : 0;
    n = n > creation ? n - creation : 0;
    input = clamp32(n);
  }
  const std::uint32_t output = clamp32(count(member(usage, "completion_tokens")).value_or(0));

  json::object out(sp);
  out["input_tokens"] = input;
  out["output_tokens"] = output;
  if (cache_read && *cache_read != 0) out["cache_read_input_tokens"] = *cache_read;
  if (cache_creation && *cache_creation != 0) out["cache_creation_input_tokens"] = *cache_creation;
  return out;
}

}  // namespace

json::object unwrap_chat_completion_envelope(json::object body) {
  const json::value* choices = body.if_contains("choices");
  if ((choices != nullptr && choices->is_array()) || !has_wrapped_choices(body)) return body;
  json::object inner = std::move(body["data"].get_object());
  for (auto& [key, value] : body) {
    if (key == "data" || key == "choices" || value.is_null()) continue;
    inner[key] = std::move(value);
  }
  return inner;
}

ChatCompletionBody chat_completion_body(const json::value& body) {
  if (has_choices_array(body)) return ChatCompletionBody::borrowed(body);
  const json::object* o = body.if_object();
  if (o != nullptr && has_wrapped_choices(*o)) {
    return ChatCompletionBody::owned(json::value(unwrap_chat_completion_envelope(*o)));
  }
  return ChatCompletionBody::borrowed(body);
}

std::expected<json::value, ProxyError> openai_to_anthropic(json::value body) {
  if (json::object* o = body.if_object()) body = unwrap_chat_completion_envelope(std::move(*o));

  const json::value* choices = member(body, "choices");
  if (choices == nullptr || !choices->is_array()) return std::unexpected(ProxyError::transform("No choices in response"));
  if (choices->get_array().empty()) return std::unexpected(ProxyError::transform("Empty choices array"));
  const json::value& choice = choices->get_array().front();
  const json::value* message = member(choice, "message");
  if (message == nullptr) return std::unexpected(ProxyError::transform("No message in choice"));

  const json::storage_ptr sp = body.storage();
  ContentBuilder content(sp);
  const bool made_tool_use = build_content(*message, content);

  json::object out(sp);
  out["id"] = text_or_empty(member(body, "id"));
  out["type"] = "message";
  out["role"] = "assistant";
  out["content"] = content.take();
  out["model"] = text_or_empty(member(body, "model"));
  out["stop_reason"] = stop_reason(member(choice, "finish_reason"), made_tool_use);
  out["stop_sequence"] = nullptr;
  out["usage"] = usage_of(member(body, "usage"), sp);
  return json::value(std::move(out));
}

}  // namespace vevodaz::proxy::providers::transform
