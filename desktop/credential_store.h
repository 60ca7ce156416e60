// CredentialStore: the front end's small secrets ("tokens", "pending"), one private file per name in
// the application data directory for our bundle identifier.
//
//   auto store = CredentialStore::for_this_user();
//   if (auto r = store.write("tokens", json_text); !r) reply_error(r.error());  // e.g. "CREDENTIAL_WRITE_FAILED"
//   auto text = store.read("tokens");        // std::optional<std::string>: none when never written
//
// Every failure is one of the code texts below, sent to the page as a bare JSON string; no failure
// carries the system's error text. A file is replaced only by the final rename of a private
// temporary file, so a failed write leaves the previous credential as it was. Reading never follows
// a symbolic link and never opens anything but a regular file. Not thread-safe by design: the shell
// calls it from the UI thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vevodaz::desktop {

inline constexpr std::string_view kCredentialPathUnavailable = "CREDENTIAL_PATH_UNAVAILABLE";
inline constexpr std::string_view kCredentialEmptySecret = "CREDENTIAL_EMPTY_SECRET";
inline constexpr std::string_view kCredentialDirUnavailable = "CREDENTIAL_DIR_UNAVAILABLE";
inline constexpr std::string_view kCredentialDirPermissionFailed = "CREDENTIAL_DIR_PERMISSION_FAILED";
inline constexpr std::string_view kCredentialNameInvalid = "CREDENTIAL_NAME_INVALID";
inline constexpr std::string_view kCredentialReadFailed = "CREDENTIAL_READ_FAILED";
inline constexpr std::string_view kCredentialWriteFailed = "CREDENTIAL_WRITE_FAILED";
inline constexpr std::string_view kCredentialDeleteFailed = "CREDENTIAL_DELETE_FAILED";

// 1 to 32 characters: a lower-case ASCII letter, then lower-case letters, digits or "-".
bool valid_credential_name(std::string_view name);

class CredentialStore {
 public:
  // Runs in `read` after the file was looked at and before it is opened: the moment another process
  // could swap it. Tests use it to make that swap; the application passes none.
  using BeforeOpen = std::function<void(const std::filesystem::path& file)>;

  // `dir` is the credential directory; none when the application data directory is unknown.
  explicit CredentialStore(std::optional<std::filesystem::path> dir, BeforeOpen before_open = {})
      : dir_(std::move(dir)), before_open_(std::move(before_open)) {}
  // The application data directory ($XDG_DATA_HOME, else ~/.local/share) joined with the bundle id.
  static CredentialStore for_this_user();

  const std::optional<std::filesystem::path>& dir() const { return dir_; }

  // Creates the directory (mode 0700) if needed; false on any failure, never an error.
  bool available() const;
  // The stored text without its trailing CR/LF run; none when absent or empty. Fixes a wider file
  // mode to 0600 on the way. Never creates the directory.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string_view> read(std::string_view name) const;
  // Replaces the credential; removes the old "access-token" file after writing "tokens".
  [[nodiscard]] std::expected<void, std::string_view> write(std::string_view name, std::string_view secret) const;
  // Removes the credential (a link of that name itself, never its target); absent counts as done.
  [[nodiscard]] std::expected<void, std::string_view> remove(std::string_view name) const;

 private:
  [[nodiscard]] std::expected<void, std::string_view> ensure_dir() const;
  [[nodiscard]] std::expected<std::filesystem::path, std::string_view> store_path(std::string_view name) const;
  void remove_old_token_file() const;

  std::optional<std::filesystem::path> dir_;
  BeforeOpen before_open_;
};

}  // namespace vevodaz::desktop
