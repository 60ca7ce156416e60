#include "engine/tools/codex_config/live_auth.h"

#include <chrono>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/config_json.h"
#include "engine/core/unicode_text.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/codex_config/managed_marker.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }
std::string_view trim(std::string_view s) { return trim_unicode_whitespace(s); }

bool exists_by_metadata(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

// The string at tokens.<key>, when "tokens" is an object and the member a string.
std::optional<std::string_view> token_string(const json::value& auth, std::string_view key) {
  const json::object* obj = auth.if_object();
  const json::value* tokens = obj ? obj->if_contains("tokens") : nullptr;
  const json::object* t = tokens ? tokens->if_object() : nullptr;
  const json::value* v = t ? t->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return view(v->get_string());
}

}  // namespace

Result<bool> codex_live_auth_matches_managed_request(std::string_view account_id, std::string_view access_token) {
  const fs::path path = get_codex_auth_path();
  if (!exists_by_metadata(path)) return false;
  VZ_TRY(json::value live, config::read_json_file<json::value>(path));
  if (!codex_auth_matches_recorded_managed_oauth(live, account_id)) return false;
  const auto live_token = token_string(live, "access_token");
  if (!live_token) return false;
  const std::string_view trimmed = trim(*live_token);
  return !trimmed.empty() && trimmed == trim(access_token);
}

std::optional<CodexLiveAuthRefresh> read_codex_live_auth_refresh_for_account(std::string_view account_id) {
  if (trim(account_id).empty()) return std::nullopt;
  const fs::path path = get_codex_auth_path();
  if (!exists_by_metadata(path)) return std::nullopt;
  auto live = config::read_json_file<json::value>(path);
  if (!live || !codex_auth_matches_recorded_managed_oauth(*live, account_id)) return std::nullopt;
  const auto refresh = token_string(*live, "refresh_token");
  if (!refresh || trim(*refresh).empty()) return std::nullopt;
  CodexLiveAuthRefresh out;
  out.refresh_token = std::string(trim(*refresh));
  if (auto id_token = token_string(*live, "id_token")) out.id_token = std::string(*id_token);
  const json::value* last = live->get_object().if_contains("last_refresh");
  if (last && last->is_string()) out.last_refresh_ms = rfc3339_to_unix_millis(view(last->get_string()));
  return out;
}

Result<std::optional<CodexManagedLiveRefresh>> read_codex_live_auth_refresh_for_managed_account(
    std::string_view account_id, std::optional<std::string_view> stored_id_token) {
  const std::string_view id = trim(account_id);
  const fs::path path = get_codex_auth_path();
  if (id.empty() || !exists_by_metadata(path)) return std::optional<CodexManagedLiveRefresh>();
  VZ_TRY(json::value live, config::read_json_file<json::value>(path));
  VZ_TRY_VOID(migrate_legacy_codex_managed_oauth_live_auth_marker(live, id, stored_id_token));
  if (!codex_auth_matches_recorded_managed_oauth(live, id)) return std::optional<CodexManagedLiveRefresh>();
  auto material = read_codex_live_auth_refresh_for_account(id);
  if (!material) return std::optional<CodexManagedLiveRefresh>();
  CodexManagedLiveRefresh out;
  static_cast<CodexLiveAuthRefresh&>(out) = std::move(*material);
  // The file passed the marker match, which includes the managed-shape test.
  out.chatgpt_account_id = extract_codex_managed_oauth_account_id(live).value_or("");
  return std::optional<CodexManagedLiveRefresh>(std::move(out));
}

Result<bool> sync_codex_managed_oauth_live_auth_after_refresh(std::string_view account_id,
                                                              std::string_view previous_refresh_token,
                                                              const json::value& new_auth) {
  const std::string_view id = trim(account_id);
  const std::string_view previous = trim(previous_refresh_token);
  if (id.empty() || previous.empty()) return false;
  const fs::path path = get_codex_auth_path();
  if (!exists_by_metadata(path)) return false;
  VZ_TRY(json::value live, config::read_json_file<json::value>(path));
  if (!codex_auth_matches_recorded_managed_oauth(live, id)) return false;
  // Codex (or another writer) may have refreshed since the manager began: never go back.
  const auto live_refresh = token_string(live, "refresh_token");
  if (!live_refresh || trim(*live_refresh) != previous) return false;
  const bool marker_matched = exists_by_metadata(get_codex_managed_oauth_live_auth_marker_path()) &&
                              codex_auth_matches_recorded_managed_oauth(live, id);
  VZ_TRY_VOID(config::write_json_file_private(path, new_auth));
  if (marker_matched) VZ_TRY_VOID(record_codex_managed_oauth_live_auth(new_auth, id));
  return true;
}

Result<void> ensure_codex_live_auth_unchanged_for_managed_account(std::string_view account_id,
                                                                  std::string_view expected_refresh_token) {
  const fs::path path = get_codex_auth_path();
  if (!exists_by_metadata(path)) {
    return std::unexpected(
        AppError::message(fmt::format("Codex CLI 账号 {} 的 live auth 已在切换期间被移除，请重试", account_id)));
  }
  VZ_TRY(json::value live, config::read_json_file<json::value>(path));
  if (codex_auth_matches_recorded_managed_oauth(live, account_id)) {
    const auto live_refresh = token_string(live, "refresh_token");
    if (live_refresh && trim(*live_refresh) == trim(expected_refresh_token)) return {};
  }
  return std::unexpected(AppError::message(fmt::format(
      "Codex CLI 账号 {} 的 live 凭据在切换期间已刷新；为避免覆盖新 refresh token，本次操作已取消，请重试", account_id)));
}

}  // namespace vevodaz::codex_config
