// Key-value settings and the four feature records stored in them.
#include <fmt/format.h>

#include "engine/database/dao/dao_util.h"
#include "engine/database/database.h"
#include "engine/formats/json/record.h"

namespace vevodaz::database {

using detail::to_app;

namespace {

// Decodes the stored text outside the connection lock; only an absent key gives the defaults.
template <typename T>
Result<T> read_config(Database& db, std::string_view key, std::string_view message) {
  // A failed read, such as a NULL value, returns here and so never turns into the defaults.
  VZ_TRY(std::optional<std::string> text, db.get_setting(key));
  // An empty stored text is not an absent key: it goes on to the parser and fails there.
  if (!text) return T{};
  auto record = formats::json::read_text<T>(*text);
  if (!record) {
    // The format is a run-time argument, which fmt cannot check while compiling, so each caller's
    // message needs exactly one {} for the parse error.
    return std::unexpected(AppError::database(fmt::format(fmt::runtime(message), record.error().to_string())));
  }
  return std::move(*record);
}

}  // namespace

Result<std::optional<std::string>> Database::get_setting(std::string_view key) {
  // Declared before the statement, so the statement is destroyed first, while the lock is still
  // held.
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, to_app(conn->prepare_cached("SELECT value FROM settings WHERE key = ?1")));
  VZ_TRY_VOID(to_app(st.bind(1, key)));
  VZ_TRY(bool has_row, to_app(st.step()));
  if (!has_row) return std::optional<std::string>{};
  VZ_TRY(std::string value, to_app(st.text(0)));
  return std::optional<std::string>(std::move(value));
}

Result<void> Database::set_setting(std::string_view key, std::string_view value) {
  VZ_TRY(auto conn, lock_recovering(*this));
  // Writing to settings fires the update hook, which advances the configuration generation; it
  // advances again when conn releases the lock, as other connections see the value only after the
  // commit.
  VZ_TRY_VOID(detail::exec(*conn, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value));
  return {};
}

Result<OptimizerConfig> Database::get_optimizer_config() {
  return read_config<OptimizerConfig>(*this, kOptimizerConfigKey, "解析优化器配置失败: {}");
}

Result<RectifierConfig> Database::get_rectifier_config() {
  return read_config<RectifierConfig>(*this, kRectifierConfigKey, "解析整流器配置失败: {}");
}

Result<PrivacyFilterConfig> Database::get_privacy_filter_config() {
  return read_config<PrivacyFilterConfig>(*this, kPrivacyFilterConfigKey, "解析隐私过滤器配置失败: {}");
}

Result<CopilotOptimizerConfig> Database::get_copilot_optimizer_config() {
  return read_config<CopilotOptimizerConfig>(*this, kCopilotOptimizerConfigKey, "解析 Copilot 优化器配置失败: {}");
}

}  // namespace vevodaz::database
