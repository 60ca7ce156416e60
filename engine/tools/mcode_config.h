// mcode_config: MiniMax Code's "config.yaml" and the providers the engine keeps under its
// `custom_provider` mapping.
//
//   auto dir = mcode_config::data_dir();                        // ~/.minimax unless the environment says otherwise
//   VZ_TRY(auto providers, mcode_config::get_providers());      // key -> settings, file order, accounts left out
//   VZ_TRY_VOID(mcode_config::validate_provider(key, settings));
//   VZ_TRY_VOID(mcode_config::add_provider(key, settings));     // refuses a key the file already holds
//   VZ_TRY_VOID(mcode_config::set_provider(key, settings));     // replaces in place or appends
//   VZ_TRY_VOID(mcode_config::remove_provider(key));            // nothing to do without a file
//
// MiniMax Code may be running while we write: every write takes its lock directory
// "<config.yaml>.lock" (the tool uses the same one), refuses at once while a fresh one exists
// ("MCode configuration is busy; retry after MCode finishes saving"; no waiting, no retry) and
// takes over one left behind more than 10 seconds ago. The lock directory also keeps two engine
// threads apart: this module has no in-process lock. The lock is released on every way out.
//
// A write reads the whole file, changes one entry of `custom_provider` and writes the whole
// document again (keys in their order, tags kept; comments and quoting are not), 0600, staged
// beside the file and renamed over it. A write that would not change the document writes
// nothing. Entries whose `kind` is a text other than "custom" belong to MiniMax Code's signed-in
// accounts: never listed, replaced or removed. `defaultModel` and `defaultLightModel` are never
// written; a write that would leave either naming a model that is gone or disabled is refused.
// Every failure leaves "config.yaml" as it was. The engine database is not touched here.
//
// The engine's per-tool directory overrides do not apply to this tool. Directories are
// recomputed on every call.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/yaml/value.h"

namespace vevodaz::mcode_config {

inline constexpr std::string_view kBusy = "MCode configuration is busy; retry after MCode finishes saving";
// A lock directory modified longer ago than this is left over from a writer that ended.
inline constexpr std::chrono::seconds kStaleLockAge{10};

// $MINIMAX_DATA_DIR trimmed, when that is not empty; else $MAVIS_DATA_DIR the same way; else
// <home>/.minimax. Never fails.
std::filesystem::path data_dir();

// "config.yaml" in `data_dir()`.
std::filesystem::path config_path();

// The file parsed, always a mapping (tags kept): a missing, empty or null document reads as an
// empty mapping. Errors: AppError::Message "Cannot read MCode configuration: {os error}" (a
// missing file is not one), AppError::Config "Invalid MCode YAML configuration" or "MCode
// configuration must be a mapping".
[[nodiscard]] Result<formats::yaml::Value> read(const std::filesystem::path& path);

// Key -> settings of the engine-managed entries of `custom_provider`, in file order. A missing or
// null `custom_provider` gives an empty map; one that is not a mapping with text keys, or whose
// entries JSON cannot express: AppError::Config "Invalid MCode custom_provider configuration".
[[nodiscard]] Result<boost::json::object> get_providers();

// Whether `custom_provider` holds the key, account entries included.
[[nodiscard]] Result<bool> provider_key_exists(std::string_view key);

// The first rule the settings break, as AppError::InvalidInput: the key, the API format, the
// endpoint URL (http or https with a host), the API key, at least one model.
[[nodiscard]] Result<void> validate_provider(std::string_view key, const boost::json::value& settings);

// Validates, then writes the entry into `config_path()`; `add_provider` refuses a key that is
// there ("MCode provider key '{}' already exists").
[[nodiscard]] Result<void> add_provider(std::string_view key, const boost::json::value& settings);
[[nodiscard]] Result<void> set_provider(std::string_view key, const boost::json::value& settings);
// Removes the entry; success without doing anything when the file cannot be looked at (missing).
[[nodiscard]] Result<void> remove_provider(std::string_view key);

// The one writer of the file: under the lock directory, `settings` replaces or appends the entry
// (none removes it: the last entry moves into its place). Refusals, in order: a default model
// that would break, a `custom_provider` that is not a mapping, an existing key with
// `create_only`, an account entry ("MCode owns this account provider").
[[nodiscard]] Result<void> write_entry(const std::filesystem::path& path, std::string_view key,
                                       const std::optional<boost::json::value>& settings, bool create_only);

// MiniMax Code's lock directory beside a file, held from `acquire` until it ends.
class ConfigLock {
 public:
  // Creates "<target>.lock" (not its ancestors). An existing one older than kStaleLockAge is
  // removed and created again (AppError::io naming it when either fails); a younger one, or one
  // whose age cannot be known: AppError::Concurrency kBusy. Other failures: AppError::io.
  [[nodiscard]] static Result<ConfigLock> acquire(const std::filesystem::path& target);

  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory, ignoring a failure. Idempotent.
  void release();

 private:
  explicit ConfigLock(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Test support: the clock that ages lock directories (nullptr restores the system clock).
using LockClock = std::chrono::system_clock::time_point (*)();
void set_lock_clock_for_testing(LockClock clock);

}  // namespace vevodaz::mcode_config
