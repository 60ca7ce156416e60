// SecretKeeper: keeps the two sync secrets (WebDAV "password", S3 "secretAccessKey") out of
// settings.json and in the system credential store, one entry each.
//
//   SecretKeeper keeper(credential_store);
//   keeper.fill_on_load(record);                 // empty secrets taken from the store
//   VZ_TRY_VOID(keeper.store_on_save(copy));     // secrets stored, then blanked in `copy`
//
// It remembers, per entry, what loading learned. An entry whose read failed (the store could not
// be reached) is never removed or overwritten with nothing afterwards: the in-memory secret is
// empty only because it could not be read, not because the user cleared it. Only a new non-empty
// secret replaces it. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "engine/platform/credential_store.h"
#include "engine/settings/app_settings.h"

namespace vevodaz::settings {

class SecretKeeper {
 public:
  explicit SecretKeeper(std::shared_ptr<platform::CredentialStore> store);

  // For each sync record present whose secret is empty, takes the secret from its entry. An
  // absent entry leaves it empty; an unreachable store leaves it empty, is logged, and is
  // remembered. A non-empty secret from the file is kept as it is (the next save moves it).
  void fill_on_load(AppSettings& record);

  // For each sync record present with a non-empty secret, puts the secret into its entry; for an
  // empty secret or an absent record, removes the entry, except while the entry's read at load
  // failed. Then blanks both secrets in `copy`. Fails (leaving `copy`'s secrets in place) when a
  // secret cannot be stored; a failed removal is only logged, since it loses nothing.
  [[nodiscard]] Result<void> store_on_save(AppSettings& copy);

 private:
  // What this process knows of one entry.
  struct Entry {
    std::string_view name;
    bool read_failed = false;                 // the load-time read could not reach the store
    bool known = false;                       // `holds` is what the store is known to hold
    std::optional<std::string> holds;         // none: known to be absent
  };
  void fill(Entry& entry, std::string& secret);
  [[nodiscard]] Result<void> store(Entry& entry, const std::string* secret);

  std::shared_ptr<platform::CredentialStore> store_;
  std::mutex mutex_;  // guards the entries
  Entry webdav_;
  Entry s3_;
};

}  // namespace vevodaz::settings
