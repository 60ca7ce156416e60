// The local price file, model-pricing.json in the engine's configuration directory: prices the
// user added or changed and models the user removed, applied over the seeded price table at every
// start, inside `Database::init` (through `DatabaseOptions::sync_local_model_pricing`).
//
//   VZ_TRY(std::size_t applied, model_pricing::sync_local_model_pricing(*db));
//
// The file is created with empty lists when it is missing and is never rewritten otherwise. A
// file that does not read, has a mistyped value, a version above 1 or one invalid entry applies
// nothing and stays as the user wrote it. Prices are stored as plain decimal text; a price the
// user wrote in exponent notation ("1e-6") is stored as its plain value ("0.000001"), so that every
// reader of the price table can read it. When a run inserted or changed a price, the request-log
// rows still without a cost are repriced (a failure there is only logged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::database {
class Database;
class Connection;
}  // namespace vevodaz::database

namespace vevodaz::services::model_pricing {

inline constexpr std::string_view kModelPricingFileName = "model-pricing.json";
inline constexpr std::uint32_t kSupportedVersion = 1;

// Serialises every use of the file (taken through `sync_utils::lock_file_operation`).
inline constinit sync_utils::FileOperationLock MODEL_PRICING_FILE_LOCK;

struct ModelsDevSyncConfig {
  bool auto_sync_enabled = true;
  bool include_common_models = true;
  std::vector<std::string> selected_model_keys;
  std::vector<std::string> excluded_common_model_keys;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_sync_error;
  friend bool operator==(const ModelsDevSyncConfig&, const ModelsDevSyncConfig&) = default;
};

struct ModelPricingInfo {
  std::string model_id;
  std::string display_name;
  std::string input_cost_per_million;
  std::string output_cost_per_million;
  std::string cache_read_cost_per_million;
  std::string cache_creation_cost_per_million;
  friend bool operator==(const ModelPricingInfo&, const ModelPricingInfo&) = default;
};

struct ModelPricingFile {
  std::uint32_t version = kSupportedVersion;
  ModelsDevSyncConfig models_dev_sync;
  std::vector<ModelPricingInfo> models;
  std::vector<std::string> deleted_model_ids;
  friend bool operator==(const ModelPricingFile&, const ModelPricingFile&) = default;
};

// Applies the file to the price table in one transaction; the number of price rows inserted or
// changed plus the number deleted. Errors: the file's (I/O, JSON, "model-pricing.json version {}
// is newer than supported version 1", an entry's localized error) or the table's ("更新模型定价失败:
// {}"); the table is then as before.
[[nodiscard]] Result<std::size_t> sync_local_model_pricing(database::Database& db);

// The file, normalised; created (and returned) with its defaults when missing. Caller holds
// MODEL_PRICING_FILE_LOCK.
[[nodiscard]] Result<ModelPricingFile> load_or_create_file_unlocked();
// Writes the file as indented JSON with a final line feed, staged and renamed over the target.
// Caller holds MODEL_PRICING_FILE_LOCK.
[[nodiscard]] Result<void> write_file_unlocked(const ModelPricingFile& file);

// Trimmed id and name (empty: "usage.modelIdRequired" / "usage.displayNameRequired") and the four
// prices through `normalize_decimal`.
[[nodiscard]] Result<ModelPricingInfo> normalize_pricing(const ModelPricingInfo& info);
// The trimmed price as plain decimal text: as written when it is plain, its plain value when it
// is in exponent notation. Errors ("usage.invalidPrice"): "{field} 价格无效: {text} - {reason}",
// "{field} 价格必须为非负数: {text}".
[[nodiscard]] Result<std::string> normalize_decimal(std::string_view field, std::string_view text);
ModelsDevSyncConfig normalize_sync_config(ModelsDevSyncConfig config);

// Inserts the price row, or updates it when the name or a price differs; the rows changed (0 or 1).
[[nodiscard]] Result<std::size_t> upsert_pricing(database::Connection& conn, const ModelPricingInfo& info);

}  // namespace vevodaz::services::model_pricing
