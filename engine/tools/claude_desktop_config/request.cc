// Per gateway request: the desktop id Claude Desktop sent becomes the provider's upstream model,
// and MiMo upstreams get the thinking blocks they insist on. Bodies are moved through, never copied:
// they are 0.5-2 MB per request.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/claude_desktop_config/internal.h"

namespace vevodaz::claude_desktop_config {
namespace {

namespace json = boost::json;
using detail::is_blank;
using detail::trim;

constexpr std::string_view kOneMMarker = "[1m]";
constexpr std::string_view kToolCallThinking = "tool call";

// The text without a trailing "[1m]" (any letter case) and the white space before it.
std::string_view without_one_m(std::string_view text) {
  if (text.size() < kOneMMarker.size()) return text;
  const std::string_view tail = text.substr(text.size() - kOneMMarker.size());
  if (detail::ascii_lower(tail) != kOneMMarker) return text;
  text.remove_suffix(kOneMMarker.size());
  // Only trailing white space goes: trim both ends of a text that was already trimmed at the front.
  return trim(text);
}

std::optional<std::string> upstream_for(const Provider& provider, const std::vector<ResolvedModelRoute>& routes,
                                        std::string_view requested) {
  for (const auto& r : routes) {
    if (r.desktop_id == requested) return r.upstream_model;
  }
  // Claude Desktop versions disagree on the newest opus id; either finds the other's route.
  const std::string_view alias = requested == "claude-opus-5"     ? "claude-opus-4-8"
                                 : requested == "claude-opus-4-8" ? "claude-opus-5"
                                                                  : std::string_view();
  if (!alias.empty()) {
    for (const auto& r : routes) {
      if (r.desktop_id == alias) return r.upstream_model;
    }
  }
  if (provider.meta) {
    for (const auto& [key, route] : provider.meta->claude_desktop_model_routes) {
      if (trim(key) != requested) continue;
      const std::string_view model = trim(route.model);
      if (!model.empty()) return std::string(model);
      break;
    }
  }
  if (is_claude_safe_model_id(requested)) {
    if (const auto keyword = claude_role_keyword(requested)) {
      auto family = [&](std::string_view k) -> std::optional<std::string> {
        for (const auto& r : routes) {
          if (claude_role_keyword(r.desktop_id) == k) return r.upstream_model;
        }
        return std::nullopt;
      };
      if (auto found = family(*keyword)) return found;
      if (*keyword == "fable") return family("opus");
    }
  }
  return std::nullopt;
}

std::string_view api_format(const Provider& provider) {
  std::string_view format = "anthropic";
  if (provider.meta && provider.meta->api_format) {
    format = *provider.meta->api_format;
  } else if (auto text = detail::text_of(detail::member(provider.settings_config, "api_format"))) {
    format = *text;
  }
  format = trim(format);
  return format.empty() ? std::string_view("anthropic") : format;
}

bool mimo_upstream(const json::object& body, const Provider& provider) {
  if (auto model = detail::text_of(body.if_contains("model")); model && is_mimo_identifier(*model)) return true;
  if (const json::object* env = detail::env_of(provider)) {
    if (auto url = detail::text_of(env->if_contains("ANTHROPIC_BASE_URL")); url && is_mimo_identifier(*url)) return true;
  }
  for (std::string_view key : {"base_url", "baseURL", "apiEndpoint"}) {
    if (auto url = detail::text_of(detail::member(provider.settings_config, key)); url && is_mimo_identifier(*url)) {
      return true;
    }
  }
  return false;
}

bool has_type(const json::value& block, std::string_view type) {
  const auto t = detail::text_of(detail::member(block, "type"));
  return t && *t == type;
}

// One assistant turn that uses a tool: thinking without signatures, and at least one thinking block.
void normalize_tool_turn(json::array& content) {
  bool has_thinking = false;
  for (json::value& block : content) {
    if (has_type(block, "redacted_thinking")) {
      block = json::object{{"type", "thinking"}, {"thinking", "[redacted thinking]"}};
      has_thinking = true;
    } else if (has_type(block, "thinking")) {
      json::object& obj = block.as_object();
      obj.stable_erase("signature");
      const auto text = detail::text_of(obj.if_contains("thinking"));
      if (!text || is_blank(*text)) obj["thinking"] = kToolCallThinking;
      has_thinking = true;
    }
  }
  if (!has_thinking) content.insert(content.begin(), json::object{{"type", "thinking"}, {"thinking", kToolCallThinking}});
}

}  // namespace

Result<json::value> map_proxy_request_model(json::value body, const Provider& provider) {
  const auto model = detail::text_of(detail::member(body, "model"));
  if (!model || is_blank(*model)) {
    return std::unexpected(AppError::localized("claude_desktop.provider.model_missing",
                                               "Claude Desktop 请求缺少 model 字段",
                                               "Claude Desktop request is missing the model field"));
  }
  const std::string trimmed(trim(*model));
  const std::string requested(without_one_m(trimmed));
  VZ_TRY(auto routes, proxy_model_routes(provider));

  const bool routed = detail::is_official(provider) || needs_routing(provider) ||
                      (provider.meta && !provider.meta->claude_desktop_model_routes.empty()) ||
                      !is_claude_safe_model_id(requested);
  std::string upstream;
  if (!routed) {
    upstream = requested;
  } else if (auto found = upstream_for(provider, routes, requested)) {
    upstream = std::move(*found);
  } else {
    return std::unexpected(AppError::localized("claude_desktop.provider.route_unknown",
                                               fmt::format("Claude Desktop 模型路由未配置: {}", trimmed),
                                               fmt::format("Claude Desktop model route is not configured: {}", trimmed)));
  }
  body.as_object()["model"] = std::move(upstream);
  return normalize_upstream_request(std::move(body), provider);
}

json::value normalize_upstream_request(json::value body, const Provider& provider) {
  if (api_format(provider) != "anthropic") return body;
  json::object* root = body.if_object();
  if (root == nullptr || !mimo_upstream(*root, provider)) return body;
  json::value* messages = root->if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return body;
  for (json::value& message : messages->as_array()) {
    json::object* turn = message.if_object();
    if (turn == nullptr) continue;
    const auto role = detail::text_of(turn->if_contains("role"));
    if (!role || *role != "assistant") continue;
    json::value* content = turn->if_contains("content");
    if (content == nullptr || !content->is_array() || content->as_array().empty()) continue;
    json::array& blocks = content->as_array();
    if (!std::any_of(blocks.begin(), blocks.end(), [](const json::value& b) { return has_type(b, "tool_use"); })) {
      continue;
    }
    normalize_tool_turn(blocks);
  }
  return body;
}

}  // namespace vevodaz::claude_desktop_config
