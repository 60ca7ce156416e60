#include "engine/tools/codex_config/managed_marker.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/tools/codex_config/login.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kNoIdentity =
    "Codex 托管 OAuth auth.json 的 id_token 缺少稳定用户身份，无法安全记录账号所有权";

bool marker_exists(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

// The version-3 marker for `auth`, none when there is nothing to record.
Result<std::optional<CodexManagedOAuthLiveAuthMarker>> build_marker(const json::value& auth,
                                                                    std::string_view account_id) {
  const std::string_view id = trim_unicode_whitespace(account_id);
  auto chatgpt_account_id = extract_codex_managed_oauth_account_id(auth);
  if (!chatgpt_account_id || id.empty()) return std::optional<CodexManagedOAuthLiveAuthMarker>();
  auto identity = extract_codex_auth_user_identity(auth);
  if (!identity) return std::unexpected(AppError::message(std::string(kNoIdentity)));
  return std::optional<CodexManagedOAuthLiveAuthMarker>(CodexManagedOAuthLiveAuthMarker{
      kManagedMarkerVersion, std::string(id), std::move(chatgpt_account_id), std::move(identity)});
}

}  // namespace

fs::path get_codex_managed_oauth_live_auth_marker_path() {
  return config::get_app_config_dir() / "codex_managed_oauth_live_auth.json";
}

Result<std::optional<std::string>> codex_managed_oauth_marker_bytes(const json::value& auth,
                                                                    std::string_view account_id) {
  VZ_TRY(auto marker, build_marker(auth, account_id));
  if (!marker) return std::optional<std::string>();
  // Declaration order is the byte order: version, account_id, chatgpt_account_id, user_identity.
  return std::optional<std::string>(formats::json::to_pretty_text(*marker));
}

Result<void> record_codex_managed_oauth_live_auth(const json::value& auth, std::string_view account_id) {
  VZ_TRY(auto marker, build_marker(auth, account_id));
  if (!marker) return {};
  return config::write_json_file(get_codex_managed_oauth_live_auth_marker_path(), *marker);
}

bool codex_auth_matches_recorded_managed_oauth(const json::value& auth, std::string_view account_id) {
  const std::string_view id = trim_unicode_whitespace(account_id);
  if (id.empty()) return false;
  const auto chatgpt_account_id = extract_codex_managed_oauth_account_id(auth);
  if (!chatgpt_account_id) return false;
  const auto identity = extract_codex_auth_user_identity(auth);
  const fs::path path = get_codex_managed_oauth_live_auth_marker_path();
  if (!marker_exists(path)) return false;
  auto marker = config::read_json_file<CodexManagedOAuthLiveAuthMarker>(path);
  if (!marker) {
    log::get("codex_config")
        ->warn("Failed to read Codex managed OAuth auth marker at {}: {}", path_display(path), marker.error().to_string());
    return false;
  }
  return marker->account_id == id && marker->version == kManagedMarkerVersion &&
         marker->chatgpt_account_id == chatgpt_account_id && marker->user_identity && identity &&
         *marker->user_identity == *identity;
}

Result<void> migrate_legacy_codex_managed_oauth_live_auth_marker(const json::value& live_auth,
                                                                 std::string_view account_id,
                                                                 std::optional<std::string_view> stored_id_token) {
  const fs::path path = get_codex_managed_oauth_live_auth_marker_path();
  if (!marker_exists(path)) return {};
  VZ_TRY(auto marker, config::read_json_file<CodexManagedOAuthLiveAuthMarker>(path));
  if ((marker.version != 1 && marker.version != 2) || marker.account_id != account_id) return {};
  const auto live_chatgpt_account_id = extract_codex_managed_oauth_account_id(live_auth);
  const auto live_identity = extract_codex_auth_user_identity(live_auth);
  std::optional<std::string> legacy_identity;
  if (stored_id_token) {
    if (auto subject = extract_codex_id_token_subject(*stored_id_token)) legacy_identity = "sub:" + *subject;
  }
  if (live_chatgpt_account_id == account_id && live_identity && legacy_identity && *live_identity == *legacy_identity) {
    return record_codex_managed_oauth_live_auth(live_auth, account_id);
  }
  return std::unexpected(AppError::message(fmt::format(
      "旧版 Codex OAuth 账号 {} 无法通过稳定用户身份确认磁盘凭据所有权；为避免覆盖或串用 auth.json，本次操作已取消，"
      "请在认证中心重新登录该账号",
      account_id)));
}

}  // namespace vevodaz::codex_config
