// The tolerant reading of settings.json: bytes in, a record out, never a failure.
//
//   LoadOutcome got = read_settings_bytes(bytes);
//   if (got.needs_backup) backup_settings_file(path);   // the file did not read cleanly
//
// Only the reading steps live here; the store (store.h) adds the backup copy, the secrets,
// normalisation and the one-time quota-protection marker. Warnings go to the "settings" logger.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/settings/app_settings.h"

namespace vevodaz::settings {

struct LoadOutcome {
  AppSettings record;
  // The file did not read cleanly (unreadable, invalid UTF-8, not one valid record): a copy of it
  // must be kept before anything may overwrite it.
  bool needs_backup = false;
};

// Reads the bytes of a settings file: invalid UTF-8 replaced by U+FFFD, one leading byte-order
// mark skipped, then the whole text read as one record; failing that, the first JSON value is read
// key by key, keys whose value cannot be read take their absent values and are named in a
// warning; text that holds no JSON object gives the defaults.
LoadOutcome read_settings_bytes(std::string bytes);

// Reads the file at `path` and then as read_settings_bytes. A missing file gives the defaults
// silently. A file that exists but cannot be read is read five times, `retry_pause` apart, each
// failure logged, and then gives the defaults with needs_backup set.
LoadOutcome read_settings_file(const std::filesystem::path& path, std::chrono::milliseconds retry_pause);

}  // namespace vevodaz::settings
