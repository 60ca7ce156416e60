// RectifierHooks: what the forwarder asks of the request rectifiers and filters: while an answer
// arrives (the send and the success checks), after an upstream refused an attempt (the forwarding
// loop's repairs) and while a body is prepared (optimisers). Until those modules are installed,
// the default recognises nothing and changes nothing.
//
//   const RectifierHooks& hooks = RectifierHooks::none();
//   if (auto rejection = hooks.in_stream_rejection(error_payload, &request_body)) fail(*rejection);
//   hooks.observe_response(quota_token, client_headers, answer.headers(), now_unix);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/core/provider.h"
#include "engine/database/dao/feature_configs.h"
#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/resilience/codex_quota_protection.h"
#include "engine/settings/sub_records.h"

namespace vevodaz::proxy::forwarder {

// What an upstream's refusal of foreign opaque state asks the repair to take out.
struct OpaqueStateRejection {
  bool strip_encrypted_state = false;     // reasoning items, encrypted parts, ids not fitting their type
  bool replace_compaction_items = false;  // compaction items become plain user messages
  bool strip_foreign_ids = false;         // every input item's "id" but item references'
  friend bool operator==(const OpaqueStateRejection&, const OpaqueStateRejection&) = default;
};

// What an opaque-state repair removed; `changed` says whether the body changed at all.
struct OpaqueRectifyCounts {
  std::size_t reasoning_items = 0;
  std::size_t encrypted_parts = 0;
  std::size_t foreign_ids = 0;
  std::size_t compaction_items = 0;
  bool changed = false;
};

// What the thinking-signature repair removed.
struct SignatureRectifyResult {
  std::size_t thinking_blocks = 0;
  std::size_t redacted_thinking_blocks = 0;
  std::size_t signature_fields = 0;
  bool applied = false;
};

// A thinking-budget repair: the before and after snapshots, as their debug texts.
struct BudgetRectifyResult {
  std::string before;
  std::string after;
  bool changed = false;
};

// The Copilot optimiser's classification of a Claude request (interim: a user turn, no flags).
struct CopilotClassification {
  std::string initiator = "user";  // "user" or "agent"
  bool is_warmup = false;
  bool is_compact = false;
  bool is_subagent = false;
};

class RectifierHooks {
 public:
  virtual ~RectifierHooks() = default;

  // Whether an error payload met in a 2xx answer (a stream event's error or a whole body's
  // "error") says the upstream refused opaque state that the proxy carried through the client;
  // `request_body` is the outbound body when the caller has it. A rejection is UpstreamError 400
  // whose body is the compact JSON text of {"error": payload}, which the forwarding loop's
  // opaque-state repair handles like an upstream 400 answer. Default: none.
  virtual std::optional<ProxyError> in_stream_rejection(const boost::json::value& payload,
                                                        const boost::json::value* request_body) const {
    return std::nullopt;
  }

  // Hands an answer's headers (whatever its status) to Codex quota protection, for the account
  // behind `quota_token`, observed at `now_unix` (seconds). Default: nothing.
  virtual void observe_response(std::string_view quota_token, const HeaderMap& client_headers,
                                const HeaderMap& answer_headers, std::int64_t now_unix) const {}

  // --- The forwarding loop's repairs after an upstream refused an attempt ---

  // Whether a body holds an image block (Claude, Responses or Gemini), and whether an upstream
  // error says images are not supported; the repair replaces each image block by
  // "[Unsupported Image]" and gives the count. Defaults: no, no, 0.
  virtual bool contains_image_blocks(const boost::json::value& body) const { return false; }
  virtual bool is_unsupported_image_error(const ProxyError& error) const { return false; }
  virtual std::size_t replace_images_in_body(boost::json::value& body) const { return 0; }

  // Whether `error` rejects opaque state issued to another caller. Default: none.
  virtual std::optional<OpaqueStateRejection> detect_opaque_state_rejection(const ProxyError& error,
                                                                            const database::RectifierConfig& config,
                                                                            const boost::json::value& body,
                                                                            bool non_official) const {
    return std::nullopt;
  }
  virtual bool carries_opaque_state(const boost::json::value& body) const { return false; }
  virtual bool carries_encrypted_agent_task(const boost::json::value& body) const { return false; }
  // Strips the foreign state of a Responses body / of a Claude body's `messages` array.
  virtual OpaqueRectifyCounts rectify_opaque_state(boost::json::value& body,
                                                   const OpaqueStateRejection& rejection) const {
    return {};
  }
  virtual OpaqueRectifyCounts rectify_claude_responses_replay(boost::json::value& messages,
                                                              const OpaqueStateRejection& rejection) const {
    return {};
  }
  // The error for a sub-agent task encrypted by another provider.
  virtual ProxyError unreadable_agent_task_error() const {
    return ProxyError::invalid_request(
        "the sub-agent task was encrypted by another provider and cannot be read by this one");
  }

  // Thinking signature: the test on an upstream error message and the repair in place.
  virtual bool should_rectify_thinking_signature(std::string_view message,
                                                 const database::RectifierConfig& config) const {
    return false;
  }
  virtual SignatureRectifyResult rectify_anthropic_request(boost::json::value& body) const { return {}; }
  // Thinking budget ("budget") and disabled thinking ("disabled"): tests and repairs in place.
  virtual bool should_rectify_thinking_budget(std::string_view message,
                                              const database::RectifierConfig& config) const {
    return false;
  }
  virtual bool should_rectify_thinking_disabled(std::string_view message,
                                                const database::RectifierConfig& config) const {
    return false;
  }
  virtual BudgetRectifyResult rectify_thinking_budget(boost::json::value& body) const { return {}; }
  virtual BudgetRectifyResult rectify_thinking_disabled(boost::json::value& body) const { return {}; }

  // --- Optimisers of Bedrock bodies (the loop runs them before an attempt) ---
  virtual void thinking_optimize(boost::json::value& body, const database::OptimizerConfig& config) const {}
  virtual void cache_inject(boost::json::value& body, const database::OptimizerConfig& config) const {}

  // --- One attempt's body stages (forward.cc); defaults change nothing ---
  // The privacy filter: redacts in place with `labels` (e-mail, phone, identity card, bank card,
  // IP, secret, in this order); the number of redactions.
  virtual std::size_t redact_privacy(boost::json::value& body, const std::array<std::string_view, 6>& labels,
                                     bool filter_tool_results) const {
    return 0;
  }
  // Media prevention for a text-only model; the number of replaced blocks.
  virtual std::size_t replace_images_for_text_only_model(boost::json::value& body, const Provider& provider,
                                                         bool heuristic) const {
    return 0;
  }
  // GitHub Copilot: the model name as Copilot knows it; the optimiser's classification and repairs.
  virtual void apply_copilot_model_normalization(boost::json::value& body) const {}
  virtual CopilotClassification classify_copilot_request(const boost::json::value& body, bool has_anthropic_beta,
                                                         bool compact_detection, bool subagent_detection) const {
    return {};
  }
  virtual void copilot_strip_thinking_blocks(boost::json::value& body) const {}
  virtual void copilot_sanitize_orphan_tool_results(boost::json::value& body) const {}
  virtual void copilot_merge_tool_results(boost::json::value& body) const {}
  virtual std::optional<std::string> copilot_deterministic_request_id(const boost::json::value& body,
                                                                      std::string_view seed) const {
    return std::nullopt;
  }
  // Codex quota protection: the cache key of an account, its snapshot when still valid at
  // `now_unix`, storing a queried one unless a valid one was stored meanwhile (the snapshot to
  // check), and the refusal text when a window is at or over its threshold. Defaults: nothing
  // cached, the given snapshot, nothing refused.
  virtual std::string codex_quota_account_key(std::string_view access_token,
                                              std::optional<std::string_view> account_header) const {
    return std::string(access_token);
  }
  virtual std::optional<codex_quota::Snapshot> codex_quota_fresh(std::string_view key, std::int64_t now_unix) const {
    return std::nullopt;
  }
  virtual codex_quota::Snapshot codex_quota_store_lookup(std::string_view key, codex_quota::Snapshot snapshot,
                                                         std::int64_t now_unix) const {
    return snapshot;
  }
  virtual std::optional<std::string> codex_quota_check(const codex_quota::Snapshot& snapshot,
                                                       const settings::CodexQuotaProtection& record) const {
    return std::nullopt;
  }

  // The hooks that recognise nothing. Lives for the whole process.
  static const RectifierHooks& none() {
    static const RectifierHooks instance;
    return instance;
  }
};

}  // namespace vevodaz::proxy::forwarder
