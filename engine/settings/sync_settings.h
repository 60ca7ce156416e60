// The two data-sync targets kept in settings.json ("webdavSync", "s3Sync") and the result of the
// last sync run that both carry.
//
//   WebDavSyncSettings w = ...;
//   WebDavSyncSettings::normalize(w);        // trimmed, empty remoteRoot/profile given their defaults
//
// The engine performs no transfer itself: it reads, normalises and writes these records. Their
// secrets (WebDAV "password", S3 "secretAccessKey") are held here in memory but never written to
// settings.json: the store keeps them in the system credential store (see store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/formats/json/record_decl.h"

namespace vevodaz::settings {

// "vevodaz-sync": the remote root a sync record takes when it names none.
std::string default_remote_root();
// "default": the profile a sync record takes when it names none.
std::string default_profile();

struct WebDavSyncStatus {
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_source;
  std::optional<std::string> last_remote_etag;
  std::optional<std::string> last_local_manifest_hash;
  std::optional<std::string> last_remote_manifest_hash;
};

struct WebDavSyncSettings {
  bool enabled = false;
  bool auto_sync = false;
  std::string base_url;
  std::string username;
  std::string password;  // a user secret
  std::string remote_root = default_remote_root();
  std::string profile = default_profile();
  WebDavSyncStatus status;

  // Trims baseUrl, username, remoteRoot and profile (never the password), then gives an empty
  // remoteRoot and profile their default texts.
  static void normalize(WebDavSyncSettings& record);
  // True when baseUrl, username and password are all empty: the record names no connection.
  bool has_no_connection() const { return base_url.empty() && username.empty() && password.empty(); }
};

struct S3SyncSettings {
  bool enabled = false;
  bool auto_sync = false;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;  // a user secret
  std::string endpoint;
  std::string remote_root = default_remote_root();
  std::string profile = default_profile();
  std::string preset;
  WebDavSyncStatus status;

  // Trims every text but the secret, then gives an empty remoteRoot and profile their defaults.
  static void normalize(S3SyncSettings& record);
  // True when region, bucket, accessKeyId and secretAccessKey are all empty.
  bool has_no_connection() const {
    return region.empty() && bucket.empty() && access_key_id.empty() && secret_access_key.empty();
  }
};

}  // namespace vevodaz::settings

namespace vevodaz::formats::json {

template <>
struct RecordInfo<settings::WebDavSyncStatus> {
  using T = settings::WebDavSyncStatus;
  static constexpr std::string_view name = "WebDavSyncStatus";
  static constexpr auto fields = std::make_tuple(
      field("lastSyncAt", &T::last_sync_at).defaulted().skip_if_none(),
      field("lastError", &T::last_error).defaulted().skip_if_none(),
      field("lastErrorSource", &T::last_error_source).defaulted().skip_if_none(),
      field("lastRemoteEtag", &T::last_remote_etag).defaulted().skip_if_none(),
      field("lastLocalManifestHash", &T::last_local_manifest_hash).defaulted().skip_if_none(),
      field("lastRemoteManifestHash", &T::last_remote_manifest_hash).defaulted().skip_if_none());
};

template <>
struct RecordInfo<settings::WebDavSyncSettings> {
  using T = settings::WebDavSyncSettings;
  static constexpr std::string_view name = "WebDavSyncSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled).defaulted(),
      field("autoSync", &T::auto_sync).defaulted(),
      field("baseUrl", &T::base_url).defaulted(),
      field("username", &T::username).defaulted(),
      field("password", &T::password).defaulted(),
      field("remoteRoot", &T::remote_root).defaulted_with([] { return settings::default_remote_root(); }),
      field("profile", &T::profile).defaulted_with([] { return settings::default_profile(); }),
      field("status", &T::status).defaulted());
};

template <>
struct RecordInfo<settings::S3SyncSettings> {
  using T = settings::S3SyncSettings;
  static constexpr std::string_view name = "S3SyncSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled).defaulted(),
      field("autoSync", &T::auto_sync).defaulted(),
      field("region", &T::region).defaulted(),
      field("bucket", &T::bucket).defaulted(),
      field("accessKeyId", &T::access_key_id).defaulted(),
      field("secretAccessKey", &T::secret_access_key).defaulted(),
      field("endpoint", &T::endpoint).defaulted(),
      field("remoteRoot", &T::remote_root).defaulted_with([] { return settings::default_remote_root(); }),
      field("profile", &T::profile).defaulted_with([] { return settings::default_profile(); }),
      field("preset", &T::preset).defaulted(),
      field("status", &T::status).defaulted());
};

// Compiled once, in sync_settings_json.cc.
extern template struct Codec<settings::WebDavSyncStatus>;
extern template struct Codec<settings::WebDavSyncSettings>;
extern template struct Codec<settings::S3SyncSettings>;

}  // namespace vevodaz::formats::json
