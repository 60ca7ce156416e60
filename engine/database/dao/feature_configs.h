// The four feature records of the local proxy kept as JSON text in the key-value `settings`
// table, and the keys they live under.
//
//   VZ_TRY(RectifierConfig r, db.get_rectifier_config());   // defaults when the key is absent
//   if (r.enabled && r.request_thinking_signature) { ... }
//   auto parsed = formats::json::read_text<OptimizerConfig>(R"({"enabled":true})");
//
// Reading a record: members it does not know are skipped, a missing member takes its default, a
// member given twice or a value of the wrong kind fails the whole record. The engine only reads
// these keys.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "engine/formats/json/record_decl.h"

namespace vevodaz::database {

inline constexpr std::string_view kOptimizerConfigKey = "optimizer_config";
inline constexpr std::string_view kRectifierConfigKey = "rectifier_config";
inline constexpr std::string_view kPrivacyFilterConfigKey = "privacy_filter_config";
inline constexpr std::string_view kCopilotOptimizerConfigKey = "copilot_optimizer_config";

// The request optimizer.
struct OptimizerConfig {
  bool enabled = false;
  bool thinking_optimizer = true;
  bool cache_injection = true;
  friend bool operator==(const OptimizerConfig&, const OptimizerConfig&) = default;
};

// The request rectifiers.
struct RectifierConfig {
  bool enabled = true;
  bool request_thinking_signature = true;
  bool request_thinking_budget = true;
  bool request_media_fallback = true;
  bool request_media_heuristic = true;
  friend bool operator==(const RectifierConfig&, const RectifierConfig&) = default;
};

// The privacy filter.
struct PrivacyFilterConfig {
  bool enabled = false;
  bool filter_tool_results = false;
  friend bool operator==(const PrivacyFilterConfig&, const PrivacyFilterConfig&) = default;
};

// The GitHub Copilot request optimizer.
struct CopilotOptimizerConfig {
  bool enabled = true;
  bool request_classification = true;
  bool tool_result_merging = true;
  bool compact_detection = true;
  bool deterministic_request_id = true;
  bool subagent_detection = true;
  bool warmup_downgrade = true;
  std::string warmup_model = "gpt-5-mini";
  bool strip_thinking = true;
  friend bool operator==(const CopilotOptimizerConfig&, const CopilotOptimizerConfig&) = default;
};

}  // namespace vevodaz::database

namespace vevodaz::formats::json {

template <>
struct RecordInfo<database::OptimizerConfig> {
  using T = database::OptimizerConfig;
  static constexpr std::string_view name = "OptimizerConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled).defaulted_with([] { return false; }),
      field("thinkingOptimizer", &T::thinking_optimizer).defaulted_with([] { return true; }),
      field("cacheInjection", &T::cache_injection).defaulted_with([] { return true; }));
};

template <>
struct RecordInfo<database::RectifierConfig> {
  using T = database::RectifierConfig;
  static constexpr std::string_view name = "RectifierConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled).defaulted_with([] { return true; }),
      field("requestThinkingSignature", &T::request_thinking_signature).defaulted_with([] { return true; }),
      field("requestThinkingBudget", &T::request_thinking_budget).defaulted_with([] { return true; }),
      field("requestMediaFallback", &T::request_media_fallback).defaulted_with([] { return true; }),
      field("requestMediaHeuristic", &T::request_media_heuristic).defaulted_with([] { return true; }));
};

template <>
struct RecordInfo<database::PrivacyFilterConfig> {
  using T = database::PrivacyFilterConfig;
  static constexpr std::string_view name = "PrivacyFilterConfig";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &T::enabled).defaulted_with([] { return false; }),
                      field("filterToolResults", &T::filter_tool_results).defaulted_with([] { return false; }));
};

template <>
struct RecordInfo<database::CopilotOptimizerConfig> {
  using T = database::CopilotOptimizerConfig;
  static constexpr std::string_view name = "CopilotOptimizerConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled).defaulted_with([] { return true; }),
      field("requestClassification", &T::request_classification).defaulted_with([] { return true; }),
      field("toolResultMerging", &T::tool_result_merging).defaulted_with([] { return true; }),
      field("compactDetection", &T::compact_detection).defaulted_with([] { return true; }),
      field("deterministicRequestId", &T::deterministic_request_id).defaulted_with([] { return true; }),
      field("subagentDetection", &T::subagent_detection).defaulted_with([] { return true; }),
      field("warmupDowngrade", &T::warmup_downgrade).defaulted_with([] { return true; }),
      field("warmupModel", &T::warmup_model).defaulted_with([] { return std::string("gpt-5-mini"); }),
      field("stripThinking", &T::strip_thinking).defaulted_with([] { return true; }));
};

// Compiled once, in feature_configs_json.cc.
extern template struct Codec<database::OptimizerConfig>;
extern template struct Codec<database::RectifierConfig>;
extern template struct Codec<database::PrivacyFilterConfig>;
extern template struct Codec<database::CopilotOptimizerConfig>;

}  // namespace vevodaz::formats::json
