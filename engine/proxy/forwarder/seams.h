// ForwarderSeams: the services a forwarder borrows from modules that sit beside or above it (the
// Claude-side and Codex-side translations, the request rectifiers, the sign-in managers, the Codex
// usage query), each behind a narrow interface whose base class is the plain interim form.
//
//   ForwarderSeams seams = ForwarderSeams::installed();   // what start-up installed, else interim
//   seams.claude_adapter = std::make_shared<TestAdapter>();  // tests: their own fakes
//   RequestForwarder forwarder(settings, seams);
//
// Interim forms (what a base class answers until its module overrides it):
// - adapters: none installed; the forwarder refuses the tool kinds they would serve;
// - Claude side: the API format from the provider's own settings; translating to any format other
//   than "anthropic" is TransformError naming the format; the repairs change nothing;
// - Codex side: the routing predicates of providers/codex.h (built); translations to Chat
//   Completions or Anthropic are TransformError naming the format; the compaction and replay
//   repairs and the Chat history restore change nothing;
// - rectifiers and filters (rectifier_hooks.h): nothing recognised, nothing changed;
// - sign-in managers: absent (null), so managed providers end with their "无 AppHandle" errors;
// - Codex usage query: fails, which admits the request.
// Start-up replaces a seam by installing a copy of `installed()` with that member changed; a
// forwarder copies the seams it is built with, so an install never changes a running request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/adapter.h"
#include "engine/proxy/forwarder/copilot.h"
#include "engine/proxy/forwarder/rectifier_hooks.h"
#include "engine/services/subscription/subscription_quota.h"

namespace vevodaz::proxy::providers::codex_chat_history {
class CodexChatHistoryStore;
}
namespace vevodaz::proxy::providers {
class GeminiShadowStore;
}

namespace vevodaz::proxy::forwarder {

class UpstreamClients;
class Timer;

// Claude-side request translation: what one attempt asks about a Claude tool's provider.
class ClaudeTranslation {
 public:
  virtual ~ClaudeTranslation() = default;
  // "anthropic", "openai_chat", "openai_responses" or "gemini_native". Interim: xAI and ChatGPT
  // sign-ins "openai_responses"; else meta "apiFormat", else settings "apiFormat"/"api_format"
  // when it is one of the four; else "openai_chat" when settings "openrouter_compat_mode" is true;
  // else "anthropic".
  virtual std::string get_claude_api_format(const Provider& provider) const;
  // True for every format but "anthropic".
  virtual bool api_format_needs_transform(std::string_view api_format) const;
  // The Anthropic body translated for `api_format`. `session_id` is the client's own session id
  // (none when the client gave none); `gemini_shadow` is the proxy's store of earlier Gemini turns
  // (may be null: nothing replayed). Interim: TransformError "{format} translation is not
  // available" for every format but "anthropic" (body unchanged).
  virtual std::expected<boost::json::value, ProxyError> transform_for_api_format(
      boost::json::value body, const Provider& provider, std::string_view api_format,
      const std::optional<std::string>& session_id, providers::GeminiShadowStore* gemini_shadow) const;
  // In-place repairs for reasoning vendors. Interim: nothing.
  virtual void normalize_anthropic_messages_for_provider(boost::json::value& body, const Provider& provider,
                                                         std::string_view api_format) const {}
  // Adds "thinking" {"type":"adaptive"} where the model defaults to it. Interim: nothing.
  virtual void make_default_adaptive_thinking_explicit(boost::json::value& body,
                                                       std::string_view client_model) const {}
};

// Codex-side translation and repairs, and the Codex routing predicates.
class CodexTranslation {
 public:
  virtual ~CodexTranslation() = default;
  // providers/codex.h: the official ChatGPT-backed provider.
  virtual bool is_codex_official_provider(const Provider& provider) const;
  virtual bool is_codex_responses_endpoint(std::string_view endpoint) const;
  virtual bool codex_provider_uses_chat_completions(const Provider& provider) const;
  virtual bool should_convert_codex_responses_to_anthropic(const Provider& provider,
                                                           std::string_view endpoint) const;
  // Responses -> Chat Completions: `body` is consumed; `reasoning` is the provider's resolved
  // reasoning settings; `keep_reasoning_content` false for upstreams that refuse the field.
  // Interim: TransformError "openai_chat translation is not available".
  virtual std::expected<boost::json::value, ProxyError> responses_to_chat_completions(
      boost::json::value body, const std::optional<CodexChatReasoningConfig>& reasoning,
      bool keep_reasoning_content) const;
  // Responses -> Anthropic Messages (`default_max_tokens` when the request has none): `body` is
  // consumed. Interim: TransformError "anthropic translation is not available".
  virtual std::expected<boost::json::value, ProxyError> responses_request_to_anthropic(
      boost::json::value body, std::uint32_t default_max_tokens) const;
  // For a compaction turn refused by a non-official upstream: a copy without "tool_choice".
  // Interim: none (no retry).
  virtual std::optional<boost::json::value> compaction_retry_without_tool_choice(
      const boost::json::value& body) const {
    return std::nullopt;
  }
  // Interim: nothing changed.
  virtual bool scrub_vevodaz_state_for_official(boost::json::value& body) const { return false; }
  virtual bool prepare_native_third_party_request(boost::json::value& body) const { return false; }
  virtual std::size_t dedupe_duplicate_argument_keys(boost::json::value& body) const { return 0; }

  // --- One attempt's Codex stages (forward.cc); interim: nothing changed ---
  // The provider's configured upstream model put into the body (Anthropic/native and Chat routes).
  virtual void apply_codex_upstream_model(const Provider& provider, boost::json::value& body) const {}
  virtual void apply_codex_chat_upstream_model(const Provider& provider, boost::json::value& body) const {}
  // Puts back the call items of earlier Chat-served answers of the conversation that the body's
  // "input" lacks, and completes its call items, from `history` (null: nothing); `scope` is the
  // client's own session id, else empty. The count of items restored or completed. Synchronous:
  // the history's lock is held for one lookup only.
  virtual std::size_t restore_chat_history(boost::json::value& body,
                                           providers::codex_chat_history::CodexChatHistoryStore* history,
                                           std::string_view scope) const {
    return 0;
  }
  // Chat bodies: placeholder Gemini thought signatures; the count.
  virtual std::size_t fill_gemini_thought_signature_fallback(boost::json::value& body) const { return 0; }
  virtual void inject_codex_chat_prompt_cache_key(const Provider& provider, boost::json::value& body,
                                                  const std::optional<std::string>& prompt_cache_key,
                                                  const std::optional<std::string>& client_session_id) const {}
  // Moonshot-style schemas: "$ref" siblings into "allOf"; the count.
  virtual std::size_t wrap_ref_siblings_in_chat_tools(boost::json::value& body) const { return 0; }
  // Upstreams that refuse assistant messages inside tool-call groups: reorders them; true when moved.
  virtual bool repair_tool_history_for(std::string_view base_url, boost::json::value& body) const { return false; }
  virtual bool strip_codex_openai_only_request_fields(boost::json::value& body) const { return false; }
  virtual bool strip_codex_hosted_web_search(boost::json::value& body) const { return false; }
};

// The Codex usage query of the subscription services.
class CodexUsageQuery {
 public:
  virtual ~CodexUsageQuery() = default;
  // The account's subscription quota, as the ChatGPT backend reports it; an unsuccessful record
  // for an HTTP refusal or an unreadable answer, an error text when nothing could be sent or read.
  // Interim: fails with "Codex usage query is not available" (quota protection then admits). A
  // query must heed cancellation: the quota step cancels one that outlasts its wait, and waits
  // for it to end.
  virtual boost::asio::awaitable<std::expected<services::subscription::SubscriptionQuota, std::string>> query(
      std::string access_token, std::optional<std::string> chatgpt_account_id) const;
};

// The sign-in managers of the managed families (ChatGPT, GitHub Copilot, xAI). There is no interim
// form: `ForwarderSeams::sign_in` stays null until the sign-in module installs one, and a managed
// provider's attempt then ends with its "无 AppHandle" error. Errors are display texts.
// A Copilot sign-in failure, by how the forwarder treats it: the sign-in itself (device flow,
// token invalid or expired, not subscribed, account not found) -> Auth; token request or network
// -> Network; parse, I/O or GitHub domain -> Config.
struct CopilotSignInError {
  enum class Kind : std::uint8_t { Auth, Network, Config };
  Kind kind = Kind::Auth;
  std::string text;
};

// What the Copilot catalogue says of one model.
struct CopilotModelRecord {
  std::optional<std::string> vendor;
  std::vector<std::string> supported_endpoints;
};

class SignInManagers {
 public:
  virtual ~SignInManagers() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> codex_resolve_default_account_id(
      std::optional<std::string> account_id) const = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> codex_token_for_account(
      std::string account_id) const = 0;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
  codex_chatgpt_account_id_for_account(std::string account_id) const = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> copilot_resolve_default_account_id() const = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> copilot_token_for_account(
      std::string account_id) const = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> copilot_api_endpoint(
      std::string account_id) const = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> xai_resolve_default_account_id() const = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> xai_token_for_account(
      std::string account_id) const = 0;

  // --- GitHub Copilot model questions of one attempt (forward.cc); defaults: unavailable ---
  virtual boost::asio::awaitable<std::expected<void, std::string>> copilot_ensure_migration_for_default() const {
    co_return std::expected<void, std::string>{};
  }
  // The live model list matched against `model`: the replacement name, none when nothing matches.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> copilot_live_model_match(
      std::string account_id, std::string model) const {
    co_return std::unexpected(std::string("Copilot model list is not available"));
  }
  // The model's id and advertised endpoint for the transport; none when the account has no such model.
  virtual boost::asio::awaitable<std::expected<std::optional<CopilotModelResolution>, CopilotSignInError>>
  copilot_resolve_model(std::string account_id, std::string model, CopilotTransport transport) const {
    co_return std::unexpected(
        CopilotSignInError{CopilotSignInError::Kind::Config, "Copilot model resolution is not available"});
  }
  // The model's record (vendor, advertised endpoints); none when unknown.
  virtual boost::asio::awaitable<std::expected<std::optional<CopilotModelRecord>, std::string>>
  copilot_model_record(std::string account_id, std::string model) const {
    co_return std::optional<CopilotModelRecord>{};
  }
};

struct AttemptContext;
struct AttemptOutput;
enum class CodexRoute : std::uint8_t;

// Tests only: replaces one attempt (`RequestForwarder::forward`) so the loop can be driven
// without an upstream. Empty: the real attempt.
using AttemptOverride = std::function<boost::asio::awaitable<std::expected<AttemptOutput, ProxyError>>(
    const AttemptContext& context, const boost::json::value& body, CodexRoute& route)>;

// Counts the forwarder's detached outcome tasks (the success recording and the failover switch)
// while they run, so that a shutdown or a test can wait until none is left. Thread-safe.
class DetachedTasks {
 public:
  void started();
  void finished();
  std::size_t running() const;
  // Blocks the calling thread (never an io thread) until no task runs.
  void wait_idle() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mutex_
};

class CodexResponsesSanitizers;  // request_body.h

struct ForwarderSeams {
  std::shared_ptr<const ProviderAdapter> claude_adapter;
  std::shared_ptr<const ProviderAdapter> codex_adapter;
  std::shared_ptr<const ProviderAdapter> gemini_adapter;
  std::shared_ptr<const ClaudeTranslation> claude;
  std::shared_ptr<const CodexTranslation> codex;
  // The request rewrites of native Responses upstreams; null: `CodexResponsesSanitizers::interim()`.
  std::shared_ptr<const CodexResponsesSanitizers> sanitizers;
  std::shared_ptr<const RectifierHooks> rectifiers;
  std::shared_ptr<const SignInManagers> sign_in;  // null: absent
  std::shared_ptr<const CodexUsageQuery> usage;
  // The upstream clients and the attempt's timer (send.h, timer.h); null: the real ones.
  const UpstreamClients* clients = nullptr;
  const Timer* timer = nullptr;
  AttemptOverride attempt;
  // Where detached outcome tasks are counted; null: not counted.
  std::shared_ptr<DetachedTasks> tasks;

  // The adapter of the tool kind's family; null when the kind has no family or none is installed.
  const ProviderAdapter* adapter_for(AppType app) const;

  // Every member in its interim form (no adapters, no sign-in managers).
  static ForwarderSeams interim();
  // What start-up installed; `interim()` until then. A copy, taken under a lock.
  static ForwarderSeams installed();
  // Replaces the process-wide seams (start-up, or a module plugging itself in).
  static void install(ForwarderSeams seams);
};

}  // namespace vevodaz::proxy::forwarder
