// The official Codex model list: the rows the ChatGPT backend serves to one login and one Codex
// client version, fetched, cached per login and version in "codex-official-models.json" in the
// engine directory, refreshed in the background when older than an hour, and replaced by the list
// built into the Codex program when it cannot be had.
//
//   auto login = codex_official_models::OfficialLogin::of(auth);      // or the reason there is none
//   auto rows = codex_official_models::rows_for_switch(login);        // blocking: off the io threads
//   if (auto source = codex_official_models::last_source()) show(*source);
//
// Nothing here fails a switch: every failure becomes a skip reason, a log line and at worst no rows.
// The backend is the setting "chatgptBackendOrigin" (default https://chatgpt.com); the request never
// follows a redirect to another host, so the login's token and account id reach no one else.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/services/subscription/codex_credentials.h"

namespace vevodaz::services::provider::codex_official_models {

// Why the official list is not used; `text` gives the display text.
enum class OfficialSkip : std::uint8_t {
  NoLogin = 0,          // "没有能用的 ChatGPT 登录"
  Stale = 1,            // "登录超过 8 天没有刷新"
  MissingIdentity = 2,  // "登录里缺工作区 ID 或用户身份"
  NoClientVersion = 3,  // "拿不到本机 Codex 的版本"
  FetchFailed = 4,      // "拉取失败"
  InvalidList = 5,      // "列表不合格"
};
std::string_view text(OfficialSkip skip);

// Why the built-in list is not used.
enum class BundledSkip : std::uint8_t {
  NoCli = 0,          // "找不到 Codex 命令行"
  NoOutput = 1,       // "Codex 命令行没有输出列表"
  NoUsableModel = 2,  // "列表里没有能用的模型"
};
std::string_view text(BundledSkip skip);

// The login whose list is fetched.
struct OfficialLogin {
  std::string key;           // "<account id>|<user identity>": the cache key
  std::string access_token;  // as read
  std::string account_id;    // trimmed
  // The login of a Codex auth value, or why it cannot serve.
  static std::expected<OfficialLogin, OfficialSkip> of(const boost::json::value& auth,
                                                       const Clock& clock = Clock::system());
  friend bool operator==(const OfficialLogin&, const OfficialLogin&) = default;
};

// The rows handed to the catalog; `login` is set for the official list, none for the built-in one.
struct NativeRows {
  std::optional<std::string> login;
  std::vector<boost::json::value> rows;
  friend bool operator==(const NativeRows&, const NativeRows&) = default;
};

// One cached list.
struct Entry {
  std::string client_version;
  std::vector<boost::json::value> models;
  std::optional<std::string> etag;
  std::uint64_t fetched_at = 0;  // Unix seconds
};

// The outcome of one request.
struct Fresh {
  std::vector<boost::json::value> models;
  std::optional<std::string> etag;
};
struct NotModified {};
struct Failed {
  std::string message;
};
using Fetch = std::variant<Fresh, NotModified, Failed>;

// What the last switch used.
struct SourceOfficial {
  friend bool operator==(const SourceOfficial&, const SourceOfficial&) = default;
};
struct SourceBuiltIn {
  OfficialSkip why;
  friend bool operator==(const SourceBuiltIn&, const SourceBuiltIn&) = default;
};
struct SourceOutdated {  // the official list had no listed row; the built-in list was tried instead
  friend bool operator==(const SourceOutdated&, const SourceOutdated&) = default;
};
struct SourceUnavailable {
  OfficialSkip official;
  BundledSkip bundled;
  friend bool operator==(const SourceUnavailable&, const SourceUnavailable&) = default;
};
using ModelListSource = std::variant<SourceOfficial, SourceBuiltIn, SourceOutdated, SourceUnavailable>;

// What this module asks of the world; `Env::real` is the process's, tests install their own.
class Env {
 public:
  virtual ~Env() = default;
  // The greatest usable version among the local Codex program, Codex's state databases, the Codex
  // programs of the desktop apps and "models_cache.json"; none without one.
  virtual std::optional<std::string> client_version() = 0;
  // One request to the backend (see `fetch_models`).
  virtual Fetch fetch(const OfficialLogin& login, const std::string& client_version,
                      const std::optional<std::string>& etag) = 0;
  // The Codex program's own list, or why not (its failures logged as warnings).
  virtual std::expected<std::vector<boost::json::value>, BundledSkip> built_in() = 0;
  // The Codex login kept in the keychain.
  virtual subscription::CodexKeychainLogin keychain() = 0;
  // Unix seconds; 0 before the epoch.
  virtual std::uint64_t now() = 0;

  // The real environment, its backend origin read from the settings now.
  static std::shared_ptr<Env> real();
};

// The shared environment: the installed one, else `Env::real()` created on first use.
std::shared_ptr<Env> env();
// Installs `e` as the shared environment (none: back to the real one on next use). For tests.
void set_env(std::shared_ptr<Env> e);

// The backend origin: the setting "chatgptBackendOrigin" when set, else "https://chatgpt.com".
std::string backend_origin();

// The whole time a request to the backend may take.
inline constexpr std::chrono::milliseconds kFetchDeadline{10'000};

// GET <origin>/backend-api/codex/models?client_version=<v> with the login's bearer token and account
// id (and If-None-Match with `etag`), `deadline` in all (tests set a longer one), on a thread of its
// own that the caller joins. Returns as soon as the answer is in, the request has failed or it was
// cut short; a request still unanswered at `deadline` has failed.
// Never throws: every failure is a `Failed` with its text ("网络错误: {}", "被重定向到 {}", "读取响应失败: {}",
// "响应过大" above 16 MiB, "响应里没有 models", "HTTP {}", "拉取线程异常退出"). Made on the thread of a
// background refresh, it is cut short by `stop_refreshes`, and not sent after one: "拉取已取消".
Fetch fetch_models(const std::string& origin, const OfficialLogin& login, const std::string& client_version,
                   const std::optional<std::string>& etag, std::chrono::milliseconds deadline = kFetchDeadline);

// The Codex login in the keychain (blocking).
subscription::CodexKeychainLogin keychain_login();

// The rows for the catalog of a switch: the official list of `login` when it can be had (cached,
// fetched, refreshed in the background), else the built-in list, else none. Records `last_source`.
// Blocking (version probe, request).
std::optional<NativeRows> rows_for_switch(const std::expected<OfficialLogin, OfficialSkip>& login);

// What the last `rows_for_switch` used; none before the first.
std::optional<ModelListSource> last_source();

// Fetches the login's list again (conditionally when cached) and stores it; whether the rows
// changed, or the failure's text. Raises `codex_resync_pending` after a store when the rows changed
// or the last switch did not use the official list.
std::expected<bool, std::string> refresh(const OfficialLogin& login, const std::string& client_version);

// Blocks until no background refresh started by `rows_for_switch` is running.
void wait_for_refreshes();

// Ends every background refresh and blocks until each has: a fetch in flight is cut short, so the
// refresh stores nothing and the list waits for the next switch that finds it old; a refresh asked
// for while the stop runs is not started. Refreshes asked for after it start again. Called by the
// engine's shutdown (services::proxy::ProxyService::shutdown_tasks) and when static objects are
// destroyed. Never call it from a refresh or the after-refresh hook (it would wait for itself).
void stop_refreshes();

// Raised (never lowered here) when a refresh finds Codex's catalog may be behind the official list;
// the mode controller's Codex resync swaps it back to false (and raises it again when it fails).
std::atomic<bool>& codex_resync_pending();

// What a background refresh that changed the list starts: the mode controller installs the Codex
// resync here once the engine state exists. Without one, the flag alone waits for the next resync.
using AfterRefresh = std::function<void()>;
void set_after_refresh(AfterRefresh hook);
// Runs the installed hook, if any (the background refresh calls it after a changed list).
void after_refresh();

// Whether `version` may serve as the client version: trimmed, at most 64 bytes, a core (before
// "-" or "+") of "."-separated digit runs, not all zeros.
bool usable_version(std::string_view version);
// Semantic-version precedence over any number of numeric parts.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Up to 20 non-empty "cli_version" values of Codex's threads, newest first; nothing when the table
// lacks the columns or the database cannot be read.
std::vector<std::string> thread_versions(const std::filesystem::path& database);

// The cache file: "codex-official-models.json" in the engine directory.
std::filesystem::path cache_path();

}  // namespace vevodaz::services::provider::codex_official_models
