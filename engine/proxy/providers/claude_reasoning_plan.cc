#include "engine/proxy/providers/claude_reasoning_plan.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/core/provider_kind.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/codex_chat/reasoning.h"
#include "engine/proxy/codex_chat/transform.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/providers/transform_reasoning.h"
#include "engine/proxy/providers/url_hosts.h"

namespace vevodaz::proxy::providers::claude_reasoning {
namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("proxy::providers::claude_reasoning");
  return l;
}

const json::value* at_pointer(const json::value& value, std::string_view pointer) {
  boost::system::error_code ignored;
  return value.find_pointer(pointer, ignored);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The model's family name: after the last "/", trimmed, ASCII-lower-cased.
std::string model_family(std::string_view model) {
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  std::string out(trim_unicode_whitespace(model));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Chat-only model families that refuse any effort value.
bool is_non_reasoning_model(std::string_view model) {
  const std::string family = model_family(model);
  if (family.size() > 4 && family.starts_with("gpt-") && family[4] >= '0' && family[4] <= '4') return true;
  return family.starts_with("chatgpt-4") || family.starts_with("llama");
}

}  // namespace

std::string EffortPlan::debug_form() const {
  switch (kind) {
    case Kind::Unchanged:
      return "Unchanged";
    case Kind::Omit:
      return "Omit";
    case Kind::Send:
      return fmt::format("Send(\"{}\")", effort);
  }
  return "Unchanged";
}

std::optional<std::string_view> requested_effort(const json::value& request) {
  const json::value* type = at_pointer(request, "/thinking/type");
  if (type == nullptr || !type->is_string() || type->get_string() == "disabled") return std::nullopt;
  if (const json::value* effort = at_pointer(request, "/output_config/effort"); effort && effort->is_string()) {
    for (std::string_view word : {"low", "medium", "high", "xhigh", "max"}) {
      if (effort->get_string() == word) return word;
    }
    return std::nullopt;
  }
  return transform::effort_from_thinking(request);
}

VendorDecision plan_for_vendor(const std::optional<CodexChatReasoningConfig>& vendor, std::string_view requested) {
  if (!vendor) return {EffortPlan::send(std::string(conservative(requested))), "conservative"};
  if (vendor->supports_effort != std::optional<bool>(true)) return {EffortPlan::omit(), "vendor-without-effort"};
  if (vendor->effort_param && trim_unicode_whitespace(*vendor->effort_param) == "none") {
    return {EffortPlan::omit(), "vendor-without-effort"};
  }
  if (vendor->effort_value_mode && *vendor->effort_value_mode != "passthrough") {
    const auto mapped =
        transform_codex_chat::map_reasoning_effort(requested, *vendor->effort_value_mode, std::nullopt);
    if (!mapped) return {EffortPlan::omit(), "vendor"};
    return {EffortPlan::send(std::string(*mapped)), "vendor"};
  }
  return {EffortPlan::send(std::string(conservative(requested))), "vendor"};
}

std::string_view conservative(std::string_view effort) {
  if (effort == "low") return "low";
  if (effort == "medium") return "medium";
  return "high";
}

EffortPlan plan(const json::value& request, const Provider& provider, std::string_view base_url) {
  std::string_view model;
  if (const json::object* body = request.if_object()) {
    if (const json::value* m = body->if_contains("model"); m != nullptr && m->is_string()) model = m->get_string();
  }
  const auto decided = [&](EffortPlan chosen, std::string_view reason) {
    logger()->debug("[Reasoning] Claude 路由档位：provider={}, model={}, plan={}, reason={}", provider.id, model,
                    chosen.debug_form(), reason);
    return chosen;
  };

  if (provider.meta && provider.meta->claude_reasoning_effort) {
    const std::string_view override_word = trim_unicode_whitespace(*provider.meta->claude_reasoning_effort);
    if (override_word == "passthrough") {
      const auto requested = requested_effort(request);
      return decided(requested ? EffortPlan::send(std::string(*requested)) : EffortPlan::omit(),
                     "override:passthrough");
    }
    if (override_word == "off") return decided(EffortPlan::omit(), "override:off");
  }
  if (transform::supports_reasoning_effort(model)) return EffortPlan::unchanged();
  if (ProviderKind::of(provider) != ProviderKind::Other) return EffortPlan::unchanged();
  if (is_copilot_api_url(base_url)) return EffortPlan::unchanged();
  if (is_non_reasoning_model(model)) return decided(EffortPlan::omit(), "non-reasoning-model");
  if (is_mistral_api(base_url)) return decided(EffortPlan::omit(), "mistral-chunked-content");
  const auto requested = requested_effort(request);
  if (!requested) return decided(EffortPlan::omit(), "thinking-off");
  auto [chosen, reason] = plan_for_vendor(codex::infer_chat_reasoning_config(provider.name, base_url, model), *requested);
  return decided(std::move(chosen), reason);
}

void apply(json::value& body, std::string_view api_format, const EffortPlan& plan) {
  json::object* object = body.if_object();
  if (object == nullptr || plan.kind == EffortPlan::Kind::Unchanged) return;
  const bool chat = api_format == "openai_chat";
  if (!chat && api_format != "openai_responses") return;

  if (plan.kind == EffortPlan::Kind::Omit) {
    if (chat) {
      object->erase("reasoning_effort");
      return;
    }
    json::value* reasoning = object->if_contains("reasoning");
    if (reasoning == nullptr || !reasoning->is_object()) return;
    reasoning->get_object().erase("effort");
    if (reasoning->get_object().empty()) object->erase("reasoning");
    return;
  }
  if (chat) {
    (*object)["reasoning_effort"] = plan.effort;
    return;
  }
  json::value& reasoning = (*object)["reasoning"];
  if (reasoning.is_object()) {
    reasoning.get_object()["effort"] = plan.effort;
  } else {
    reasoning = json::object{{"effort", plan.effort}};
  }
}

}  // namespace vevodaz::proxy::providers::claude_reasoning
