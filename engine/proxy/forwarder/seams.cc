#include "engine/proxy/forwarder/seams.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/proxy/providers/codex.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace json = boost::json;

std::string map_declared_format(std::string_view value) {
  if (value == "openai_chat" || value == "gemini_native" || value == "openai_responses") return std::string(value);
  return "anthropic";
}

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The legacy OpenRouter switch: true, a non-zero integer, or the text "1"/"true".
bool compat_mode_on(const json::value& value) {
  if (value.is_bool()) return value.get_bool();
  if (value.is_int64()) return value.get_int64() != 0;
  if (value.is_uint64()) {
    return value.get_uint64() != 0 &&
           value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (value.is_double()) {
    const double d = value.get_double();
    return std::trunc(d) == d && d != 0 && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
  }
  if (value.is_string()) {
    const std::string text = lower_trimmed(value.get_string());
    return text == "1" || text == "true";
  }
  return false;
}

ProxyError translation_missing(std::string_view format) {
  return ProxyError::transform(fmt::format("{} translation is not available", format));
}

std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}

ForwarderSeams& installed_seams() {
  static ForwarderSeams seams = ForwarderSeams::interim();
  return seams;
}

}  // namespace

std::string ClaudeTranslation::get_claude_api_format(const Provider& provider) const {
  if (provider.meta) {
    const auto& type = provider.meta->provider_type;
    if (type && (*type == "xai_oauth" || *type == "codex_oauth")) return "openai_responses";
    if (provider.meta->api_format) return map_declared_format(*provider.meta->api_format);
  }
  if (const auto* settings = provider.settings_config.if_object()) {
    if (const auto* format = settings->if_contains("api_format"); format && format->is_string()) {
      return map_declared_format(format->get_string());
    }
    if (const auto* compat = settings->if_contains("openrouter_compat_mode"); compat && compat_mode_on(*compat)) {
      return "openai_chat";
    }
  }
  return "anthropic";
}

bool ClaudeTranslation::api_format_needs_transform(std::string_view api_format) const {
  return api_format != "anthropic";
}

std::expected<json::value, ProxyError> ClaudeTranslation::transform_for_api_format(
    json::value body, const Provider&, std::string_view api_format, const std::optional<std::string>&,
    providers::GeminiShadowStore*) const {
  if (api_format == "anthropic") return body;
  return std::unexpected(translation_missing(api_format));
}

bool CodexTranslation::is_codex_official_provider(const Provider& provider) const {
  return providers::codex::is_codex_official_provider(provider);
}
bool CodexTranslation::is_codex_responses_endpoint(std::string_view endpoint) const {
  return providers::codex::is_codex_responses_endpoint(endpoint);
}
bool CodexTranslation::codex_provider_uses_chat_completions(const Provider& provider) const {
  return providers::codex::codex_provider_uses_chat_completions(provider);
}
bool CodexTranslation::should_convert_codex_responses_to_anthropic(const Provider& provider,
                                                                   std::string_view endpoint) const {
  return providers::codex::should_convert_codex_responses_to_anthropic(provider, endpoint);
}

std::expected<json::value, ProxyError> CodexTranslation::responses_to_chat_completions(
    json::value, const std::optional<CodexChatReasoningConfig>&, bool) const {
  return std::unexpected(translation_missing("openai_chat"));
}

std::expected<json::value, ProxyError> CodexTranslation::responses_request_to_anthropic(json::value,
                                                                                       std::uint32_t) const {
  return std::unexpected(translation_missing("anthropic"));
}

boost::asio::awaitable<std::expected<services::subscription::SubscriptionQuota, std::string>> CodexUsageQuery::query(
    std::string, std::optional<std::string>) const {
  co_return std::unexpected(std::string("Codex usage query is not available"));
}

void DetachedTasks::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void DetachedTasks::finished() {
  std::lock_guard lock(mutex_);
  if (running_ > 0) --running_;
  if (running_ == 0) idle_.notify_all();
}

std::size_t DetachedTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void DetachedTasks::wait_idle() const {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

const ProviderAdapter* ForwarderSeams::adapter_for(AppType app) const {
  const auto family = adapter_family_for(app);
  if (!family) return nullptr;
  switch (*family) {
    case AdapterFamily::Claude:
      return claude_adapter.get();
    case AdapterFamily::Codex:
      return codex_adapter.get();
    case AdapterFamily::Gemini:
      return gemini_adapter.get();
  }
  return nullptr;
}

ForwarderSeams ForwarderSeams::interim() {
  ForwarderSeams seams;
  seams.claude = std::make_shared<const ClaudeTranslation>();
  seams.codex = std::make_shared<const CodexTranslation>();
  seams.rectifiers = std::make_shared<const RectifierHooks>();
  seams.usage = std::make_shared<const CodexUsageQuery>();
  return seams;
}

ForwarderSeams ForwarderSeams::installed() {
  std::lock_guard lock(installed_mutex());
  return installed_seams();
}

void ForwarderSeams::install(ForwarderSeams seams) {
  // A seam left empty falls back to its interim form, so a forwarder never meets a null one.
  ForwarderSeams base = interim();
  if (!seams.claude) seams.claude = base.claude;
  if (!seams.codex) seams.codex = base.codex;
  if (!seams.rectifiers) seams.rectifiers = base.rectifiers;
  if (!seams.usage) seams.usage = base.usage;
  std::lock_guard lock(installed_mutex());
  installed_seams() = std::move(seams);
}

}  // namespace vevodaz::proxy::forwarder
