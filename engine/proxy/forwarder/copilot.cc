#include "engine/proxy/forwarder/copilot.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <spdlog/logger.h>

#include "engine/core/log.h"
#include "engine/proxy/rectifiers/copilot_optimizer.h"

namespace vevodaz::proxy::forwarder {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder::copilot");
  return l;
}

std::string_view string_member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// The endpoint path as the transport match reads it: query cut, trailing "/" removed, lower case.
std::string endpoint_key(std::string_view path) {
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return lower_ascii(path);
}

bool advertises(std::span<const std::string> endpoints, std::string_view a, std::string_view b) {
  return std::any_of(endpoints.begin(), endpoints.end(), [&](const std::string& endpoint) {
    std::string key = endpoint_key(endpoint);
    return key == a || key == b;
  });
}

std::string_view transport_label(CopilotTransport transport) {
  switch (transport) {
    case CopilotTransport::Responses:
      return "the requested Responses endpoint (codexCopilotApiFormat=openai_responses)";
    case CopilotTransport::ChatCompletions:
      return "the requested Chat Completions endpoint (codexCopilotApiFormat=openai_chat)";
    case CopilotTransport::Either:
      break;
  }
  return "a Responses or Chat Completions endpoint";
}

}  // namespace

std::optional<std::string_view> CopilotClassifier::classify_responses_item(const boost::json::value& item) const {
  return copilot_optimizer::classify_responses_request(item);
}

std::optional<std::string> CopilotClassifier::deterministic_interaction_id(std::string_view seed) const {
  return copilot_optimizer::deterministic_interaction_id(seed);
}

const CopilotClassifier& CopilotClassifier::standard() {
  static const CopilotClassifier instance;
  return instance;
}

std::expected<void, ProxyError> CopilotRequestContext::apply_headers(HeaderPairs& credential_headers,
                                                                     bool request_classification) const {
  if (request_id && !is_valid_header_value(*request_id)) {
    return std::unexpected(ProxyError::config("Invalid Copilot request ID"));
  }
  if (interaction_id && !is_valid_header_value(*interaction_id)) {
    return std::unexpected(ProxyError::config("Invalid Copilot interaction ID"));
  }
  for (auto& [name, value] : credential_headers) {
    std::string key = lower_ascii(name);
    if (key == "x-initiator") {
      if (request_classification) value = initiator;
    } else if (key == "x-request-id" || key == "x-agent-task-id") {
      if (request_id) value = *request_id;
    } else if (key == "x-interaction-type") {
      if (is_subagent) value = "conversation-subagent";
    }
  }
  if (interaction_id) credential_headers.emplace_back("x-interaction-id", *interaction_id);
  if (is_subagent) {
    logger()->info("[Copilot] 子代理请求: x-initiator=agent, x-interaction-type=conversation-subagent");
  }
  return {};
}

std::optional<CopilotRequestContext> codex_copilot_request_context(const CopilotContextOptions& options, bool applies,
                                                                   const boost::json::value& body,
                                                                   const CopilotClassifier& classifier) {
  if (!applies || !options.optimizer_enabled) return std::nullopt;
  CopilotRequestContext context;
  if (const auto* object = body.if_object()) {
    if (const auto* input = object->if_contains("input")) {
      std::optional<std::string_view> verdict;
      if (input->is_object()) {
        verdict = classifier.classify_responses_item(*input);
      } else if (input->is_array()) {
        const auto& items = input->get_array();
        for (auto it = items.rbegin(); it != items.rend() && !verdict; ++it) verdict = classifier.classify_responses_item(*it);
      }
      if (verdict) context.initiator = std::string(*verdict);
    }
  }
  if (options.session_id_client_provided) {
    context.interaction_id = classifier.deterministic_interaction_id(options.session_id);
  }
  return context;
}

std::string_view copilot_api_format_for_model(std::optional<std::string_view> vendor,
                                              std::span<const std::string> supported_endpoints) {
  if (vendor && iequals_ascii(*vendor, "openai")) return "openai_responses";
  if (vendor && iequals_ascii(*vendor, "anthropic")) {
    bool messages = std::any_of(supported_endpoints.begin(), supported_endpoints.end(), [](const std::string& e) {
      std::string_view path = e;
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      return path == "/v1/messages";
    });
    if (messages) return "anthropic";
  }
  bool responses = advertises(supported_endpoints, "/responses", "/v1/responses");
  bool chat = advertises(supported_endpoints, "/chat/completions", "/v1/chat/completions");
  return responses && !chat ? "openai_responses" : "openai_chat";
}

CopilotTransport copilot_transport_from_option(const std::optional<std::string>& codex_copilot_api_format) {
  if (codex_copilot_api_format == "openai_responses") return CopilotTransport::Responses;
  if (codex_copilot_api_format == "openai_chat") return CopilotTransport::ChatCompletions;
  return CopilotTransport::Either;
}

std::expected<std::pair<std::string, bool>, ProxyError> apply_codex_copilot_model(
    boost::json::value& body, const std::optional<CopilotModelResolution>& resolution, CopilotTransport requested) {
  if (!resolution) {
    std::string_view model = "<missing>";
    if (const auto* object = body.if_object()) {
      if (const auto* m = object->if_contains("model"); m && m->is_string()) model = m->get_string();
    }
    return std::unexpected(ProxyError::config(fmt::format(
        "GitHub Copilot model {} is unavailable for {} in this provider's catalogue", model, transport_label(requested))));
  }
  if (!resolution->endpoint) {
    return std::unexpected(ProxyError::config(
        fmt::format("GitHub Copilot model {} does not advertise {}", resolution->model_id, transport_label(requested))));
  }
  if (auto* object = body.if_object()) (*object)["model"] = resolution->model_id;
  return std::pair<std::string, bool>(*resolution->endpoint, resolution->is_chat_completions);
}

}  // namespace vevodaz::proxy::forwarder
