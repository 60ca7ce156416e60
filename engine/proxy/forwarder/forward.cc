// One forwarding attempt: the client's request prepared for one provider, sent once and checked.
//
// The stages run in a fixed order, each a member of `RequestForwarder::Attempt` (below):
// locate the upstream, admit an official Codex login, map the model, the Copilot model and
// identity steps, the route, the Claude wire format, rectify for it, plan the URL, the self-loop
// guard, translate for the upstream's format, the Codex repairs, finalise the body (private
// members and key order, overrides, the last filter), credentials, headers, body bytes, send. A
// stage that fails ends the attempt and nothing later runs, so a refusal never reaches the
// upstream. The client's body is copied once, at model mapping, and serialised once; every later
// stage works on that copy in place.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "engine/core/app_type.h"
#include "engine/core/log.h"
#include "engine/core/provider_kind.h"
#include "engine/core/provider_meta.h"
#include "engine/core/redact.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/forwarder/admission.h"
#include "engine/proxy/forwarder/diagnostics.h"
#include "engine/proxy/forwarder/endpoint.h"
#include "engine/proxy/forwarder/forward_self_loop.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/claude_gemini/url.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/forwarder/managed_auth.h"
#include "engine/proxy/forwarder/opencode.h"
#include "engine/proxy/privacy_filter/labels.h"
#include "engine/proxy/forwarder/request_body.h"
#include "engine/proxy/forwarder/send.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/json_arena.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/model_mapper/model_mapper.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/codex_chat/reasoning.h"
#include "engine/proxy/providers/url_hosts.h"
#include "engine/proxy/session.h"
#include "engine/settings/accessors.h"
#include "engine/settings/store.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tray/texts/tray_texts.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder");
  return l;
}

// The "max_tokens" of a Codex request translated to Anthropic Messages without a positive
// "max_output_tokens".
constexpr std::uint32_t kCodexAnthropicDefaultMaxTokens = 32000;

std::optional<std::string> string_member(const json::value& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto* member = value.as_object().if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

std::optional<std::string> nonempty_model(const json::value& body) {
  auto model = string_member(body, "model");
  if (model && model->empty()) return std::nullopt;
  return model;
}

void set_model(json::value& body, std::string_view model) {
  if (body.is_object()) body.as_object()["model"] = model;
}

// The first block of an attempt's arena; later blocks double, so a large body takes a handful.
constexpr std::size_t kAttemptArenaFirstBlock = 8 * 1024;

// `body = std::move(next)` keeps the storage `body` has and so copies `next` whole when theirs
// differs (the client's body may live on the request's arena while a translation builds on the
// default storage); this takes `next` as it is, storage included.
void take_value(json::value& body, json::value&& next) noexcept {
  std::destroy_at(&body);
  std::construct_at(&body, std::move(next));
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The Copilot optimiser's session seed, from the body as the client sent it.
std::string copilot_session_seed(const json::value& client_body, const HeaderMap& client_headers) {
  if (client_body.is_object()) {
    if (const auto* metadata = client_body.as_object().if_contains("metadata"); metadata && metadata->is_object()) {
      const auto user_id = string_member(*metadata, "user_id");
      if (user_id) {
        if (auto session = session::parse_session_from_user_id(*user_id)) return *session;
      }
      if (auto session_id = string_member(*metadata, "session_id"); session_id && !session_id->empty()) {
        return *session_id;
      }
      if (user_id && !user_id->empty()) return *user_id;
    }
  }
  if (auto header = client_headers.get("x-session-id"); header && is_readable_header_text(*header)) {
    return std::string(*header);
  }
  return {};
}

ProxyError copilot_capability_error(const CopilotSignInError& error, std::string_view model) {
  std::string text = fmt::format("Failed to resolve GitHub Copilot capabilities for model {}: {}", model, error.text);
  switch (error.kind) {
    case CopilotSignInError::Kind::Auth: return ProxyError::auth(std::move(text));
    case CopilotSignInError::Kind::Network: return ProxyError::forward_failed(std::move(text));
    case CopilotSignInError::Kind::Config: break;
  }
  return ProxyError::config(std::move(text));
}

// The Copilot account of a step: the bound one, else the default after the migration; none when
// there is no default account (or the migration failed, which `strict` reports).
boost::asio::awaitable<std::optional<std::string>> copilot_account(const SignInManagers& sign_in,
                                                                   const Provider& provider) {
  if (provider.meta) {
    if (auto bound = provider.meta->managed_account_id_for("github_copilot")) co_return bound;
  }
  auto migrated = co_await sign_in.copilot_ensure_migration_for_default();
  if (!migrated) co_return std::nullopt;
  co_return co_await sign_in.copilot_resolve_default_account_id();
}

settings::CodexQuotaProtection read_quota_record() { return settings::codex_quota_protection(); }

bool is_translated_format(std::string_view format) {
  return format == "openai_chat" || format == "openai_responses" || format == "gemini_native";
}

}  // namespace

std::size_t RequestForwarder::apply_privacy_filter(AppType app, json::value& body, std::string_view label) const {
  const auto& config = settings_.privacy_filter_config;
  if (!config.enabled) return 0;
  const auto& labels = privacy_filter::RedactionLabels::for_language(tray::tray_language()).texts;
  const std::size_t count = seams_.rectifiers->redact_privacy(body, labels, config.filter_tool_results);
  if (count > 0) {
    logger()->info("[{}] Privacy filter redacted {} item(s) in {} body, session: {}", as_str(app), count, label,
                   settings_.session_id);
  }
  return count;
}

std::size_t RequestForwarder::apply_media_prevention(json::value& body, const Provider& provider) const {
  const auto& rectifier = settings_.rectifier_config;
  if (!rectifier.enabled || !rectifier.request_media_fallback) return 0;
  const std::size_t count =
      seams_.rectifiers->replace_images_for_text_only_model(body, provider, rectifier.request_media_heuristic);
  if (count > 0) {
    logger()->info("[Media] Replaced {} unsupported media block(s) for provider={}, model={}", count, provider.name,
                   string_member(body, "model").value_or(""));
  }
  return count;
}

LocalProxyRequestOverrides RequestForwarder::privacy_filtered_overrides(
    AppType app, const LocalProxyRequestOverrides& overrides) const {
  LocalProxyRequestOverrides filtered;
  filtered.body = overrides.body;
  if (filtered.body) apply_privacy_filter(app, *filtered.body, "override");
  return filtered;
}

void RequestForwarder::copilot_rewrite_tool_results(AppType app, json::value& body) const {
  seams_.rectifiers->copilot_sanitize_orphan_tool_results(body);
  if (settings_.copilot_optimizer_config.tool_result_merging) seams_.rectifiers->copilot_merge_tool_results(body);
  apply_privacy_filter(app, body, "copilot");
}

// The state of one attempt, filled by its stages in the order `forward` runs them. A synchronous
// stage returns `Stage`: an error ends the attempt and no later stage runs. A stage that asks a
// sign-in manager or the login check is a coroutine and is entered only where it has something to
// ask; the awaits every attempt makes (the self-loop check, the managed credential, the send) stay
// in `forward`. No stage holds a lock across an await: the only lock taken is the server status's,
// for one read in `listen_address`, and the last outbound model's, for each of its field updates.
struct RequestForwarder::Attempt {
  using Stage = std::expected<void, ProxyError>;

  Attempt(RequestForwarder& forwarder, const AttemptContext& attempt, const json::value& client, CodexRoute& out)
      : self(forwarder),
        settings(forwarder.settings_),
        context(attempt),
        client_body(client),
        route(out),
        app(attempt.app_type),
        provider(*attempt.provider),
        adapter(*attempt.adapter),
        client_headers(*attempt.headers),
        endpoint(attempt.endpoint),
        codex(*forwarder.seams_.codex),
        claude(*forwarder.seams_.claude),
        hooks(*forwarder.seams_.rectifiers),
        timer(forwarder.seams_.timer ? *forwarder.seams_.timer : Timer::system()),
        copilot_config(settings.copilot_optimizer_config),
        stacked(settings.is_stacked),
        client_session(settings.session_client_provided ? std::optional<std::string>(settings.session_id)
                                                        : std::nullopt),
        // The sign-in managers are reached through the desktop application: without it, none.
        sign_in(settings.state.app_handle ? forwarder.seams_.sign_in.get() : nullptr),
        meta(provider.meta ? *provider.meta : no_meta),
        claude_adapter(adapter.name() == "Claude"),
        codex_tool(app == AppType::Codex),
        codex_family(codex_tool || app == AppType::GrokBuild),
        kind(ProviderKind::of(provider)),
        full_url(meta.is_full_url.value_or(false) && !provider.is_codex_oauth() && !provider.is_xai_oauth() &&
                 kind != ProviderKind::GithubCopilot),
        stacked_codex(stacked && codex_tool) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // --- the stages, in order ---
  Stage locate_upstream();
  boost::asio::awaitable<Stage> admit_official_login();
  Stage map_model();
  boost::asio::awaitable<void> resolve_copilot_live_model();
  void strip_context_suffix();
  void copilot_identity();
  boost::asio::awaitable<Stage> resolve_codex_on_copilot();
  void settle_route();
  boost::asio::awaitable<void> resolve_copilot_api_host();
  boost::asio::awaitable<void> resolve_copilot_api_format();
  void rectify_for_format();
  Stage plan_url();
  ListenAddress listen_address() const;
  Stage translate();
  Stage translate_codex_chat();
  Stage translate_codex_anthropic();
  Stage translate_claude();
  Stage repair_codex_request();
  void finalize_body();
  void take_credential(ManagedCredential&& managed);
  Stage build_headers();
  Stage serialize_body();
  void log_request();
  AttemptSend send_request();
  SuccessCheckSettings check_settings() const;

  // --- what the attempt works with (borrowed) ---
  RequestForwarder& self;
  const ForwarderSettings& settings;
  const AttemptContext& context;
  const json::value& client_body;
  CodexRoute& route;
  const AppType app;
  const Provider& provider;
  const ProviderAdapter& adapter;
  const HeaderMap& client_headers;
  const std::string_view endpoint;
  const CodexTranslation& codex;
  const ClaudeTranslation& claude;
  const RectifierHooks& hooks;
  const Timer& timer;
  const database::CopilotOptimizerConfig& copilot_config;
  const bool stacked;
  const std::optional<std::string> client_session;
  const SignInManagers* const sign_in;
  const ProviderMeta no_meta;
  const ProviderMeta& meta;
  const bool claude_adapter;
  const bool codex_tool;
  const bool codex_family;
  const ProviderKind kind;
  const bool full_url;
  const bool stacked_codex;

  // --- what the stages decide ---
  // locate_upstream
  std::string base_url;
  bool is_copilot = false;
  bool responses_endpoint = false;
  bool codex_chat = false;
  bool codex_to_anthropic = false;
  bool codex_official = false;
  // admit_official_login
  std::optional<std::string> quota_token;
  // map_model: the attempt's own copy of the body, on an arena of the attempt's own (what the
  // translation builds from it lands there too); the client's stays as it came. Let go once the
  // body bytes are written, so the tree is not held while the upstream answers.
  json::value body;
  bool copilot_codex_responses = false;
  bool copilot_claude = false;
  std::optional<std::string> opencode_fingerprint;
  // copilot_identity
  std::optional<CopilotRequestContext> copilot_context;
  // resolve_codex_on_copilot
  std::optional<std::string> copilot_target_path;
  // the Claude wire format
  std::optional<std::string> api_format;
  // plan_url
  bool needs_transform = false;
  bool impersonate_claude_code = false;
  std::string upstream_url;
  std::string upstream_endpoint;
  // the model sent, once known
  std::optional<std::string> outbound_model;
  // translate
  bool context_1m = false;
  // finalize_body
  bool is_streaming = false;
  bool force_identity_encoding = false;
  // credentials and headers
  std::optional<AuthInfo> credential;
  std::optional<std::string> chatgpt_account_id;
  bool chatgpt_token = false;
  HeaderMap headers;
  std::string body_bytes;
  bool preserve_exact_header_case = false;
  std::string log_url;
  std::optional<json::value> opaque_request_body;
};

boost::asio::awaitable<std::expected<AttemptOutput, ProxyError>> RequestForwarder::forward(
    const AttemptContext& context, const json::value& client_body, CodexRoute& route) {
  using Failure = std::unexpected<ProxyError>;
  Attempt a(*this, context, client_body, route);

  // A fresh attempt reports no outbound model until it has one.
  set_last_outbound_model(std::nullopt);
  if (auto located = a.locate_upstream(); !located) co_return Failure(std::move(located).error());
  if (a.codex_official) {
    if (auto admitted = co_await a.admit_official_login(); !admitted) co_return Failure(std::move(admitted).error());
  }
  if (auto mapped = a.map_model(); !mapped) co_return Failure(std::move(mapped).error());
  if (a.copilot_claude) {
    co_await a.resolve_copilot_live_model();
  } else {
    a.strip_context_suffix();
  }
  a.copilot_identity();
  if (a.copilot_codex_responses) {
    auto resolved = co_await a.resolve_codex_on_copilot();
    if (!resolved) co_return Failure(std::move(resolved).error());
  }
  a.settle_route();
  if (a.is_copilot && !a.full_url && a.sign_in != nullptr) co_await a.resolve_copilot_api_host();
  if (a.claude_adapter) {
    if (a.is_copilot) {
      co_await a.resolve_copilot_api_format();
    } else {
      a.api_format = a.claude.get_claude_api_format(a.provider);
    }
  }
  a.rectify_for_format();
  if (auto planned = a.plan_url(); !planned) co_return Failure(std::move(planned).error());

  // Never to our own listener.
  const ListenAddress listener = a.listen_address();
  auto own_listener = co_await check_not_own_listener(a.upstream_url, listener, a.timer);
  if (!own_listener) co_return Failure(std::move(own_listener).error());

  a.outbound_model = nonempty_model(a.body);
  set_last_outbound_model(a.outbound_model);
  if (auto translated = a.translate(); !translated) co_return Failure(std::move(translated).error());
  if (auto repaired = a.repair_codex_request(); !repaired) co_return Failure(std::move(repaired).error());
  a.finalize_body();

  // Credentials, with a signed-in account's token where the provider has no key of its own.
  a.credential = a.adapter.extract_auth(a.provider);
  if (a.credential) {
    auto managed = co_await resolve_managed_credential(*a.credential, a.provider, a.sign_in);
    if (!managed) co_return Failure(std::move(managed).error());
    a.take_credential(std::move(*managed));
  }
  if (auto built = a.build_headers(); !built) co_return Failure(std::move(built).error());
  if (auto written = a.serialize_body(); !written) co_return Failure(std::move(written).error());
  a.log_request();
  // Only the bytes go upstream: the tree and its arena go now (a copy kept for a rejection's
  // check keeps the arena alive with it).
  take_value(a.body, json::value());

  // Send and check the answer.
  const AttemptSend send = a.send_request();
  const SuccessCheckSettings check = a.check_settings();
  const UpstreamClients& clients = seams_.clients ? *seams_.clients : UpstreamClients::real();
  auto answer = co_await send_attempt(send, check, clients);
  if (!answer) co_return Failure(std::move(answer).error());
  co_return AttemptOutput{.response = std::move(*answer),
                          .api_format = std::move(a.api_format),
                          .outbound_model = std::move(a.outbound_model)};
}

// Where the provider lives, and the routes this request can take. Copilot is recognised by its
// type or by a base URL whose host really is the Copilot API (never by the domain text appearing
// anywhere in the URL).
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::locate_upstream() {
  auto extracted_base = adapter.extract_base_url(provider);
  if (!extracted_base) return std::unexpected(std::move(extracted_base).error());
  base_url = std::move(*extracted_base);
  is_copilot = meta.provider_type == std::optional<std::string>("github_copilot") ||
               (!codex_tool && is_copilot_api_url(base_url));
  responses_endpoint = codex.is_codex_responses_endpoint(endpoint);
  codex_chat = codex_family && responses_endpoint && codex.codex_provider_uses_chat_completions(provider);
  codex_to_anthropic = codex_family && codex.should_convert_codex_responses_to_anthropic(provider, endpoint);
  codex_official = codex_tool && codex.is_codex_official_provider(provider);
  return {};
}

// The official Codex route admits only the bound login with quota left. Awaits the login check.
boost::asio::awaitable<RequestForwarder::Attempt::Stage> RequestForwarder::Attempt::admit_official_login() {
  AdmissionInput admission{
      .client_headers = &client_headers,
      .provider = &provider,
      .method = context.method,
      .body = &client_body,
      .sign_in = sign_in,
      .official_login_paused = vevodaz::settings::codex_proxy_without_official_login(),
      .hooks = &hooks,
      .usage = self.seams_.usage.get(),
      .timer = &timer,
      .now_unix = std::chrono::duration_cast<std::chrono::seconds>(
                      settings.state.clock->utc_now().time_since_epoch())
                      .count(),
      .live_auth_matches = {},
      .quota_record = read_quota_record,
  };
  auto admitted = co_await codex_official_admission(admission);
  if (!admitted) co_return std::unexpected(std::move(admitted).error());
  quota_token = std::move(*admitted);
  co_return Stage{};
}

// The attempt's copy of the body with the provider's own model (a stacked request keeps the
// member model the handler chose), privacy-filtered as the client sent it; the OpenCode
// conversation fingerprint when the client named no session of its own.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::map_model() {
  take_value(body, json::value(client_body, arena_storage(kAttemptArenaFirstBlock)));
  if (app == AppType::ClaudeDesktop) {
    if (!stacked) {
      auto mapped = claude_desktop_config::map_proxy_request_model(std::move(body), provider);
      if (!mapped) return std::unexpected(ProxyError::invalid_request(mapped.error().to_string()));
      take_value(body, std::move(*mapped));
    } else {
      take_value(body, claude_desktop_config::normalize_upstream_request(std::move(body), provider));
    }
  } else if (!stacked) {
    take_value(body, model_mapper::apply_model_mapping(std::move(body), provider).body);
    if (settings.auto_failover_enabled && codex_tool && !CodexStandaloneEndpoint::from_effective_endpoint(endpoint)) {
      take_value(body, model_mapper::map_codex_failover_model(std::move(body), provider));
    }
  }

  self.apply_privacy_filter(app, body, "client");

  copilot_codex_responses = codex_tool && is_copilot && responses_endpoint;
  copilot_claude = is_copilot && !codex_tool;
  const std::optional<std::string> base_authority = upstream_authority(base_url);
  if (!settings.session_client_provided && !client_headers.contains(kOpenCodeSessionHeader) &&
      !native_session_header(client_headers) && is_opencode_upstream(base_authority)) {
    opencode_fingerprint = conversation_fingerprint(body);
  }

  if (app == AppType::GrokBuild) codex.apply_codex_upstream_model(provider, body);
  return {};
}

// Copilot from a Claude tool: the model name the account's live model list knows, then without
// the context suffix. Awaits the sign-in manager when there is one and the body names a model.
boost::asio::awaitable<void> RequestForwarder::Attempt::resolve_copilot_live_model() {
  hooks.apply_copilot_model_normalization(body);
  if (auto model = string_member(body, "model"); model && sign_in != nullptr) {
    auto account = co_await copilot_account(*sign_in, provider);
    std::expected<std::optional<std::string>, std::string> matched =
        std::unexpected(std::string("no GitHub Copilot account"));
    if (account) matched = co_await sign_in->copilot_live_model_match(*account, *model);
    if (!matched) {
      logger()->debug("[Copilot] live model list unavailable, skip resolution: {}", matched.error());
    } else if (*matched && **matched != *model) {
      logger()->info("[Copilot] live-model resolve: {} → {}", *model, **matched);
      set_model(body, **matched);
    }
  }
  take_value(body, model_mapper::strip_one_m_suffix_for_upstream_from_body(std::move(body)));
}

// Any other route: the model without its context suffix, unless a later stage decides the name.
void RequestForwarder::Attempt::strip_context_suffix() {
  if (!copilot_codex_responses && !codex_to_anthropic) {
    take_value(body, model_mapper::strip_one_m_suffix_for_upstream_from_body(std::move(body)));
  }
}

// Copilot request identity and classification.
void RequestForwarder::Attempt::copilot_identity() {
  if (copilot_claude && copilot_config.enabled) {
    const bool has_beta = client_headers.contains("anthropic-beta");
    const CopilotClassification classification = hooks.classify_copilot_request(
        body, has_beta, copilot_config.compact_detection, copilot_config.subagent_detection);
    logger()->debug("[Copilot] 优化器分类: initiator={}, is_warmup={}, is_compact={}, is_subagent={}",
                    classification.initiator, classification.is_warmup, classification.is_compact,
                    classification.is_subagent);
    self.copilot_rewrite_tool_results(app, body);
    if (copilot_config.warmup_downgrade && classification.is_warmup) {
      logger()->info("[Copilot] Warmup 请求降级到模型: {}", copilot_config.warmup_model);
      set_model(body, copilot_config.warmup_model);
    }
    const std::string seed = copilot_session_seed(client_body, client_headers);
    CopilotRequestContext built;
    if (copilot_config.deterministic_request_id) built.request_id = hooks.copilot_deterministic_request_id(body, seed);
    built.interaction_id = CopilotClassifier::standard().deterministic_interaction_id(seed);
    built.initiator = classification.initiator;
    built.is_warmup = classification.is_warmup;
    built.is_compact = classification.is_compact;
    built.is_subagent = classification.is_subagent;
    copilot_context = std::move(built);
  } else {
    const CopilotContextOptions options{.optimizer_enabled = copilot_config.enabled,
                                        .request_classification = copilot_config.request_classification,
                                        .session_id = settings.session_id,
                                        .session_id_client_provided = settings.session_client_provided};
    copilot_context =
        codex_copilot_request_context(options, copilot_codex_responses, body, CopilotClassifier::standard());
  }
}

// Codex on Copilot: what the model can do decides the path and the wire format. Awaits the
// sign-in manager.
boost::asio::awaitable<RequestForwarder::Attempt::Stage> RequestForwarder::Attempt::resolve_codex_on_copilot() {
  const CopilotTransport transport = copilot_transport_from_option(meta.codex_copilot_api_format);
  const std::string model(trim(string_member(body, "model").value_or("")));
  if (model.empty()) {
    co_return std::unexpected(ProxyError::invalid_request("Codex Copilot requests require a non-empty string model"));
  }
  if (sign_in == nullptr) {
    co_return std::unexpected(ProxyError::config(
        fmt::format("GitHub Copilot capabilities for model {} cannot be resolved: AppHandle unavailable", model)));
  }
  auto account = co_await copilot_account(*sign_in, provider);
  if (!account) {
    const CopilotSignInError missing{CopilotSignInError::Kind::Auth, "GitHub 令牌无效或已过期"};
    co_return std::unexpected(copilot_capability_error(missing, model));
  }
  auto resolution = co_await sign_in->copilot_resolve_model(*account, model, transport);
  if (!resolution) co_return std::unexpected(copilot_capability_error(resolution.error(), model));
  auto applied = apply_codex_copilot_model(body, *resolution, transport);
  if (!applied) co_return std::unexpected(std::move(applied).error());
  copilot_target_path = std::move(applied->first);
  codex_chat = applied->second;
  codex_to_anthropic = false;
  co_return Stage{};
}

// The route a Codex or Grok Build Responses request takes, reported to the loop.
void RequestForwarder::Attempt::settle_route() {
  if (codex_family && responses_endpoint) {
    route = codex_to_anthropic ? CodexRoute::AnthropicMessages
            : codex_chat       ? CodexRoute::ChatCompletions
                               : CodexRoute::NativeResponses;
  } else {
    route = CodexRoute::NotApplicable;
  }
}

// The account's own Copilot API host. Awaits the sign-in manager.
boost::asio::awaitable<void> RequestForwarder::Attempt::resolve_copilot_api_host() {
  std::optional<std::string> api_endpoint;
  std::optional<std::string> bound = meta.managed_account_id_for("github_copilot");
  if (bound) {
    auto asked = co_await sign_in->copilot_api_endpoint(*bound);
    if (asked) api_endpoint = std::move(*asked);
  } else {
    (void)co_await sign_in->copilot_ensure_migration_for_default();
    auto fallback = co_await sign_in->copilot_resolve_default_account_id();
    if (fallback) {
      auto asked = co_await sign_in->copilot_api_endpoint(*fallback);
      if (asked) api_endpoint = std::move(*asked);
    } else {
      api_endpoint = "https://api." + std::string(kCopilotApiDomain);
    }
  }
  if (api_endpoint && *api_endpoint != base_url) {
    logger()->debug("[Copilot] 使用动态 API endpoint: {} (原: {})", *api_endpoint, base_url);
    base_url = std::move(*api_endpoint);
  }
}

// The upstream wire format of a Claude request on Copilot: from the model's vendor and endpoints,
// chat/completions when they are unknown. Awaits the sign-in manager when there is one.
boost::asio::awaitable<void> RequestForwarder::Attempt::resolve_copilot_api_format() {
  std::optional<CopilotModelRecord> record;
  if (auto model = string_member(body, "model")) {
    if (sign_in == nullptr) {
      logger()->debug("[Copilot] AppHandle unavailable, fallback to chat/completions");
    } else {
      auto account = co_await copilot_account(*sign_in, provider);
      std::expected<std::optional<CopilotModelRecord>, std::string> asked = std::optional<CopilotModelRecord>{};
      if (account) asked = co_await sign_in->copilot_model_record(*account, *model);
      if (!asked) {
        logger()->warn("[Copilot] Failed to resolve model vendor for {}, fallback to chat/completions: {}", *model,
                       asked.error());
      } else if (!*asked) {
        logger()->debug("[Copilot] Model vendor unavailable for {}, fallback to chat/completions", *model);
      } else {
        record = std::move(**asked);
      }
    }
  }
  const std::vector<std::string> no_endpoints;
  api_format = std::string(copilot_api_format_for_model(record ? record->vendor : std::nullopt,
                                                        record ? record->supported_endpoints : no_endpoints));
}

// A Claude request made fit for its wire format before translation.
void RequestForwarder::Attempt::rectify_for_format() {
  if (claude_adapter && api_format) {
    if (copilot_claude && copilot_config.enabled && copilot_config.strip_thinking &&
        claude.api_format_needs_transform(*api_format)) {
      hooks.copilot_strip_thinking_blocks(body);
    }
    claude.normalize_anthropic_messages_for_provider(body, provider, *api_format);
    self.apply_media_prevention(body, provider);
  }
}

// Whether the body is translated, and the upstream URL.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::plan_url() {
  needs_transform = api_format ? is_translated_format(*api_format) : adapter.needs_transform(provider);
  impersonate_claude_code = codex_to_anthropic && meta.impersonate_claude_code.value_or(false);

  UrlPlanInput url_input{
      .endpoint = endpoint,
      .base_url = base_url,
      .body = &body,
      .codex_tool = codex_tool,
      .copilot_target_path = copilot_target_path ? std::optional<std::string_view>(*copilot_target_path) : std::nullopt,
      .codex_to_chat = codex_chat,
      .codex_to_anthropic = codex_to_anthropic,
      .claude_adapter = claude_adapter,
      .api_format = api_format ? std::optional<std::string_view>(*api_format) : std::nullopt,
      .adapter_needs_transform = needs_transform,
      .is_copilot = is_copilot,
      .full_url_mode = full_url,
      .build_url = [this](std::string_view base, std::string_view path) { return adapter.build_url(base, path); },
      .gemini_native_url = [](std::string_view base, std::string_view path, bool full) {
        return gemini_url::resolve_gemini_native_url(base, path, full);
      },
  };
  auto planned = plan_upstream_url(url_input);
  if (!planned) return std::unexpected(std::move(planned).error());
  upstream_url = std::move(planned->url);
  upstream_endpoint = std::move(planned->rewritten.endpoint);
  return {};
}

// The address our own listener has (running) or will have (configured). Takes the status lock
// for one read.
ListenAddress RequestForwarder::Attempt::listen_address() const {
  ListenAddress listener;
  settings.state.status->with([&](const ProxyStatus& status) {
    if (status.running) listener = ListenAddress{status.address, status.port};
  });
  if (listener.port == 0 && settings.state.config) {
    const ProxyConfig config = settings.state.config->get();
    listener = ListenAddress{config.listen_address, config.listen_port};
  }
  return listener;
}

// The body in the upstream's wire format.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::translate() {
  if (codex_chat) return translate_codex_chat();
  if (codex_to_anthropic) return translate_codex_anthropic();
  if (!needs_transform) return {};  // sent in the client's own format
  if (!claude_adapter) {
    auto translated = adapter.transform_request(std::move(body), provider);
    if (!translated) return std::unexpected(std::move(translated).error());
    take_value(body, std::move(*translated));
    return {};
  }
  return translate_claude();
}

// A Codex Responses request to a Chat Completions upstream, with the tool history it dropped.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::translate_codex_chat() {
  const std::optional<std::string> prompt_cache_key = string_member(body, "prompt_cache_key");
  const std::string_view history_scope = client_session ? std::string_view(*client_session) : std::string_view();
  const std::size_t restored = codex.restore_chat_history(body, settings.state.codex_chat_history.get(), history_scope);
  if (restored > 0) {
    logger()->debug("[Codex] Restored or enriched {} cached function call item(s) for Chat upstream", restored);
  }
  if (!stacked && !copilot_codex_responses) codex.apply_codex_chat_upstream_model(provider, body);
  const std::optional<CodexChatReasoningConfig> reasoning =
      providers::codex::resolve_codex_chat_reasoning_config(provider, body);
  auto chat = codex.responses_to_chat_completions(std::move(body), reasoning, !providers::is_mistral_api(base_url));
  if (!chat) return std::unexpected(std::move(chat).error());
  take_value(body, std::move(*chat));
  if (const std::size_t filled = codex.fill_gemini_thought_signature_fallback(body); filled > 0) {
    logger()->debug("[Codex] Filled {} missing Gemini thought signature(s) with the skip placeholder", filled);
  }
  codex.inject_codex_chat_prompt_cache_key(provider, body, prompt_cache_key, client_session);
  return {};
}

// A Codex Responses request to an Anthropic Messages upstream.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::translate_codex_anthropic() {
  if (!stacked) codex.apply_codex_upstream_model(provider, body);
  if (meta.max_output_tokens && *meta.max_output_tokens != 0 && body.is_object()) {
    body.as_object()["max_output_tokens"] = *meta.max_output_tokens;
  }
  auto anthropic = codex.responses_request_to_anthropic(std::move(body), kCodexAnthropicDefaultMaxTokens);
  if (!anthropic) return std::unexpected(std::move(anthropic).error());
  take_value(body, std::move(*anthropic));
  if (auto model = string_member(body, "model")) {
    const std::string_view stripped = model_mapper::strip_one_m_suffix_for_upstream(*model);
    if (stripped.size() != model->size()) {
      set_model(body, stripped);
      context_1m = true;
    }
  }
  if (impersonate_claude_code) prepend_claude_code_system_prompt(body);
  const database::OptimizerConfig inject{
      .enabled = true, .thinking_optimizer = false, .cache_injection = settings.optimizer_config.cache_injection};
  hooks.cache_inject(body, inject);
  return {};
}

// A Claude request to a Chat, Responses or Gemini upstream.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::translate_claude() {
  const std::string format = api_format ? *api_format : claude.get_claude_api_format(provider);
  if (is_translated_format(format)) {
    claude.make_default_adaptive_thinking_explicit(body, string_member(client_body, "model").value_or(""));
  }
  auto translated = claude.transform_for_api_format(std::move(body), provider, format, client_session,
                                                    settings.state.gemini_shadow.get());
  if (!translated) return std::unexpected(std::move(translated).error());
  take_value(body, std::move(*translated));
  return {};
}

// Codex Responses repairs, then media prevention for a text-only model.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::repair_codex_request() {
  if (codex_tool && !codex_chat && !codex_to_anthropic) {
    if (codex_official) {
      if (codex.scrub_vevodaz_state_for_official(body)) {
        logger()->debug("[Codex] Scrubbed third-party turn state before the official upstream (provider={})",
                        provider.id);
      }
    } else {
      if (codex.prepare_native_third_party_request(body)) {
        logger()->debug("[Codex] Rewrote compaction items for a native Responses upstream (provider={})", provider.id);
      }
      if (codex.repair_tool_history_for(base_url, body)) {
        logger()->debug("[Codex] Reordered assistant messages inside tool-call groups (provider={})", provider.id);
      }
      if (const std::size_t merged = codex.dedupe_duplicate_argument_keys(body); merged > 0) {
        logger()->debug(
            "[Codex] Merged repeated JSON keys in {} replayed function_call argument object(s) (provider={})", merged,
            provider.id);
      }
    }
  }
  if (codex_family && !codex_chat && !codex_to_anthropic &&
      (kind != ProviderKind::GithubCopilot || copilot_codex_responses)) {
    const CodexResponsesSanitizers& sanitizers =
        self.seams_.sanitizers ? *self.seams_.sanitizers : CodexResponsesSanitizers::interim();
    auto compat = apply_native_responses_request_compat(provider, body, stacked, sanitizers);
    if (!compat) return std::unexpected(std::move(compat).error());
  }
  if (should_strip_codex_openai_only_fields(app, provider, codex_chat, codex_to_anthropic) &&
      codex.strip_codex_openai_only_request_fields(body)) {
    logger()->debug("[Codex] Dropped OpenAI-only request fields for a third-party upstream (provider={})", provider.id);
  }
  if (stacked_codex && !codex_chat && !codex_to_anthropic) {
    const auto model = string_member(body, "model");
    if (providers::codex::codex_stack_upstream_rejects_web_search(
            provider, model ? std::optional<std::string_view>(*model) : std::nullopt) &&
        codex.strip_codex_hosted_web_search(body)) {
      logger()->debug("[Codex] Dropped hosted web_search for a stacked model (provider={})", provider.id);
    }
  }
  // Moonshot and Kimi Chat upstreams want "$ref" siblings inside "allOf".
  if (codex_chat && providers::is_moonshot_api(base_url)) {
    if (const std::size_t wrapped = codex.wrap_ref_siblings_in_chat_tools(body); wrapped > 0) {
      logger()->debug("[Codex] Moved `$ref` siblings into allOf for {} tool schema(s) (Moonshot upstream, provider={})",
                      wrapped, provider.id);
    }
  }

  if (codex_family) self.apply_media_prevention(body, provider);
  return {};
}

// No private members upstream and every object's keys in byte order; the provider's own body
// overrides (never for Copilot); the last privacy filter. The body is final from here on: its
// model is the outbound one, and whether it streams decides the encoding asked for.
void RequestForwarder::Attempt::finalize_body() {
  take_value(body, prepare_upstream_request_body(std::move(body)));

  const std::optional<LocalProxyRequestOverrides>& overrides = meta.local_proxy_request_overrides;
  if (!is_copilot && overrides) {
    std::optional<LocalProxyRequestOverrides> filtered;
    if (overrides->body && settings.privacy_filter_config.enabled) {
      filtered = self.privacy_filtered_overrides(app, *overrides);
    }
    const std::optional<json::value>& override_body = filtered ? filtered->body : overrides->body;
    if (apply_local_proxy_body_overrides(body, override_body ? &*override_body : nullptr)) {
      take_value(body, prepare_upstream_request_body(std::move(body)));
    }
  }

  self.apply_privacy_filter(app, body, "upstream");

  if (auto final_model = nonempty_model(body)) outbound_model = std::move(final_model);
  self.set_last_outbound_model(outbound_model);

  log_prompt_cache_trace(app, provider, upstream_endpoint, api_format, body, settings.session_client_provided);

  is_streaming = is_streaming_request(upstream_endpoint, body, client_headers);
  force_identity_encoding = needs_transform || codex_chat || codex_to_anthropic || is_streaming;
}

void RequestForwarder::Attempt::take_credential(ManagedCredential&& managed) {
  credential = std::move(managed.auth);
  chatgpt_account_id = std::move(managed.chatgpt_account_id);
  chatgpt_token = managed.chatgpt_token;
}

// The outbound headers: the adapter's credentials, the Codex session and Copilot identity, the
// OpenCode session, then the client's own as the header plan keeps them.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::build_headers() {
  AuthHeaders auth_headers;
  if (credential) {
    auto built = adapter.get_auth_headers(*credential);
    if (!built) return std::unexpected(std::move(built).error());
    auth_headers = std::move(*built);
  }
  HeaderPairs session_headers;
  if (chatgpt_token && settings.session_client_provided) {
    session_headers = build_codex_oauth_session_headers(settings.session_id);
  }
  std::optional<std::string> user_agent = user_agent_override_for(provider, is_copilot, impersonate_claude_code);
  if (copilot_context) {
    auto applied = copilot_context->apply_headers(auth_headers, copilot_config.request_classification);
    if (!applied) return std::unexpected(std::move(applied).error());
  }
  const std::optional<std::string> authority = upstream_authority(upstream_url);
  const bool opencode = is_opencode_upstream(authority);
  std::optional<std::string> fallback_user_agent;
  if (!user_agent && opencode) fallback_user_agent = std::string(kEngineUserAgent);
  if (opencode && !client_headers.contains(kOpenCodeSessionHeader)) {
    const auto native = native_session_header(client_headers);
    auto picked = pick_opencode_session(
        native ? std::optional<std::string_view>(*native) : std::nullopt,
        client_session ? std::optional<std::string_view>(*client_session) : std::nullopt,
        opencode_fingerprint ? std::optional<std::string_view>(*opencode_fingerprint) : std::nullopt,
        settings.session_id);
    if (picked && is_valid_header_value(*picked)) auth_headers.emplace_back(kOpenCodeSessionHeader, std::move(*picked));
  }
  const bool claude_anthropic = claude_adapter && api_format == std::optional<std::string>("anthropic");
  OutboundHeaderPlan plan{
      .codex_session_headers = std::move(session_headers),
      .host = authority,
      .anthropic_beta = anthropic_beta_value(client_headers, claude_anthropic, impersonate_claude_code, context_1m),
      .user_agent_override = std::move(user_agent),
      .fallback_user_agent = std::move(fallback_user_agent),
      .injected_headers = std::move(auth_headers),
      .endpoint = upstream_endpoint,
      .codex_official = codex_official,
      .claude_code_identity = impersonate_claude_code,
      .codex_to_anthropic = codex_to_anthropic,
      .codex_to_chat = codex_chat,
      .stacked_codex = stacked_codex,
      .codex_third_party = codex_tool && !provider.is_codex_oauth(),
      .force_identity_encoding = force_identity_encoding,
      .copilot = is_copilot,
      .anthropic_upstream = claude_anthropic,
  };
  headers = OutboundHeaderPlan::build(std::move(plan), client_headers);
  return {};
}

// The body bytes (none for GET and HEAD), then the headers that follow from them and from the
// provider's header overrides; a managed account's upstream never gets the placeholder key.
RequestForwarder::Attempt::Stage RequestForwarder::Attempt::serialize_body() {
  if (context.method != "GET" && context.method != "HEAD") {
    auto written = formats::json::write_compact(body);
    if (!written) {
      return std::unexpected(ProxyError::internal("Failed to serialize request body: " + written.error().to_string()));
    }
    body_bytes = std::move(*written);
  }
  if (!headers.contains("content-type")) headers.append("content-type", "application/json");
  const std::optional<LocalProxyRequestOverrides>& overrides = meta.local_proxy_request_overrides;
  apply_local_proxy_header_overrides(headers, overrides ? &overrides->headers : nullptr, is_copilot);
  if (chatgpt_account_id && is_valid_header_value(*chatgpt_account_id)) {
    headers.insert("chatgpt-account-id", *chatgpt_account_id);
  }
  auto placeholder = reject_proxy_placeholder_for_managed_account_upstream(upstream_url, headers);
  if (!placeholder) return std::unexpected(std::move(placeholder).error());
  return {};
}

// The request line of the log, and the copy of a streaming body whose opaque state a rejection
// may have to be matched against.
void RequestForwarder::Attempt::log_request() {
  preserve_exact_header_case = should_preserve_exact_header_case(
      adapter.name(), provider, api_format ? std::optional<std::string_view>(*api_format) : std::nullopt, is_copilot);
  // The URL as the log line below and the raw client's errors show it (the key and token masked):
  // made only when one of them can show it, as parsing it again costs on every request.
  if (preserve_exact_header_case || logger()->should_log(spdlog::level::info)) {
    std::vector<std::string> secrets;
    if (credential) {
      for (const std::string* secret :
           {&credential->api_key, credential->access_token ? &*credential->access_token : nullptr}) {
        if (secret != nullptr && !secret->empty() && std::ranges::find(secrets, *secret) == secrets.end()) {
          secrets.push_back(*secret);
        }
      }
    }
    log_url = secrets.empty() ? redact_url_origin_for_log(upstream_url)
                              : redact_url_for_log_with_secrets(upstream_url, secrets);
  }
  logger()->info("[{}] >>> 请求目标: {} (model={})", adapter.name(), log_url,
                 string_member(body, "model").value_or("<none>"));
  if (logger()->should_log(spdlog::level::debug)) {
    logger()->debug("[{}] >>> 请求体已准备: bytes={}, hash={} (content omitted)", adapter.name(), body_bytes.size(),
                    json_canonical::short_value_hash(&body));
  }
  if (codex_family && !codex_chat && !codex_to_anthropic && is_streaming && settings.rectifier_config.enabled &&
      hooks.carries_opaque_state(body)) {
    opaque_request_body = body;
  }
}

// What the send borrows: all of it lives in this attempt.
AttemptSend RequestForwarder::Attempt::send_request() {
  return AttemptSend{
      .method = context.method,
      .upstream_url = upstream_url,
      .log_url = log_url,
      .headers = &headers,
      .body = body_bytes,
      .movable_body = &body_bytes,  // taken by the pooled client: not read after the send
      .header_cases = context.extensions.header_cases,
      .is_streaming = is_streaming,
      .preserve_exact_header_case = preserve_exact_header_case,
      .api_format = api_format ? std::optional<std::string_view>(*api_format) : std::nullopt,
      .opaque_request_body = opaque_request_body ? &*opaque_request_body : nullptr,
      .codex_to_anthropic = codex_to_anthropic,
      .quota_token = quota_token ? std::optional<std::string_view>(*quota_token) : std::nullopt,
      .client_headers = &client_headers,
      .clock = settings.state.clock,
  };
}

SuccessCheckSettings RequestForwarder::Attempt::check_settings() const {
  return SuccessCheckSettings{
      .non_streaming_timeout = std::chrono::seconds(settings.non_streaming_timeout_secs),
      .streaming_first_byte_timeout = std::chrono::seconds(settings.first_byte_timeout_secs),
      .timer = &timer,
      .hooks = &hooks,
  };
}

}  // namespace vevodaz::proxy::forwarder
