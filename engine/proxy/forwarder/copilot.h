// The per-request side of GitHub Copilot upstreams: the request context that overrides the
// sign-in manager's default Copilot headers, the wire format of a Claude-side request for a
// Copilot model, and the Copilot model and endpoint of a Codex request.
//
//   auto context = codex_copilot_request_context(options, applies, body, classifier);
//   if (context) VZ_TRY_VOID(context->apply_headers(auth_headers, options.request_classification));
//   auto format = copilot_api_format_for_model(model.vendor, model.supported_endpoints);
//   auto target = apply_codex_copilot_model(body, resolution, CopilotTransport::Either);
//
// Errors are ConfigError values; a failed `apply_headers` changes no header.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/headers.h"

namespace vevodaz::proxy::forwarder {

// The Copilot optimiser's verdicts the context needs (owned by the request rectifiers and
// filters). The defaults are that optimiser's rules for Responses input items and interaction ids.
class CopilotClassifier {
 public:
  virtual ~CopilotClassifier() = default;
  // "agent" for tool output items, "user" for user messages and unclassified items, none for
  // assistant/developer/system messages and call and reasoning items.
  virtual std::optional<std::string_view> classify_responses_item(const boost::json::value& item) const;
  // A stable id from a seed: SHA-256 of "interaction:" + seed, its first 16 bytes shaped as a
  // version-4 UUID, hyphenated; none for an empty seed.
  virtual std::optional<std::string> deterministic_interaction_id(std::string_view seed) const;

  // The optimiser's own rules above. Lives for the whole process.
  static const CopilotClassifier& standard();
};

struct CopilotRequestContext {
  std::optional<std::string> request_id;      // replaces "x-request-id" and "x-agent-task-id"
  std::optional<std::string> interaction_id;  // sent as "x-interaction-id"
  std::string initiator = "user";             // "user" or "agent"
  bool is_warmup = false;
  bool is_compact = false;
  bool is_subagent = false;

  // Overrides the defaults among `credential_headers` (the adapter's Copilot headers, changed in
  // place): "x-initiator" when `request_classification`, "x-request-id" and "x-agent-task-id"
  // with `request_id`, "x-interaction-type" for a sub-agent; appends "x-interaction-id".
  // ConfigError "Invalid Copilot request ID" / "Invalid Copilot interaction ID" for an id that is
  // not a valid header value, before anything changes.
  std::expected<void, ProxyError> apply_headers(HeaderPairs& credential_headers, bool request_classification) const;
};

// What the forwarder holds that a Codex request's context depends on.
struct CopilotContextOptions {
  bool optimizer_enabled = false;  // `enabled` of the forwarder's CopilotOptimizerConfig
  bool request_classification = false;
  std::string_view session_id;
  bool session_id_client_provided = false;
};

// The context of a Codex request to Copilot: none unless `applies` (Codex tool, Copilot upstream,
// a Codex Responses endpoint) and the optimiser is on. The initiator comes from the last input
// item with a verdict (an object "input" is asked directly; no verdict, or a string input, is
// "user"); the interaction id from the session id, only when the client supplied it.
std::optional<CopilotRequestContext> codex_copilot_request_context(const CopilotContextOptions& options, bool applies,
                                                                   const boost::json::value& body,
                                                                   const CopilotClassifier& classifier);

// The wire format of a Claude-side request for a Copilot model: "openai_responses" for vendor
// OpenAI; "anthropic" for vendor Anthropic advertising "/v1/messages"; else "openai_responses"
// when only Responses endpoints are advertised, "openai_chat" otherwise.
std::string_view copilot_api_format_for_model(std::optional<std::string_view> vendor,
                                              std::span<const std::string> supported_endpoints);

// What the Copilot sign-in manager's model lookup resolved for a request.
struct CopilotModelResolution {
  std::string model_id;
  std::optional<std::string> endpoint;  // the advertised endpoint path for the transport
  bool is_chat_completions = false;
};

// The transport a provider's `codexCopilotApiFormat` asks for.
enum class CopilotTransport { Either, Responses, ChatCompletions };
// "openai_responses" / "openai_chat"; anything else (or nothing) accepts either.
CopilotTransport copilot_transport_from_option(const std::optional<std::string>& codex_copilot_api_format);

// Puts the Copilot model id into the body's "model" and gives (endpoint path, is Chat
// Completions). ConfigError "GitHub Copilot model {} is unavailable for {} in this provider's
// catalogue" without a resolution, "GitHub Copilot model {} does not advertise {}" without an
// endpoint.
std::expected<std::pair<std::string, bool>, ProxyError> apply_codex_copilot_model(
    boost::json::value& body, const std::optional<CopilotModelResolution>& resolution, CopilotTransport requested);

}  // namespace vevodaz::proxy::forwarder
