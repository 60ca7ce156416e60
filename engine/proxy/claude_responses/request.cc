// anthropic_to_responses and the xAI web-search rewrite (declared in claude_responses/transform.h).
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/claude_responses/input.h"
#include "engine/proxy/claude_responses/list_rules.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/claude_responses/web_search_bridge.h"
#include "engine/proxy/providers/transform_reasoning.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

namespace json = boost::json;

constexpr std::string_view kEncryptedReasoning = "reasoning.encrypted_content";
constexpr std::string_view kSearchSources = "web_search_call.action.sources";

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

const json::string* string_member(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m == nullptr ? nullptr : m->if_string();
}

// Without this overload an object argument would bind to a temporary value copied from it.
const json::string* string_member(const json::object& o, std::string_view key) {
  const json::value* m = o.if_contains(key);
  return m == nullptr ? nullptr : m->if_string();
}

std::optional<std::int64_t> integer_of(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::string instructions_of(const json::value& system) {
  if (const json::string* text = system.if_string()) {
    return std::string(transform::strip_leading_anthropic_billing_header(*text));
  }
  std::string out;
  if (const json::array* blocks = system.if_array()) {
    for (const json::value& block : *blocks) {
      const json::string* text = string_member(block, "text");
      if (text == nullptr) continue;
      const std::string_view rest = transform::strip_leading_anthropic_billing_header(*text);
      if (rest.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += rest;
    }
  }
  return out;
}

std::string web_search_name(const json::value& tool) {
  const json::string* name = string_member(tool, "name");
  return name == nullptr ? std::string("web_search") : std::string(*name);
}

bool is_non_empty_array(const json::value* v) { return v != nullptr && v->is_array() && !v->get_array().empty(); }

// The hosted web-search tool for an Anthropic one, with its use limit (if any), or the reason the
// upstream cannot carry it.
struct WebSearchTool {
  json::object tool;
  std::optional<std::uint64_t> max_uses;
};

std::expected<WebSearchTool, ProxyError> hosted_web_search(const json::value& tool, bool codex_oauth) {
  const auto refuse = [](std::string text) { return std::unexpected(ProxyError::invalid_request(std::move(text))); };
  const std::string_view type = *string_member(tool, "type");
  const bool needs_direct_callers = type == "web_search_20260209" || type == "web_search_20260318";
  if (type != "web_search" && type != "web_search_20250305" && !needs_direct_callers) {
    return refuse(fmt::format("Anthropic WebSearch version '{}' is not supported by the Responses bridge", type));
  }
  if (member(tool, "response_inclusion") != nullptr) {
    return refuse("Anthropic WebSearch response_inclusion cannot be represented by the Responses bridge");
  }
  const json::value* callers = member(tool, "allowed_callers");
  if (callers == nullptr && needs_direct_callers) {
    return refuse(fmt::format(
        "Anthropic WebSearch version '{}' defaults to code execution; set allowed_callers to [\"direct\"] for the "
        "Responses bridge",
        type));
  }
  if (callers != nullptr) {
    const json::array* list = callers->if_array();
    if (list == nullptr || list->size() != 1 || !(*list)[0].is_string() || (*list)[0].get_string() != "direct") {
      return refuse("Anthropic WebSearch allowed_callers must be exactly [\"direct\"] for the Responses bridge");
    }
  }
  const json::value* blocked = member(tool, "blocked_domains");
  if (codex_oauth && is_non_empty_array(blocked)) {
    return refuse("Anthropic WebSearch blocked_domains is not supported by the Codex OAuth backend");
  }
  WebSearchTool out;
  if (const json::value* max_uses = member(tool, "max_uses"); max_uses != nullptr && !max_uses->is_null()) {
    if (max_uses->is_int64() && max_uses->get_int64() > 0) {
      out.max_uses = static_cast<std::uint64_t>(max_uses->get_int64());
    } else if (max_uses->is_uint64() && max_uses->get_uint64() > 0) {
      out.max_uses = max_uses->get_uint64();
    } else {
      return refuse("Anthropic WebSearch max_uses must be a positive integer");
    }
  }
  out.tool["type"] = "web_search";
  if (codex_oauth) out.tool["external_web_access"] = true;
  json::object filters;
  if (const json::value* allowed = member(tool, "allowed_domains"); is_non_empty_array(allowed)) {
    filters["allowed_domains"] = *allowed;
  }
  if (is_non_empty_array(blocked)) filters["blocked_domains"] = *blocked;
  if (!filters.empty()) out.tool["filters"] = std::move(filters);
  if (const json::value* location = member(tool, "user_location"); location != nullptr && location->is_object()) {
    out.tool["user_location"] = *location;
  }
  return out;
}

json::object function_tool(const json::value& tool) {
  json::object out;
  out["type"] = "function";
  out["strict"] = false;
  const json::string* name = string_member(tool, "name");
  out["name"] = name == nullptr ? json::string() : *name;
  if (const json::value* description = member(tool, "description"); description != nullptr && !description->is_null()) {
    out["description"] = *description;
  }
  const json::value* schema = member(tool, "input_schema");
  out["parameters"] = transform::clean_schema_inner(schema == nullptr ? json::value(json::object()) : *schema, true);
  return out;
}

json::value responses_tool_choice(const json::value& choice, const std::set<std::string, std::less<>>& web_search_names,
                                  bool codex_oauth) {
  if (!choice.is_object()) return choice;
  const json::string* type = string_member(choice, "type");
  if (type == nullptr) return choice;
  if (*type == "auto") return json::value("auto");
  if (*type == "none") return json::value("none");
  if (*type == "any") return json::value("required");
  if (*type != "tool") return choice;
  const json::string* name = string_member(choice, "name");
  if (name != nullptr && web_search_names.contains(std::string_view(*name))) {
    if (codex_oauth) return json::value("required");
    return json::object{{"type", "web_search"}};
  }
  json::object out;
  out["type"] = "function";
  out["name"] = name == nullptr ? json::string() : *name;
  return out;
}

void append_unless_present(json::array& list, std::string_view entry) {
  for (const json::value& v : list) {
    if (v.is_string() && v.get_string() == entry) return;
  }
  list.emplace_back(entry);
}

}  // namespace

std::expected<json::value, ProxyError> anthropic_to_responses(json::value request_value,
                                                              const std::optional<std::string>& prompt_cache_key,
                                                              bool codex_oauth, bool fast_mode) {
  if (!request_value.is_object()) request_value = json::object();
  json::object& request = request_value.get_object();
  json::object result;

  const json::value* model = request.if_contains("model");
  const bool model_text = model != nullptr && model->is_string();
  if (model_text) result["model"] = model->get_string();

  if (const json::value* system = request.if_contains("system")) {
    std::string instructions = instructions_of(*system);
    if (!instructions.empty()) result["instructions"] = std::move(instructions);
  }

  if (json::value* messages = request.if_contains("messages"); messages != nullptr && messages->is_array()) {
    result["input"] = convert_messages_to_input(std::move(messages->get_array()));
  }

  if (const json::value* max_tokens = request.if_contains("max_tokens")) {
    const auto n = integer_of(*max_tokens);
    result["max_output_tokens"] = (n && *n >= 1 && *n <= 15) ? json::value(16) : *max_tokens;
  }
  for (std::string_view key : {"temperature", "top_p", "stream"}) {
    if (const json::value* v = request.if_contains(key)) result[key] = *v;
  }

  if (model_text && transform::supports_reasoning_effort(model->get_string())) {
    if (const auto effort = transform::resolve_reasoning_effort(request_value)) {
      result["reasoning"] = json::object{{"effort", *effort}};
    }
  }

  const json::value* tools_value = request.if_contains("tools");
  const json::array* tools = tools_value == nullptr ? nullptr : tools_value->if_array();
  const json::value* tool_choice = request.if_contains("tool_choice");

  std::optional<std::string> forced_web_search;
  if (codex_oauth && tools != nullptr && tool_choice != nullptr) {
    const json::string* type = string_member(*tool_choice, "type");
    const json::string* name = string_member(*tool_choice, "name");
    if (type != nullptr && *type == "tool" && name != nullptr) {
      for (const json::value& tool : *tools) {
        if (!web_search_bridge::is_web_search_tool(tool)) continue;
        const json::string* tool_name = string_member(tool, "name");
        if (tool_name != nullptr && *tool_name == *name) {
          forced_web_search = std::string(*name);
          break;
        }
      }
    }
  }

  std::set<std::string, std::less<>> web_search_names;
  std::optional<std::uint64_t> limit;
  if (tools != nullptr) {
    json::array out;
    for (const json::value& tool : *tools) {
      if (const json::string* type = string_member(tool, "type"); type != nullptr && *type == "BatchTool") continue;
      if (!web_search_bridge::is_web_search_tool(tool)) {
        if (!forced_web_search) out.push_back(function_tool(tool));
        continue;
      }
      std::string name = web_search_name(tool);
      const bool skipped = forced_web_search && name != *forced_web_search;
      web_search_names.insert(std::move(name));
      if (skipped) continue;
      auto hosted = hosted_web_search(tool, codex_oauth);
      if (!hosted) return std::unexpected(std::move(hosted.error()));
      if (hosted->max_uses && (!limit || *hosted->max_uses < *limit)) limit = hosted->max_uses;
      out.push_back(std::move(hosted->tool));
    }
    if (!out.empty()) result["tools"] = std::move(out);
  }

  if (limit) {
    if (codex_oauth) {
      std::string sentence = fmt::format("You must perform no more than {} web search calls in this response.", *limit);
      const json::string* old = string_member(result, "instructions");
      std::string instructions =
          (old == nullptr || old->empty()) ? std::move(sentence) : fmt::format("{}\n\n{}", std::string_view(*old), sentence);
      result["instructions"] = std::move(instructions);
    } else {
      result["max_tool_calls"] = *limit;
    }
  }

  if (tool_choice != nullptr) {
    result["tool_choice"] = responses_tool_choice(*tool_choice, web_search_names, codex_oauth);
    if (codex_oauth) {
      if (const json::value* disable = member(*tool_choice, "disable_parallel_tool_use"); disable && disable->is_bool()) {
        result["parallel_tool_calls"] = !disable->get_bool();
      }
    }
  }

  if (!codex_oauth && !web_search_names.empty()) result["include"] = json::array{json::string(kSearchSources)};
  if (prompt_cache_key) result["prompt_cache_key"] = *prompt_cache_key;

  if (codex_oauth) {
    result["store"] = false;
    if (fast_mode) result["service_tier"] = "priority";
    json::array include;
    if (const json::value* requested = request.if_contains("include"); requested != nullptr && requested->is_array()) {
      include = requested->get_array();
    }
    append_unless_present(include, kEncryptedReasoning);
    if (!web_search_names.empty()) append_unless_present(include, kSearchSources);
    result["include"] = std::move(include);

    const json::string* result_model = string_member(result, "model");
    const json::string* instructions = string_member(result, "instructions");
    if (result_model != nullptr && (*result_model == "gpt-6.2-sol" || *result_model == "gpt-6.2-astra") &&
        instructions != nullptr && !instructions->empty()) {
      json::object developer;
      developer["type"] = "message";
      developer["role"] = "developer";
      developer["content"] = *instructions;
      json::value& input = result["input"];
      if (!input.is_array()) input = json::array();
      input.get_array().insert(input.get_array().begin(), std::move(developer));
      result.stable_erase("instructions");
    }
    for (std::string_view key : {"max_output_tokens", "temperature", "top_p"}) result.stable_erase(key);
    if (!result.contains("instructions")) result["instructions"] = "";
    if (!result.contains("tools")) result["tools"] = json::array();
    if (!result.contains("parallel_tool_calls")) result["parallel_tool_calls"] = true;
    result["stream"] = true;
  }
  return json::value(std::move(result));
}

bool rewrite_xai_hosted_web_search_tool_choice(json::value& responses_body) {
  json::object* body = responses_body.if_object();
  if (body == nullptr) return false;
  const json::value* choice = body->if_contains("tool_choice");
  const json::string* type = choice == nullptr ? nullptr : string_member(*choice, "type");
  if (type == nullptr || *type != "web_search") return false;
  json::value* tools = body->if_contains("tools");
  if (tools != nullptr && tools->is_array()) responses_list_rules::keep_only_hosted_web_search_tools(tools->get_array());
  if (tools != nullptr && tools->is_array() && !tools->get_array().empty()) {
    (*body)["tool_choice"] = "required";
  } else {
    body->erase("tool_choice");
    body->erase("tools");
  }
  return true;
}

}  // namespace vevodaz::proxy::providers::transform_responses
