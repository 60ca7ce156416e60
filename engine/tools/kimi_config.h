// kimi_config: Kimi Code's "config.toml": its providers, their models, the default model and the
// services that use a sign-in.
//
//   auto dir = kimi_config::data_dir();                      // ~/.kimi-code unless KIMI_CODE_HOME says otherwise
//   VZ_TRY(auto providers, kimi_config::get_providers());    // key -> {"provider": {...}, "models": {...}}, file order
//   VZ_TRY(std::string current, kimi_config::current_provider());   // "" when none is current
//   VZ_TRY_VOID(kimi_config::set_provider(key, settings));   // adds or replaces one provider and its models
//   VZ_TRY(bool saved, kimi_config::save_and_commit(key, settings, /*create_only=*/true, db, provider));
//   VZ_TRY_VOID(kimi_config::switch_and_commit(key, stored_settings, provider, db));
//
// Provider settings are {"provider": <the provider's table>, "models": {<model key>: <model
// table>, ...}} holding exactly the models whose `provider` is the key. The current provider is
// the provider of `default_model`.
//
// Writes edit the file in place (formats::tomldoc): only the provider and model entries that
// changed, and `default_model` when it changed, are written; every other entry, comment and table
// keeps its text and position. `secondary_model` is never written, and a change that would leave
// it or `default_model` naming a model that is gone is refused. New entries get [header]
// sections with nested tables written inline. The file is written 0600, staged beside it and
// renamed over it. A file that cannot be read is an error (only a missing file reads as empty):
// nothing is ever rebuilt from nothing.
//
// The writing operations take WRITE_LOCK for their whole run and change the file together with
// their database step (mcode_config::write_and_commit): when the step fails, the file goes back,
// unless someone changed it after us. There is no cross-process lock on "config.toml".
//
// Official Kimi sign-ins (a provider of `type` "kimi" with a non-blank `oauth` `key`) keep their
// provider table: saving one only changes its models. Removing one moves the services that used
// its sign-in to the sign-in of "managed:kimi-code".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::kimi_config {

// Serialises the writing operations of this module within the process.
inline constinit sync_utils::FileOperationLock WRITE_LOCK;

// The provider key whose `oauth` table takes over services of a removed sign-in.
inline constexpr std::string_view kManagedKey = "managed:kimi-code";

// ---- reading (no lock) ----

// $KIMI_CODE_HOME as it is (not trimmed) when set and not empty; else <home>/.kimi-code. Never fails.
std::filesystem::path data_dir();
// "config.toml" in `data_dir()`.
std::filesystem::path config_path();

// The file as JSON (tables as objects in file order; date/times as their text). A missing file is
// an empty object. Errors: AppError::io for any other read failure (text that is not UTF-8
// included); AppError::Config "Invalid Kimi Code TOML configuration"; AppError::Config "Kimi Code
// providers and models must be objects".
[[nodiscard]] Result<boost::json::object> read(const std::filesystem::path& path);

// The provider settings of `key` as the file holds them (`provider` null when missing).
boost::json::object provider_settings(const boost::json::object& config, std::string_view key);
// Key -> provider settings, in file order.
[[nodiscard]] Result<boost::json::object> get_providers();
// The provider of `default_model` when both exist; none otherwise.
std::optional<std::string> current_provider_in(const boost::json::object& config);
// The current provider key, empty when none is.
[[nodiscard]] Result<std::string> current_provider();
// Whether `providers` holds the key (official sign-ins included).
[[nodiscard]] Result<bool> provider_key_exists(std::string_view key);

// ---- computing (pure) ----

// Whether a provider table is an official sign-in: `type` "kimi" and an `oauth` `key` text that
// is not blank.
bool is_official_entry(const boost::json::value& provider_table);

// `config` with the provider written (`settings`) or removed (none), models included. Errors are
// AppError::InvalidInput: the settings' validation, an existing key with `create_only`, a default
// or secondary model that would go, a model key another provider owns.
[[nodiscard]] Result<boost::json::object> apply_provider_unchecked(const boost::json::object& config,
                                                                   std::string_view key,
                                                                   const std::optional<boost::json::value>& settings,
                                                                   bool create_only);
// As above, keeping an official sign-in's provider table and repointing the services of a
// removed sign-in.
[[nodiscard]] Result<boost::json::object> apply_provider(const boost::json::object& config, std::string_view key,
                                                         const std::optional<boost::json::value>& settings,
                                                         bool create_only);
// Points `default_model` at a model of the provider (keeping one that already is); fails with
// "The Kimi Code provider has no models" when it has none.
[[nodiscard]] Result<void> select_provider_model(boost::json::object& config, std::string_view key);
// Services in `updated` that used the removed sign-in's key get the `oauth` table of
// "managed:kimi-code" (as `previous` holds it).
void repoint_services(const boost::json::object& previous, boost::json::object& updated, std::string_view removed_key);

// ---- validation and identity ----

// The first rule the settings break, as AppError::InvalidInput.
[[nodiscard]] Result<void> validate_provider(std::string_view key, const boost::json::value& settings);
// "Kimi Official", "Kimi Official · {account or key suffix}" or "Kimi Official ({8 characters})".
std::string official_provider_name(std::string_view key, std::optional<std::string_view> account_name);
// Gives an official sign-in's record its category, name, icon and website; takes the category
// "official" away from a record that is no official sign-in. Never fails.
void normalize_provider_identity(Provider& provider, std::optional<std::string_view> account_name);

// ---- writing ----

// Writes "config.toml" at `path` from the difference between `previous` and `updated` (see above).
// Errors: AppError::io when the file cannot be read (a missing file is empty); AppError::Config
// "Invalid Kimi Code TOML configuration", "Invalid Kimi Code table", or the TOML writer's message
// for a value TOML cannot hold; a failed staged write.
[[nodiscard]] Result<void> write(const std::filesystem::path& path, const boost::json::object& previous,
                                 const boost::json::object& updated);
// Reads, applies the provider and writes only when the data changed.
[[nodiscard]] Result<void> update(const std::filesystem::path& path, std::string_view key,
                                  const std::optional<boost::json::value>& settings, bool create_only);

// Under WRITE_LOCK, on `config_path()`:
// The provider into the file, no database step.
[[nodiscard]] Result<void> set_provider(std::string_view key, const boost::json::value& settings);
// With settings: the provider into the file, then `db.save_provider(kimi, provider)`; true.
// Without: the provider out of the file, then `db.delete_provider(kimi, key)`; true.
[[nodiscard]] Result<bool> save_and_commit(std::string_view key, const std::optional<boost::json::value>& settings,
                                           bool create_only, database::Database& db, const Provider* provider);
// Makes the provider current (writing it from `stored_settings` when the file lacks it), always
// writes the file, and saves `provider` with the settings the file now holds.
[[nodiscard]] Result<void> switch_and_commit(std::string_view key, const boost::json::value& stored_settings,
                                             const Provider& provider, database::Database& db);

}  // namespace vevodaz::kimi_config
