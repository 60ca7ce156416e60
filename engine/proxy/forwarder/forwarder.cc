#include "engine/proxy/forwarder/forwarder.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/clock.h"
#include "engine/core/log.h"
#include "engine/proxy/forwarder/diagnostics.h"
#include "engine/proxy/rectifiers/classifier_guard.h"
#include "engine/proxy/resilience/failover_switch.h"
#include "engine/proxy/resilience/provider_router.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder");
  return l;
}

constexpr std::string_view kClassifierLoopText =
    "Vevodaz stopped this request after three consecutive tool-result turns reported an unavailable "
    "auto-mode safety classifier. No upstream request was sent. Fix the classifier model mapping or "
    "balance, then send a new user message to resume. Tool permission checks remain required.";
constexpr std::string_view kAllRefusedText = "所有供应商暂时不可用（熔断器限制）";
constexpr std::string_view kAllFailedText = "所有供应商都失败";
constexpr std::string_view kUnsupportedImageText = "[Unsupported Image]";

bool is_claude_kind(AppType app) { return app == AppType::Claude || app == AppType::ClaudeDesktop; }

// A Bedrock provider: env CLAUDE_CODE_USE_BEDROCK is the text "1".
bool uses_bedrock(const Provider& provider) {
  const auto* settings = provider.settings_config.if_object();
  if (!settings) return false;
  const auto* env = settings->if_contains("env");
  if (!env || !env->is_object()) return false;
  const auto* flag = env->get_object().if_contains("CLAUDE_CODE_USE_BEDROCK");
  return flag && flag->is_string() && flag->get_string() == "1";
}

std::string model_text(const json::value& body) {
  if (const auto* object = body.if_object()) {
    if (const auto* model = object->if_contains("model"); model && model->is_string()) {
      return std::string(model->get_string());
    }
  }
  return {};
}

void update_success_rate(ProxyStatus& s) {
  if (s.total_requests != 0) {
    s.success_rate = success_rate_of(s.success_requests, s.total_requests);
  }
}

// Marks a detached task finished however it ends.
struct TaskMark {
  std::shared_ptr<DetachedTasks> tasks;
  ~TaskMark() {
    if (tasks) tasks->finished();
  }
};

// Detached: moves the tool's route to the provider that answered after a failover. Its outcome,
// an error included, is the switch manager's to report; nobody waits for it.
asio::awaitable<void> failover_task(std::shared_ptr<FailoverSwitchManager> manager,
                                    std::shared_ptr<AppHandle> app_handle, std::string app_type,
                                    std::string provider_id, std::string provider_name,
                                    std::shared_ptr<DetachedTasks> tasks) {
  TaskMark mark{std::move(tasks)};
  auto switched = co_await manager->try_switch(std::move(app_handle), std::move(app_type), std::move(provider_id),
                                               std::move(provider_name));
  (void)switched;
}

}  // namespace

RequestForwarder::RequestForwarder(ForwarderSettings settings, ForwarderSeams seams)
    : settings_(std::move(settings)), seams_(std::move(seams)) {
  // A seam left empty takes its interim form, so the loop never meets a null one.
  if (!seams_.claude || !seams_.codex || !seams_.rectifiers || !seams_.usage) {
    ForwarderSeams base = ForwarderSeams::interim();
    if (!seams_.claude) seams_.claude = base.claude;
    if (!seams_.codex) seams_.codex = base.codex;
    if (!seams_.rectifiers) seams_.rectifiers = base.rectifiers;
    if (!seams_.usage) seams_.usage = base.usage;
  }
}

std::optional<std::string> RequestForwarder::last_outbound_model() const {
  std::lock_guard lock(last_outbound_model_mutex_);
  return last_outbound_model_;
}

void RequestForwarder::set_last_outbound_model(std::optional<std::string> model) {
  std::lock_guard lock(last_outbound_model_mutex_);
  last_outbound_model_ = std::move(model);
}

ErrorCategory RequestForwarder::categorize_proxy_error(const ProxyError& error, const Provider& provider,
                                                       const CodexTranslation& codex) {
  using Kind = ProxyError::Kind;
  if (codex.is_codex_official_provider(provider)) return ErrorCategory::NonRetryable;
  if (provider.is_xai_oauth() && error.kind() == Kind::AuthError) return ErrorCategory::NonRetryable;
  switch (error.kind()) {
    case Kind::ForwardFailed:
    case Kind::ConfigError:
    case Kind::TransformError:
    case Kind::Timeout:
    case Kind::AuthError:
      return ErrorCategory::Retryable;
    case Kind::UpstreamError:
      switch (error.upstream_status()) {
        case 400:
        case 405:
        case 406:
        case 413:
        case 414:
        case 415:
        case 422:
        case 501:
          return ErrorCategory::NonRetryable;
        default:
          return ErrorCategory::Retryable;
      }
    default:
      return ErrorCategory::NonRetryable;
  }
}

asio::awaitable<std::expected<AttemptOutput, ProxyError>> RequestForwarder::run_attempt(const AttemptContext& context,
                                                                                        const json::value& body,
                                                                                        CodexRoute& route) {
  if (seams_.attempt) co_return co_await seams_.attempt(context, body, route);
  co_return co_await forward(context, body, route);
}

asio::awaitable<ForwardOutcome> RequestForwarder::forward_with_retry(std::string_view method, std::string_view endpoint,
                                                                     const json::value& body, const HeaderMap& headers,
                                                                     RequestExtensions extensions, AppType app_type,
                                                                     const std::vector<Provider>& providers) {
  if (settings_.is_stacked) {
    co_return co_await forward_with_retry_inner(method, endpoint, body, headers, extensions, app_type, providers);
  }
  const ProxyState& state = settings_.state;
  ActiveConnectionGuard guard = ActiveConnectionGuard::begin(state.status, rfc3339_utc(state.clock->utc_now()));
  ForwardOutcome outcome =
      co_await forward_with_retry_inner(method, endpoint, body, headers, extensions, app_type, providers);
  if (!outcome) {
    guard.release();
    co_return outcome;
  }
  outcome->connection_guard.reset();
  outcome->connection_guard.emplace(std::move(guard));
  co_return outcome;
}

// The loop's state across providers, and its steps. The synchronous steps decide; the coroutine
// ones are entered only where they await (a resend, a recorded outcome). No step holds a lock
// across an await: the status is locked for single field updates only.
struct RequestForwarder::Loop {
  // What one repair of the ladder came to.
  enum class Verdict : std::uint8_t {
    NotApplied,    // the repair does not fit, or its retry failed as the next repair may mend: go on
    Done,          // the request is over: the turn's `outcome` is the answer or the error to return
    NextProvider,  // the retry failed against the provider and was counted: on to the next one
  };

  // One provider's turn: admitted, tried once, repaired and resent at most once per repair.
  struct Turn {
    Turn(const Loop& loop, const Provider& p)
        : provider(p),
          context{.app_type = loop.app_type,
                  .method = loop.method,
                  .provider = &p,
                  .endpoint = loop.endpoint,
                  .headers = &loop.headers,
                  .extensions = loop.extensions,
                  .adapter = loop.adapter} {}

    const Provider& provider;
    const AttemptContext context;
    // Held until the loop is done with this provider; dropping it frees a half-open probe slot.
    ProviderPermit permit;
    bool half_open_probe = false;
    // The client's body, shared read-only; copied only when something must change it.
    std::optional<json::value> working_copy;
    const json::value* working = nullptr;
    CodexRoute route = CodexRoute::NotApplicable;
    bool anthropic_native = false;
    bool media_retried = false;
    bool opaque_state_retried = false;
    bool signature_retried = false;
    bool budget_retried = false;
    bool signature_unfixable = false;
    std::optional<ForwardOutcome> outcome;  // set by a repair that ends the request

    // The working body as a copy of its own, made on first need.
    json::value& own_working(const json::value& body) {
      if (!working_copy) {
        working_copy.emplace(body);
        working = &*working_copy;
      }
      return *working_copy;
    }
    Verdict done(ForwardResult result) {
      outcome.emplace(std::move(result));
      return Verdict::Done;
    }
    Verdict ended(ForwardError error) {
      outcome.emplace(std::unexpect, std::move(error));
      return Verdict::Done;
    }
  };

  Loop(RequestForwarder& forwarder, std::string_view m, std::string_view e, const json::value& b, const HeaderMap& h,
       RequestExtensions x, AppType a, const std::vector<Provider>& p)
      : self(forwarder),
        method(m),
        endpoint(e),
        body(b),
        headers(h),
        extensions(x),
        app_type(a),
        providers(p),
        app(as_str(a)),
        hooks(*forwarder.seams_.rectifiers),
        codex(*forwarder.seams_.codex),
        rectifier(forwarder.settings_.rectifier_config),
        optimizer(forwarder.settings_.optimizer_config),
        state(forwarder.settings_.state),
        stacked(forwarder.settings_.is_stacked),
        bypass_breaker(p.size() == 1 || stacked),
        chain_length(p.size()),
        max_attempts(forwarder.settings_.max_provider_attempts) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // --- the steps, in order ---
  std::optional<ForwardError> refusal();
  bool admitted(Turn& turn) const;
  void prepare_body(Turn& turn) const;
  void begin_attempt(Turn& turn);
  asio::awaitable<Verdict> repair(Turn& turn, ProxyError& error);
  asio::awaitable<Verdict> resend_without_images(Turn& turn);
  asio::awaitable<Verdict> resend_without_tool_choice(Turn& turn, ProxyError& error);
  asio::awaitable<Verdict> resend_without_opaque_state(Turn& turn, ProxyError& error,
                                                       const OpaqueStateRejection& rejection, bool non_official);
  asio::awaitable<Verdict> resend_without_signatures(Turn& turn, ProxyError& error);
  asio::awaitable<Verdict> resend_with_budget(Turn& turn, ProxyError& error, bool budget);
  std::optional<ForwardError> judge(Turn& turn, ProxyError& error);
  asio::awaitable<void> record_retryable_failure(Turn& turn, ProxyError error);
  ForwardError exhausted();

  // --- the request (borrowed) ---
  RequestForwarder& self;
  const std::string_view method;
  const std::string_view endpoint;
  const json::value& body;
  const HeaderMap& headers;
  const RequestExtensions extensions;
  const AppType app_type;
  const std::vector<Provider>& providers;
  const std::string_view app;
  const RectifierHooks& hooks;
  const CodexTranslation& codex;
  const database::RectifierConfig& rectifier;
  const database::OptimizerConfig& optimizer;
  const ProxyState& state;
  const bool stacked;
  const bool bypass_breaker;
  const std::size_t chain_length;
  const std::uint64_t max_attempts;
  const ProviderAdapter* adapter = nullptr;  // set by `refusal`

  // --- across providers ---
  std::size_t attempts = 0;
  std::optional<ProxyError> last_attempt_error;
  std::optional<Provider> last_attempt_provider;
};

asio::awaitable<ForwardOutcome> RequestForwarder::forward_with_retry_inner(
    std::string_view method, std::string_view endpoint, const json::value& body, const HeaderMap& headers,
    RequestExtensions extensions, AppType app_type, const std::vector<Provider>& providers) {
  Loop loop(*this, method, endpoint, body, headers, extensions, app_type, providers);
  if (auto refused = loop.refusal()) co_return std::unexpected(std::move(*refused));

  for (const Provider& provider : providers) {
    if (loop.attempts >= loop.max_attempts) {
      logger()->warn("[{}] 已达最大尝试次数上限 ({}/{}), 停止故障转移", loop.app, loop.attempts, loop.max_attempts);
      break;
    }
    Loop::Turn turn(loop, provider);
    if (!loop.bypass_breaker) {
      turn.permit = co_await settings_.state.provider_router->allow_provider_request(app_type, provider.id);
      if (!loop.admitted(turn)) continue;
    }
    turn.half_open_probe = turn.permit.used_half_open_permit;
    loop.prepare_body(turn);
    loop.begin_attempt(turn);

    auto attempt = co_await run_attempt(turn.context, *turn.working, turn.route);
    if (attempt) {
      co_return co_await finish_success(std::move(*attempt), provider, app_type, turn.half_open_probe, turn.route);
    }
    ProxyError error = std::move(attempt).error();
    switch (co_await loop.repair(turn, error)) {
      case Loop::Verdict::Done: co_return std::move(*turn.outcome);
      case Loop::Verdict::NextProvider: continue;
      case Loop::Verdict::NotApplied: break;
    }
    if (auto ended = loop.judge(turn, error)) co_return std::unexpected(std::move(*ended));
    co_await loop.record_retryable_failure(turn, std::move(error));
  }
  co_return std::unexpected(loop.exhausted());
}

// What ends the request before any provider is tried: the classifier guard of the Claude tools, a
// tool kind without proxy routing or without its adapter, an empty chain. Sets `adapter`.
std::optional<ForwardError> RequestForwarder::Loop::refusal() {
  if (is_claude_kind(app_type) && classifier_guard::classifier_retry_loop(body)) {
    ProxyError error = ProxyError::invalid_request(std::string(kClassifierLoopText));
    self.record_failed_request(error.to_string());
    std::optional<Provider> first;
    if (!providers.empty()) first = providers.front();
    return ForwardError{std::move(first), std::nullopt, std::move(error)};
  }

  const auto family = adapter_family_for(app_type);
  if (!family) {
    return ForwardError{std::nullopt, std::nullopt,
                        ProxyError::config(fmt::format("{} does not support proxy routing", app))};
  }
  adapter = self.seams_.adapter_for(app_type);
  if (!adapter) {
    // Until the translation modules install their adapters, a routable kind has nothing to send with.
    return ForwardError{
        std::nullopt, std::nullopt,
        ProxyError::config(fmt::format("{} provider adapter is not installed", adapter_family_name(*family)))};
  }
  if (providers.empty()) return ForwardError{std::nullopt, std::nullopt, ProxyError::no_available_provider()};
  return std::nullopt;
}

// The breaker's answer, awaited by the loop: a refused provider is skipped.
bool RequestForwarder::Loop::admitted(Turn& turn) const {
  if (turn.permit.allowed) return true;
  logger()->info("[{}] [{}] Provider {} ({}) 熔断器未放行，跳过", app, "FWD-004", turn.provider.name, turn.provider.id);
  return false;
}

// The Bedrock optimisers, on a copy of the client's body.
void RequestForwarder::Loop::prepare_body(Turn& turn) const {
  if (optimizer.enabled && uses_bedrock(turn.provider)) {
    turn.working_copy.emplace(body);
    if (optimizer.thinking_optimizer) hooks.thinking_optimize(*turn.working_copy, optimizer);
    if (optimizer.cache_injection) hooks.cache_inject(*turn.working_copy, optimizer);
  }
  turn.working = turn.working_copy ? &*turn.working_copy : &body;
}

// The attempt counts, and the status shows the provider being tried (status lock, no await).
void RequestForwarder::Loop::begin_attempt(Turn& turn) {
  ++attempts;
  if (!stacked) {
    state.status->with([&](ProxyStatus& s) {
      s.current_provider = turn.provider.name;
      s.current_provider_id = turn.provider.id;
    });
  }
}

// The repair ladder after a failed attempt, each repair at most once: an unsupported image, a
// Codex compaction refused, opaque state issued to another caller, a thinking signature, a
// thinking budget. A repair that fits resends to the same provider (awaits); `error` becomes the
// retry's where the ladder goes on with it.
asio::awaitable<RequestForwarder::Loop::Verdict> RequestForwarder::Loop::repair(Turn& turn, ProxyError& error) {
  const Provider& provider = turn.provider;
  const auto provider_type = adapter->provider_type(provider);
  turn.anthropic_native =
      is_claude_kind(app_type) && provider_type &&
      (*provider_type == ClaudeProviderType::Claude || *provider_type == ClaudeProviderType::ClaudeAuth ||
       *provider_type == ClaudeProviderType::GitHubCopilot);

  // 1. Unsupported image: the same provider once more with the images replaced.
  if ((adapter->name() == "Codex" || adapter->name() == "Claude") && rectifier.enabled &&
      rectifier.request_media_fallback && !turn.media_retried && hooks.contains_image_blocks(*turn.working) &&
      hooks.is_unsupported_image_error(error)) {
    if (const Verdict verdict = co_await resend_without_images(turn); verdict != Verdict::NotApplied) {
      co_return verdict;
    }
  }

  // 2. Codex compaction refused by a third-party Responses upstream: once without tool_choice.
  if (turn.route == CodexRoute::NativeResponses && app_type == AppType::Codex &&
      !codex.is_codex_official_provider(provider) && error.kind() == ProxyError::Kind::UpstreamError &&
      error.upstream_status() == 400) {
    if (const Verdict verdict = co_await resend_without_tool_choice(turn, error); verdict != Verdict::NotApplied) {
      co_return verdict;
    }
  }

  // 3. Opaque state issued to another caller: once more without it.
  const bool opaque_gate = is_claude_kind(app_type) ||
                           ((app_type == AppType::Codex || app_type == AppType::GrokBuild) &&
                            turn.route == CodexRoute::NativeResponses);
  if (!turn.opaque_state_retried && opaque_gate) {
    const bool non_official = app_type == AppType::Codex && !codex.is_codex_official_provider(provider);
    if (auto rejection = hooks.detect_opaque_state_rejection(error, rectifier, *turn.working, non_official)) {
      if (const Verdict verdict = co_await resend_without_opaque_state(turn, error, *rejection, non_official);
          verdict != Verdict::NotApplied) {
        co_return verdict;
      }
    }
  }

  // 4. Thinking signature.
  if (turn.anthropic_native && !turn.opaque_state_retried) {
    const std::string message = extract_error_message(error).value_or(std::string());
    if (hooks.should_rectify_thinking_signature(message, rectifier)) {
      if (const Verdict verdict = co_await resend_without_signatures(turn, error); verdict != Verdict::NotApplied) {
        co_return verdict;
      }
    }
  }

  // 5. Thinking budget (or thinking that the upstream wants disabled).
  if (turn.anthropic_native) {
    const std::string message = extract_error_message(error).value_or(std::string());
    const bool budget = hooks.should_rectify_thinking_budget(message, rectifier);
    const bool disabled = !budget && hooks.should_rectify_thinking_disabled(message, rectifier);
    if (budget || disabled) co_return co_await resend_with_budget(turn, error, budget);
  }
  co_return Verdict::NotApplied;
}

// Repair 1: the images replaced by a placeholder text; nothing to resend when none was replaced.
asio::awaitable<RequestForwarder::Loop::Verdict> RequestForwarder::Loop::resend_without_images(Turn& turn) {
  json::value retry_body = *turn.working;
  const std::size_t replaced = hooks.replace_images_in_body(retry_body);
  if (replaced == 0) co_return Verdict::NotApplied;
  turn.media_retried = true;
  logger()->info(
      "[{}] [Media] Upstream rejected image input; retrying provider={} model={} with {} image block(s) "
      "replaced by {}",
      app, turn.provider.name, model_text(retry_body), replaced, kUnsupportedImageText);
  CodexRoute retry_route = CodexRoute::NotApplicable;
  auto retried = co_await self.run_attempt(turn.context, retry_body, retry_route);
  if (retried) {
    logger()->info("[{}] [Media] Unsupported-image retry succeeded", app);
    co_return turn.done(
        co_await self.finish_success(std::move(*retried), turn.provider, app_type, turn.half_open_probe, retry_route));
  }
  ProxyError retry_error = std::move(retried).error();
  logger()->warn("[{}] [Media] Unsupported-image retry still failed: {}", app, retry_error.to_string());
  auto handled =
      co_await self.handle_rectifier_retry_failure(std::move(retry_error), turn.provider, app_type, "media 降级", *this);
  if (handled) co_return turn.ended(std::move(*handled));
  co_return Verdict::NextProvider;
}

// Repair 2: the compaction request without tool_choice; a failed retry's error goes on down the
// ladder.
asio::awaitable<RequestForwarder::Loop::Verdict> RequestForwarder::Loop::resend_without_tool_choice(Turn& turn,
                                                                                                    ProxyError& error) {
  auto compaction_body = codex.compaction_retry_without_tool_choice(*turn.working);
  if (!compaction_body) co_return Verdict::NotApplied;
  logger()->info("[{}] [RECT-030] provider={} 拒绝了压缩请求，去掉 tool_choice 后重试一次", app, turn.provider.id);
  CodexRoute retry_route = CodexRoute::NotApplicable;
  auto retried = co_await self.run_attempt(turn.context, *compaction_body, retry_route);
  if (retried) {
    logger()->info("[{}] [RECT-031] 压缩重试成功", app);
    co_return turn.done(
        co_await self.finish_success(std::move(*retried), turn.provider, app_type, turn.half_open_probe, retry_route));
  }
  error = std::move(retried).error();
  logger()->warn("[{}] [RECT-032] 压缩重试仍失败: {}", app, error.to_string());
  co_return Verdict::NotApplied;
}

// Repair 3: the state another caller issued taken out. A sub-agent task whose state cannot be
// read here ends the request without blaming the provider; a failed retry's error goes on down
// the ladder.
asio::awaitable<RequestForwarder::Loop::Verdict> RequestForwarder::Loop::resend_without_opaque_state(
    Turn& turn, ProxyError& error, const OpaqueStateRejection& rejection, bool non_official) {
  const Provider& provider = turn.provider;
  const bool agent_task = hooks.carries_encrypted_agent_task(*turn.working);
  json::value stripped = *turn.working;
  OpaqueRectifyCounts counts;
  if (is_claude_kind(app_type)) {
    if (auto* object = stripped.if_object()) {
      if (auto* messages = object->if_contains("messages"); messages && messages->is_array()) {
        counts = hooks.rectify_claude_responses_replay(*messages, rejection);
      }
    }
    counts.encrypted_parts = 0;
    counts.compaction_items = 0;
    counts.changed = counts.reasoning_items + counts.foreign_ids > 0;
  } else {
    counts = hooks.rectify_opaque_state(stripped, rejection);
  }
  if (!counts.changed) {
    if (!agent_task) co_return Verdict::NotApplied;
    logger()->warn("[{}] [RECT-023] provider={} 解不开子 agent 任务的密文（主、子 agent 不在同一家），不重试", app,
                   provider.id);
    co_return turn.ended(self.finish_neutral_failure(hooks.unreadable_agent_task_error(), provider));
  }
  turn.opaque_state_retried = true;
  logger()->info(
      "[{}] [RECT-020] 上游拒绝了请求里别家签发的状态，去掉 {} 个推理条目、{} 个加密片段、{} 个别家 id，换掉 {} "
      "个压缩条目后对 provider={} 重试一次",
      app, counts.reasoning_items, counts.encrypted_parts, counts.foreign_ids, counts.compaction_items, provider.name);
  CodexRoute retry_route = CodexRoute::NotApplicable;
  auto retried = co_await self.run_attempt(turn.context, stripped, retry_route);
  if (retried) {
    logger()->info("[{}] [RECT-021] 密文整流重试成功", app);
    co_return turn.done(
        co_await self.finish_success(std::move(*retried), provider, app_type, turn.half_open_probe, retry_route));
  }
  ProxyError retry_error = std::move(retried).error();
  logger()->warn("[{}] [RECT-022] 密文整流重试仍失败: {}", app, retry_error.to_string());
  const bool retry_gate = is_claude_kind(app_type) ||
                          ((app_type == AppType::Codex || app_type == AppType::GrokBuild) &&
                           retry_route == CodexRoute::NativeResponses);
  if (agent_task && retry_gate && hooks.detect_opaque_state_rejection(retry_error, rectifier, stripped, non_official)) {
    logger()->warn("[{}] [RECT-023] provider={} 解不开子 agent 任务的密文（主、子 agent 不在同一家），不再重试", app,
                   provider.id);
    co_return turn.ended(self.finish_neutral_failure(hooks.unreadable_agent_task_error(), provider));
  }
  error = std::move(retry_error);
  co_return Verdict::NotApplied;
}

// Repair 4: the thinking signatures removed. Nothing to remove leaves the budget repair to try,
// and the request ends as the client's error if that does not fit either.
asio::awaitable<RequestForwarder::Loop::Verdict> RequestForwarder::Loop::resend_without_signatures(Turn& turn,
                                                                                                   ProxyError& error) {
  if (turn.signature_retried) {
    logger()->warn("[{}] [RECT-005] 整流器已触发过，不再重试", app);
    co_return turn.ended(self.finish_neutral_failure(std::move(error), turn.provider));
  }
  json::value& working = turn.own_working(body);
  const SignatureRectifyResult fixed = hooks.rectify_anthropic_request(working);
  if (!fixed.applied) {
    logger()->warn(
        "[{}] [RECT-006] thinking 签名整流器触发但无可整流内容，继续检查 budget；若 budget 也未命中则按客户端错误返回", app);
    turn.signature_unfixable = true;
    co_return Verdict::NotApplied;
  }
  logger()->info("[{}] [RECT-001] thinking 签名整流器触发, 移除 {} thinking blocks, {} redacted_thinking blocks, {} "
                 "signature fields",
                 app, fixed.thinking_blocks, fixed.redacted_thinking_blocks, fixed.signature_fields);
  turn.signature_retried = true;
  CodexRoute retry_route = CodexRoute::NotApplicable;
  auto retried = co_await self.run_attempt(turn.context, working, retry_route);
  if (retried) {
    logger()->info("[{}] [RECT-002] 整流重试成功", app);
    co_return turn.done(
        co_await self.finish_success(std::move(*retried), turn.provider, app_type, turn.half_open_probe, retry_route));
  }
  ProxyError retry_error = std::move(retried).error();
  logger()->warn("[{}] [RECT-003] 整流重试仍失败: {}", app, retry_error.to_string());
  auto handled =
      co_await self.handle_rectifier_retry_failure(std::move(retry_error), turn.provider, app_type, "整流", *this);
  if (handled) co_return turn.ended(std::move(*handled));
  co_return Verdict::NextProvider;
}

// Repair 5: the thinking budget raised (`budget`) or thinking turned off. Always decides: nothing
// to change ends the request without blaming the provider.
asio::awaitable<RequestForwarder::Loop::Verdict> RequestForwarder::Loop::resend_with_budget(Turn& turn,
                                                                                            ProxyError& error,
                                                                                            bool budget) {
  if (turn.budget_retried) {
    logger()->warn("[{}] [RECT-013] budget 整流器已触发过，不再重试", app);
    co_return turn.ended(self.finish_neutral_failure(std::move(error), turn.provider));
  }
  json::value& working = turn.own_working(body);
  const BudgetRectifyResult fixed =
      budget ? hooks.rectify_thinking_budget(working) : hooks.rectify_thinking_disabled(working);
  if (!fixed.changed) {
    logger()->warn("[{}] [RECT-014] budget 整流器触发但无可整流内容，不做无意义重试", app);
    co_return turn.ended(self.finish_neutral_failure(std::move(error), turn.provider));
  }
  logger()->info("[{}] [RECT-010] thinking {} 整流器触发, before={}, after={}", app, budget ? "budget" : "disabled",
                 fixed.before, fixed.after);
  turn.budget_retried = true;
  CodexRoute retry_route = CodexRoute::NotApplicable;
  auto retried = co_await self.run_attempt(turn.context, working, retry_route);
  if (retried) {
    logger()->info("[{}] [RECT-011] budget 整流重试成功", app);
    co_return turn.done(
        co_await self.finish_success(std::move(*retried), turn.provider, app_type, turn.half_open_probe, retry_route));
  }
  ProxyError retry_error = std::move(retried).error();
  logger()->warn("[{}] [RECT-012] budget 整流重试仍失败: {}", app, retry_error.to_string());
  auto handled =
      co_await self.handle_rectifier_retry_failure(std::move(retry_error), turn.provider, app_type, "budget 整流", *this);
  if (handled) co_return turn.ended(std::move(*handled));
  co_return Verdict::NextProvider;
}

// An unrepaired failure: the client's error (an unfixable signature, a non-retryable category)
// ends the request without blaming the provider (the error to return); else none.
std::optional<ForwardError> RequestForwarder::Loop::judge(Turn& turn, ProxyError& error) {
  if (turn.signature_unfixable) return self.finish_neutral_failure(std::move(error), turn.provider);
  if (categorize_proxy_error(error, turn.provider, codex) == ErrorCategory::NonRetryable) {
    return self.finish_neutral_failure(std::move(error), turn.provider);
  }
  return std::nullopt;
}

// A retryable failure counts against the provider (awaits the breaker's record) and is kept as
// the last error.
asio::awaitable<void> RequestForwarder::Loop::record_retryable_failure(Turn& turn, ProxyError error) {
  const Provider& provider = turn.provider;
  co_await self.record_provider_failure(fmt::format("Provider {} 失败: {}", provider.name, error.to_string()), provider,
                                        app_type, error);
  const FailureLog line = build_retryable_failure_log(provider.name, attempts, chain_length, error);
  logger()->warn("[{}] [{}] {}", app, line.code, line.text);
  last_attempt_error = std::move(error);
  last_attempt_provider = provider;
}

// Every provider refused by its breaker, tried or past the attempt limit: the request fails.
ForwardError RequestForwarder::Loop::exhausted() {
  if (attempts == 0) {
    self.record_failed_request(std::string(kAllRefusedText));
    return ForwardError{std::nullopt, std::nullopt, ProxyError::no_available_provider()};
  }
  self.record_failed_request(std::string(kAllFailedText));
  const ProxyError* last = last_attempt_error ? &*last_attempt_error : nullptr;
  if (auto line = build_terminal_failure_log(attempts, chain_length, last)) {
    logger()->warn("[{}] [{}] {}", app, line->code, line->text);
  }
  ProxyError final_error = last_attempt_error ? std::move(*last_attempt_error) : ProxyError::max_retries_exceeded();
  return ForwardError{std::move(last_attempt_provider), self.last_outbound_model(), std::move(final_error)};
}

asio::awaitable<std::optional<ForwardError>> RequestForwarder::handle_rectifier_retry_failure(
    ProxyError error, const Provider& provider, AppType app, std::string_view label, Loop& loop) {
  using Kind = ProxyError::Kind;
  const bool counts_against_provider =
      error.kind() == Kind::ForwardFailed || error.kind() == Kind::Timeout ||
      (error.kind() == Kind::UpstreamError && error.upstream_status() >= 500);
  if (!counts_against_provider) co_return finish_neutral_failure(std::move(error), provider);
  co_await record_provider_failure(fmt::format("Provider {} {}重试失败: {}", provider.name, label, error.to_string()),
                                   provider, app, error);
  loop.last_attempt_error = std::move(error);
  loop.last_attempt_provider = provider;
  co_return std::nullopt;
}

asio::awaitable<ForwardResult> RequestForwarder::finish_success(AttemptOutput output, const Provider& provider,
                                                                AppType app, [[maybe_unused]] bool half_open_probe,
                                                                CodexRoute route) {
  ForwardResult result{.provider = provider,
                       .response = std::move(output.response),
                       .api_format = std::move(output.api_format),
                       .outbound_model = std::move(output.outbound_model),
                       .connection_guard = std::nullopt,
                       .codex_route = route};
  if (settings_.is_stacked) co_return result;

  const ProxyState& state = settings_.state;
  const std::string_view app_name = as_str(app);
  if (state.provider_router) {
    // The breaker counts the success before the client gets this answer (a probe's closes or
    // reopens the breaker); the health row is the batch writer's.
    co_await state.provider_router->record_result_queued(provider.id, app, false, true, std::nullopt);
  }

  state.current_providers->with([&](CurrentProviders& map) {
    map[std::string(app_name)] = {provider.id, provider.name};
  });

  bool failover = false;
  state.status->with([&](ProxyStatus& s) {
    if (s.success_requests < UINT64_MAX) ++s.success_requests;
    s.last_error.reset();
    if (provider.id != settings_.current_provider_id) {
      if (s.failover_count < UINT64_MAX) ++s.failover_count;
      failover = true;
    }
    update_success_rate(s);
  });
  if (failover && state.failover_manager) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<FailoverSwitchManager> manager = state.failover_manager;
    std::shared_ptr<AppHandle> app_handle = state.app_handle;
    std::string app_text(app_name);
    std::string provider_id = provider.id;
    std::string provider_name = provider.name;
    std::shared_ptr<DetachedTasks> tasks = seams_.tasks;
    if (tasks) tasks->started();
    asio::co_spawn(executor,
                   failover_task(std::move(manager), std::move(app_handle), std::move(app_text),
                                 std::move(provider_id), std::move(provider_name), std::move(tasks)),
                   asio::detached);
  }
  co_return result;
}

void RequestForwarder::record_failed_request(std::string message) {
  if (settings_.is_stacked) return;
  settings_.state.status->with([&](ProxyStatus& s) {
    if (s.failed_requests < UINT64_MAX) ++s.failed_requests;
    s.last_error = std::move(message);
    update_success_rate(s);
  });
}

ForwardError RequestForwarder::finish_neutral_failure(ProxyError error, const Provider& provider) {
  if (!settings_.is_stacked) record_failed_request(error.to_string());
  return ForwardError{provider, last_outbound_model(), std::move(error)};
}

asio::awaitable<void> RequestForwarder::record_provider_failure(std::string message, const Provider& provider,
                                                                AppType app, const ProxyError& error) {
  if (settings_.is_stacked) co_return;
  const ProxyState& state = settings_.state;
  if (state.provider_router) {
    // The breaker counts the failure now; the health row is the batch writer's.
    co_await state.provider_router->record_result_queued(provider.id, app, false, false, error.to_string());
  }
  state.status->with([&](ProxyStatus& s) { s.last_error = std::move(message); });
}

}  // namespace vevodaz::proxy::forwarder
