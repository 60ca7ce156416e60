// CredentialStore: the system's store for user secrets (the Keychain's place), one entry per name.
//
//   platform::FileCredentialStore store(engine_dir / "keychain");
//   auto got = store.get("webdavSync.password");
//   if (got.status == platform::CredentialStatus::Found) use(got.value);
//   else if (got.status == platform::CredentialStatus::Unavailable) keep_what_is_stored();
//   if (auto r = store.set("webdavSync.password", secret); !r) log->warn("{}", r.error().message);
//
// A read tells "no such entry" apart from "the store could not be asked": a caller that took an
// unavailable store for an empty one would later delete or blank a secret it never saw.
// Messages never contain a secret, only entry names and system error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vevodaz::platform {

enum class CredentialStatus {
  Found,        // `value` holds the secret (it may be empty if an empty secret was stored)
  NotFound,     // the store answered: there is no entry of that name
  Unavailable,  // the store could not be read; nothing is known about the entry
};

struct CredentialRead {
  CredentialStatus status = CredentialStatus::NotFound;
  std::string value;  // the secret when Found, else empty
  std::string error;  // why, when Unavailable
};

struct CredentialError {
  std::string message;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Reads the entry `name`.
  virtual CredentialRead get(std::string_view name) = 0;
  // Creates or replaces the entry `name` with `secret`.
  [[nodiscard]] virtual std::expected<void, CredentialError> set(std::string_view name,
                                                                 std::string_view secret) = 0;
  // Removes the entry `name`; removing an entry that does not exist succeeds.
  [[nodiscard]] virtual std::expected<void, CredentialError> remove(std::string_view name) = 0;
};

// The Linux store: one file per entry, named as the entry, holding the secret's bytes, mode 0600,
// in a directory of mode 0700 that is created on the first write (its bits are narrowed to 0700
// when it already exists wider). Files are replaced through `replace_file` (atomic_file.h): a new
// owner-only temporary file beside them, flushed, then renamed, so an entry is never seen half
// written or briefly readable by others; a link at an entry's name is replaced, never followed.
// Entry names must be plain file names (no "/", not "." or "..", no NUL, not empty); any other
// name is refused, so a name can never reach outside the directory. Thread-safe: calls share no
// state but the directory.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path directory);

  CredentialRead get(std::string_view name) override;
  [[nodiscard]] std::expected<void, CredentialError> set(std::string_view name,
                                                         std::string_view secret) override;
  [[nodiscard]] std::expected<void, CredentialError> remove(std::string_view name) override;

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace vevodaz::platform
