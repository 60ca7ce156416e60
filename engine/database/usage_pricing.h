// Model price lookup for request logs: a model id as a tool or an upstream wrote it (routed paths,
// cloud-catalog namespaces and version suffixes, dated snapshots, effort suffixes, "[1m]") turned
// into an ordered list of candidate ids, tried against model_pricing first exactly and then by a
// guarded prefix rule.
//
//   VZ_TRY(auto conn, database::lock_recovering(db));
//   VZ_TRY(auto row, database::find_model_pricing_row(*conn, "us.anthropic.claude-sonnet-4-5-20250929-v1:0"));
//   if (row) auto pricing = database::ModelPricing::from_strings((*row)[0], (*row)[1], (*row)[2], (*row)[3]);
//
// Everything here runs on the caller's connection, under the lock the caller holds; nothing here
// locks or caches across calls. An id that cleans to a placeholder ("", "null", "none",
// "unknown") never reaches the database.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/decimal.h"
#include "engine/core/error.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database {

// A model's prices in US dollars per million tokens.
struct ModelPricing {
  Decimal input_cost_per_million;
  Decimal output_cost_per_million;
  Decimal cache_read_cost_per_million;
  Decimal cache_creation_cost_per_million;

  // The four texts parsed in order (input, output, cache read, cache write); the error is the
  // parse error of the first text that is not a plain decimal.
  [[nodiscard]] static std::expected<ModelPricing, std::string> from_strings(std::string_view input,
                                                                            std::string_view output,
                                                                            std::string_view cache_read,
                                                                            std::string_view cache_creation);
};

// The four price texts of a model_pricing row: input, output, cache read, cache write.
using PriceRow = std::array<std::string, 4>;

// What one backfill run has already priced, keyed by the model id exactly as asked.
using PricingCache = std::unordered_map<std::string, ModelPricing>;

struct PricingCandidate {
  std::string model_id;  // cleaned, lower-case
  bool allow_prefix = false;
  friend bool operator==(const PricingCandidate&, const PricingCandidate&) = default;
};

// The text after the last "/", before the first ":", trimmed, "@" as "-", ASCII lower-case,
// trailing "[1m]" removed, trimmed again.
std::string clean_model_id_for_pricing(std::string_view model_id);
// True for a trimmed, lower-cased "", "null", "none" or "unknown".
bool is_placeholder_pricing_model(std::string_view model_id);

std::optional<std::string> strip_known_model_namespace(std::string_view text);
std::optional<std::string> strip_bedrock_model_version_suffix(std::string_view text);
std::optional<std::string> strip_model_date_suffix(std::string_view text);
std::optional<std::string> strip_gemini_flash_tiered_suffix(std::string_view text);

// The ids to try, in order, each once; empty for a placeholder.
std::vector<PricingCandidate> model_pricing_candidates(std::string_view model_id);
// Whether the prefix query may be run for a candidate (enough dashes for its family).
bool should_try_pricing_prefix_match(std::string_view candidate);

// "... WHERE model_id = ?1 COLLATE NOCASE ORDER BY rowid LIMIT 1". Error: "查询模型定价失败: {}".
[[nodiscard]] Result<std::optional<PriceRow>> query_model_pricing_exact(Connection& conn, std::string_view candidate);
// The shortest id continuing the candidate after a dash ("_" and "%" taken literally). Error:
// "查询模型前缀定价失败: {}".
[[nodiscard]] Result<std::optional<PriceRow>> query_model_pricing_prefix(Connection& conn, std::string_view candidate);
// Every candidate exactly, then the permitted ones by prefix; the first row found. A failing
// query ends the lookup with its error.
[[nodiscard]] Result<std::optional<PriceRow>> find_model_pricing_row(Connection& conn, std::string_view model_id);

// Whether a request-log row (its model, request model and pricing model) concerns the model
// whose candidate list is `scope`.
bool log_pricing_scope_matches(std::string_view model, const std::optional<std::string>& request_model,
                               const std::optional<std::string>& pricing_model,
                               const std::vector<PricingCandidate>& scope);

}  // namespace vevodaz::database
