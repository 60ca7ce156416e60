#include "engine/mode/state.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_generation.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/formats/json/record.h"
#include "engine/formats/text/utf8.h"
#include "engine/live/engine.h"

namespace vevodaz::mode::state {
namespace {

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

std::string utc_stamp(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

// Moves `from` to `to` unless `to` exists. Returns 0, or the errno of the failure (EEXIST when
// `to` is taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// Moves the damaged file aside under the first free corrupt name; returns the name used.
Result<std::filesystem::path> set_aside(const std::filesystem::path& file, SetAsideClock clock) {
  std::string base = fmt::format("{}.corrupt-{}", kFileName, utc_stamp(clock()));
  for (int n = 1; n <= 1000; ++n) {
    auto candidate = file.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    int err = rename_no_replace(file, candidate);
    if (err == 0) return candidate;
    if (err != EEXIST) return std::unexpected(AppError::io(file, IoError::from_errno(err)));
  }
  return std::unexpected(AppError::io(file, IoError::from_errno(EEXIST)));
}

Result<void> check_paths(const LiveState& doc) {
  auto ok = [](const std::filesystem::path& p) { return formats::text::is_valid_utf8(p.native()); };
  for (const auto& [name, app] : doc.apps) {
    if (!app.pending) continue;
    for (const auto& f : app.pending->files) {
      if (!ok(f.path) || (f.staged && !ok(*f.staged))) {
        return std::unexpected(AppError::json_serialize(formats::json::JsonError{std::string(kInvalidPathText)}));
      }
    }
  }
  return {};
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::io(dir, IoError::from_errno(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(AppError::io(dir, IoError::from_errno(err)));
  return {};
}

// The document last parsed, with the file and the bytes it was parsed from. Every load reads the
// file; only bytes that differ from these are parsed again. Its own mutex, held for a compare or
// a swap, never for a read of the file. Allocated once and never destroyed, like the empty
// document: an engine thread still ending while static objects are destroyed loads the file.
struct Parsed {
  std::filesystem::path file;
  std::string bytes;
  std::shared_ptr<const LiveState> doc;
};
constinit std::mutex g_parsed_mutex;

Parsed& parsed_cache() {  // guarded by g_parsed_mutex
  static Parsed& parsed = *new Parsed();
  return parsed;
}

std::shared_ptr<const LiveState> empty_document() {
  static const auto& empty = *new std::shared_ptr<const LiveState>(std::make_shared<const LiveState>());
  return empty;
}

// `load` without the copy: the document is shared and never changed.
Result<std::shared_ptr<const LiveState>> load_shared(const std::filesystem::path& dir, SetAsideClock clock) {
  auto file = dir / kFileName;
  auto bytes = live::read_current(file);
  if (!bytes) return std::unexpected(bytes.error().to_app_error());
  if (!*bytes) return empty_document();
  {
    std::lock_guard lock(g_parsed_mutex);
    const Parsed& last = parsed_cache();
    if (last.doc && last.bytes == **bytes && last.file == file) return last.doc;
  }
  auto doc = formats::json::read_text<LiveState>(**bytes);
  if (doc) {
    auto parsed = std::make_shared<const LiveState>(std::move(*doc));
    std::lock_guard lock(g_parsed_mutex);
    parsed_cache() = Parsed{std::move(file), std::move(**bytes), parsed};
    return parsed;
  }
  VZ_TRY(auto moved, set_aside(file, clock));
  config_generation::advance();
  log::get("mode::state")
      ->warn("live-state.json 无法解析（{}），已移到 {} 并从空状态开始", doc.error().to_string(), path_display(moved));
  return empty_document();
}

// Loads under the lock and hands the tool's record (or null) to `f`.
template <class F>
auto with_record(const std::filesystem::path& dir, std::string_view app, F&& f)
    -> Result<decltype(f(static_cast<const AppLiveState*>(nullptr)))> {
  std::lock_guard lock(state_lock::LOCK);
  VZ_TRY(auto doc, load_shared(dir, &std::chrono::system_clock::now));
  auto it = doc->apps.find(std::string(app));
  return f(it == doc->apps.end() ? nullptr : &it->second);
}

}  // namespace

std::filesystem::path engine_dir() { return config::get_home_dir() / ".vantrel" / "vevodaz"; }

Result<LiveState> load(const std::filesystem::path& dir, SetAsideClock clock) {
  VZ_TRY(auto doc, load_shared(dir, clock));
  return LiveState(*doc);
}

Result<void> save(const std::filesystem::path& dir, const LiveState& doc) {
  VZ_TRY_VOID(check_paths(doc));
  std::string text = formats::json::to_pretty_text(doc);
  VZ_TRY(auto staged, config::stage_write(dir / kFileName, text, 0600, true));
  auto committed = std::move(staged).commit();
  // Raised after the rename, so a reader that sees the new generation reads the new file; a
  // failed commit may still have replaced it.
  config_generation::advance();
  VZ_TRY_VOID(std::move(committed));
  return sync_dir(dir);
}

Result<ModeState> mode_state(const std::filesystem::path& dir, std::string_view app) {
  return with_record(dir, app, [](const AppLiveState* r) { return r ? r->mode_state() : ModeState{}; });
}

Result<bool> stack_mode(const std::filesystem::path& dir, std::string_view app) {
  return with_record(dir, app, [](const AppLiveState* r) { return r && r->mode == Mode::Proxy && r->stack.enabled; });
}

Result<StackState> stack(const std::filesystem::path& dir, std::string_view app) {
  return with_record(dir, app, [](const AppLiveState* r) { return r ? r->stack : StackState{}; });
}

Result<std::optional<Pending>> pending(const std::filesystem::path& dir, std::string_view app) {
  return with_record(dir, app, [](const AppLiveState* r) { return r ? r->pending : std::nullopt; });
}

Result<std::optional<Written>> written(const std::filesystem::path& dir, std::string_view app) {
  return with_record(dir, app, [](const AppLiveState* r) { return r ? r->written : std::nullopt; });
}

Result<void> set_pending(const std::filesystem::path& dir, std::string_view app, std::optional<Pending> journal) {
  std::lock_guard lock(state_lock::LOCK);
  VZ_TRY(LiveState doc, load(dir));
  doc.apps[std::string(app)].pending = std::move(journal);
  doc.drop_empty_apps();
  return save(dir, doc);
}

}  // namespace vevodaz::mode::state
