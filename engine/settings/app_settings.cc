/*
 * Cleans and checks settings records in place and turns a finished record into file text. The two
 * sync normalisers trim first and fill defaults second, and `normalize_paths` runs them on
 * whichever sync records are present before deciding whether to keep them. Writing and threshold
 * checking are separate steps: neither normalises, so a caller that wants clean text must call
 * `normalize_paths` before `settings_file_text`.
 */
#include "engine/settings/app_settings.h"

#include <algorithm>
#include <array>

#include "engine/core/config.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/record.h"
#include "engine/formats/json/writer.h"
#include "engine/settings/store.h"

namespace vevodaz::settings {
namespace {

constexpr std::array<std::string_view, 8> kLanguages = {"zh", "zh-TW", "en", "de", "ja", "ko", "ru", "tr"};
constexpr std::array<std::string_view, 2> kQuotaDisplays = {"left", "used"};

void trim_in_place(std::string& text) {
  auto trimmed = trim_unicode_whitespace(text);
  // Trimming only removes characters, so equal sizes mean equal text and the assignment can be
  // skipped. The new string is complete before it replaces `text`, which keeps a result that
  // points into `text` readable while it is copied.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
}

// Trimmed; none when blank.
void trim_or_clear(std::optional<std::string>& text) {
  if (!text) return;
  trim_in_place(*text);
  if (text->empty()) text.reset();
}

// Trimmed; kept only when one of `allowed` (letter case counts).
template <std::size_t N>
void keep_if_listed(std::optional<std::string>& text, const std::array<std::string_view, N>& allowed) {
  if (!text) return;
  trim_in_place(*text);
  if (std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) text.reset();
}

void default_if_empty(std::string& text, std::string (*fallback)()) {
  if (text.empty()) text = fallback();
}

}  // namespace

std::string default_remote_root() { return "vevodaz-sync"; }
std::string default_profile() { return "default"; }

void WebDavSyncSettings::normalize(WebDavSyncSettings& record) {
  trim_in_place(record.base_url);
  trim_in_place(record.username);
  trim_in_place(record.remote_root);
  trim_in_place(record.profile);
  // Must follow the trims: "  " becomes "" and only then "vevodaz-sync".
  default_if_empty(record.remote_root, &default_remote_root);
  default_if_empty(record.profile, &default_profile);
}

void S3SyncSettings::normalize(S3SyncSettings& record) {
  // The secret access key is left out of this list on purpose: whitespace in it is kept as given.
  for (std::string* text : {&record.region, &record.bucket, &record.access_key_id, &record.endpoint,
                            &record.remote_root, &record.profile, &record.preset}) {
    trim_in_place(*text);
  }
  default_if_empty(record.remote_root, &default_remote_root);
  default_if_empty(record.profile, &default_profile);
}

Result<void> CodexQuotaProtection::validate(const CodexQuotaProtection& record) {
  // The parameter is unsigned, so 0 and 100 to 255 are the values refused. The bounds apply
  // whether or not protection is enabled.
  auto in_range = [](std::uint8_t v) { return v >= 1 && v <= 99; };
  if (!in_range(record.five_hour_threshold) || !in_range(record.weekly_threshold)) {
    return std::unexpected(AppError::config("Codex quota protection thresholds must be integers from 1 to 99"));
  }
  return {};
}

std::filesystem::path AppSettings::settings_path() {
  return config::get_home_dir() / ".vantrel" / "vevodaz" / "settings.json";
}

AppSettings AppSettings::load_from_file() { return SettingsStore::global().load_from_file(); }

void AppSettings::normalize_paths(AppSettings& record) {
  for (auto* dir : {&record.claude_config_dir, &record.codex_config_dir, &record.gemini_config_dir,
                    &record.grok_config_dir, &record.opencode_config_dir, &record.openclaw_config_dir,
                    &record.hermes_config_dir, &record.pi_config_dir, &record.omp_config_dir,
                    &record.dsh_config_dir}) {
    trim_or_clear(*dir);
  }
  keep_if_listed(record.language, kLanguages);
  keep_if_listed(record.quota_display, kQuotaDisplays);
  if (record.webdav_sync) {
    WebDavSyncSettings::normalize(*record.webdav_sync);
    // Asked after normalising, so fields that held only whitespace are already empty. The
    // filled-in remote root and profile do not keep a record alive.
    if (record.webdav_sync->has_no_connection()) record.webdav_sync.reset();
  }
  if (record.s3_sync) {
    S3SyncSettings::normalize(*record.s3_sync);
    if (record.s3_sync->has_no_connection()) record.s3_sync.reset();
  }
}

Result<std::string> settings_file_text(const AppSettings& record) {
  auto text = formats::json::write_pretty(formats::json::to_value(record));
  if (!text) return std::unexpected(AppError::json_serialize(std::move(text).error()));
  return std::move(*text);
}

}  // namespace vevodaz::settings
