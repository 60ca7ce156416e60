#include "engine/mode/operation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/app_type.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/formats/json/helpers.h"
#include "engine/mode/state.h"
#include "engine/platform/atomic_file.h"
#include "engine/settings/accessors.h"

namespace vevodaz::mode::operation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "mode::operation";

StepObserver& every_step() {
  static StepObserver* const observer = new StepObserver();
  return *observer;
}

void notify(const StepObserver& observer, Step step) {
  if (observer) observer(step);
  if (const StepObserver& all = every_step()) all(step);
}

std::optional<std::string_view> view(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return std::string_view(*bytes);
}

Result<std::optional<std::string>> read_target(const fs::path& path) {
  auto bytes = live::read_current(path);
  if (!bytes) return std::unexpected(bytes.error().to_app_error());
  return std::move(*bytes);
}

Result<live::Planned> plan(const FileChange& change, const std::optional<std::string>& current) {
  auto planned = live::plan_from(change.file, *change.patch, view(current));
  if (!planned) return std::unexpected(planned.error().to_app_error());
  return std::move(*planned);
}

// Writes the plan's new bytes into a flushed temporary file beside the target; the journal keeps
// its path, so the staged write is neither committed nor discarded here.
Result<fs::path> stage(const live::Planned& planned) {
  std::optional<mode_t> mode;
  if (planned.file.is_private) mode = 0600;
  VZ_TRY(config::StagedWrite staged, config::stage_write(planned.file.path, *planned.content, mode, true));
  return staged.temp();
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

PendingFile pending_file(const live::Planned& planned, std::optional<fs::path> staged) {
  return PendingFile{planned.file.path, planned.pre, planned.planned, std::move(staged)};
}

void discard_staged(const PendingFile& file) {
  if (file.staged) remove_quietly(*file.staged);
}

// Puts one file of the record in place: renames its temporary file over the target, or removes
// the target. Only an absent target counts as already removed; any other failure to look at or
// remove it is an error naming it, so a removal is never reported done when it is not.
Result<void> publish(const PendingFile& file) {
  if (file.staged) return config::commit_staged(*file.staged, file.path);
  struct stat st {};
  if (::lstat(file.path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return {};
    return std::unexpected(AppError::io(file.path, IoError::from_errno(err)));
  }
  if (::unlink(file.path.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return {};
    return std::unexpected(AppError::io(file.path, IoError::from_errno(err)));
  }
  return {};
}

// The record's own temporary files, then any other that an earlier write of these files left
// without a record (killed after staging, before the record was saved).
void remove_temps(const std::vector<PendingFile>& files) {
  for (const auto& f : files) discard_staged(f);
  for (const auto& f : files) platform::remove_orphaned_temp_files(f.path);
}

// Undoes a write that published nothing: its temporary files and its record go. Never fails.
void drop_unpublished(const fs::path& dir, std::string_view app, const std::vector<PendingFile>& files) {
  remove_temps(files);
  if (auto cleared = state::set_pending(dir, app, std::nullopt); !cleared) {
    log::get(kLog)->warn("清除写前意图失败: {}", cleared.error().to_string());
  }
}

AppError give_up_on_conflict(const fs::path& dir, std::string_view app, const std::vector<PendingFile>& files,
                             bool published_any, const fs::path& path) {
  if (!published_any) drop_unpublished(dir, app, files);
  return live::LiveWriteError::kept_changing(path).to_app_error();
}

std::string path_list(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& p : paths) texts.push_back(path_display(p));
  return formats::json::debug_list(texts);
}

enum class FileState { AsPlanned, Untouched, Changed };

FileState classify(const PendingFile& file, const std::optional<std::string>& digest) {
  if (digest == file.planned) return FileState::AsPlanned;
  if (digest == file.pre) return FileState::Untouched;
  return FileState::Changed;
}

// Whether an untouched file can be rolled forward: its temporary file holds the planned bytes, or
// it is a planned removal.
Result<bool> usable(const PendingFile& file) {
  if (!file.staged) return !file.planned;
  VZ_TRY(auto temp, read_target(*file.staged));
  if (!temp) return !file.planned;
  return file.planned.has_value() && live::sha256_hex(*temp) == *file.planned;
}

bool has_proxy_row(std::string_view app) {
  return app == "claude" || app == "codex" || app == "gemini" || app == "grokbuild";
}

// The name of the file whose write a temporary file of the form "{name}.tmp.{a}.{b}.{c}" stages;
// none for any other name (the three parts are checked by the platform sweep).
std::optional<std::string> temp_target_name(std::string_view name) {
  for (int part = 0; part < 3; ++part) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    name = name.substr(0, dot);
  }
  constexpr std::string_view kTmp = ".tmp";
  if (!name.ends_with(kTmp) || name.size() == kTmp.size()) return std::nullopt;
  return std::string(name.substr(0, name.size() - kTmp.size()));
}

CommitStep commit_with(database::Database& db, const fs::path& dir, std::string app, const StepObserver& observer) {
  return [&db, dir, app = std::move(app), &observer](const PendingTarget& target) {
    return commit_target(db, dir, app, target, observer);
  };
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Staged: return "Staged";
    case Step::JournalSaved: return "JournalSaved";
    case Step::Replanned: return "Replanned";
    case Step::PublishedSaved: return "PublishedSaved";
    case Step::FilePublished: return "FilePublished";
    case Step::CommitSettings: return "CommitSettings";
    case Step::CommitDatabase: return "CommitDatabase";
    case Step::CommitLiveState: return "CommitLiveState";
    case Step::CommitProxyFlags: return "CommitProxyFlags";
    case Step::Committed: return "Committed";
    case Step::Cleared: return "Cleared";
    case Step::RecoveryClassified: return "RecoveryClassified";
    case Step::RecoveryFilePublished: return "RecoveryFilePublished";
    case Step::RecoveryCommitted: return "RecoveryCommitted";
    case Step::RecoveryTempsRemoved: return "RecoveryTempsRemoved";
    case Step::RecoveryCleared: return "RecoveryCleared";
  }
  return "?";
}

std::string RecoveryOutcome::debug() const {
  switch (kind) {
    case Kind::Discarded: return "Discarded";
    case Kind::RolledForward: return "RolledForward";
    case Kind::RolledForwardExcept: return fmt::format("RolledForwardExcept {{ paths: {} }}", path_list(paths));
    case Kind::Abandoned: return fmt::format("Abandoned {{ paths: {} }}", path_list(paths));
  }
  return "?";
}

Result<OperationReport> run(const fs::path& dir, const live::AppWriteGuard& guard, std::string_view op,
                            std::span<const FileChange> files, PendingTarget target, const CommitStep& commit,
                            const StepObserver& observer) {
  const std::string& app = guard.app();
  OperationReport report;
  VZ_TRY(report.recovery, recover(dir, guard, commit, observer));

  // Planning: nothing is written until every file has its plan.
  struct Item {
    const FileChange* change;
    live::Planned plan;
  };
  std::vector<Item> items;
  for (const auto& change : files) {
    VZ_TRY(auto current, read_target(change.file.path));
    VZ_TRY(auto planned, plan(change, current));
    if (planned.is_noop()) continue;
    items.push_back(Item{&change, std::move(planned)});
  }
  if (items.empty()) {
    VZ_TRY_VOID(commit(target));
    return report;
  }

  Pending record{.op = std::string(op), .files = {}, .target = std::move(target), .published = false};
  record.files.reserve(items.size());
  for (const auto& item : items) {
    // A write killed after staging but before its record was saved left temporary files no
    // record names; under the tool's writer lock, the next write to the file takes them away.
    platform::remove_orphaned_temp_files(item.plan.file.path);
    std::optional<fs::path> temp;
    if (item.plan.content) {
      auto staged = stage(item.plan);
      if (!staged) {
        remove_temps(record.files);
        return std::unexpected(std::move(staged).error());
      }
      temp = std::move(*staged);
    }
    record.files.push_back(pending_file(item.plan, std::move(temp)));
    if (record.files.back().staged) notify(observer, Step::Staged);
  }

  if (auto saved = state::set_pending(dir, app, record); !saved) {
    remove_temps(record.files);
    return std::unexpected(std::move(saved).error());
  }
  notify(observer, Step::JournalSaved);

  bool published_any = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    const fs::path& path = item.plan.file.path;
    std::optional<std::string> current;
    bool settled_without_change = false;
    for (int replans = 0;; ++replans) {
      VZ_TRY(current, read_target(path));
      if (live::digest(view(current)) == item.plan.pre) break;
      // Someone else changed the file after it was planned.
      if (replans == 3) return std::unexpected(give_up_on_conflict(dir, app, record.files, published_any, path));
      auto replanned = plan(*item.change, current);
      if (!replanned) {
        if (!published_any) drop_unpublished(dir, app, record.files);
        return std::unexpected(std::move(replanned).error());
      }
      PendingFile previous = record.files[i];
      if (replanned->is_noop()) {
        discard_staged(previous);
        record.files[i] = pending_file(*replanned, std::nullopt);
        item.plan = std::move(*replanned);
        VZ_TRY_VOID(state::set_pending(dir, app, record));
        notify(observer, Step::Replanned);
        settled_without_change = true;
        break;
      }
      std::optional<fs::path> temp;
      if (replanned->content) {
        VZ_TRY(temp, stage(*replanned));
      }
      record.files[i] = pending_file(*replanned, std::move(temp));
      item.plan = std::move(*replanned);
      VZ_TRY_VOID(state::set_pending(dir, app, record));
      discard_staged(previous);
      notify(observer, Step::Replanned);
    }
    if (settled_without_change) continue;

    VZ_TRY_VOID(live::ensure_first_write_backup(dir, path, view(current)));
    if (!record.published) {
      record.published = true;
      if (auto saved = state::set_pending(dir, app, record); !saved) {
        drop_unpublished(dir, app, record.files);
        return std::unexpected(std::move(saved).error());
      }
      notify(observer, Step::PublishedSaved);
    }
    if (auto done = publish(record.files[i]); !done) {
      if (!published_any) drop_unpublished(dir, app, record.files);
      return std::unexpected(std::move(done).error());
    }
    report.published_files.push_back(path);
    published_any = true;
    notify(observer, Step::FilePublished);
  }

  if (auto committed = commit(record.target); !committed) {
    return std::unexpected(AppError::message(fmt::format("{}{}", kCommitFailedPrefix, committed.error().to_string())));
  }
  notify(observer, Step::Committed);
  VZ_TRY_VOID(state::set_pending(dir, app, std::nullopt));
  notify(observer, Step::Cleared);
  return report;
}

Result<std::optional<RecoveryOutcome>> recover(const fs::path& dir, const live::AppWriteGuard& guard,
                                               const CommitStep& commit, const StepObserver& observer) {
  const std::string& app = guard.app();
  sweep_engine_dir_temps(dir);
  VZ_TRY(auto record, state::pending(dir, app));
  if (!record) return std::nullopt;

  std::vector<FileState> states;
  states.reserve(record->files.size());
  bool any_in_place = false;
  for (const auto& file : record->files) {
    VZ_TRY(auto current, read_target(file.path));
    states.push_back(classify(file, live::digest(view(current))));
    any_in_place = any_in_place || states.back() == FileState::AsPlanned;
  }
  notify(observer, Step::RecoveryClassified);

  std::vector<fs::path> left_alone;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] == FileState::Changed) left_alone.push_back(record->files[i].path);
  }

  if (!record->published && !any_in_place) {
    remove_temps(record->files);
    notify(observer, Step::RecoveryTempsRemoved);
    VZ_TRY_VOID(state::set_pending(dir, app, std::nullopt));
    notify(observer, Step::RecoveryCleared);
    if (!left_alone.empty()) {
      log::get(kLog)->warn("[{}] 上次未完成的操作 {} 还没开始发布，这些文件就被外部修改了，丢弃: {}", app, record->op,
                           path_list(left_alone));
      return RecoveryOutcome{RecoveryOutcome::Kind::Abandoned, std::move(left_alone)};
    }
    log::get(kLog)->info("[{}] 丢弃未开始发布的操作 {}", app, record->op);
    return RecoveryOutcome{RecoveryOutcome::Kind::Discarded, {}};
  }

  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] != FileState::Untouched) continue;
    const PendingFile& file = record->files[i];
    VZ_TRY(bool ok, usable(file));
    if (!ok) {
      left_alone.push_back(file.path);
      continue;
    }
    VZ_TRY(auto current, read_target(file.path));
    VZ_TRY_VOID(live::ensure_first_write_backup(dir, file.path, view(current)));
    VZ_TRY_VOID(publish(file));
    notify(observer, Step::RecoveryFilePublished);
  }
  VZ_TRY_VOID(commit(record->target));
  notify(observer, Step::RecoveryCommitted);
  remove_temps(record->files);
  notify(observer, Step::RecoveryTempsRemoved);
  VZ_TRY_VOID(state::set_pending(dir, app, std::nullopt));
  notify(observer, Step::RecoveryCleared);

  if (!left_alone.empty()) {
    log::get(kLog)->warn("[{}] 已补完上次未完成的操作 {}；这些文件被外部修改过或临时文件不可用，保持原样: {}", app,
                         record->op, path_list(left_alone));
    return RecoveryOutcome{RecoveryOutcome::Kind::RolledForwardExcept, std::move(left_alone)};
  }
  log::get(kLog)->info("[{}] 已补完上次未完成的操作 {}", app, record->op);
  return RecoveryOutcome{RecoveryOutcome::Kind::RolledForward, {}};
}

Result<void> recover_before_write(const fs::path& dir, const live::AppWriteGuard& guard, const CommitStep& commit,
                                  const StepObserver& observer) {
  VZ_TRY(auto outcome, recover(dir, guard, commit, observer));
  if (outcome && outcome->rolled_forward()) {
    log::get(kLog)->info("[{}] 写入前补完了上一次的操作: {}", guard.app(), outcome->debug());
    return std::unexpected(AppError::localized(
        kRecoveredBeforeWriteKey, "上一次没做完的写入刚刚补完，当前状态已经变了。这次什么都没改，请重新操作一次",
        "An unfinished write from last time was just completed, so the current state has changed. Nothing was "
        "changed this time; please try again"));
  }
  return {};
}

Result<AppWrite> AppWrite::begin(database::Database& db, std::string_view app, StepObserver observer) {
  fs::path dir = state::engine_dir();
  live::AppWriteGuard guard = live::lock_app(app);
  VZ_TRY_VOID(recover_before_write(dir, guard, commit_with(db, dir, std::string(app), observer), observer));
  return AppWrite(std::move(dir), std::move(guard), db, std::move(observer));
}

Result<OperationReport> AppWrite::run(std::string_view op, std::span<const FileChange> files, PendingTarget target) {
  return operation::run(dir_, guard_, op, files, std::move(target), commit_with(*db_, dir_, guard_.app(), observer_),
                        observer_);
}

Result<std::optional<RecoveryOutcome>> settle(database::Database& db, std::string_view app,
                                              const StepObserver& observer) {
  fs::path dir = state::engine_dir();
  live::AppWriteGuard guard = live::lock_app(app);
  return recover(dir, guard, commit_with(db, dir, std::string(app), observer), observer);
}

Result<void> commit_target(database::Database& db, const fs::path& dir, std::string_view app,
                           const PendingTarget& target, const StepObserver& observer) {
  // The record is cleared once this returns: its database steps must be on disk by then.
  std::optional<database::DurableWrites> durable;
  if (target.pointer || (target.state && has_proxy_row(app))) {
    VZ_TRY(auto scope, db.durable_writes());
    durable.emplace(std::move(scope));
  }
  if (target.pointer) {
    VZ_TRY(AppType kind, parse_app_type(app));
    VZ_TRY_VOID(settings::set_current_provider(kind, *target.pointer));
    notify(observer, Step::CommitSettings);
    VZ_TRY_VOID(db.set_current_provider(kind, *target.pointer));
    notify(observer, Step::CommitDatabase);
  }
  if (!target.state && !target.written && !target.stack) return {};
  {
    std::lock_guard lock(state_lock::LOCK);
    VZ_TRY(LiveState doc, state::load(dir));
    AppLiveState& entry = doc.apps[std::string(app)];
    if (target.state) entry.set_mode_state(*target.state);
    if (target.written) entry.written = target.written;
    if (target.stack) entry.stack = *target.stack;
    doc.drop_empty_apps();
    VZ_TRY_VOID(state::save(dir, doc));
  }
  notify(observer, Step::CommitLiveState);
  if (target.state && has_proxy_row(app)) {
    if (auto kind = parse_app_type(app)) {
      // A flag that cannot be read is never written back as off.
      VZ_TRY(auto flags, db.read_proxy_flags(*kind));
      auto [enabled, failover] = flags;
      bool proxy = target.state->is_proxy();
      if (enabled != proxy) VZ_TRY_VOID(db.set_proxy_flags_sync(*kind, proxy, failover));
      notify(observer, Step::CommitProxyFlags);
    }
  }
  return {};
}

std::vector<fs::path> sweep_engine_dir_temps(const fs::path& dir) {
  // Each target name once: the platform sweep lists the folder itself and checks the exact form.
  std::set<std::string> bases;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto base = temp_target_name(it->path().filename().string())) bases.insert(std::move(*base));
  }
  if (bases.empty()) return {};
  // A file of the folder that an unfinished write of any tool names (the Codex login stash, ...)
  // keeps its temporary files: its recovery publishes them, then removes what is left itself.
  // When the records cannot be read, nothing is swept.
  {
    std::lock_guard lock(state_lock::LOCK);
    auto doc = state::load(dir);
    if (!doc) return {};
    for (const auto& [app, entry] : doc->apps) {
      if (!entry.pending) continue;
      for (const auto& file : entry.pending->files) {
        if (file.path.parent_path() == dir) bases.erase(file.path.filename().string());
      }
    }
  }
  std::vector<fs::path> removed;
  for (const auto& base : bases) {
    auto gone = platform::remove_orphaned_temp_files(dir / base);
    removed.insert(removed.end(), gone.begin(), gone.end());
  }
  if (!removed.empty()) {
    log::get(kLog)->info("清理了引擎目录里 {} 个被中断的写入留下的临时文件", removed.size());
  }
  return removed;
}

void observe_every_step_for_testing(StepObserver observer) { every_step() = std::move(observer); }

bool has_pending(std::string_view app) {
  auto record = state::pending(state::engine_dir(), app);
  return record && record->has_value();
}

}  // namespace vevodaz::mode::operation
