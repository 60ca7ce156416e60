// RequestContext: what a route handler fixes once per proxied request, right after it has parsed
// the body: the tool, the session, the tool's proxy configuration and the four feature records,
// the requested model, the provider chain with its first provider, and the start instant.
//
//   auto context = co_await RequestContext::create(state, body, request.headers, AppType::Codex,
//                                                  "Codex", "codex", stack_target);
//   if (!context) co_return std::unexpected(context.error());      // a ProxyError for the client
//   RequestForwarder forwarder = context->create_forwarder(state);   // this request's forwarder
//   ... context->provider = last_tried;                               // after a failed forward
//
// Chain rules. Aggregated request (a stack target): the member provider alone, failover off.
// Otherwise the tool's current provider (`mode::current::provider_in_use`; a read error counts as
// none) goes to the router: with failover on, the failover queue in queue order less the providers
// whose breaker refuses; with failover off, the current provider alone. A tool in aggregation mode
// with failover on gets its current provider alone and failover off, without consulting breakers.
// Failures: unreadable proxy configuration -> DatabaseError; no provider -> NoProvidersConfigured;
// every queued provider refused -> AllProvidersCircuitOpen; other router errors -> DatabaseError;
// an empty chain -> NoAvailableProvider. An unreadable feature record gives its defaults, silently.
//
// The configuration, the current provider, the aggregation mode and the failover queue come from
// the tool's snapshot (tool_snapshot.h): from memory while it is current, else read once on the
// blocking pool. No lock is held across an await. The context belongs to its request's task and
// is never shared; the forwarder gets copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/app_type.h"
#include "engine/core/provider.h"
#include "engine/database/dao/feature_configs.h"
#include "engine/database/dao/proxy_config.h"
#include "engine/mode/stack.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/session.h"
#include "engine/proxy/state.h"

namespace vevodaz::proxy {

class HeaderMap;

using database::AppProxyConfig;
using database::CopilotOptimizerConfig;
using database::OptimizerConfig;
using database::PrivacyFilterConfig;
using database::RectifierConfig;
using mode::stack::StackTarget;
using session::SessionIdSource;

// What the upstream forwarder of one request is built from (forwarder/forwarder.h).
using forwarder::ForwarderSettings;
using forwarder::RequestForwarder;

struct RequestContext {
  // The first provider of the chain (the member provider in aggregation); handlers replace it by
  // the provider last tried after a failed forward.
  Provider provider;
  // The tool's proxy configuration; `auto_failover_enabled` false for aggregated requests and
  // while the tool is in aggregation mode.
  AppProxyConfig config;
  // The chain, in the order the forwarder tries it.
  std::vector<Provider> providers;
  // The provider the tool is routed to; empty when there is none.
  std::string current_provider_id;
  std::string request_model;
  // Absent when built; the handlers store the model actually sent upstream.
  std::optional<std::string> upstream_model;
  std::string session_id;
  bool session_client_provided = false;
  CopilotOptimizerConfig copilot_optimizer_config;
  RectifierConfig rectifier_config;
  OptimizerConfig optimizer_config;
  PrivacyFilterConfig privacy_filter_config;
  // Taken first thing in `create` from the state's clock; latencies are measured from it.
  std::chrono::steady_clock::time_point start_time;
  std::string_view label;     // "Claude", "Claude Desktop", "Codex", "Grok Build" or "Gemini"
  std::string_view app_name;  // the tool kind's text name
  AppType app_type = AppType::Claude;
  bool is_stacked = false;

  // Builds the context as the header describes. `label` and `app_name` must be static texts.
  // Arguments are taken by reference and must stay valid until the await completes.
  [[nodiscard]] static boost::asio::awaitable<std::expected<RequestContext, ProxyError>> create(
      const ProxyState& state, const boost::json::value& body, const HeaderMap& headers, AppType app_type,
      std::string_view label, std::string_view app_name, const std::optional<StackTarget>& stack_target);

  // The forwarder's settings: with failover on, max_retries + 1 attempts and the first-byte and
  // non-streaming timeouts of `config` (the idle timeout is not passed); otherwise one attempt and
  // no timeouts, with a debug line saying the timeouts are bypassed.
  ForwarderSettings forwarder_settings(const ProxyState& state) const;
  // This request's forwarder, built from `forwarder_settings` with the installed seams.
  RequestForwarder create_forwarder(const ProxyState& state) const;

  // Gemini route: the model named in the path segment after the first "models" segment, cut at
  // its first "?" and then its first ":"; "unknown" when there is none or it is empty.
  RequestContext with_model_from_uri(std::string_view uri) &&;
};

}  // namespace vevodaz::proxy
