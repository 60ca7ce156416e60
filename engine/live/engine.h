// The live engine: the few operations every write of a tool's live files goes through, in this
// order: take the tool's writer lock, read each file's current bytes, plan each file from its
// patch, keep a first-write backup of each file about to change; staging and committing belong to
// the journalled write that calls these.
//
//   auto guard = vevodaz::live::lock_app("codex");                 // one writer per tool
//   auto current = read_current(file.path);                       // LiveResult<optional<bytes>>
//   if (!current) return std::unexpected(current.error().to_app_error());
//   auto plan = plan_from(file, patch, *current);                 // LiveResult<Planned>
//   if (!plan) return std::unexpected(plan.error().to_app_error());
//   if (!plan->is_noop())
//     VZ_TRY_VOID(ensure_first_write_backup(config::get_app_config_dir(), file.path, plan->current));
//
// The engine keeps no state but the lock table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/live/patch/live_patch.h"

namespace vevodaz::live {

// One live file to be written. A private file is staged and written with mode 0600.
struct LiveFile {
  std::filesystem::path path;
  bool is_private = false;

  static LiveFile private_file(std::filesystem::path path) { return LiveFile{std::move(path), true}; }
  friend bool operator==(const LiveFile&, const LiveFile&) = default;
};

// The plan for one live file: what it was computed from and what it becomes. Digests are 64
// lower-case hex digits of SHA-256; nullopt stands for an absent file (before: it did not exist;
// after: it must not exist).
struct Planned {
  LiveFile file;
  std::optional<std::string> pre;
  std::optional<std::string> current;
  std::optional<std::string> planned;
  std::optional<std::string> content;

  // The plan leaves the file as it is (pre and planned both absent or equal).
  bool is_noop() const { return pre == planned; }
};

// Proof that the holder owns one tool's writer lock; releases it when destroyed (on every exit
// path). Move-only.
class AppWriteGuard {
 public:
  AppWriteGuard(AppWriteGuard&& other) noexcept;
  AppWriteGuard& operator=(AppWriteGuard&&) = delete;
  AppWriteGuard(const AppWriteGuard&) = delete;
  AppWriteGuard& operator=(const AppWriteGuard&) = delete;
  ~AppWriteGuard();

  // The tool name the lock was taken for.
  const std::string& app() const { return app_; }

 private:
  friend AppWriteGuard lock_app(std::string_view name);
  explicit AppWriteGuard(std::string app) : app_(std::move(app)) {}

  std::string app_;
  bool owns_ = true;
};

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// `sha256_hex` of the bytes; nullopt for absent bytes.
std::optional<std::string> digest(std::optional<std::string_view> bytes);

// The whole file; nullopt when it does not exist. Any other failure (a directory, no permission)
// is `Io` naming the path.
[[nodiscard]] LiveResult<std::optional<std::string>> read_current(const std::filesystem::path& path);

// Runs the patch's `apply_file` on `current` and records both sides with their digests. The
// patch's error is returned unchanged; planning writes nothing.
[[nodiscard]] LiveResult<Planned> plan_from(const LiveFile& file, const LivePatch& patch,
                                            std::optional<std::string_view> current);

// Keeps the bytes a live file had just before the engine first changed it, once per engine
// directory: "<dir>/backups/live-first-write/<key>-<name>" (mode 0600) plus a "<key>-<name>.source"
// marker holding the live file's path, where key is the first 12 hex digits of the SHA-256 of the
// path text. Once the marker exists, later calls do nothing. For an absent file only the marker is
// written. Errors are the staged write's.
[[nodiscard]] Result<void> ensure_first_write_backup(const std::filesystem::path& engine_dir,
                                                     const std::filesystem::path& live_path,
                                                     std::optional<std::string_view> current);

// Takes the process-wide writer lock of one tool (its text name: "claude", "codex", "gemini",
// "grokbuild", "claude-desktop", ...), blocking without a time limit while another guard holds the
// same name. Tools do not wait for each other. Not re-entrant: a thread holding a tool's guard must
// not ask for the same name again. Taken inside the per-tool switch lock and outside the
// process-wide file-operation lock.
[[nodiscard]] AppWriteGuard lock_app(std::string_view name);
// The same lock, by the tool's text name (`as_str`).
[[nodiscard]] AppWriteGuard lock_app(AppType app);

}  // namespace vevodaz::live
