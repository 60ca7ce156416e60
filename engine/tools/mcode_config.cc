/*
 * Edits one mapping inside a YAML file and carries the rest of the document along. Lookups read
 * and parse the file without a lock and answer from that snapshot. Additions, replacements and
 * removals meet in `write_entry`, which resolves links, takes the lock directory, reads the file
 * again under it, runs its checks on the parsed tree and hands the emitted text to an atomic
 * write. Once the lock is taken, an early return frees it through the destructor. The one piece of
 * state shared between calls is the replaceable clock that ages lock directories.
 */
#include "engine/tools/mcode_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/formats/yaml/reader.h"
#include "engine/tools/dsh_config/file_text.h"

namespace vevodaz::mcode_config {
namespace {

namespace json = boost::json;
namespace yaml = formats::yaml;

// Shared by `get_providers` and `write_entry`, so a section that is not a mapping gives the same
// text whether it is listed or written.
constexpr std::string_view kInvalidCustomProvider = "Invalid MCode custom_provider configuration";
constexpr std::string_view kDefaultModelInUse =
    "Select another default model in MCode before removing this model or provider";
constexpr std::string_view kCustomProvider = "custom_provider";

// Null means the system clock. Atomic, so that swapping the clock does not race with a lock
// attempt on another thread.
std::atomic<LockClock> g_clock{nullptr};

std::chrono::system_clock::time_point now() {
  // Loaded once: a second load for the call could return null after the test had passed.
  LockClock clock = g_clock.load();
  return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

// How old the lock directory is; none when that cannot be known (no metadata, a time stamp ahead
// of the clock).
std::optional<std::chrono::system_clock::duration> age_of(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  // The file time is in nanoseconds and the system clock may tick more coarsely, so the conversion
  // has to be explicit to compile on either kind.
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto current = now();
  // Equal instants pass this test and give an age of zero, which `acquire` treats as fresh.
  if (current < modified) return std::nullopt;
  return current - modified;
}

// Whether an entry's `kind` (through tags) says it belongs to one of MiniMax Code's accounts.
bool is_account_entry(const yaml::Value& entry) {
  const yaml::Value* kind = entry.get("kind");
  // No `kind`, or one that is not text, counts as the engine's own entry: it is listed and may be
  // replaced or removed.
  if (kind == nullptr) return false;
  const std::string* text = kind->untagged().as_string();
  return text != nullptr && *text != "custom";
}

// Only a literal false disables. A missing flag, null or the text "false" leaves the provider or
// model enabled.
bool is_false(const json::value* v) { return v != nullptr && v->is_bool() && !v->as_bool(); }

// Whether writing `settings` (none: removal) leaves the model `model` of the entry usable.
bool model_stays_usable(const std::optional<json::value>& settings, std::string_view model) {
  if (!settings || !settings->is_object()) return false;
  const json::object& s = settings->as_object();
  if (is_false(s.if_contains("enabled"))) return false;
  const json::value* models = s.if_contains("models");
  if (models == nullptr || !models->is_object()) return false;
  // The value must be an object, though an empty one will do: `{"m1":{}}` keeps m1 usable,
  // `{"m1":true}` does not.
  const json::value* entry = models->as_object().if_contains(model);
  if (entry == nullptr || !entry->is_object()) return false;
  return !is_false(entry->as_object().if_contains("enabled"));
}

// Judges the settings about to be written, not those in the file. A write is therefore also
// refused when the default model was already missing before it.
Result<void> guard_default_models(const yaml::Value& root, std::string_view key,
                                  const std::optional<json::value>& settings) {
  // The closing slash keeps one key from matching a longer one: "custom_provider:acme/" does not
  // match a default of "custom_provider:acme2/m1".
  const std::string prefix = fmt::format("custom_provider:{}/", key);
  for (const char* name : {"defaultModel", "defaultLightModel"}) {
    const yaml::Value* value = root.get(name);
    if (value == nullptr) continue;
    const std::string* text = value->untagged().as_string();
    if (text == nullptr || !text->starts_with(prefix)) continue;
    // What follows the prefix is the model name, slashes included. For key "acme" the prefix has
    // 21 characters, so "custom_provider:acme/m1" leaves "m1".
    if (!model_stays_usable(settings, std::string_view(*text).substr(prefix.size()))) {
      return std::unexpected(invalid(kDefaultModelInUse));
    }
  }
  return {};
}

// Takes the inner error of an Io failure, so that the message built in `read` carries the system's
// reason and not the wrapper's own rendering.
std::string os_text(const AppError& error) {
  if (const auto* io = error.as<AppError::Io>()) return io->error.to_string();
  return error.to_string();
}

}  // namespace

std::filesystem::path data_dir() {
  for (const char* name : {"MINIMAX_DATA_DIR", "MAVIS_DATA_DIR"}) {
    if (const char* value = std::getenv(name)) {
      std::string_view trimmed = trim_unicode_whitespace(value);
      // Used as given after trimming: `~` is not expanded, and a relative path resolves against
      // the working directory.
      if (!trimmed.empty()) return std::filesystem::path(trimmed);
    }
  }
  return config::get_home_dir() / ".minimax";
}

std::filesystem::path config_path() { return data_dir() / "config.yaml"; }

Result<yaml::Value> read(const std::filesystem::path& path) {
  auto bytes = dsh_config::read_bytes(path);
  if (!bytes) return std::unexpected(AppError::message("Cannot read MCode configuration: " + os_text(bytes.error())));
  // A missing file arrives as no bytes rather than as an error; it is parsed as empty text and so
  // takes the null branch below.
  auto parsed = yaml::parse(bytes->value_or(std::string()));
  if (!parsed) return std::unexpected(AppError::config("Invalid MCode YAML configuration"));
  if (parsed->untagged().is_null()) return yaml::Value::mapping();
  // Together with the null case above this guarantees a mapping under any tag, which `write_entry`
  // relies on when it dereferences `as_mapping()` unchecked.
  if (!parsed->untagged().is_mapping()) return std::unexpected(AppError::config("MCode configuration must be a mapping"));
  return std::move(*parsed);
}

Result<json::object> get_providers() {
  VZ_TRY(yaml::Value root, read(config_path()));
  json::object out;
  const yaml::Value* section = root.get(kCustomProvider);
  if (section == nullptr || section->untagged().is_null()) return out;
  const yaml::Mapping* entries = section->untagged().as_mapping();
  if (entries == nullptr) return std::unexpected(AppError::config(std::string(kInvalidCustomProvider)));
  for (const auto& [key, value] : *entries) {
    const std::string* name = key.as_string();
    if (name == nullptr) return std::unexpected(AppError::config(std::string(kInvalidCustomProvider)));
    // Conversion comes before the account test, so an account entry that JSON cannot express fails
    // the listing instead of being skipped.
    auto converted = yaml::to_json(value);
    if (!converted) return std::unexpected(AppError::config(std::string(kInvalidCustomProvider)));
    if (is_account_entry(value)) continue;
    out[*name] = std::move(*converted);
  }
  return out;
}

Result<bool> provider_key_exists(std::string_view key) {
  VZ_TRY(yaml::Value root, read(config_path()));
  const yaml::Value* section = root.get(kCustomProvider);
  if (section == nullptr) return false;
  const yaml::Mapping* entries = section->untagged().as_mapping();
  // A section that is not a mapping answers false here, where `get_providers` reports an error.
  return entries != nullptr && entries->contains(key);
}

Result<void> validate_provider(std::string_view key, const json::value& settings) {
  // Compares ASCII ranges directly, so the outcome does not depend on the locale; dots, spaces and
  // accented letters are refused.
  auto is_key_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) {
    return std::unexpected(invalid("MCode provider key must contain letters, digits, '-' or '_'"));
  }
  // Settings that are not an object make each lookup below come back null. They pass the optional
  // API format and are refused at the endpoint URL.
  const json::object* s = settings.if_object();
  auto member = [&](std::string_view name) -> const json::value* { return s ? s->if_contains(name) : nullptr; };

  // The format may be left out, but a member that is present must be one of the three texts; a
  // null is refused.
  if (const json::value* api = member("api")) {
    const json::string* text = api->if_string();
    if (text == nullptr ||
        (*text != "openai-completions" && *text != "openai-responses" && *text != "anthropic-messages")) {
      return std::unexpected(invalid("Select a supported MCode API format"));
    }
  }

  const json::value* options = member("options");
  const json::object* opts = options ? options->if_object() : nullptr;
  std::string_view base_url;
  if (opts) {
    if (const json::value* v = opts->if_contains("baseURL"); v && v->is_string()) base_url = v->get_string();
  }
  auto url = formats::url::Url::parse(base_url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host_text().empty()) {
    return std::unexpected(invalid("Enter a valid MCode endpoint URL"));
  }

  const json::value* api_key = opts ? opts->if_contains("apiKey") : nullptr;
  if (api_key == nullptr || !api_key->is_string() || trim_unicode_whitespace(api_key->get_string()).empty()) {
    return std::unexpected(invalid("Enter an API key"));
  }

  const json::value* models = member("models");
  bool models_ok = models != nullptr && models->is_object() && !models->get_object().empty();
  if (models_ok) {
    // Only the model names are checked, not their values; a single blank name spoils the whole
    // list.
    for (const auto& m : models->get_object()) {
      if (trim_unicode_whitespace(m.key()).empty()) models_ok = false;
    }
  }
  if (!models_ok) return std::unexpected(invalid("Add at least one MCode model"));
  return {};
}

Result<void> add_provider(std::string_view key, const json::value& settings) {
  VZ_TRY_VOID(validate_provider(key, settings));
  // The duplicate check is left to `write_entry`, which makes it under the lock. Made here, its
  // answer could be out of date by the time of the write.
  return write_entry(config_path(), key, settings, /*create_only=*/true);
}

Result<void> set_provider(std::string_view key, const json::value& settings) {
  VZ_TRY_VOID(validate_provider(key, settings));
  return write_entry(config_path(), key, settings, /*create_only=*/false);
}

// The key is not validated, so an entry whose name `validate_provider` would refuse can still be
// removed.
Result<void> remove_provider(std::string_view key) {
  const std::filesystem::path path = config_path();
  struct stat st {};
  // Looked at first because `write_entry` would create the directory and take the lock just to
  // find nothing to remove.
  if (::stat(path.c_str(), &st) != 0) return {};
  return write_entry(path, key, std::nullopt, /*create_only=*/false);
}

Result<void> write_entry(const std::filesystem::path& path, std::string_view key,
                         const std::optional<json::value>& settings, bool create_only) {
  // Has to come before the lock: `acquire` makes a single directory and fails when its parent is
  // missing.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(AppError::message("Cannot create MCode directory: " + ec.message()));
  }
  std::filesystem::path target = path;
  std::error_code exists_ec;
  // Following links first puts the lock beside the real file, so two paths to one file compete for
  // the same lock. `canonical` needs an existing file, hence the test.
  if (std::filesystem::exists(path, exists_ec)) {
    std::error_code ec;
    target = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(AppError::message(ec.message()));
  }

  VZ_TRY(ConfigLock lock, ConfigLock::acquire(target));

  std::error_code file_ec;
  const bool had_file = std::filesystem::exists(target, file_ec);
  // Read only after the lock is held; a document read earlier could lack what the previous lock
  // holder saved, and writing it back would undo that.
  VZ_TRY(yaml::Value root, read(target));
  // Copied before the section is added or filled in below, so the later comparison is with the
  // document as it was on disk.
  const yaml::Value as_read = root;
  VZ_TRY_VOID(guard_default_models(root, key, settings));

  yaml::Mapping& top = *root.untagged().as_mapping();
  if (!top.contains(kCustomProvider)) top.set(kCustomProvider, yaml::Value::mapping());
  yaml::Value& section = *top.find(kCustomProvider);
  if (section.untagged().is_null()) section.untagged() = yaml::Value::mapping();
  yaml::Mapping* entries = section.untagged().as_mapping();
  if (entries == nullptr) return std::unexpected(AppError::config(std::string(kInvalidCustomProvider)));

  const yaml::Value* existing = entries->find(key);
  // Tested before ownership, so adding over an account entry reports "already exists", while
  // replacing or removing it reports the owner.
  if (create_only && existing != nullptr) {
    return std::unexpected(invalid(fmt::format("MCode provider key '{}' already exists", key)));
  }
  if (existing != nullptr && is_account_entry(*existing)) return std::unexpected(invalid("MCode owns this account provider"));

  // A write that changes nothing is not made: rewriting the whole file would only cost the user
  // the comments and layout of a file the tool keeps.
  if (settings) {
    // `validate_provider` already refuses these; this covers callers that come to `write_entry`
    // directly.
    if (!settings->is_object()) return std::unexpected(AppError::config("Invalid MCode provider"));
    // Replaces the entry whole, without merging: a field absent from `settings` is gone
    // afterwards.
    entries->set(key, yaml::from_json(*settings));
    if (had_file && root == as_read) return {};
  } else if (!entries->swap_remove(key)) {
    // The key was not there. A section added above is dropped with the tree, so the file stays
    // untouched.
    return {};
  }

  // The full text is built in memory first, so a document that cannot be serialized fails before
  // the file is touched.
  auto text = yaml::emit(root);
  if (!text) return std::unexpected(AppError::config("Cannot serialize MCode configuration"));
  return config::atomic_write_private(target, *text);
}

// ---- ConfigLock ----

ConfigLock::ConfigLock(ConfigLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    // Without this the directory held so far would stay on disk with no owner. The self-assignment
    // test keeps an object from releasing its own lock.
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ConfigLock::~ConfigLock() { release(); }

void ConfigLock::release() {
  // An empty path means nothing is held, either after a move or after an earlier release, so one
  // directory is not removed by two objects.
  if (path_.empty()) return;
  ::rmdir(path_.c_str());
  path_.clear();
}

Result<ConfigLock> ConfigLock::acquire(const std::filesystem::path& target) {
  std::filesystem::path dir(target.native() + ".lock");
  // `mkdir` tests and creates in one step, so of several writers arriving together only one gets
  // past this line.
  if (::mkdir(dir.c_str(), 0777) == 0) return ConfigLock(dir);
  if (errno != EEXIST) return std::unexpected(AppError::io(dir, IoError::from_errno(errno)));
  auto age = age_of(dir);
  // The limit itself still counts as fresh: 10 seconds is refused, anything beyond is taken over.
  if (!age || *age <= kStaleLockAge) return std::unexpected(AppError::concurrency(std::string(kBusy)));
  // `rmdir` removes only an empty directory, so one with something inside ends in an error and
  // keeps its content.
  if (::rmdir(dir.c_str()) != 0) return std::unexpected(AppError::io(dir, IoError::from_errno(errno)));
  if (::mkdir(dir.c_str(), 0777) != 0) return std::unexpected(AppError::io(dir, IoError::from_errno(errno)));
  return ConfigLock(dir);
}

void set_lock_clock_for_testing(LockClock clock) { g_clock.store(clock); }

}  // namespace vevodaz::mcode_config
