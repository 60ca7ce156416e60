// The managed sign-in's checks on Codex's live login file (<codex dir>/auth.json): each one first
// proves with the ownership marker (managed_marker.h) that the file is the managed account's.
//
//   VZ_TRY(bool same, codex_config::codex_live_auth_matches_managed_request(account, token));   // forwarder
//   VZ_TRY(auto live, codex_config::read_codex_live_auth_refresh_for_managed_account(account, stored_id));
//   VZ_TRY(bool wrote, codex_config::sync_codex_managed_oauth_live_auth_after_refresh(account, old_rt, value));
//   VZ_TRY_VOID(codex_config::ensure_codex_live_auth_unchanged_for_managed_account(account, expected_rt));
//
// Codex refreshes its own tokens and rewrites the file without any lock the engine knows, while
// the sign-in manager keeps its own copy of the same tokens; neither side may overwrite a newer
// refresh token with an older one. So every write here is preceded, immediately, by a fresh read
// and comparison, and every refusal leaves the live file and the marker as they were.
//
// "The live file does not exist" means its metadata cannot be read; a read or parse failure of an
// existing file is the JSON file reader's error. No function takes a lock or keeps the file open:
// callers hold the account's refresh lock (read-back, sync) or the Codex writer's lock
// (unchanged-check). Blocking file I/O; never call from an io thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/clock.h"
#include "engine/core/error.h"

namespace vevodaz::codex_config {

// The refresh material of the live file.
struct CodexLiveAuthRefresh {
  std::string refresh_token;               // "/tokens/refresh_token", trimmed, never blank
  std::optional<std::string> id_token;     // "/tokens/id_token" as stored, when a string
  std::optional<std::int64_t> last_refresh_ms;  // "last_refresh" (RFC 3339) as Unix milliseconds
  friend bool operator==(const CodexLiveAuthRefresh&, const CodexLiveAuthRefresh&) = default;
};

// The same, with the ChatGPT account id of the file (managed-shape test).
struct CodexManagedLiveRefresh : CodexLiveAuthRefresh {
  std::string chatgpt_account_id;
  friend bool operator==(const CodexManagedLiveRefresh&, const CodexManagedLiveRefresh&) = default;
};

// The RFC 3339 reader lives with the clock (engine/core/clock.h).
using ::vevodaz::rfc3339_to_unix_millis;

// Whether the access token a request carries for the managed account (trimmed) is the live file's
// non-blank "/tokens/access_token" (trimmed). False when the file is absent or not the account's.
[[nodiscard]] Result<bool> codex_live_auth_matches_managed_request(std::string_view account_id,
                                                                   std::string_view access_token);
// The live file's refresh material when the file is the account's and holds a non-blank refresh
// token; every failure gives none.
std::optional<CodexLiveAuthRefresh> read_codex_live_auth_refresh_for_account(std::string_view account_id);
// For the sign-in manager: migrates a legacy marker with `stored_id_token` first (its failure is
// the error), then the refresh material plus the file's ChatGPT account id. None when the trimmed
// id is blank, the file is absent, not the account's or has no refresh token.
[[nodiscard]] Result<std::optional<CodexManagedLiveRefresh>> read_codex_live_auth_refresh_for_managed_account(
    std::string_view account_id, std::optional<std::string_view> stored_id_token);
// After the manager refreshed the account: writes `new_auth` over the live file (sorted pretty
// JSON, mode 0600, staged and renamed) only while the file is the account's and still holds
// `previous_refresh_token` (both trimmed); then re-records the marker when the file matched it just
// before the write. True when the file was written; false, with nothing written, otherwise. A
// recording failure after the write is returned as the error (the file holds the new tokens, the
// previous marker stays).
[[nodiscard]] Result<bool> sync_codex_managed_oauth_live_auth_after_refresh(std::string_view account_id,
                                                                            std::string_view previous_refresh_token,
                                                                            const boost::json::value& new_auth);
// The last check before a switch away from the managed account overwrites the live file: the file
// is the account's and its trimmed refresh token equals the trimmed `expected_refresh_token`.
// Refusals (message form, the account id untrimmed): "Codex CLI 账号 {} 的 live auth 已在切换期间被移除，请重试"
// (no live file) and "Codex CLI 账号 {} 的 live 凭据在切换期间已刷新；为避免覆盖新 refresh token，本次操作已取消，请重试".
[[nodiscard]] Result<void> ensure_codex_live_auth_unchanged_for_managed_account(std::string_view account_id,
                                                                                std::string_view expected_refresh_token);

}  // namespace vevodaz::codex_config
