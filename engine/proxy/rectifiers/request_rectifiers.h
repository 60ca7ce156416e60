// RequestRectifiers: the forwarder's RectifierHooks over the request rectifier and filter modules
// (the privacy filter, the thinking-signature, thinking-budget and opaque-state repairs, the Bedrock
// thinking optimizer and cache breakpoints, the media sanitizer, the Copilot request optimizer, Codex quota
// protection). What it does not
// override keeps the base class's "nothing recognised, nothing changed".
//
//   install_request_rectifiers();   // once at start-up, after providers::install_forwarder_seams()
//
// Stateless apart from the shared privacy filter, which is built on the first filtered request, and
// the process-wide Codex quota cache.
#pragma once

#include "engine/proxy/forwarder/rectifier_hooks.h"

namespace vevodaz::proxy {

class RequestRectifiers : public forwarder::RectifierHooks {
 public:
  std::size_t redact_privacy(boost::json::value& body, const std::array<std::string_view, 6>& labels,
                             bool filter_tool_results) const override;

  bool should_rectify_thinking_signature(std::string_view message,
                                         const database::RectifierConfig& config) const override;
  forwarder::SignatureRectifyResult rectify_anthropic_request(boost::json::value& body) const override;
  bool should_rectify_thinking_budget(std::string_view message,
                                      const database::RectifierConfig& config) const override;
  bool should_rectify_thinking_disabled(std::string_view message,
                                        const database::RectifierConfig& config) const override;
  forwarder::BudgetRectifyResult rectify_thinking_budget(boost::json::value& body) const override;
  forwarder::BudgetRectifyResult rectify_thinking_disabled(boost::json::value& body) const override;

  std::optional<ProxyError> in_stream_rejection(const boost::json::value& payload,
                                                const boost::json::value* request_body) const override;
  std::optional<forwarder::OpaqueStateRejection> detect_opaque_state_rejection(
      const ProxyError& error, const database::RectifierConfig& config, const boost::json::value& body,
      bool non_official) const override;
  bool carries_opaque_state(const boost::json::value& body) const override;
  bool carries_encrypted_agent_task(const boost::json::value& body) const override;
  forwarder::OpaqueRectifyCounts rectify_opaque_state(boost::json::value& body,
                                                      const forwarder::OpaqueStateRejection& rejection) const override;
  forwarder::OpaqueRectifyCounts rectify_claude_responses_replay(
      boost::json::value& messages, const forwarder::OpaqueStateRejection& rejection) const override;
  ProxyError unreadable_agent_task_error() const override;

  void apply_copilot_model_normalization(boost::json::value& body) const override;

  void thinking_optimize(boost::json::value& body, const database::OptimizerConfig& config) const override;
  void cache_inject(boost::json::value& body, const database::OptimizerConfig& config) const override;

  bool contains_image_blocks(const boost::json::value& body) const override;
  bool is_unsupported_image_error(const ProxyError& error) const override;
  std::size_t replace_images_in_body(boost::json::value& body) const override;
  std::size_t replace_images_for_text_only_model(boost::json::value& body, const Provider& provider,
                                                 bool heuristic) const override;

  forwarder::CopilotClassification classify_copilot_request(const boost::json::value& body, bool has_anthropic_beta,
                                                            bool compact_detection,
                                                            bool subagent_detection) const override;
  void copilot_strip_thinking_blocks(boost::json::value& body) const override;
  void copilot_sanitize_orphan_tool_results(boost::json::value& body) const override;
  void copilot_merge_tool_results(boost::json::value& body) const override;
  std::optional<std::string> copilot_deterministic_request_id(const boost::json::value& body,
                                                              std::string_view seed) const override;

  // Codex quota protection over the process-wide cache; the observation reads the settings'
  // "codexQuotaProtection" record.
  void observe_response(std::string_view quota_token, const HeaderMap& client_headers,
                        const HeaderMap& answer_headers, std::int64_t now_unix) const override;
  std::string codex_quota_account_key(std::string_view access_token,
                                      std::optional<std::string_view> account_header) const override;
  std::optional<codex_quota::Snapshot> codex_quota_fresh(std::string_view key, std::int64_t now_unix) const override;
  codex_quota::Snapshot codex_quota_store_lookup(std::string_view key, codex_quota::Snapshot snapshot,
                                                 std::int64_t now_unix) const override;
  std::optional<std::string> codex_quota_check(const codex_quota::Snapshot& snapshot,
                                               const settings::CodexQuotaProtection& record) const override;
};

// Installs RequestRectifiers as the forwarder's rectifier seam, keeping every other installed seam.
void install_request_rectifiers();

}  // namespace vevodaz::proxy
