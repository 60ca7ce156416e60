// services::provider::codex_direct: the one writer of Codex's files. A provider switch, add or
// update, and every proxy-form write of the mode controller, changes "config.toml", "auth.json",
// the model catalog, the managed-account marker and the login stash together, as one journalled
// write of the tool "codex".
//
//   auto outgoing = Outgoing::of(previous);                          // what Codex pointed at
//   VZ_TRY(auto report, codex_direct::write_direct(db, manager, "switch", outgoing, &provider,
//                                                   mode::PendingTarget::pointer_to(provider.id)));
//
//   // The mode controller, in steps (the official rows are fetched between prepare and plan):
//   WriteTarget w = WriteTarget::route(route, proxy_base_url, members);
//   VZ_TRY(Prepared prepared, codex_direct::prepare(manager, outgoing, w));
//   VZ_TRY(auto login, codex_direct::predicted_official_login(db, outgoing, w, prepared));
//   prepared.native_rows = NativeRowsFetch{rows};                    // see direct_runtime.h
//   VZ_TRY(Planned planned, codex_direct::plan(db, outgoing, w, prepared));
//   VZ_TRY(auto report, codex_direct::run(db, "enter", planned, prepared, target));
//
// Three stages, so that nothing is written before everything is known:
// - `prepare` asks the ChatGPT sign-in manager what a managed account needs (may block on it);
// - `plan` computes, without writing, what each file is to become (`Planned`), and the contract
//   key that fingerprints the write; provider add and update call it alone to check a provider;
// - `run` re-reads the sign-in files under the "codex" writer lock, decides what happens to
//   "auth.json" and the stash (codex_login::plan), refuses when the official login changed since
//   the plan or when it would overwrite a stash it cannot read, and hands the files to the journal.
//   "auth.json", the marker and the stash are replaced only while they still hold the bytes read
//   (their SHA-256 guards the write): a file someone changed meanwhile fails the whole write and
//   nothing is written. "auth.json", "config.toml", the marker and the stash are written 0600.
//
// When "auth.json" cannot be read, neither it nor the stash nor the marker is part of the write:
// the login decision was made without knowing the login, so acting on it could lose one.
//
// Everything is synchronous; `prepare` and the keyring read may block. Lock order: the tool's
// switch lock (the caller's), then the "codex" writer lock (taken by `run`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/formats/tomldoc/item.h"
#include "engine/live/patch/whole_file.h"
#include "engine/live/project/codex.h"
#include "engine/live/project/codex_config_patch.h"
#include "engine/mode/live_state.h"
#include "engine/mode/operation.h"
#include "engine/mode/stack.h"
#include "engine/services/provider/codex/login.h"
#include "engine/services/provider/codex/official_models.h"
#include "engine/tools/codex_config/config_values.h"

namespace vevodaz {
class CodexOAuthManager;  // engine/tools/modules.h
}
namespace vevodaz::database {
class Database;
}
namespace vevodaz::services::provider::editor_toml {
class TomlEdits;
}

namespace vevodaz::services::provider::codex_direct {

// What the write points Codex at.
struct WriteTarget {
  // The provider becomes Codex's own; without one the write only clears what earlier writes left.
  struct Direct {
    std::optional<Provider> provider;
  };
  // Codex goes through the local proxy (`base_url`, its Codex base URL ending in "/v1") to `route`;
  // the members' models join the model catalog (empty: no stack).
  struct Route {
    Provider route;
    std::string base_url;
    std::vector<mode::stack::Member> members;
  };
  std::variant<Direct, Route> value;

  static WriteTarget direct(const Provider* provider);
  static WriteTarget route(Provider route, std::string base_url, std::vector<mode::stack::Member> members = {});
  // The routed provider, or the direct one; null for a direct write without a provider.
  const Provider* provider() const;
  bool is_route() const { return std::holds_alternative<Route>(value); }
};

// What Codex pointed at before the write.
struct Outgoing {
  // The provider that was current.
  struct Current {
    Provider provider;
  };
  // What the mode controller recorded of an earlier route write: its contract and, when it still
  // exists, its provider.
  struct Recorded {
    std::optional<Provider> provider;
    mode::Contract contract;
  };
  struct Absent {};
  std::variant<Absent, Current, Recorded> value;

  // Current for a provider, Absent for null.
  static Outgoing of(const Provider* provider);
  static Outgoing recorded(std::optional<Provider> provider, mode::Contract contract);
  // The provider of Current or Recorded; null otherwise.
  const Provider* provider() const;
};

// What leaving a managed ChatGPT account asks of the write.
struct SwitchAway {
  enum class Kind : std::uint8_t {
    NoCheck,             // nothing to protect
    AccountRemoved,      // the account is gone from the account store: its marker goes
    ExpectRefreshToken,  // "auth.json" must still hold `refresh_token` when it is overwritten
  };
  Kind kind = Kind::NoCheck;
  std::string refresh_token;
  friend bool operator==(const SwitchAway&, const SwitchAway&) = default;
};

// The sign-in read in advance from the system keyring (by the mode controller); `prepare` leaves
// it NotRead.
struct KeyringLogin {
  enum class Kind : std::uint8_t { NotRead, Found, Empty, Failed };
  Kind kind = Kind::NotRead;
  boost::json::value auth;  // Found only
};

// The official model rows fetched for a stack catalog. `rows` none: no list could be had (the
// catalog then publishes no stack models for an official route).
struct NativeRowsFetch {
  std::optional<codex_official_models::NativeRows> rows;
};

// What the write needs from the sign-in manager, gathered before the plan.
struct Prepared {
  struct Managed {
    std::string account_id;
    boost::json::value auth;  // what the account needs in "auth.json"
  };
  struct Away {
    std::string account_id;
    SwitchAway state;
  };
  // The managed account the target provider is bound to (official targets only).
  std::optional<Managed> managed;
  // The outgoing provider's managed account, when it is not `managed`'s.
  std::optional<Away> switch_away;
  // Filled in by the mode controller for a stack route to the official provider.
  std::optional<NativeRowsFetch> native_rows;
  KeyringLogin keyring_login;
};

// Facts about every stored Codex provider.
struct RowFacts {
  // Trimmed API keys of non-official rows, but for rows on Codex's own OpenAI provider: those
  // sign in with "auth.json", so a key of theirs found there is a login, not one of ours.
  std::vector<std::string> provider_keys;
  std::vector<boost::json::value> official_logins;     // stored auths with login material
  std::vector<live::project::KnownTable> known_tables;  // tables stored providers bring
};

// A top-level key and its TOML value.
using KeyValue = std::pair<std::string, formats::tomldoc::Item>;

// What one Codex write is to put into each file. `patch` holds the route (RouteWrite), the model
// keys, the nested keys, the provider's exclusive keys (`tuning_keys`), the outgoing provider's
// exclusive keys (`outgoing_values`), the known tables (`retired_tables`) and whether the catalog
// is written (`own_catalog`).
struct Planned {
  codex_login::AuthWrite auth;
  live::project::CodexConfigPatch patch;
  std::vector<std::string> provider_keys;
  std::vector<boost::json::value> official_logins;
  mode::Contract contract;
  // The catalog file's bytes (sorted pretty JSON).
  std::optional<std::string> catalog;
  // The login key the official rows of `Prepared` were fetched for.
  std::optional<std::string> catalog_login;
  // A proxy base URL: a Custom route to the proxy becomes OfficialViaProxy when a ChatGPT login
  // remains in "auth.json" after the write (decided by `run`).
  std::optional<std::string> openai_route;
  // The outgoing provider's stored auth, when it is official and not a managed account.
  std::optional<boost::json::value> outgoing_official_auth;
  // How the written custom table carries its credential; "requires_openai_auth" is set by `run`
  // only for EnvKey and BearerToken.
  std::optional<live::project::CustomAuth> table_auth;
};

// ---- plan ----

// Category "official", or the Codex official provider (proxy/providers/codex.h).
bool is_official(const Provider& provider);
// Whether a provider, taken as not official, holds a login in its stored auth that is the user's
// "auth.json" rather than its key: every route but a custom table whose bearer token is the stored
// "OPENAI_API_KEY" (Codex's own OpenAI provider signs in with the file; a provider of the user's
// own with an env key, a built-in one, leave the file to Codex's login). False when it does not
// project.
bool signs_in_with_login_file(const Provider& provider);
// `wanted` and `is_official(provider)`: whether the mode controller fetches official rows.
bool needs_official_rows(const Provider& provider, bool wanted);
// The provider's CodexProjection (official flag `is_official`; account sign-in flag for
// "xai_oauth" providers and GitHub Copilot). Errors: the projection's, unchanged.
[[nodiscard]] Result<live::project::CodexProjection> projection(const Provider& provider);
// Whether the provider's projection names a model catalog of its own; false when it fails.
bool route_owns_catalog(const Provider& provider);
// Succeeds when the provider's projection builds; else the message "「{name}」的配置有问题，不能加入聚合
// (The configuration of "{name}" is invalid, so it cannot join the aggregation): {error}".
[[nodiscard]] Result<void> check_stack_member(const Provider& provider);

// A copy of the provider's settings "auth" member (whatever JSON it holds); {} without one.
boost::json::value row_auth(const Provider& provider);
// The text of `table` without "requires_openai_auth", written as the key "t" of an empty document.
std::string table_text(const formats::tomldoc::Item& table);
// The projection's exclusive keys; a provider Codex must not offer web search gets "web_search"
// = "disabled" (last) in place of its own.
std::vector<KeyValue> exclusive_of(const Provider& provider, const live::project::CodexProjection& projection);
// The outgoing provider's exclusive keys (a projection failure logs a warning and gives none); a
// recorded contract's exclusive entries that parse as TOML values; nothing for Absent.
std::vector<KeyValue> outgoing_exclusive(const Outgoing& outgoing);

// The stored proxy client endpoint as Codex's base URL: proxy_origin(host, port or 15721) + "/v1".
std::string configured_proxy_base_url(database::Database& db);
// Forwards to codex_config::is_proxy_base_url.
bool is_proxy_base_url(std::string_view url, std::string_view host, std::uint16_t port);
// Whether a config.toml text sends the official login to the stored proxy endpoint.
bool routes_official_to_proxy(database::Database& db, std::string_view config_text);

// Facts of every stored Codex provider, rows that cannot be read skipped with a warning. Errors:
// loading the rows.
[[nodiscard]] Result<RowFacts> row_facts(database::Database& db);

// Asks the sign-in manager what the target's managed account needs in "auth.json" and what leaving
// the outgoing one requires. Errors: the manager's (plain messages); nothing is written. Blocks.
[[nodiscard]] Result<Prepared> prepare(CodexOAuthManager& manager, const Outgoing& outgoing, const WriteTarget& target);

// The plan of one write; reads the provider rows and the settings, writes nothing. Errors: loading
// the rows, the target's projection (7.120's localized texts), the catalog planners,
// serialising the catalog.
[[nodiscard]] Result<Planned> plan(database::Database& db, const Outgoing& outgoing, const WriteTarget& target,
                                   const Prepared& prepared);

// ---- login prediction ----

// The login stash as a write sees it.
struct LoadedStash {
  codex_login::LoginStash stash;
  std::optional<std::string> raw;          // the file's bytes; none when absent or unreadable
  std::optional<std::string> parse_error;  // the file holds no valid stash: it must not change
};

// "auth.json" as read: `value` none when absent or unreadable, null when not JSON; `bytes` the
// content read (guards its replacement); `unreadable` the read error's text.
struct CurrentAuth {
  std::optional<boost::json::value> value;
  std::optional<std::string> bytes;
  std::optional<std::string> unreadable;
};
CurrentAuth read_current_auth();

// Loads "<dir>/codex-login-stash.json": absent, unreadable or null seeds from `rows`; a version-0
// file is upgraded; a file that does not parse gives an empty persisted stash with the reason.
// Never fails.
LoadedStash load_stash(const std::filesystem::path& dir, std::span<const boost::json::value> rows,
                       const std::optional<boost::json::value>& current);
// Whether `current` is the auth the engine wrote for the switch-away or the managed account.
bool live_is_managed(const Prepared& prepared, const std::optional<boost::json::value>& current);
// What "auth.json" holds after the plan: Write's value, none for Remove, `current` for Keep.
std::optional<boost::json::value> file_after(const codex_login::AuthPlan& plan,
                                             const std::optional<boost::json::value>& current);
// The current config.toml as text (invalid UTF-8 replaced); empty when absent or unreadable.
std::string read_config_text();
// The login Codex uses after the write, by credential store mode; `read_keyring` allows reading
// the keyring now when `keyring` was not read in advance.
std::optional<boost::json::value> sign_in_after(const codex_login::AuthPlan& plan,
                                                const std::optional<boost::json::value>& current,
                                                const KeyringLogin& keyring, codex_config::CodexAuthStoreMode mode,
                                                bool read_keyring);

// The login decision the write would make now, and the current auth. Errors: `plan`'s.
[[nodiscard]] Result<std::pair<codex_login::AuthPlan, std::optional<boost::json::value>>> predicted_auth(
    database::Database& db, const Outgoing& outgoing, const WriteTarget& target, const Prepared& prepared);

using PredictedLogin = std::expected<codex_official_models::OfficialLogin, codex_official_models::OfficialSkip>;
// The official ChatGPT login Codex will use after the write (or why none). Errors: `plan`'s.
// May read the keyring.
[[nodiscard]] Result<PredictedLogin> predicted_official_login(database::Database& db, const Outgoing& outgoing,
                                                              const WriteTarget& target, const Prepared& prepared);

// ---- run ----

// A guarded whole-file change planned from `current` (none: the file was absent); `content` none
// removes the file.
live::Guarded guarded(std::optional<std::string_view> current, std::optional<std::string> content);

// Carries `planned` out as one journalled write labelled `op` that commits `target`; `edits` (may
// be null) run on config.toml before the patch. Operation names "enter", "attach" and "detach"
// change the login decision. Errors: AppWrite::begin's; the managed-account check; the localized
// "codex.official_models_login_changed" and "codex.login_stash_unreadable"; reading the marker;
// serialising; the journal's (a guarded file changed, a TOML conflict, a write error). Nothing is
// written on any error before the journal runs. `observer` sees the journal's steps (tests).
[[nodiscard]] Result<mode::operation::OperationReport> run_with_edits(
    database::Database& db, std::string_view op, const Planned& planned, const Prepared& prepared,
    mode::PendingTarget target, const editor_toml::TomlEdits* edits, mode::operation::StepObserver observer = {});
[[nodiscard]] Result<mode::operation::OperationReport> run(database::Database& db, std::string_view op,
                                                           const Planned& planned, const Prepared& prepared,
                                                           mode::PendingTarget target);

// prepare, plan and run for a direct write of `provider` (null: clear).
[[nodiscard]] Result<mode::operation::OperationReport> write_direct(database::Database& db,
                                                                    CodexOAuthManager& manager, std::string_view op,
                                                                    const Outgoing& outgoing,
                                                                    const Provider* provider,
                                                                    mode::PendingTarget target);

}  // namespace vevodaz::services::provider::codex_direct
