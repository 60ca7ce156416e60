// The ownership marker of Codex's live login file: which managed ChatGPT account, and which person,
// the auth.json the engine last wrote belongs to.
//
//   VZ_TRY(auto bytes, codex_config::codex_managed_oauth_marker_bytes(auth, account_id));  // for a journal
//   VZ_TRY_VOID(codex_config::record_codex_managed_oauth_live_auth(auth, account_id));     // write it now
//   if (codex_config::codex_auth_matches_recorded_managed_oauth(live, account_id)) { /* ours */ }
//
// The engine trusts the live login file as a managed account's only while it matches the marker:
// same account id, same ChatGPT account, same stable user identity (login.h). A login the user
// made in Codex never matches, so the engine neither takes it over nor overwrites it.
//
// File: "codex_managed_oauth_live_auth.json" in the engine directory, one JSON object; absent
// optional fields are left out. Reading ignores unknown keys, takes null as absent and fails on a
// missing "version" or "account_id" and on a repeated key. Version 3 is written; versions 1 and 2
// are legacy forms that only migration reads. Nothing is cached: every match reads the file.
// No function takes a lock: callers serialise the writes of Codex's live files (the Codex writer's
// tool lock, the sign-in manager's account refresh lock); the marker is replaced by a staged write
// and rename, so a reader sees the old or the new file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/json/record_decl.h"

namespace vevodaz::codex_config {

struct CodexManagedOAuthLiveAuthMarker {
  std::uint32_t version = 3;
  std::string account_id;                         // the sign-in manager's account id, trimmed
  std::optional<std::string> chatgpt_account_id;  // "/tokens/account_id" of the recorded file
  std::optional<std::string> user_identity;       // "sub:<subject>" of the recorded file
  friend bool operator==(const CodexManagedOAuthLiveAuthMarker&, const CodexManagedOAuthLiveAuthMarker&) = default;
};

// The version every marker is written with.
inline constexpr std::uint32_t kManagedMarkerVersion = 3;

// <engine dir>/codex_managed_oauth_live_auth.json.
std::filesystem::path get_codex_managed_oauth_live_auth_marker_path();

// The bytes of a version-3 marker for `auth` and the trimmed `account_id`: two-space pretty JSON,
// keys "version", "account_id", "chatgpt_account_id", "user_identity", nothing after the "}".
// None when the file is not in managed shape or the id is blank (there is nothing to record).
// Error (message form): "Codex 托管 OAuth auth.json 的 id_token 缺少稳定用户身份，无法安全记录账号所有权"
// when the file has no stable identity.
[[nodiscard]] Result<std::optional<std::string>> codex_managed_oauth_marker_bytes(const boost::json::value& auth,
                                                                                  std::string_view account_id);
// The same marker written to the marker path now (keys sorted, staged and renamed); succeeds
// without writing when there is nothing to record. Errors: the identity error above (nothing
// written), a write failure.
[[nodiscard]] Result<void> record_codex_managed_oauth_live_auth(const boost::json::value& auth,
                                                                std::string_view account_id);
// Whether `auth` is the file recorded for the trimmed `account_id`: a version-3 marker of that
// account whose ChatGPT account id and user identity are present and equal to the file's, byte
// for byte. Every failure gives false; an unreadable or damaged marker is logged as a warning.
bool codex_auth_matches_recorded_managed_oauth(const boost::json::value& auth, std::string_view account_id);
// Rewrites a version-1 or -2 marker of `account_id` as version 3 when the live file proves to be
// that account's: its ChatGPT account id equals `account_id`, and its identity equals "sub:"
// followed by the subject of `stored_id_token` (the id_token the sign-in manager stores for the
// account). No marker, another version or another account: nothing to do. Errors: the marker's
// read error (nothing changes), the refusal "旧版 Codex OAuth 账号 {} 无法通过稳定用户身份确认磁盘凭据所有权；
// 为避免覆盖或串用 auth.json，本次操作已取消，请在认证中心重新登录该账号" (the marker stays), the errors of
// recording.
[[nodiscard]] Result<void> migrate_legacy_codex_managed_oauth_live_auth_marker(
    const boost::json::value& live_auth, std::string_view account_id, std::optional<std::string_view> stored_id_token);

}  // namespace vevodaz::codex_config

namespace vevodaz::formats::json {
template <>
struct RecordInfo<codex_config::CodexManagedOAuthLiveAuthMarker> {
  using M = codex_config::CodexManagedOAuthLiveAuthMarker;
  static constexpr std::string_view name = "CodexManagedOAuthLiveAuthMarker";
  static constexpr auto fields =
      std::make_tuple(field("version", &M::version), field("account_id", &M::account_id),
                      field("chatgpt_account_id", &M::chatgpt_account_id).skip_if_none(),
                      field("user_identity", &M::user_identity).skip_if_none());
};
// Compiled once, in managed_marker_json.cc.
extern template struct Codec<codex_config::CodexManagedOAuthLiveAuthMarker>;

}  // namespace vevodaz::formats::json
