/*
 * Turns the user's price file into rows of the model_pricing table. sync_local_model_pricing
 * drives the flow: load_or_create_file_unlocked reads the JSON through the record tables and
 * normalises it, then the entries are upserted and the removed ids deleted in one transaction. The
 * file is checked in full before the first statement runs, so a bad entry never leaves half a file
 * applied. Locks are taken in a fixed order, file before database, and both are released before
 * old usage costs are filled in.
 */
#include "engine/services/model_pricing/model_pricing.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/config_write.h"
#include "engine/core/decimal.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/database/database.h"
#include "engine/database/usage_backfill.h"
#include "engine/formats/json/record_impl.h"

namespace vevodaz::formats::json {

using services::model_pricing::ModelPricingFile;
using services::model_pricing::ModelPricingInfo;
using services::model_pricing::ModelsDevSyncConfig;

// The two lambdas repeat the member initialisers of the struct. Change both together, or a file
// that leaves out the key would load differently from a freshly created one.
template <>
struct RecordInfo<ModelsDevSyncConfig> {
  using T = ModelsDevSyncConfig;
  static constexpr std::string_view name = "ModelsDevSyncConfig";
  static constexpr auto fields = std::make_tuple(
      field("autoSyncEnabled", &T::auto_sync_enabled).defaulted_with([] { return true; }),
      field("includeCommonModels", &T::include_common_models).defaulted_with([] { return true; }),
      field("selectedModelKeys", &T::selected_model_keys).defaulted(),
      field("excludedCommonModelKeys", &T::excluded_common_model_keys).defaulted(),
      field("lastSyncAt", &T::last_sync_at), field("lastSyncError", &T::last_sync_error));
};

// Prices are JSON strings, so their decimal digits reach normalize_decimal untouched. A bare
// number such as 3 is a type error and fails the whole file.
template <>
struct RecordInfo<ModelPricingInfo> {
  using T = ModelPricingInfo;
  static constexpr std::string_view name = "ModelPricingInfo";
  static constexpr auto fields = std::make_tuple(
      field("modelId", &T::model_id), field("displayName", &T::display_name),
      field("inputCostPerMillion", &T::input_cost_per_million),
      field("outputCostPerMillion", &T::output_cost_per_million),
      field("cacheReadCostPerMillion", &T::cache_read_cost_per_million),
      field("cacheCreationCostPerMillion", &T::cache_creation_cost_per_million));
};

// Each member has a default, so a file with nothing but "models" loads as version 1 with an empty
// delete list.
template <>
struct RecordInfo<ModelPricingFile> {
  using T = ModelPricingFile;
  static constexpr std::string_view name = "ModelPricingFile";
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version).defaulted_with([] { return services::model_pricing::kSupportedVersion; }),
      field("modelsDevSync", &T::models_dev_sync).defaulted(), field("models", &T::models).defaulted(),
      field("deletedModelIds", &T::deleted_model_ids).defaulted());
};

// Has to come after the three specialisations above, because instantiating the codec uses them.
template struct Codec<ModelPricingFile>;

}  // namespace vevodaz::formats::json

namespace vevodaz::services::model_pricing {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("services::model_pricing");
  return instance;
}

constexpr std::size_t kLastSyncErrorChars = 1000;

std::filesystem::path file_path() { return config::get_app_config_dir() / kModelPricingFileName; }

// The result is sorted as well as unique, and load_or_create_file_unlocked depends on that for its
// binary search. Values are trimmed before they are compared: {" b", "a", "b", ""} becomes {"a",
// "b"}.
std::vector<std::string> trimmed_unique(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string_view t = trim_unicode_whitespace(v);
    if (!t.empty()) out.emplace_back(t);
  }
  // std::unique drops only neighbouring equals, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

AppError invalid_price(std::string_view field, std::string_view text, std::string_view reason) {
  return AppError::localized("usage.invalidPrice", fmt::format("{} 价格无效: {} - {}", field, text, reason),
                             fmt::format("{} price is invalid: {} - {}", field, text, reason));
}

}  // namespace

// Keeps the trimmed text beside the parsed value and returns the text, so plain input such as "
// 3.5 " comes back as "3.5" with the user's own digits. The parsed value serves for validation,
// and for rewriting exponent notation.
Result<std::string> normalize_decimal(std::string_view field, std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string stored(trimmed);
  auto value = parse_decimal(trimmed);
  // The second attempt is limited to text containing e or E. If it fails too, value still holds
  // the error of the plain parse, and that is the reason reported below.
  if (!value && trimmed.find_first_of("eE") != std::string_view::npos) {
    if (auto exponent = Decimal::parse_exponent(trimmed)) {
      value = *exponent;
      // Every reader of the price table reads plain decimals only: store the plain value.
      stored = exponent->to_string();
    }
  }
  if (!value) return std::unexpected(invalid_price(field, trimmed, value.error()));
  // Tested on the parsed value rather than the text, so both notations are covered; zero is a
  // valid price.
  if (value->is_negative()) {
    return std::unexpected(AppError::localized("usage.invalidPrice", fmt::format("{} 价格必须为非负数: {}", field, trimmed),
                                               fmt::format("{} price must be non-negative: {}", field, trimmed)));
  }
  return stored;
}

// Fills a new object and leaves the input alone. The checks stop at the first failure, in the
// order id, name, prices.
Result<ModelPricingInfo> normalize_pricing(const ModelPricingInfo& info) {
  ModelPricingInfo out;
  out.model_id = std::string(trim_unicode_whitespace(info.model_id));
  out.display_name = std::string(trim_unicode_whitespace(info.display_name));
  if (out.model_id.empty()) {
    return std::unexpected(AppError::localized("usage.modelIdRequired", "模型 ID 不能为空", "Model ID is required"));
  }
  if (out.display_name.empty()) {
    return std::unexpected(
        AppError::localized("usage.displayNameRequired", "显示名称不能为空", "Display name is required"));
  }
  // The name given here is the one the user sees in the error text, as in "output_cost price must
  // be non-negative: -1".
  VZ_TRY(out.input_cost_per_million, normalize_decimal("input_cost", info.input_cost_per_million));
  VZ_TRY(out.output_cost_per_million, normalize_decimal("output_cost", info.output_cost_per_million));
  VZ_TRY(out.cache_read_cost_per_million, normalize_decimal("cache_read_cost", info.cache_read_cost_per_million));
  VZ_TRY(out.cache_creation_cost_per_million,
         normalize_decimal("cache_creation_cost", info.cache_creation_cost_per_million));
  return out;
}

ModelsDevSyncConfig normalize_sync_config(ModelsDevSyncConfig config) {
  config.selected_model_keys = trimmed_unique(config.selected_model_keys);
  config.excluded_common_model_keys = trimmed_unique(config.excluded_common_model_keys);
  if (config.last_sync_error) {
    std::string_view t = trim_unicode_whitespace(*config.last_sync_error);
    if (t.empty()) {
      config.last_sync_error.reset();
    } else {
      // t points into the string being replaced. The new string is complete before the assignment,
      // so the source is still alive while it is copied.
      config.last_sync_error = std::string(scalar_prefix(t, kLastSyncErrorChars));
    }
  }
  return config;
}

Result<void> write_file_unlocked(const ModelPricingFile& file) {
  std::string text = formats::json::to_pretty_text(file);
  text.push_back('\n');
  return config::atomic_write(file_path(), text);
}

Result<ModelPricingFile> load_or_create_file_unlocked() {
  const auto path = file_path();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) {
    // Its lists are empty, so none of the normalising below is needed. A failed write is returned
    // as an error, and the sync then ends before the table is touched.
    ModelPricingFile fresh;
    VZ_TRY_VOID(write_file_unlocked(fresh));
    return fresh;
  }
  VZ_TRY(ModelPricingFile file, config::read_json_file<ModelPricingFile>(path));
  // Tested before the entries are normalised, so a version 2 file reports its version and not some
  // entry's error.
  if (file.version > kSupportedVersion) {
    return std::unexpected(AppError::config(fmt::format("{} version {} is newer than supported version {}",
                                                        kModelPricingFileName, file.version, kSupportedVersion)));
  }
  // Must happen before the loop, whose binary search needs sorted ids trimmed the same way as the
  // entries' ids.
  file.deleted_model_ids = trimmed_unique(file.deleted_model_ids);
  std::map<std::string, ModelPricingInfo> by_id;  // the last entry of an id wins; ordered by id
  for (const auto& entry : file.models) {
    // Validation comes before the deleted check, so an invalid entry fails the file even when its
    // id is also listed as deleted.
    VZ_TRY(ModelPricingInfo normalized, normalize_pricing(entry));
    // Deletion wins over an entry with the same id. Without this skip the sync could insert the
    // row and then delete it, counting 2 changes for no net effect.
    if (std::binary_search(file.deleted_model_ids.begin(), file.deleted_model_ids.end(), normalized.model_id)) continue;
    by_id.insert_or_assign(normalized.model_id, std::move(normalized));
  }
  file.models.clear();
  for (auto& [id, entry] : by_id) file.models.push_back(std::move(entry));
  file.models_dev_sync = normalize_sync_config(std::move(file.models_dev_sync));
  // Lower version numbers are accepted too; callers see the supported one in every case.
  file.version = kSupportedVersion;
  return file;
}

// In the WHERE clause a bare column name means the stored row, and excluded means the offered
// values. An identical row is therefore left alone and counts 0, which matters because a nonzero
// total triggers the cost backfill.
Result<std::size_t> upsert_pricing(database::Connection& conn, const ModelPricingInfo& info) {
  auto changed = conn.execute(
      "INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, output_cost_per_million, "
      "cache_read_cost_per_million, cache_creation_cost_per_million) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(model_id) DO UPDATE SET display_name = excluded.display_name, "
      "input_cost_per_million = excluded.input_cost_per_million, "
      "output_cost_per_million = excluded.output_cost_per_million, "
      "cache_read_cost_per_million = excluded.cache_read_cost_per_million, "
      "cache_creation_cost_per_million = excluded.cache_creation_cost_per_million "
      "WHERE display_name <> excluded.display_name OR input_cost_per_million <> excluded.input_cost_per_million "
      "OR output_cost_per_million <> excluded.output_cost_per_million "
      "OR cache_read_cost_per_million <> excluded.cache_read_cost_per_million "
      "OR cache_creation_cost_per_million <> excluded.cache_creation_cost_per_million",
      info.model_id, info.display_name, info.input_cost_per_million, info.output_cost_per_million,
      info.cache_read_cost_per_million, info.cache_creation_cost_per_million);
  if (!changed) return std::unexpected(AppError::database(fmt::format("更新模型定价失败: {}", changed.error().message)));
  return static_cast<std::size_t>(*changed);
}

Result<std::size_t> sync_local_model_pricing(database::Database& db) {
  std::size_t upserted = 0, deleted = 0;
  {
    auto file_guard = sync_utils::lock_file_operation(MODEL_PRICING_FILE_LOCK);
    VZ_TRY(ModelPricingFile file, load_or_create_file_unlocked());
    VZ_TRY(auto conn, database::lock_recovering(db));
    // Declared after conn, so on an early return it is destroyed first and the rollback runs while
    // the connection is still held.
    auto tx = database::Transaction::begin(*conn);
    if (!tx) return std::unexpected(AppError::database(fmt::format("更新模型定价失败: {}", tx.error().message)));
    for (const auto& entry : file.models) {
      VZ_TRY(std::size_t n, upsert_pricing(*conn, entry));  // a failure rolls the transaction back
      upserted += n;
    }
    // These ids never overlap the entries above, since loading dropped those. An id without a row
    // adds 0 to the count.
    for (const auto& id : file.deleted_model_ids) {
      auto n = conn->execute("DELETE FROM model_pricing WHERE model_id = ?1", id);
      if (!n) return std::unexpected(AppError::database(fmt::format("更新模型定价失败: {}", n.error().message)));
      deleted += static_cast<std::size_t>(*n);
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(AppError::database(fmt::format("更新模型定价失败: {}", committed.error().message)));
    }
  }
  // Deletions alone skip this step, as removing a price cannot give an old row a cost. The prices
  // are already committed here, so a failure does not change the returned count.
  if (upserted != 0) {
    if (auto repaired = database::backfill_missing_usage_costs(db); !repaired) {
      logger()->warn("本地模型定价同步后回填历史用量成本失败: {}", repaired.error().to_string());
    }
  }
  return upserted + deleted;
}

}  // namespace vevodaz::services::model_pricing
