#include "engine/proxy/rectifiers/request_rectifiers.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/privacy_filter/walk.h"
#include "engine/proxy/providers/copilot_model_map.h"
#include "engine/proxy/rectifiers/cache_injector.h"
#include "engine/proxy/rectifiers/copilot_optimizer.h"
#include "engine/proxy/rectifiers/media_sanitizer.h"
#include "engine/proxy/rectifiers/opaque_state_rectifier.h"
#include "engine/proxy/rectifiers/thinking_budget_rectifier.h"
#include "engine/proxy/rectifiers/thinking_optimizer.h"
#include "engine/proxy/rectifiers/thinking_rectifier.h"
#include "engine/proxy/resilience/codex_quota_protection.h"
#include "engine/settings/accessors.h"

namespace vevodaz::proxy {
namespace {

// The proxy's own compaction summaries are request text like any other.
const privacy_filter::CompactionSummaryCodec kOwnCompaction{&providers::codex_compaction::decode_compaction_summary,
                                                            &providers::codex_compaction::encode_compaction_summary};

}  // namespace

std::size_t RequestRectifiers::redact_privacy(boost::json::value& body, const std::array<std::string_view, 6>& labels,
                                              bool filter_tool_results) const {
  const privacy_filter::RedactionLabels label_set{labels};
  const privacy_filter::RedactContext context{privacy_filter::shared_filter(), label_set, filter_tool_results,
                                              &kOwnCompaction};
  return privacy_filter::redact_body(context, body);
}

bool RequestRectifiers::should_rectify_thinking_signature(std::string_view message,
                                                          const database::RectifierConfig& config) const {
  return thinking_rectifier::should_rectify_thinking_signature(message, config);
}

forwarder::SignatureRectifyResult RequestRectifiers::rectify_anthropic_request(boost::json::value& body) const {
  return thinking_rectifier::rectify_anthropic_request(body);
}

bool RequestRectifiers::should_rectify_thinking_budget(std::string_view message,
                                                       const database::RectifierConfig& config) const {
  return thinking_budget_rectifier::should_rectify_thinking_budget(message, config);
}

bool RequestRectifiers::should_rectify_thinking_disabled(std::string_view message,
                                                         const database::RectifierConfig& config) const {
  return thinking_budget_rectifier::should_rectify_thinking_disabled(message, config);
}

forwarder::BudgetRectifyResult RequestRectifiers::rectify_thinking_budget(boost::json::value& body) const {
  return thinking_budget_rectifier::rectify_thinking_budget(body);
}

forwarder::BudgetRectifyResult RequestRectifiers::rectify_thinking_disabled(boost::json::value& body) const {
  return thinking_budget_rectifier::rectify_thinking_disabled(body);
}

std::optional<ProxyError> RequestRectifiers::in_stream_rejection(const boost::json::value& payload,
                                                                 const boost::json::value* request_body) const {
  return opaque_state_rectifier::in_stream_rejection(payload, request_body);
}

std::optional<forwarder::OpaqueStateRejection> RequestRectifiers::detect_opaque_state_rejection(
    const ProxyError& error, const database::RectifierConfig& config, const boost::json::value& body,
    bool non_official) const {
  return opaque_state_rectifier::detect_opaque_state_rejection(error, config, body, non_official);
}

bool RequestRectifiers::carries_opaque_state(const boost::json::value& body) const {
  return opaque_state_rectifier::carries_opaque_state(body);
}

bool RequestRectifiers::carries_encrypted_agent_task(const boost::json::value& body) const {
  return opaque_state_rectifier::carries_encrypted_agent_task(body);
}

forwarder::OpaqueRectifyCounts RequestRectifiers::rectify_opaque_state(
    boost::json::value& body, const forwarder::OpaqueStateRejection& rejection) const {
  return opaque_state_rectifier::rectify_opaque_state(body, rejection);
}

forwarder::OpaqueRectifyCounts RequestRectifiers::rectify_claude_responses_replay(
    boost::json::value& messages, const forwarder::OpaqueStateRejection& rejection) const {
  return opaque_state_rectifier::rectify_claude_responses_replay(messages, rejection);
}

ProxyError RequestRectifiers::unreadable_agent_task_error() const {
  return opaque_state_rectifier::unreadable_agent_task_error();
}

void RequestRectifiers::apply_copilot_model_normalization(boost::json::value& body) const {
  body = providers::copilot_model_map::apply_copilot_model_normalization(std::move(body));
}

void RequestRectifiers::thinking_optimize(boost::json::value& body, const database::OptimizerConfig& config) const {
  thinking_optimizer::optimize(body, config);
}

void RequestRectifiers::cache_inject(boost::json::value& body, const database::OptimizerConfig& config) const {
  cache_injector::inject(body, config);
}

bool RequestRectifiers::contains_image_blocks(const boost::json::value& body) const {
  return media_sanitizer::contains_image_blocks(body);
}

bool RequestRectifiers::is_unsupported_image_error(const ProxyError& error) const {
  return media_sanitizer::is_unsupported_image_error(error);
}

std::size_t RequestRectifiers::replace_images_in_body(boost::json::value& body) const {
  return media_sanitizer::replace_images_in_body(body);
}

std::size_t RequestRectifiers::replace_images_for_text_only_model(boost::json::value& body, const Provider& provider,
                                                                  bool heuristic) const {
  return media_sanitizer::replace_images_for_text_only_model(body, provider.settings_config, heuristic);
}

forwarder::CopilotClassification RequestRectifiers::classify_copilot_request(const boost::json::value& body,
                                                                             bool has_anthropic_beta,
                                                                             bool compact_detection,
                                                                             bool subagent_detection) const {
  return copilot_optimizer::classify_request(body, has_anthropic_beta, compact_detection, subagent_detection);
}

void RequestRectifiers::copilot_strip_thinking_blocks(boost::json::value& body) const {
  copilot_optimizer::strip_thinking_blocks(body);
}

void RequestRectifiers::copilot_sanitize_orphan_tool_results(boost::json::value& body) const {
  copilot_optimizer::sanitize_orphan_tool_results(body);
}

void RequestRectifiers::copilot_merge_tool_results(boost::json::value& body) const {
  copilot_optimizer::merge_tool_results(body);
}

std::optional<std::string> RequestRectifiers::copilot_deterministic_request_id(const boost::json::value& body,
                                                                               std::string_view seed) const {
  return copilot_optimizer::deterministic_request_id(body, seed);
}

void RequestRectifiers::observe_response(std::string_view quota_token, const HeaderMap& client_headers,
                                         const HeaderMap& answer_headers, std::int64_t now_unix) const {
  codex_quota::observe_response(codex_quota::QuotaCache::shared(), settings::codex_quota_protection(), quota_token,
                                client_headers, answer_headers, static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix, 0)));
}

std::string RequestRectifiers::codex_quota_account_key(std::string_view access_token,
                                                       std::optional<std::string_view> account_header) const {
  return codex_quota::account_key(access_token, account_header);
}

std::optional<codex_quota::Snapshot> RequestRectifiers::codex_quota_fresh(std::string_view key,
                                                                          std::int64_t now_unix) const {
  return codex_quota::QuotaCache::shared().fresh(key, now_unix);
}

codex_quota::Snapshot RequestRectifiers::codex_quota_store_lookup(std::string_view key, codex_quota::Snapshot snapshot,
                                                                  std::int64_t now_unix) const {
  return codex_quota::QuotaCache::shared().store_lookup(std::string(key), std::move(snapshot), now_unix);
}

std::optional<std::string> RequestRectifiers::codex_quota_check(const codex_quota::Snapshot& snapshot,
                                                                const settings::CodexQuotaProtection& record) const {
  auto checked = snapshot.check(record);
  if (checked) return std::nullopt;
  return checked.error().text();
}

void install_request_rectifiers() {
  forwarder::ForwarderSeams seams = forwarder::ForwarderSeams::installed();
  seams.rectifiers = std::make_shared<const RequestRectifiers>();
  forwarder::ForwarderSeams::install(std::move(seams));
}

}  // namespace vevodaz::proxy
