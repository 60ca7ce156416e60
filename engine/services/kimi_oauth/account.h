// services::kimi_oauth::account: the engine's store of Kimi account identities and Kimi Code's
// credential files.
//
//   auto store = account::Store::load(account::store_path());   // never fails: empty when unreadable
//   switch (account::read_credential(path).kind) { ... }
//   auto removed = account::remove_separate_credential_blocking(data_dir, oauth);   // under Kimi's lock
//
// The store, "kimi_accounts.json" in the engine directory:
//   {"version": 1, "accounts": {provider id: {"user_id", "nickname"?, "avatar"?, "token"?}}, "dismissed": [...]}
// pretty-printed, no final newline, mode 0600. No operation here adds an identity; updates remove
// one entry under `STORE_LOCK` and write everything else back as read. A store file that is there
// but cannot be read or parsed reads as empty; before an update overwrites it, it is copied aside
// ("kimi_accounts.json.broken-<stamp>.bak") with a warning, so no identity is lost.
// Errors are plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/services/kimi_oauth/lock.h"

namespace vevodaz::services::kimi_oauth::account {

// "kimi_accounts.json".
inline constexpr std::string_view kStoreFile = "kimi_accounts.json";
// The file names (without ".json") of credentials the engine made itself; the only ones it removes.
inline constexpr std::string_view kEngineCredentialPrefix = "kimi-code-qrv-";

struct Identity {
  std::string user_id;                  // "user_id", required
  std::optional<std::string> nickname;  // "nickname"
  std::optional<std::string> avatar;    // "avatar"
  std::optional<std::string> token;     // "token": kept as read, never logged

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Store {
  std::uint32_t version = 0;                 // "version": every update writes 1
  std::map<std::string, Identity> accounts;  // "accounts": provider id -> identity, ascending
  std::vector<std::string> dismissed;        // "dismissed": carried unchanged

  // The store at `path`; the empty store when it is missing, unreadable or invalid (an identity
  // without "user_id", a field given twice). For a provider id given twice the later identity wins.
  static Store load(const std::filesystem::path& path);
  // Writes `store` whole (staged, 0600). Error: the write's display text.
  static std::expected<void, std::string> save(const std::filesystem::path& path, const Store& store);

  friend bool operator==(const Store&, const Store&) = default;
};

// `config::get_app_config_dir()` / "kimi_accounts.json".
std::filesystem::path store_path();

// Under `STORE_LOCK`: loads the store, sets version 1, removes the entry `key` (if any) and saves.
std::expected<void, std::string> update_store(const std::filesystem::path& path, std::string_view key);

// What a credential file holds.
struct CredentialStatus {
  enum class Kind {
    Present,  // parsed, with a non-empty "access_token" or "refresh_token" text
    Missing,  // no such file
    NoToken,  // parsed, neither token a non-empty text (also for JSON that is not an object)
    Failed,   // could not be read or parsed; `message` says why
  };
  Kind kind = Kind::Missing;
  boost::json::value credential;  // Present: the parsed file
  std::string message;            // Failed

  static CredentialStatus present(boost::json::value v) { return {Kind::Present, std::move(v), {}}; }
  static CredentialStatus failed(std::string m) { return {Kind::Failed, nullptr, std::move(m)}; }
};

// Reads a credential file. Failed texts: "Cannot read Kimi Code credentials: {}" (the system's
// reason) and "Invalid Kimi Code credentials; sign in again" (not JSON).
CredentialStatus read_credential(const std::filesystem::path& path);

// Succeeds when the login's credential file in `data_dir` is Present. Errors: those of
// `credential_path`, a Failed file's message, "not signed in" (Missing, NoToken).
std::expected<void, std::string> ensure_signed_in(const std::filesystem::path& data_dir,
                                                  const boost::json::value& oauth);

// Removes the login's credential file when the engine made it ("kimi-code-qrv-*"), holding Kimi
// Code's lock on it meanwhile; any other credential is Kimi Code's own and stays (success). A file
// already gone is success. Errors: `credential_path`'s, the lock's, and
// "Cannot remove Kimi Code credentials: {}". Blocks while Kimi Code holds the lock (about 90 s at
// most).
std::expected<void, std::string> remove_separate_credential_blocking(const std::filesystem::path& data_dir,
                                                                     const boost::json::value& oauth,
                                                                     const lock::Pacing& pacing = {});

}  // namespace vevodaz::services::kimi_oauth::account
