#include "engine/proxy/codex_anthropic/transform.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "engine/core/unicode_text.h"
#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/rectifiers/thinking_optimizer.h"
#include "engine/proxy/codex_anthropic/input.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace json = boost::json;

constexpr std::string_view kNoSignedThinking =
    "Anthropic model requires thinking, but the tool history has no signed thinking block to replay";
constexpr std::string_view kForcedToolChoice =
    "Anthropic model requires adaptive thinking and cannot honor a forced tool_choice";
constexpr std::string_view kEmptyMessages = "cannot convert Codex request: empty messages";

const json::string* request_string(const json::value* value) { return value != nullptr ? value->if_string() : nullptr; }

const json::string* string_in(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object != nullptr ? request_string(object->if_contains(key)) : nullptr;
}

bool has_type(const json::value& block, std::string_view type) {
  const json::string* own = string_in(block, "type");
  return own != nullptr && *own == type;
}

bool role_is(const json::value& message, std::string_view role) {
  const json::string* own = string_in(message, "role");
  return own != nullptr && *own == role;
}

json::array* content_list(json::value& message) {
  json::value* content = message.as_object().if_contains("content");
  return content != nullptr ? content->if_array() : nullptr;
}

const json::array* content_list(const json::value& message) {
  const json::value* content = message.as_object().if_contains("content");
  return content != nullptr ? content->if_array() : nullptr;
}

bool has_empty_content(const json::value& message) {
  const json::array* content = content_list(message);
  return content != nullptr && content->empty();
}

std::string ascii_lower_trimmed(std::string_view text) {
  std::string out(trim_unicode_whitespace(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- system text ----

void add_system_text(std::vector<std::string>& texts, std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (!trimmed.empty()) texts.emplace_back(trimmed);
}

std::optional<std::string> system_text(const json::object& request) {
  std::vector<std::string> texts;
  if (const json::string* instructions = request_string(request.if_contains("instructions"))) {
    add_system_text(texts, *instructions);
  }
  if (const json::value* input = request.if_contains("input"); input != nullptr && input->is_array()) {
    for (const json::value& item : input->get_array()) {
      if (!role_is(item, "developer") && !role_is(item, "system")) continue;
      const json::value* content = item.as_object().if_contains("content");
      if (content == nullptr) continue;
      if (const json::string* text = content->if_string()) {
        add_system_text(texts, *text);
      } else if (const json::array* parts = content->if_array()) {
        for (const json::value& part : *parts) {
          if (!has_type(part, "text") && !has_type(part, "input_text") && !has_type(part, "output_text")) continue;
          if (const json::string* text = string_in(part, "text")) add_system_text(texts, *text);
        }
      }
    }
  }
  if (texts.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined.append("\n\n");
    joined.append(text);
  }
  return joined;
}

// ---- history repair ----

// The ids of the blocks of `type` in a message's content: `key` when a string, else empty.
std::vector<std::string_view> block_ids(const json::value& message, std::string_view type, std::string_view key) {
  std::vector<std::string_view> ids;
  if (const json::array* content = content_list(message)) {
    for (const json::value& block : *content) {
      if (!has_type(block, type)) continue;
      const json::string* id = string_in(block, key);
      ids.push_back(id != nullptr ? std::string_view(*id) : std::string_view());
    }
  }
  return ids;
}

// Every id non-empty and none twice.
bool distinct_non_empty(const std::vector<std::string_view>& ids, std::set<std::string_view>& as_set) {
  for (std::string_view id : ids) {
    if (id.empty() || !as_set.insert(id).second) return false;
  }
  return true;
}

bool exact_pair(const json::value& assistant, const json::value* next) {
  if (next == nullptr || !role_is(*next, "user")) return false;
  std::set<std::string_view> uses;
  std::set<std::string_view> results;
  return distinct_non_empty(block_ids(assistant, "tool_use", "id"), uses) &&
         distinct_non_empty(block_ids(*next, "tool_result", "tool_use_id"), results) && uses == results;
}

void remove_tool_results(json::value& message) {
  json::array* content = content_list(message);
  if (content == nullptr) return;
  auto kept = content->begin();
  for (auto it = content->begin(); it != content->end(); ++it) {
    if (has_type(*it, "tool_result")) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  content->erase(kept, content->end());
}

bool holds_tool_use(const json::value& message) {
  if (!role_is(message, "assistant")) return false;
  const json::array* content = content_list(message);
  if (content == nullptr) return false;
  for (const json::value& block : *content) {
    if (has_type(block, "tool_use")) return true;
  }
  return false;
}

// A tool_use turn stays only with the user turn after it answering exactly its calls; results
// that answer no such turn go.
json::array repair_tool_pairs(json::array messages) {
  json::array repaired;
  repaired.reserve(messages.size());
  std::size_t i = 0;
  while (i < messages.size()) {
    json::value& message = messages[i];
    if (holds_tool_use(message)) {
      json::value* next = i + 1 < messages.size() ? &messages[i + 1] : nullptr;
      if (exact_pair(message, next)) {
        repaired.push_back(std::move(message));
        repaired.push_back(std::move(*next));
        i += 2;
      } else if (next != nullptr && role_is(*next, "user")) {
        remove_tool_results(*next);
        if (!has_empty_content(*next)) repaired.push_back(std::move(*next));
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (role_is(message, "user")) {
      remove_tool_results(message);
      if (!has_empty_content(message)) repaired.push_back(std::move(message));
    } else {
      repaired.push_back(std::move(message));
    }
    ++i;
  }
  return repaired;
}

void drop_empty_messages(json::array& messages) {
  auto kept = messages.begin();
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (has_empty_content(*it)) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  messages.erase(kept, messages.end());
}

// Anthropic refuses a final assistant text that ends in white space.
void trim_final_assistant_text(json::array& messages) {
  json::value& last = messages.back();
  if (!role_is(last, "assistant")) return;
  json::array* content = content_list(last);
  if (content == nullptr || content->empty() || !has_type(content->back(), "text")) return;
  json::value* text_value = content->back().as_object().if_contains("text");
  if (text_value == nullptr || !text_value->is_string()) return;
  json::string& text = text_value->get_string();
  const std::string_view whole(text);
  const std::string_view trimmed = trim_unicode_whitespace(whole);
  const std::size_t kept = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() + trimmed.size() - whole.data());
  if (kept == 0) {
    content->pop_back();
  } else if (kept < text.size()) {
    text.resize(kept);
  }
}

// Whether thinking may be on: the last turn is the user's, and the results it carries (if any)
// answer calls of an assistant turn that holds thinking to replay.
bool history_allows_thinking(const json::array& messages) {
  const json::value& last = messages.back();
  if (!role_is(last, "user")) return false;
  std::vector<std::string_view> ids;
  if (const json::array* content = content_list(last)) {
    for (const json::value& block : *content) {
      if (!has_type(block, "tool_result")) continue;
      const json::string* id = string_in(block, "tool_use_id");
      if (id == nullptr || id->empty()) return false;
      ids.push_back(*id);
    }
  }
  if (ids.empty()) return true;
  if (messages.size() < 2) return false;
  const json::value& previous = messages[messages.size() - 2];
  const json::array* content = role_is(previous, "assistant") ? content_list(previous) : nullptr;
  if (content == nullptr) return false;
  bool thinking = false;
  std::set<std::string_view> uses;
  for (const json::value& block : *content) {
    if (has_type(block, "thinking") || has_type(block, "redacted_thinking")) thinking = true;
    if (has_type(block, "tool_use")) {
      if (const json::string* id = string_in(block, "id")) uses.insert(*id);
    }
  }
  if (!thinking) return false;
  for (std::string_view id : ids) {
    if (!uses.contains(id)) return false;
  }
  return true;
}

// ---- thinking ----

enum class Thinking { Adaptive, Disabled, None, Enabled, Fail };

struct ThinkingPlan {
  Thinking decision = Thinking::None;
  std::uint64_t budget = 0;
};

std::uint64_t thinking_budget(std::string_view effort) {
  if (effort == "minimal" || effort == "low") return 2048;
  if (effort == "medium") return 8192;
  if (effort == "high") return 16384;
  if (effort == "xhigh" || effort == "max" || effort == "ultra") return 24576;
  return 0;
}

ThinkingPlan decide_thinking(std::string_view model, const std::optional<std::string>& effort, bool history,
                             std::uint64_t max_tokens) {
  const bool adaptive = thinking_optimizer::uses_adaptive_thinking(model);
  const bool by_default = thinking_optimizer::adaptive_thinking_is_default(model);
  const bool mandatory = thinking_optimizer::thinking_cannot_be_disabled(model);
  const bool off = effort && (*effort == "off" || *effort == "none" || *effort == "disabled");
  const bool level = effort && codex_effort_to_anthropic(*effort).has_value();
  if (adaptive && by_default) {
    if (history) return {(!off || mandatory) ? Thinking::Adaptive : Thinking::Disabled};
    return {mandatory ? Thinking::Fail : Thinking::Disabled};
  }
  if (adaptive && effort) {
    if (history && level && (!off || mandatory)) return {Thinking::Adaptive};
    if (!history && mandatory) return {Thinking::Fail};
    if (!history) return {level ? Thinking::Disabled : Thinking::None};
  }
  if (!history) return {mandatory ? Thinking::Fail : Thinking::None};
  if (off) return {Thinking::Disabled};
  const std::uint64_t budget = std::min(effort ? thinking_budget(*effort) : 0, max_tokens / 2);
  if (budget == 0) return {Thinking::None};
  return budget >= 1024 ? ThinkingPlan{Thinking::Enabled, budget} : ThinkingPlan{Thinking::None};
}

// ---- tools ----

json::object anthropic_tool(const json::object& function, std::string_view name) {
  json::object tool;
  tool["name"] = name;
  json::value schema;
  const json::value* parameters = function.if_contains("parameters");
  if (parameters != nullptr && parameters->is_object() && !parameters->get_object().empty()) {
    schema = *parameters;
  } else {
    schema = json::object{{"type", "object"}, {"properties", json::object()}};
  }
  json::value& type = schema.as_object()["type"];
  if (!type.is_string() || type.get_string() != "object") type = "object";
  tool["input_schema"] = std::move(schema);
  if (const json::string* description = request_string(function.if_contains("description"))) {
    tool["description"] = *description;
  }
  return tool;
}

json::array anthropic_tools(const codex::CodexToolContext& tools) {
  json::array converted;
  for (const json::value& definition : tools.chat_tools) {
    const json::object* object = definition.if_object();
    const json::value* function = object != nullptr ? object->if_contains("function") : nullptr;
    if (function == nullptr || !function->is_object()) continue;
    const json::string* name = string_in(*function, "name");
    if (name == nullptr) continue;
    const std::string_view trimmed = trim_unicode_whitespace(*name);
    if (trimmed.empty()) continue;
    converted.push_back(anthropic_tool(function->get_object(), trimmed));
  }
  return converted;
}

json::object anthropic_tool_choice(const json::value& choice, const codex::CodexToolContext& tools) {
  if (const json::string* text = choice.if_string()) {
    if (*text == "none") return {{"type", "none"}};
    if (*text == "required") return {{"type", "any"}};
    return {{"type", "auto"}};
  }
  const json::string* type = string_in(choice, "type");
  if (type == nullptr) return {{"type", "auto"}};
  if (*type == "tool_search") return {{"type", "tool"}, {"name", "tool_search"}};
  if (*type != "function" && *type != "custom") return {{"type", "auto"}};
  const json::string* name = string_in(choice, "name");
  const json::string* space = *type == "function" ? string_in(choice, "namespace") : nullptr;
  std::string upstream = tools.chat_name_for_response_function(
      name != nullptr ? std::string_view(*name) : std::string_view(),
      space != nullptr ? std::optional<std::string_view>(*space) : std::nullopt);
  return {{"type", "tool"}, {"name", std::move(upstream)}};
}

void copy_sampling(json::object& result, json::object& request) {
  for (std::string_view key : {"temperature", "top_p"}) {
    if (json::value* value = request.if_contains(key)) result[key] = std::move(*value);
  }
}

}  // namespace

std::optional<std::string_view> codex_effort_to_anthropic(std::string_view effort) {
  const std::string normalized = ascii_lower_trimmed(effort);
  if (normalized == "minimal" || normalized == "low") return "low";
  if (normalized == "medium") return "medium";
  if (normalized == "high") return "high";
  if (normalized == "xhigh" || normalized == "max" || normalized == "ultra") return "max";
  return std::nullopt;
}

std::expected<json::value, ProxyError> responses_request_to_anthropic(json::value request_value,
                                                                      std::uint64_t default_max_tokens) {
  if (!request_value.is_object()) request_value = json::object();
  json::object& request = request_value.as_object();
  const codex::CodexToolContext tools = codex::build_codex_tool_context_from_request(request_value);

  json::object result;
  std::string model;
  if (json::value* value = request.if_contains("model"); value != nullptr && value->is_string()) {
    model = std::string(value->get_string());
    result["model"] = std::move(*value);
  }
  if (std::optional<std::string> system = system_text(request)) result["system"] = std::move(*system);

  json::array messages;
  if (json::value* input = request.if_contains("input")) {
    if (json::string* text = input->if_string()) {
      if (!trim_unicode_whitespace_start(*text).empty()) {
        json::object block{{"type", "text"}};
        block["text"] = std::move(*text);
        push_block(messages, "user", std::move(block));
      }
    } else if (json::array* items = input->if_array()) {
      messages = convert_input_to_messages(std::move(*items), tools);
    }
  }
  messages = repair_tool_pairs(std::move(messages));
  drop_empty_messages(messages);
  if (!messages.empty() && !role_is(messages.front(), "user")) {
    json::object continuation{{"role", "user"}, {"content", json::array{json::object{{"type", "text"}, {"text", kContinuationText}}}}};
    messages.insert(messages.begin(), std::move(continuation));
  }
  if (messages.empty()) return std::unexpected(ProxyError::invalid_request(std::string(kEmptyMessages)));
  trim_final_assistant_text(messages);
  drop_empty_messages(messages);
  if (messages.empty()) return std::unexpected(ProxyError::invalid_request(std::string(kEmptyMessages)));
  const bool history = history_allows_thinking(messages);
  result["messages"] = std::move(messages);

  std::uint64_t max_tokens = default_max_tokens;
  if (const json::value* limit = request.if_contains("max_output_tokens")) {
    if (limit->is_uint64() && limit->get_uint64() >= 1) {
      max_tokens = limit->get_uint64();
    } else if (limit->is_int64() && limit->get_int64() >= 1) {
      max_tokens = static_cast<std::uint64_t>(limit->get_int64());
    }
  }

  std::optional<std::string> effort;
  if (const json::value* reasoning = request.if_contains("reasoning")) {
    if (const json::string* text = string_in(*reasoning, "effort")) effort = ascii_lower_trimmed(*text);
  }
  const ThinkingPlan plan = decide_thinking(model, effort, history, max_tokens);
  const bool mandatory = thinking_optimizer::thinking_cannot_be_disabled(model);
  const bool off = effort && (*effort == "off" || *effort == "none" || *effort == "disabled");
  bool thinking_on = false;
  switch (plan.decision) {
    case Thinking::Fail:
      return std::unexpected(ProxyError::invalid_request(std::string(kNoSignedThinking)));
    case Thinking::Adaptive: {
      result["thinking"] = json::object{{"type", "adaptive"}};
      const std::optional<std::string_view> level = effort ? codex_effort_to_anthropic(*effort) : std::nullopt;
      if (level) {
        result["output_config"] = json::object{{"effort", *level}};
      } else if (mandatory && off) {
        result["output_config"] = json::object{{"effort", "low"}};
      }
      thinking_on = true;
      break;
    }
    case Thinking::Disabled:
      result["thinking"] = json::object{{"type", "disabled"}};
      break;
    case Thinking::Enabled:
      thinking_on = true;
      break;
    case Thinking::None:
      break;
  }
  result["max_tokens"] = max_tokens;
  if (plan.decision == Thinking::Enabled) {
    result["thinking"] = json::object{{"type", "enabled"}, {"budget_tokens", plan.budget}};
  }
  if (!thinking_on) copy_sampling(result, request);
  if (json::value* stream = request.if_contains("stream")) result["stream"] = std::move(*stream);

  if (tools.compaction_trigger) return json::value(std::move(result));
  json::array converted = anthropic_tools(tools);
  if (converted.empty()) return json::value(std::move(result));
  result["tools"] = std::move(converted);

  if (const json::value* choice = request.if_contains("tool_choice")) {
    json::object tool_choice = anthropic_tool_choice(*choice, tools);
    const json::string* type = request_string(tool_choice.if_contains("type"));
    const bool forced = type != nullptr && (*type == "tool" || *type == "any");
    if (forced && thinking_on) {
      if (mandatory) return std::unexpected(ProxyError::invalid_request(std::string(kForcedToolChoice)));
      result["thinking"] = json::object{{"type", "disabled"}};
      result.erase("output_config");
      copy_sampling(result, request);
    }
    result["tool_choice"] = std::move(tool_choice);
  }
  if (const json::value* parallel = request.if_contains("parallel_tool_calls");
      parallel != nullptr && parallel->is_bool() && !parallel->get_bool()) {
    json::value& choice = result["tool_choice"];
    if (!choice.is_object()) choice = json::object{{"type", "auto"}};
    choice.as_object()["disable_parallel_tool_use"] = true;
  }
  return json::value(std::move(result));
}

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
