#include "engine/services/provider/claude/direct.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/formats/json/record_impl.h"
#include "engine/live/engine.h"
#include "engine/live/project/claude.h"
#include "engine/mode/state.h"
#include "engine/services/provider/claude/official.h"
#include "engine/settings/claude_paths.h"

namespace vevodaz::formats::json {
template <>
struct RecordInfo<services::provider::TombstoneMarker> {
  using R = services::provider::TombstoneMarker;
  static constexpr std::string_view name = "TombstoneMarker";
  static constexpr auto fields = std::make_tuple(field("keys", &R::keys), field("writtenAtMs", &R::written_at_ms));
};
}  // namespace vevodaz::formats::json

namespace vevodaz::services::provider::claude_direct {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using mode::PendingTarget;
using mode::operation::OperationReport;

constexpr std::string_view kApp = "claude";
// Linux keeps 15 bytes of a thread name.
constexpr const char* kThreadName = "claude-sweep";

std::shared_ptr<spdlog::logger> logger() { return log::get("services::provider::claude_direct"); }

// Process-wide sweep state, allocated once and never destroyed: a sweep thread still ending while
// static objects are destroyed reads it.
struct State {
  std::atomic<std::uint64_t> live_writes{0};  // Claude live writes so far
  std::atomic<std::uint64_t> next_sweep{0};   // numbers scheduled sweeps

  std::mutex scheduled_mutex;  // guards `scheduled` only; never held while sweeping
  std::vector<std::pair<std::uint64_t, Sweep>> scheduled;

  // Time, and the threads waiting on it. Lock order: taken inside threads_mutex, never together
  // with scheduled_mutex.
  std::mutex time_mutex;
  std::condition_variable time_changed;
  bool manual = false;
  std::chrono::steady_clock::time_point manual_steady;
  std::chrono::system_clock::time_point manual_wall;
  std::multiset<std::chrono::steady_clock::time_point> waiting;  // due times of unfinished threads
  std::uint64_t stops = 0;  // raised by each stop_sweeps: threads started before it stop waiting
  std::size_t starting = 0;  // threads started that have not yet looked at the time and `stops`
  std::size_t blocked = 0;   // threads waiting for their due time

  // The sweep threads not yet joined, each with the flag it raises as its last step, and the stops
  // under way. A schedule reads `stops` and starts its thread, and a stop raises `stops` and takes
  // the threads, each as one step under this lock, so the two always agree on which threads a stop
  // ends. Lock order: taken before time_mutex, never together with scheduled_mutex; a thread never
  // takes it.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex threads_mutex;
  std::vector<Worker> workers;
  std::size_t stopping = 0;  // stop_sweeps calls that have taken their threads and not yet joined them

  // Test seam (set_sweep_seam_for_testing); not guarded by a lock. A sweep thread gets its own
  // reference when it is started and never reads this one.
  std::shared_ptr<const std::function<void(SweepStep)>> seam;
};

State& state() {
  static State* const s = new State();
  return *s;
}

std::chrono::steady_clock::time_point steady_now() {
  State& s = state();
  std::lock_guard lock(s.time_mutex);
  return s.manual ? s.manual_steady : std::chrono::steady_clock::now();
}

std::uint64_t now_ms() {
  State& s = state();
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(s.time_mutex);
    now = s.manual ? s.manual_wall : std::chrono::system_clock::now();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Blocks until the sweep's due time has come on the clock in use (true) or, before that, a
// stop_sweeps after the reading `stops` (false).
bool wait_until_due(std::chrono::steady_clock::time_point due, std::uint64_t stops) {
  State& s = state();
  std::unique_lock lock(s.time_mutex);
  // This thread in `starting` and `blocked`.
  bool first_look = true;
  bool blocked = false;
  auto looked = [&](bool waits) {
    if (first_look) {
      first_look = false;
      --s.starting;
      s.time_changed.notify_all();
    }
    if (waits && !blocked) ++s.blocked;
    if (!waits && blocked) --s.blocked;
    blocked = waits;
  };
  for (;;) {
    const bool manual = s.manual;
    const bool due_now = manual ? s.manual_steady >= due : std::chrono::steady_clock::now() >= due;
    if (due_now || s.stops != stops) {
      looked(false);
      return due_now;
    }
    looked(true);
    if (manual) {
      s.time_changed.wait(lock);
    } else {
      s.time_changed.wait_until(lock, due);
    }
  }
}

// A thread that ended, or (`started` false) one that never started, leaves the waiting threads.
void finished_waiting(std::chrono::steady_clock::time_point due, bool started = true) {
  State& s = state();
  std::lock_guard lock(s.time_mutex);
  if (auto it = s.waiting.find(due); it != s.waiting.end()) s.waiting.erase(it);
  if (!started) --s.starting;
  s.time_changed.notify_all();
}

// The settings as they are now; a missing, unreadable or unparsable file is an empty object.
json::value current_settings(const fs::path& path) {
  auto bytes = live::read_current(path);
  if (!bytes || !*bytes) return json::object();
  auto parsed = live::json::parse(path, std::string_view(**bytes));
  if (!parsed) return json::object();
  return std::move(parsed->value);
}

bool sets_env_key(const live::JsonPatch& patch, std::string_view key) {
  const live::KeyPath path{"env", key};
  return std::any_of(patch.set.begin(), patch.set.end(), [&](const live::JsonPatch::Set& s) { return s.path == path; });
}

// The tombstones of one write: what the marker holds while the write runs and what it holds once
// the write succeeded.
struct Tombstones {
  std::vector<std::string> during;  // the marker's keys and the ones this write blanks
  std::vector<std::string> after;   // `during` less the keys this write sets again
  std::uint64_t written_at_ms = 0;
};

// Records in the marker, before anything is written, every key this write may leave blank: the
// marker only grows here, so a write that fails leaves every earlier tombstone recorded. None when
// nothing waits for a sweep.
std::optional<Tombstones> note_tombstones(const fs::path& engine_dir, const fs::path& settings_path,
                                          const std::optional<live::JsonPatch>& patch) {
  if (!patch) return std::nullopt;
  std::vector<std::string> fresh;
  if (!patch->tombstone.empty()) fresh = live::project::claude::tombstone_keys(*patch, current_settings(settings_path));
  const auto marker = read_marker(engine_dir);
  if (!marker && fresh.empty()) return std::nullopt;

  Tombstones out;
  auto add = [](std::vector<std::string>& list, const std::string& key) {
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  };
  if (marker) std::for_each(marker->keys.begin(), marker->keys.end(), [&](const std::string& k) { add(out.during, k); });
  std::for_each(fresh.begin(), fresh.end(), [&](const std::string& k) { add(out.during, k); });
  std::copy_if(out.during.begin(), out.during.end(), std::back_inserter(out.after),
               [&](const std::string& key) { return !sets_env_key(*patch, key); });
  out.written_at_ms = (!fresh.empty() || !marker) ? now_ms() : marker->written_at_ms;
  if (!marker || marker->keys != out.during || marker->written_at_ms != out.written_at_ms) {
    if (auto saved = config::write_json_file(engine_dir / kMarkerFile, TombstoneMarker{out.during, out.written_at_ms});
        !saved) {
      logger()->warn("[Claude] 记录墓碑失败，Vevodaz 提前退出时可能留下空值: {}", saved.error().to_string());
    }
  }
  return out;
}

// After a write that succeeded: the keys it set again leave the marker. The keys still waiting
// for a sweep; none when nothing waits.
std::optional<std::vector<std::string>> settle_marker(const fs::path& engine_dir, std::optional<Tombstones> noted) {
  if (!noted) return std::nullopt;
  if (noted->after.empty()) {
    remove_marker(engine_dir);
    return std::nullopt;
  }
  if (noted->after != noted->during) {
    if (auto saved = config::write_json_file(engine_dir / kMarkerFile, TombstoneMarker{noted->after, noted->written_at_ms});
        !saved) {
      logger()->warn("[Claude] 记录墓碑失败，Vevodaz 提前退出时可能留下空值: {}", saved.error().to_string());
    }
  }
  return std::move(noted->after);
}

void schedule(Sweep sweep);

void after_live_write(const std::optional<live::JsonPatch>& patch, const OperationReport* report,
                      const std::optional<std::vector<std::string>>& tombstones, const fs::path& settings_path,
                      const fs::path& engine_dir) {
  State& s = state();
  if (!report) {
    s.live_writes.fetch_add(1);
    return;
  }
  if (!patch || report->published_files.empty()) return;
  const std::uint64_t generation = s.live_writes.fetch_add(1) + 1;
  if (!tombstones) return;
  Sweep sweep;
  sweep.generation = generation;
  sweep.settings_path = settings_path;
  sweep.is_private = true;
  sweep.engine_dir = engine_dir;
  sweep.keys = *tombstones;
  sweep.due = steady_now() + kSweepDelay;
  schedule(std::move(sweep));
}

void drop_scheduled(std::uint64_t number) {
  State& s = state();
  std::lock_guard lock(s.scheduled_mutex);
  std::erase_if(s.scheduled, [&](const auto& entry) { return entry.first == number; });
}

// A sweep stopped before its due time leaves its entry scheduled: a settle of this process still
// runs it, and the marker keeps its keys for the next run.
void sweep_thread(std::uint64_t number, std::chrono::steady_clock::time_point due, std::uint64_t stops,
                  std::shared_ptr<std::atomic<bool>> ended,
                  std::shared_ptr<const std::function<void(SweepStep)>> seam) {
  pthread_setname_np(pthread_self(), kThreadName);
  if (seam) (*seam)(SweepStep::ThreadNotLooked);
  std::optional<Sweep> mine;
  if (wait_until_due(due, stops)) {
    State& s = state();
    std::lock_guard lock(s.scheduled_mutex);
    auto it = std::find_if(s.scheduled.begin(), s.scheduled.end(), [&](const auto& e) { return e.first == number; });
    if (it != s.scheduled.end()) {
      mine = std::move(it->second);
      s.scheduled.erase(it);
    }
  }
  if (mine) {
    if (auto swept = sweep_tombstones(*mine); !swept) {
      logger()->warn("[Claude] 删除切换留下的空值失败，稍后再删: {}", swept.error().to_string());
    }
  }
  finished_waiting(due);
  ended->store(true);
}

// Joins the sweep threads when static objects are destroyed, for a program that returns from main
// without the engine's shutdown. Made at the first schedule, after a Claude write has been through
// the writer lock, the journal and the live-state file that a sweep uses, so it is destroyed before
// the objects those keep (the live-state file's last parsed document among them).
struct JoinAtExit {
  JoinAtExit() {}  // not constexpr: made, and registered for destruction, where it is declared
  JoinAtExit(const JoinAtExit&) = delete;
  JoinAtExit& operator=(const JoinAtExit&) = delete;
  ~JoinAtExit() { stop_sweeps(); }
};

// Joins the threads that have ended, so a long run does not pile them up.
void join_ended(State& s) {
  std::lock_guard lock(s.threads_mutex);
  auto ended =
      std::partition(s.workers.begin(), s.workers.end(), [](const State::Worker& w) { return !w.ended->load(); });
  std::for_each(ended, s.workers.end(), [](State::Worker& w) { w.thread.join(); });
  s.workers.erase(ended, s.workers.end());
}

void at_seam(State& s, SweepStep step) {
  if (s.seam) (*s.seam)(step);
}

// A sweep scheduled while a stop runs gets no thread: like one the stop ended before its due time,
// it stays scheduled for a settle of this process and in the marker for the next run.
void schedule(Sweep sweep) {
  static JoinAtExit join_at_exit;
  State& s = state();
  join_ended(s);
  const std::uint64_t number = s.next_sweep.fetch_add(1);
  const auto due = sweep.due;
  {
    std::lock_guard lock(s.scheduled_mutex);
    s.scheduled.emplace_back(number, std::move(sweep));
  }
  at_seam(s, SweepStep::ThreadNotStarted);
  bool in_waiting = false;
  try {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard threads(s.threads_mutex);
    if (s.stopping > 0) return;
    s.workers.reserve(s.workers.size() + 1);
    std::uint64_t stops = 0;
    {
      std::lock_guard lock(s.time_mutex);
      s.waiting.insert(due);
      ++s.starting;
      stops = s.stops;
    }
    in_waiting = true;
    s.workers.push_back({std::thread(sweep_thread, number, due, stops, ended, s.seam), ended});
  } catch (const std::system_error& e) {
    if (in_waiting) finished_waiting(due, false);
    drop_scheduled(number);
    logger()->warn("[Claude] 无法安排删除切换留下的空值，退出或下次启动时再删: {}", e.what());
  }
}

}  // namespace

Result<OperationReport> write(database::Database& db, const Provider* previous, const Provider& provider,
                              std::optional<std::string> id) {
  std::optional<live::project::ClaudeProjection> before;
  if (previous) before = live::project::ClaudeProjection::of(previous->settings_config);
  const auto next = live::project::ClaudeProjection::of(provider.settings_config);
  live::JsonPatch patch = live::project::claude::direct_patch(before, next);
  claude_official::strip_from_patch(patch);
  return claude_official::with_login_switch(&provider, db, std::move(id), std::move(patch));
}

Result<OperationReport> run(database::Database& db, std::string_view op, std::optional<live::JsonPatch> patch,
                            PendingTarget target) {
  if (patch && op != "detach") patch = live::project::claude::with_tombstones(std::move(*patch));
  VZ_TRY(auto write, mode::operation::AppWrite::begin(db, kApp));
  const fs::path settings_path = config::get_claude_settings_path();
  auto noted = note_tombstones(write.dir(), settings_path, patch);
  std::vector<mode::operation::FileChange> files;
  if (patch) files.push_back({live::LiveFile::private_file(settings_path), &*patch});
  auto report = write.run(op, files, std::move(target));
  std::optional<std::vector<std::string>> tombstones;
  if (report) tombstones = settle_marker(write.dir(), std::move(noted));
  after_live_write(patch, report ? &*report : nullptr, tombstones, settings_path, write.dir());
  return report;
}

Result<void> settle_claude_tombstones() {
  std::vector<std::pair<std::uint64_t, Sweep>> taken;
  {
    State& s = state();
    std::lock_guard lock(s.scheduled_mutex);
    taken.swap(s.scheduled);
  }
  if (taken.empty()) {
    // No sweep of this process is waiting, yet a marker is there: an earlier run was killed or
    // quit before its sweep, and nothing else would delete its tombstones until the next write.
    const fs::path engine_dir = mode::state::engine_dir();
    if (!read_marker(engine_dir)) return {};
    Sweep left;
    left.generation = state().live_writes.load();
    left.settings_path = config::get_claude_settings_path();
    left.is_private = true;
    left.engine_dir = engine_dir;
    return sweep_tombstones(left);
  }
  for (const auto& entry : taken) VZ_TRY_VOID(sweep_tombstones(entry.second));
  return {};
}

Result<void> sweep_tombstones(const Sweep& sweep) {
  auto guard = live::lock_app(kApp);
  if (state().live_writes.load() != sweep.generation) return {};
  VZ_TRY(auto pending, mode::state::pending(sweep.engine_dir, kApp));
  if (pending) return {};
  const auto marker = read_marker(sweep.engine_dir);
  const std::vector<std::string>& keys = marker ? marker->keys : sweep.keys;
  std::error_code ec;
  static_cast<void>(fs::status(sweep.settings_path, ec));
  if (ec) {
    remove_marker(sweep.engine_dir);
    return {};
  }
  const live::JsonPatch patch = live::project::claude::tombstone_sweep(keys);
  const std::vector<mode::operation::FileChange> files = {{{sweep.settings_path, sweep.is_private}, &patch}};
  // The target is empty and no unfinished write can appear while the lock is held, so the commit
  // step has nothing to commit.
  const mode::operation::CommitStep commit = [](const PendingTarget& target) -> Result<void> {
    if (target.is_noop()) return {};
    return std::unexpected(AppError::message("tombstone sweep cannot commit a target"));
  };
  VZ_TRY_VOID(mode::operation::run(sweep.engine_dir, guard, "apply", files, PendingTarget{}, commit));
  remove_marker(sweep.engine_dir);
  return {};
}

std::optional<TombstoneMarker> read_marker(const fs::path& engine_dir) {
  const fs::path path = engine_dir / kMarkerFile;
  auto marker = config::read_json_file<TombstoneMarker>(path);
  if (marker) return std::move(*marker);
  if (marker.error().is<AppError::Json>()) {
    logger()->warn("[Claude] 墓碑记录读不了，按没有处理: {}", marker.error().to_string());
  }
  return std::nullopt;
}

void remove_marker(const fs::path& engine_dir) {
  std::error_code ec;
  fs::remove(engine_dir / kMarkerFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger()->warn("[Claude] 删除墓碑记录失败: {}", AppError::io(engine_dir / kMarkerFile, ec).to_string());
  }
}

void stop_sweeps() {
  State& s = state();
  std::vector<State::Worker> workers;
  {
    std::lock_guard threads(s.threads_mutex);
    {
      std::lock_guard lock(s.time_mutex);
      ++s.stops;
      s.time_changed.notify_all();
    }
    workers.swap(s.workers);
    ++s.stopping;
  }
  at_seam(s, SweepStep::ThreadsNotJoined);
  for (auto& w : workers) w.thread.join();
  std::lock_guard threads(s.threads_mutex);
  --s.stopping;
}

void use_manual_time_for_testing() {
  State& s = state();
  std::lock_guard lock(s.time_mutex);
  // The monotonic reading never goes back (threads of earlier tests wait on it); the wall clock
  // starts again at 2024-01-01T00:00:00Z.
  if (!s.manual) s.manual_steady = std::chrono::steady_clock::now();
  s.manual = true;
  s.manual_wall = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
  s.time_changed.notify_all();
}

void advance_manual_time_for_testing(std::chrono::milliseconds by) {
  State& s = state();
  std::lock_guard lock(s.time_mutex);
  s.manual_steady += by;
  s.manual_wall += by;
  s.time_changed.notify_all();
}

void wait_for_due_sweeps_for_testing() {
  State& s = state();
  std::unique_lock lock(s.time_mutex);
  s.time_changed.wait(lock, [&] {
    const auto now = s.manual ? s.manual_steady : std::chrono::steady_clock::now();
    return s.waiting.empty() || *s.waiting.begin() > now;
  });
}

void use_system_time_for_testing() {
  State& s = state();
  std::lock_guard lock(s.time_mutex);
  s.manual = false;
  s.time_changed.notify_all();
}

void set_sweep_seam_for_testing(std::function<void(SweepStep)> seam) {
  state().seam = seam ? std::make_shared<const std::function<void(SweepStep)>>(std::move(seam)) : nullptr;
}

std::size_t waiting_sweeps_for_testing() {
  State& s = state();
  std::unique_lock lock(s.time_mutex);
  s.time_changed.wait(lock, [&] { return s.starting == 0; });
  return s.blocked;
}

std::size_t scheduled_count_for_testing() {
  State& s = state();
  std::lock_guard lock(s.scheduled_mutex);
  return s.scheduled.size();
}

}  // namespace vevodaz::services::provider::claude_direct
