// RequestForwarder: carries one proxied request to the providers of its chain: each provider once,
// under its circuit breaker, with the known repairs resent to the same provider at most once each,
// and every outcome recorded in the server status, the provider's health and, after a failover,
// the tool's route.
//
//   RequestForwarder forwarder = context.create_forwarder(state);     // handler_context.h
//   auto result = co_await forwarder.forward_with_retry("POST", "/v1/messages", body, request.headers,
//                                                       {.header_cases = &request.header_cases},
//                                                       AppType::Claude, context.providers);
//   if (!result) co_return answer_with(result.error().error);         // a ForwardError
//   relay(std::move(result->response));    // keep result->connection_guard until relayed
//
// The loop (forward_with_retry): the classifier guard of the Claude tools, the adapter of the tool
// kind, then per provider: the attempt limit, the breaker (bypassed for a one-provider chain and
// for stacked requests), the Bedrock optimisers, one attempt (`forward`), and on failure the repair
// ladder (unsupported image, Codex compaction, opaque state, thinking signature, thinking budget)
// and the categorisation: retryable errors count against the provider and move on, the others end
// the request without blaming it. A stacked request (resolved through an aggregation stack) never
// touches the status, the breakers or the health rows.
//
// Outcomes: a success counts in the status and, in a detached task, in the provider's health (a
// half-open probe is recorded before the result is returned); a success from a provider other than
// the tool's current one is a failover, and a detached task moves the tool's route to it
// (`FailoverSwitchManager::try_switch`). Locks (status, current providers, the last outbound
// model) are held only for field updates, never across an await. The client's body is shared
// read-only by every attempt; the working body is copied only when an optimiser or a repair
// changes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/provider.h"
#include "engine/database/dao/feature_configs.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/adapter.h"
#include "engine/proxy/forwarder/original_header_cases.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/state.h"
#include "engine/proxy/upstream/hyper_client.h"

namespace vevodaz::proxy::forwarder {

// Everything the forwarder of one request is built from, as `RequestContext::create_forwarder`
// decided it. The state is a copy that shares every handle (router, status, current providers,
// failover manager, application handle).
struct ForwarderSettings {
  ProxyState state;
  std::string current_provider_id;
  std::string session_id;
  bool session_client_provided = false;
  database::CopilotOptimizerConfig copilot_optimizer_config;
  database::RectifierConfig rectifier_config;
  database::OptimizerConfig optimizer_config;
  database::PrivacyFilterConfig privacy_filter_config;
  bool is_stacked = false;
  bool auto_failover_enabled = false;
  // The chain is tried for at most this many providers: max_retries + 1 with failover, else 1.
  std::uint32_t max_provider_attempts = 1;
  // Seconds; 0 means no limit. Both 0 without failover.
  std::uint64_t first_byte_timeout_secs = 0;
  std::uint64_t non_streaming_timeout_secs = 0;
};

// The route a Codex or Grok Build Responses request took, reported by each attempt.
enum class CodexRoute : std::uint8_t {
  NativeResponses = 0,
  ChatCompletions = 1,
  AnthropicMessages = 2,
  NotApplicable = 3,  // any other tool kind or endpoint, or the attempt failed before routing
};

enum class ErrorCategory : std::uint8_t { Retryable, NonRetryable };

// The request's extension slots that an attempt reads.
struct RequestExtensions {
  // The letter case of the client's header names (borrowed; may be null).
  const OriginalHeaderCases* header_cases = nullptr;
};

// What the loop hands to one attempt, built once per provider and shared by its retries.
// Everything is borrowed from the loop and outlives the attempt.
struct AttemptContext {
  AppType app_type = AppType::Claude;
  std::string_view method;
  const Provider* provider = nullptr;
  std::string_view endpoint;  // path and query, e.g. "/v1/messages"
  const HeaderMap* headers = nullptr;
  RequestExtensions extensions;
  const ProviderAdapter* adapter = nullptr;
};

// A successful attempt: the checked answer, the upstream wire format the attempt chose (Claude
// adapter only) and the model it sent.
struct AttemptOutput {
  ProxyResponse response;
  std::optional<std::string> api_format;
  std::optional<std::string> outbound_model;
};

struct ForwardResult {
  Provider provider;
  ProxyResponse response;
  std::optional<std::string> api_format;
  std::optional<std::string> outbound_model;
  // Keep until the answer has been relayed: `active_connections` counts the request until then.
  std::optional<ActiveConnectionGuard> connection_guard;
  CodexRoute codex_route = CodexRoute::NotApplicable;
};

struct ForwardError {
  std::optional<Provider> provider;
  std::optional<std::string> outbound_model;
  ProxyError error;
};

using ForwardOutcome = std::expected<ForwardResult, ForwardError>;

class RequestForwarder {
 public:
  // `seams` are copied; the interim or installed ones unless a test passes its own.
  explicit RequestForwarder(ForwarderSettings settings, ForwarderSeams seams = ForwarderSeams::installed());
  RequestForwarder(const RequestForwarder&) = delete;
  RequestForwarder& operator=(const RequestForwarder&) = delete;

  // The loop (see the top of this file). `body` is read only and must stay valid, like `headers`,
  // `providers` and the extension slots, until the await completes. The forwarder must outlive the await;
  // the detached outcome tasks hold copies of what they need.
  [[nodiscard]] boost::asio::awaitable<ForwardOutcome> forward_with_retry(
      std::string_view method, std::string_view endpoint, const boost::json::value& body, const HeaderMap& headers,
      RequestExtensions extensions, AppType app_type, const std::vector<Provider>& providers);

  // One attempt on one provider: prepares, sends and checks; never retries. Writes `route` once
  // it knows it (it stays NotApplicable when an earlier stage fails). Defined in forward.cc.
  [[nodiscard]] boost::asio::awaitable<std::expected<AttemptOutput, ProxyError>> forward(
      const AttemptContext& context, const boost::json::value& body, CodexRoute& route);

  // The model text of the latest attempt's outbound request; none when unset.
  std::optional<std::string> last_outbound_model() const;
  void set_last_outbound_model(std::optional<std::string> model);

  // Retryable (try the next provider) or not (end the request): the official Codex provider and
  // an xAI sign-in's AuthError never retry; ForwardFailed, ConfigError, TransformError, Timeout
  // and AuthError do; UpstreamError does except for 400, 405, 406, 413, 414, 415, 422 and 501.
  static ErrorCategory categorize_proxy_error(const ProxyError& error, const Provider& provider,
                                              const CodexTranslation& codex);

  const ForwarderSettings& settings() const { return settings_; }
  const ForwarderSeams& seams() const { return seams_; }

 private:
  // The loop's state across providers and its steps, in the order the loop runs them.
  struct Loop;
  // One attempt's state and its stages, in the order `forward` runs them (forward.cc).
  struct Attempt;

  [[nodiscard]] boost::asio::awaitable<ForwardOutcome> forward_with_retry_inner(
      std::string_view method, std::string_view endpoint, const boost::json::value& body, const HeaderMap& headers,
      RequestExtensions extensions, AppType app_type, const std::vector<Provider>& providers);
  // One attempt through the test override when there is one, else `forward`.
  [[nodiscard]] boost::asio::awaitable<std::expected<AttemptOutput, ProxyError>> run_attempt(
      const AttemptContext& context, const boost::json::value& body, CodexRoute& route);

  // What a failed repair retry means: a connection failure, a timeout or a 5xx answer counts
  // against the provider and moves on (none; `loop` keeps the error); anything else ends the
  // request without blaming the provider (the error to return).
  [[nodiscard]] boost::asio::awaitable<std::optional<ForwardError>> handle_rectifier_retry_failure(
      ProxyError error, const Provider& provider, AppType app, std::string_view label, Loop& loop);

  // --- Outcomes ---
  [[nodiscard]] boost::asio::awaitable<ForwardResult> finish_success(AttemptOutput output, const Provider& provider,
                                                                     AppType app, bool half_open_probe,
                                                                     CodexRoute route);
  void record_failed_request(std::string message);
  ForwardError finish_neutral_failure(ProxyError error, const Provider& provider);
  [[nodiscard]] boost::asio::awaitable<void> record_provider_failure(std::string message, const Provider& provider,
                                                                     AppType app, const ProxyError& error);

  // --- one attempt (forward.cc) ---
  // The privacy filter on `body` at stage `label` ("client", "copilot", "override", "upstream");
  // the number of redactions (0 when the filter is off).
  std::size_t apply_privacy_filter(AppType app, boost::json::value& body, std::string_view label) const;
  // Media prevention for a text-only model, when the rectifier's media fallback is on.
  std::size_t apply_media_prevention(boost::json::value& body, const Provider& provider) const;
  // The overrides with their body part privacy-filtered (label "override") and no header part.
  LocalProxyRequestOverrides privacy_filtered_overrides(AppType app, const LocalProxyRequestOverrides& overrides) const;
  // Copilot: orphan tool results repaired, results merged when configured, then filtered ("copilot").
  void copilot_rewrite_tool_results(AppType app, boost::json::value& body) const;

  ForwarderSettings settings_;
  ForwarderSeams seams_;
  mutable std::mutex last_outbound_model_mutex_;
  std::optional<std::string> last_outbound_model_;  // guarded by last_outbound_model_mutex_
};

}  // namespace vevodaz::proxy::forwarder
