#include "engine/proxy/forwarder/request_body.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/core/provider_kind.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/rectifiers/body_filter.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace json = boost::json;
namespace codex = providers::codex;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder::request_body");
  return l;
}

// The tool and tool-choice types an xAI-style Responses upstream accepts.
constexpr std::array<std::string_view, 10> kXaiToolTypes = {
    "mcp", "shell", "function", "x_search", "web_search", "file_search", "code_execution", "image_generation",
    "code_interpreter", "collections_search"};

bool is_xai_tool_type(std::string_view type) {
  return std::find(kXaiToolTypes.begin(), kXaiToolTypes.end(), type) != kXaiToolTypes.end();
}

// The trimmed text of a string member; empty when absent or not a string.
std::string_view trimmed_string(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? trim_unicode_whitespace(value->get_string()) : std::string_view();
}

std::string_view trimmed_type(const json::value& item) {
  const auto* object = item.if_object();
  return object ? trimmed_string(*object, "type") : std::string_view();
}

// A tool's or tool choice's name: "name", else "function"."name", trimmed.
std::string_view function_name(const json::object& object) {
  if (const auto* name = object.if_contains("name"); name && name->is_string()) {
    return trim_unicode_whitespace(name->get_string());
  }
  if (const auto* function = object.if_contains("function"); function && function->is_object()) {
    return trimmed_string(function->get_object(), "name");
  }
  return {};
}

std::string_view last_segment(std::string_view model) {
  std::size_t slash = model.rfind('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

json::value claude_code_prompt_block() {
  return json::object{{"type", "text"}, {"text", kClaudeCodeSystemPrompt}};
}

// The configured upstream model replaces a request model the xAI-style upstream would not know:
// one that is neither the configured model, a "grok" model, nor in the provider's model catalog.
void rewrite_unknown_model(const Provider& provider, json::object& body) {
  auto upstream = codex::codex_provider_upstream_model(provider);
  if (!upstream) return;
  std::string_view configured = trim_unicode_whitespace(*upstream);
  if (configured.empty()) return;

  std::string_view requested = trimmed_string(body, "model");
  if (iequals_ascii(requested, configured)) return;
  std::string_view segment = trim_unicode_whitespace(last_segment(requested));
  if (segment.size() >= 4 && istarts_with(segment, "grok")) return;
  if (const auto* settings = provider.settings_config.if_object()) {
    const auto* catalog = settings->if_contains("modelCatalog");
    const auto* models = catalog && catalog->is_object() ? catalog->get_object().if_contains("models") : nullptr;
    if (models && models->is_array()) {
      for (const auto& entry : models->get_array()) {
        const auto* e = entry.if_object();
        if (e == nullptr) continue;
        for (std::string_view key : {"model", "slug", "id"}) {
          std::string_view known = trimmed_string(*e, key);
          if (!known.empty() && iequals_ascii(requested, known)) return;
        }
      }
    }
  }
  std::string old_model(requested);
  body["model"] = configured;
  logger()->info("[Codex] Rewrote xAI-unknown request model {} -> {} (provider={})", old_model, configured, provider.id);
}

// Steps that drop or move what an xAI-style upstream refuses; true when the body changed.
bool sanitize_xai_fields(json::object& body) {
  bool changed = false;
  changed |= body.erase("prompt_cache_retention") > 0;
  changed |= body.erase("safety_identifier") > 0;
  if (auto* include = body.if_contains("include"); include && include->is_array()) {
    auto& items = include->get_array();
    std::size_t before = items.size();
    auto kept = std::remove_if(items.begin(), items.end(), [](const json::value& v) {
      return v.is_string() && v.get_string() == "output.encrypted_content";
    });
    items.erase(kept, items.end());
    if (items.size() != before) {
      changed = true;
      if (items.empty()) body.erase("include");
    }
  }
  if (iequals_ascii(last_segment(trimmed_string(body, "model")), "grok-4.5")) {
    for (std::string_view key : {"presence_penalty", "presencePenalty", "frequency_penalty", "frequencyPenalty", "stop"}) {
      changed |= body.erase(key) > 0;
    }
  }
  return changed;
}

// "additional_tools" input items: their tools join the top-level list (once per dedup key) and the
// items leave "input".
bool merge_additional_tools(json::object& body, const CodexResponsesSanitizers& sanitizers) {
  auto* input = body.if_contains("input");
  if (input == nullptr || !input->is_array()) return false;
  auto& items = input->get_array();
  bool any = std::any_of(items.begin(), items.end(),
                         [](const json::value& item) { return trimmed_type(item) == "additional_tools"; });
  if (!any) return false;

  std::set<std::string> keys;
  json::array tools(body.storage());
  if (const auto* existing = body.if_contains("tools"); existing && existing->is_array()) {
    for (const auto& tool : existing->get_array()) {
      keys.insert(sanitizers.tool_dedup_key(tool));
      tools.push_back(tool);
    }
  }
  bool appended = false;
  json::array rebuilt(body.storage());
  rebuilt.reserve(items.size());
  for (auto& item : items) {
    if (trimmed_type(item) != "additional_tools") {
      rebuilt.push_back(std::move(item));
      continue;
    }
    const auto* extra = item.get_object().if_contains("tools");
    if (extra == nullptr || !extra->is_array()) continue;
    for (const auto& tool : extra->get_array()) {
      if (keys.insert(sanitizers.tool_dedup_key(tool)).second) {
        tools.push_back(tool);
        appended = true;
      }
    }
  }
  *input = std::move(rebuilt);
  if (appended) body["tools"] = std::move(tools);
  return true;
}

bool drop_null_reasoning_content(json::object& body) {
  auto* input = body.if_contains("input");
  if (input == nullptr || !input->is_array()) return false;
  bool changed = false;
  for (auto& item : input->get_array()) {
    auto* object = item.if_object();
    if (object == nullptr || trimmed_string(*object, "type") != "reasoning") continue;
    if (const auto* content = object->if_contains("content"); content && content->is_null()) {
      object->erase("content");
      changed = true;
    }
  }
  return changed;
}

// Unsupported tools go; a tool choice that names a tool no longer offered goes with them.
bool filter_tools_and_choice(json::object& body) {
  auto* tools = body.if_contains("tools");
  if (tools == nullptr || !tools->is_array()) return false;
  bool changed = false;
  auto& list = tools->get_array();
  std::size_t before = list.size();
  auto kept = std::remove_if(list.begin(), list.end(),
                             [](const json::value& tool) { return !is_xai_tool_type(trimmed_type(tool)); });
  list.erase(kept, list.end());
  if (list.size() != before) {
    changed = true;
    if (list.empty()) body.erase("tools");
  }

  auto* choice = body.if_contains("tool_choice");
  if (choice == nullptr) return changed;
  const auto* remaining = body.if_contains("tools");
  if (remaining == nullptr || remaining->get_array().empty()) {
    body.erase("tool_choice");
    return true;
  }
  const auto* choice_object = choice->if_object();
  if (choice_object == nullptr) return changed;
  std::string_view type = trimmed_string(*choice_object, "type");
  bool keep = type.empty() || (is_xai_tool_type(type) && type != "function");
  if (type == "function") {
    std::string_view name = function_name(*choice_object);
    keep = name.empty() || std::any_of(remaining->get_array().begin(), remaining->get_array().end(),
                                       [&](const json::value& tool) {
                                         return trimmed_type(tool) == "function" &&
                                                function_name(tool.get_object()) == name;
                                       });
  }
  if (!keep) {
    body.erase("tool_choice");
    changed = true;
  }
  return changed;
}

}  // namespace

bool merge_json_override_inner(json::value& target, const json::value& override_value, bool top_level) {
  if (!target.is_object() || !override_value.is_object()) {
    if (target == override_value) return false;
    target = override_value;
    return true;
  }
  const auto& overrides = override_value.get_object();
  auto& object = target.get_object();
  bool changed = false;
  for (const auto& member : overrides) {
    if (top_level && member.key() == "stream") {
      logger()->warn("[LocalProxyOverrides] Ignoring body override for protected field: stream");
      continue;
    }
    if (auto* existing = object.if_contains(member.key())) {
      changed |= merge_json_override_inner(*existing, member.value(), false);
    } else {
      object.emplace(member.key(), member.value());
      changed = true;
    }
  }
  return changed;
}

bool apply_local_proxy_body_overrides(json::value& body, const json::value* override_value) {
  if (override_value == nullptr) return false;
  if (!override_value->is_object()) {
    logger()->warn("[LocalProxyOverrides] Ignoring body override because it is not an object");
    return false;
  }
  return merge_json_override_inner(body, *override_value, true);
}

void sort_object_keys(json::value& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) sort_object_keys(element);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  for (auto& member : *object) sort_object_keys(member.value());
  bool sorted = std::is_sorted(object->begin(), object->end(), [](const json::key_value_pair& a,
                                                                  const json::key_value_pair& b) {
    return a.key() < b.key();
  });
  if (sorted) return;
  // Members move into the new object; only the keys and the small index are rebuilt.
  std::vector<std::pair<std::string_view, json::value*>> order;
  order.reserve(object->size());
  for (auto& member : *object) order.emplace_back(member.key(), &member.value());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object rebuilt(object->storage());
  rebuilt.reserve(object->size());
  for (auto& [key, member] : order) rebuilt.emplace(key, std::move(*member));
  *object = std::move(rebuilt);
}

json::value prepare_upstream_request_body(json::value body) {
  body = body_filter::filter_private_params_with_whitelist(std::move(body), {});
  sort_object_keys(body);
  return body;
}

void prepend_claude_code_system_prompt(json::value& body) {
  auto* object = body.if_object();
  if (object == nullptr) return;
  auto* system = object->if_contains("system");
  if (system != nullptr && system->is_array()) {
    auto& blocks = system->get_array();
    if (!blocks.empty()) {
      if (const auto* first = blocks.front().if_object()) {
        const auto* text = first->if_contains("text");
        if (text && text->is_string() && text->get_string() == kClaudeCodeSystemPrompt) return;
      }
    }
    blocks.insert(blocks.begin(), claude_code_prompt_block());
    return;
  }
  if (system != nullptr && system->is_string() && !system->get_string().empty()) {
    json::value client_text = json::object{{"type", "text"}, {"text", system->get_string()}};
    *system = json::array{claude_code_prompt_block(), std::move(client_text)};
    return;
  }
  (*object)["system"] = json::array{claude_code_prompt_block()};
}

std::string CodexResponsesSanitizers::tool_dedup_key(const json::value& tool) const {
  // Interim: only identical definitions are one tool.
  return fmt::format("json:{}", formats::json::write_compact(tool).value_or(""));
}

const CodexResponsesSanitizers& CodexResponsesSanitizers::interim() {
  static const CodexResponsesSanitizers instance;
  return instance;
}

std::expected<void, ProxyError> apply_native_responses_request_compat(const Provider& provider, json::value& body,
                                                                      bool stacked,
                                                                      const CodexResponsesSanitizers& sanitizers) {
  if (!codex::is_codex_official_provider(provider) && sanitizers.rewrite_xai_call_id_less_tool_outputs(body) > 0) {
    logger()->info("[Codex] Rewrote function_call_output items without call_id for native Responses upstream (provider={})",
                   provider.id);
  }
  std::optional<std::string_view> model;
  if (const auto* object = body.if_object()) {
    if (const auto* m = object->if_contains("model"); m && m->is_string()) model = m->get_string();
  }
  if (!codex::provider_needs_responses_namespace_flatten(provider, model)) return {};

  auto flattened = sanitizers.flatten_request_namespaces(body);
  if (!flattened) return std::unexpected(std::move(flattened.error()));
  if (*flattened) logger()->debug("[Codex] Flattened namespace tools for native Responses upstream (provider={})", provider.id);

  auto* object = body.if_object();
  if (object != nullptr && !stacked && ProviderKind::of(provider) != ProviderKind::GithubCopilot) {
    rewrite_unknown_model(provider, *object);
  }
  bool sanitized = false;
  if (object != nullptr) {
    sanitized |= sanitize_xai_fields(*object);
  }
  sanitized |= sanitizers.remove_field_recursive(body);
  if (object != nullptr) {
    sanitized |= merge_additional_tools(*object, sanitizers);
    sanitized |= drop_null_reasoning_content(*object);
    sanitized |= filter_tools_and_choice(*object);
  }
  sanitized |= sanitizers.normalize_xai_function_tool_parameter_schemas(body) > 0;
  if (sanitized) logger()->debug("[Codex] Sanitized xAI-unsupported Responses fields (provider={})", provider.id);

  if (sanitizers.rewrite_agent_message_value(body)) {
    logger()->info("[Codex] Rewrote xAI-unsupported agent_message input items (provider={})", provider.id);
  }
  if (sanitizers.rewrite_xai_call_id_less_tool_outputs(body) > 0) {
    logger()->info("[Codex] Rewrote function_call_output items without call_id for xAI (provider={})", provider.id);
  }
  return {};
}

bool should_strip_codex_openai_only_fields(AppType tool, const Provider& provider, bool to_chat, bool to_anthropic) {
  if (tool != AppType::Codex || to_chat || to_anthropic) return false;
  if (codex::is_codex_official_provider(provider)) return false;
  return !(provider.meta && provider.meta->provider_type == "codex_oauth");
}

}  // namespace vevodaz::proxy::forwarder
