#include "engine/proxy/handlers/codex_response_services.h"

#include <mutex>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/proxy/codex_chat/history.h"

namespace vevodaz::proxy::handlers {
namespace {

std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}

const std::shared_ptr<const CodexResponseServices>& interim() {
  static const auto instance = std::make_shared<const CodexResponseServices>();
  return instance;
}

std::shared_ptr<const CodexResponseServices>& installed_services() {
  static std::shared_ptr<const CodexResponseServices> services = interim();
  return services;
}

}  // namespace

ProxyError codex_chat_conversion_unavailable() {
  return ProxyError::transform("openai_chat response conversion is not available");
}

ProxyError codex_anthropic_conversion_unavailable() {
  return ProxyError::transform("anthropic response conversion is not available");
}

CodexToolContext CodexResponseServices::build_codex_tool_context_from_request(const boost::json::value& body) const {
  return providers::codex::build_codex_tool_context_from_request(body);
}

NamespaceRestoreMap CodexResponseServices::namespace_restore_map(const boost::json::value&) const { return {}; }

bool CodexResponseServices::restore_value(boost::json::value&, const NamespaceRestoreMap&) const { return false; }

void CodexResponseServices::normalize_xai_function_call_integer_arguments_value(boost::json::value&) const {}

std::shared_ptr<BodyStream> CodexResponseServices::create_native_compaction_sse_stream(
    std::shared_ptr<BodyStream> stream) const {
  return stream;
}

std::shared_ptr<BodyStream> CodexResponseServices::create_stable_item_id_stream(
    std::shared_ptr<BodyStream> stream) const {
  return stream;
}

std::shared_ptr<BodyStream> CodexResponseServices::create_late_arguments_repair_stream(
    std::shared_ptr<BodyStream> stream) const {
  return stream;
}

std::shared_ptr<BodyStream> CodexResponseServices::create_xai_native_responses_sse_stream(
    std::shared_ptr<BodyStream> stream, NamespaceRestoreMap) const {
  return stream;
}

boost::asio::awaitable<void> CodexResponseServices::record_response(const ProxyState& state,
                                                                    const std::optional<std::string>& session,
                                                                    const boost::json::value& response) const {
  if (state.codex_chat_history) state.codex_chat_history->record_response(session.value_or(""), response);
  co_return;
}

std::shared_ptr<BodyStream> CodexResponseServices::record_responses_sse_stream(std::shared_ptr<BodyStream> stream,
                                                                               std::optional<std::string> session,
                                                                               const ProxyState& state) const {
  return providers::codex_chat_history::record_responses_sse_stream(std::move(stream), state.codex_chat_history,
                                                                    std::move(session).value_or(""));
}

std::expected<boost::json::value, ProxyError> CodexResponseServices::chat_completion_to_response_with_context(
    boost::json::value, const CodexToolContext&) const {
  return std::unexpected(codex_chat_conversion_unavailable());
}

ConvertedStream CodexResponseServices::create_responses_sse_stream_from_chat_with_context(std::shared_ptr<BodyStream>,
                                                                                          CodexToolContext) const {
  return std::unexpected(codex_chat_conversion_unavailable());
}

std::expected<boost::json::value, ProxyError> CodexResponseServices::anthropic_response_to_responses_with_context(
    const boost::json::value&, const CodexToolContext&) const {
  return std::unexpected(codex_anthropic_conversion_unavailable());
}

std::expected<boost::json::value, ProxyError> CodexResponseServices::anthropic_sse_to_message_value(
    std::string_view) const {
  return std::unexpected(codex_anthropic_conversion_unavailable());
}

ConvertedStream CodexResponseServices::create_responses_sse_stream_from_anthropic_with_context(
    std::shared_ptr<BodyStream>, CodexToolContext) const {
  return std::unexpected(codex_anthropic_conversion_unavailable());
}

std::expected<std::vector<std::string>, ProxyError> CodexResponseServices::responses_sse_events_from_anthropic_message(
    const boost::json::value&, const CodexToolContext&) const {
  return std::unexpected(codex_anthropic_conversion_unavailable());
}

std::shared_ptr<const CodexResponseServices> CodexResponseServices::installed() {
  std::lock_guard lock(installed_mutex());
  return installed_services();
}

void CodexResponseServices::install(std::shared_ptr<const CodexResponseServices> services) {
  if (!services) services = interim();
  std::lock_guard lock(installed_mutex());
  installed_services() = std::move(services);
}

}  // namespace vevodaz::proxy::handlers
