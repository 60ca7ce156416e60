#include "engine/proxy/codex_chat/reasoning.h"

#include <locale>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/providers/codex_config_snapshot.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/providers/url_hosts.h"

namespace vevodaz::proxy::providers::codex {
namespace {

namespace json = boost::json;

std::string lower(std::string_view text) { return boost::algorithm::to_lower_copy(std::string(text), std::locale::classic()); }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

CodexChatReasoningConfig record(bool supports_thinking, std::string_view thinking_param, bool supports_effort,
                                std::string_view effort_param, std::optional<std::string_view> effort_value_mode,
                                std::string_view output_format) {
  CodexChatReasoningConfig out;
  out.supports_thinking = supports_thinking;
  out.thinking_param = std::string(thinking_param);
  out.supports_effort = supports_effort;
  out.effort_param = std::string(effort_param);
  if (effort_value_mode) out.effort_value_mode = std::string(*effort_value_mode);
  out.output_format = std::string(output_format);
  return out;
}

std::optional<CodexChatReasoningConfig> by_provider(std::string_view provider_text, std::string_view base_url) {
  if (contains(provider_text, "openrouter")) {
    return record(false, "none", true, "reasoning.effort", "openrouter", "auto");
  }
  if (contains(provider_text, "siliconflow") || contains(provider_text, "modelscope")) {
    return record(true, "enable_thinking", false, "none", std::nullopt, "reasoning_content");
  }
  if (contains(provider_text, kOpenCodeDomainName)) {
    return record(true, "none", true, "reasoning_effort", "zen", "reasoning_content");
  }
  if (is_mistral_api(base_url)) return record(false, "none", false, "none", std::nullopt, "auto");
  return std::nullopt;
}

std::optional<CodexChatReasoningConfig> by_family(std::string_view full_text, std::string_view model) {
  if (contains(full_text, "deepseek")) {
    return record(true, "thinking", true, "reasoning_effort", "deepseek", "reasoning_content");
  }
  if (contains(full_text, "stepfun") || contains(full_text, "step-3.5-flash-2603")) {
    const bool dated = contains(model, "2603");
    return record(true, "none", dated || contains(model, "step-3.7-flash"), "reasoning_effort",
                  dated ? "low_high" : "passthrough", "reasoning");
  }
  if (contains(full_text, "kimi") || contains(full_text, "moonshot")) {
    return record(true, "thinking", false, "none", std::nullopt, "reasoning_content");
  }
  if (contains(full_text, "glm") || contains(full_text, "zhipu") || contains(full_text, kZhipuInternationalDomainName)) {
    return record(true, "thinking", false, "none", std::nullopt, "reasoning_content");
  }
  if (contains(full_text, "qwen") || contains(full_text, "dashscope") || contains(full_text, "bailian")) {
    return record(true, "enable_thinking", false, "none", std::nullopt, "reasoning_content");
  }
  if (contains(full_text, "minimax")) {
    return record(true, "reasoning_split", false, "none", std::nullopt, "reasoning_details");
  }
  if (contains(full_text, "mimo")) return record(true, "thinking", false, "none", std::nullopt, "reasoning_content");
  return std::nullopt;
}

const json::value* setting(const Provider& provider, std::string_view key) {
  const json::object* o = provider.settings_config.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string_view> string_at(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::string inference_base_url(const Provider& provider) {
  const json::value* own = setting(provider, "base_url");
  if (const auto url = string_at(own ? own : setting(provider, "baseURL"))) return std::string(*url);
  if (const auto text = string_at(setting(provider, "config"))) {
    if (auto values = CodexConfigSnapshot::of(*text); values.base_url) return *values.base_url;
  }
  return {};
}

std::optional<std::vector<std::string>> catalogue_levels(const Provider& provider, const json::value& request) {
  const json::object* body = request.if_object();
  const auto requested = string_at(body ? body->if_contains("model") : nullptr);
  if (!requested) return std::nullopt;
  const std::string_view model = trim_unicode_whitespace(*requested);
  if (model.empty()) return std::nullopt;
  const json::value* catalog = setting(provider, "modelCatalog");
  const json::object* catalog_object = catalog ? catalog->if_object() : nullptr;
  const json::value* models = catalog_object ? catalog_object->if_contains("models") : nullptr;
  if (!models || !models->is_array()) return std::nullopt;
  for (const json::value& entry : models->get_array()) {
    const json::object* e = entry.if_object();
    const auto name = string_at(e ? e->if_contains("model") : nullptr);
    if (!name || !boost::algorithm::iequals(*name, model, std::locale::classic())) continue;
    const json::value* levels = e->if_contains("reasoningLevels");
    if (!levels) levels = e->if_contains("reasoning_levels");
    if (!levels || !levels->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json::value& level : levels->get_array()) {
      if (level.is_string()) out.emplace_back(level.get_string());
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CodexChatReasoningConfig> infer_chat_reasoning_config(std::string_view provider_name,
                                                                    std::string_view base_url,
                                                                    std::string_view model) {
  const std::string name = lower(provider_name);
  const std::string url = lower(base_url);
  const std::string model_lower = lower(model);
  const std::string provider_text = name + " " + url;
  if (auto found = by_provider(provider_text, url)) return found;
  return by_family(provider_text + " " + model_lower, model_lower);
}

std::optional<CodexChatReasoningConfig> resolve_codex_chat_reasoning_config(const Provider& provider,
                                                                            const json::value& request) {
  std::optional<CodexChatReasoningConfig> config;
  if (provider.meta && provider.meta->codex_chat_reasoning) {
    config = *provider.meta->codex_chat_reasoning;
    if (config->supports_effort == true) {
      if (!config->supports_thinking) config->supports_thinking = true;
      const auto& param = config->effort_param;
      if (!param || trim_unicode_whitespace(*param).empty() ||
          boost::algorithm::iequals(*param, "none", std::locale::classic())) {
        config->effort_param = "reasoning_effort";
      }
    }
  } else {
    const json::object* body = request.if_object();
    std::string model;
    if (const auto asked = string_at(body ? body->if_contains("model") : nullptr)) {
      model = std::string(*asked);
    } else if (auto upstream = codex_provider_upstream_model(provider)) {
      model = std::move(*upstream);
    }
    config = infer_chat_reasoning_config(provider.name, inference_base_url(provider), model);
    if (!config) return std::nullopt;
  }
  if (config->effort_value_mode == std::optional<std::string>("zen")) {
    config->supported_effort_levels = catalogue_levels(provider, request);
  }
  return config;
}

}  // namespace vevodaz::proxy::providers::codex
