#include "engine/services/claude_account/snapshot/journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "engine/core/config_json.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/formats/json/record_impl.h"
#include "engine/settings/store.h"

namespace vevodaz::formats::json {

// A path is kept as its text.
template <>
struct Codec<std::filesystem::path> {
  static std::expected<std::filesystem::path, JsonError> read(const boost::json::value& v) {
    auto text = Codec<std::string>::read(v);
    if (!text) return std::unexpected(std::move(text).error());
    return std::filesystem::path(std::move(*text));
  }
  static boost::json::value write(const std::filesystem::path& p) { return boost::json::string(p.string()); }
};

template <>
struct EnumInfo<services::claude_account::snapshot::Step> {
  using S = services::claude_account::snapshot::Step;
  static constexpr std::array<std::pair<S, std::string_view>, 3> variants{
      {{S::Parked, "parked"}, {S::Committed, "committed"}, {S::Done, "done"}}};
};

template <>
struct RecordInfo<services::claude_account::snapshot::Journal> {
  using T = services::claude_account::snapshot::Journal;
  static constexpr std::string_view name = "Journal";
  static constexpr auto fields = std::make_tuple(
      field("target", &T::target), field("targetDir", &T::target_dir),
      field("targetOrg", &T::target_org).skip_if_none(), field("targetAccount", &T::target_account),
      field("beforeAccount", &T::before_account), field("beforeOwner", &T::before_owner).skip_if_none(),
      field("step", &T::step));
};

template <>
struct RecordInfo<services::claude_account::snapshot::State> {
  using T = services::claude_account::snapshot::State;
  static constexpr std::string_view name = "State";
  static constexpr auto fields = std::make_tuple(field("journal", &T::journal).skip_if_none(),
                                                 field("loginExpiry", &T::login_expiry).defaulted().skip_if_empty());
};

template struct Codec<services::claude_account::snapshot::Journal>;
template struct Codec<services::claude_account::snapshot::State>;

}  // namespace vevodaz::formats::json

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;

// Serialises every change of the state file within the process; guards no data of its own. A
// holder that throws releases it on the way out, so a failed change never blocks later ones.
std::mutex STATE;

std::shared_ptr<spdlog::logger> logger() { return log::get("services::claude_account"); }

fs::path state_path(const fs::path& engine_dir) { return engine_dir / kStateFile; }

struct Loaded {
  State state;
  bool damaged = false;  // the file is there but could not be read or parsed
};

Loaded load(const fs::path& engine_dir) {
  const fs::path path = state_path(engine_dir);
  auto text = config::json_file_detail::read_text(path);
  if (!text) {
    struct stat st {};
    const bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    return Loaded{State{}, !missing};
  }
  auto state = formats::json::read_text<State>(*text);
  if (!state) return Loaded{State{}, true};
  return Loaded{std::move(*state), false};
}

// Keeps a copy of a state file that read as empty before anything overwrites it. A file gone
// meanwhile needs no copy; any other failure is returned and nothing may be written.
Result<void> keep_damaged_copy(const fs::path& engine_dir) {
  const fs::path path = state_path(engine_dir);
  auto copy = settings::backup_settings_file(path);
  if (copy) {
    logger()->warn("[ClaudeAccount] 切换日志文件读不了，已备份到 {}，按空状态继续", path_display(*copy));
    return {};
  }
  if (copy.error().code == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(AppError::io(path, copy.error()));
}

}  // namespace

State load_state(const std::filesystem::path& engine_dir) { return load(engine_dir).state; }

Result<void> save_state(const std::filesystem::path& engine_dir, const State& state) {
  return config::atomic_write(state_path(engine_dir), formats::json::to_pretty_text(state));
}

Result<State> update_state(const std::filesystem::path& engine_dir, const std::function<void(State&)>& change,
                           const WriteGate& gate) {
  std::lock_guard guard(STATE);
  Loaded loaded = load(engine_dir);
  if (loaded.damaged) VZ_TRY_VOID(keep_damaged_copy(engine_dir));
  change(loaded.state);
  VZ_TRY_VOID(write_gated(state_path(engine_dir), formats::json::to_pretty_text(loaded.state), std::nullopt, gate));
  return std::move(loaded.state);
}

void confirm(const std::filesystem::path& engine_dir) {
  const State seen = load_state(engine_dir);
  if (!seen.journal || seen.journal->step != Step::Done) return;
  Result<void> saved;
  {
    std::lock_guard guard(STATE);
    Loaded loaded = load(engine_dir);
    if (loaded.damaged) saved = keep_damaged_copy(engine_dir);
    if (saved) {
      if (loaded.state.journal && loaded.state.journal->step == Step::Done) loaded.state.journal.reset();
      saved = save_state(engine_dir, loaded.state);
    }
  }
  if (!saved) logger()->warn("[ClaudeAccount] 清除切换日志失败: {}", saved.error().to_string());
}

std::optional<Journal> begin(State& state, Journal journal) {
  journal.step = Step::Parked;
  std::optional<Journal> replaced = std::exchange(state.journal, std::move(journal));
  if (replaced && replaced->step == Step::Done) return replaced;
  return std::nullopt;
}

void put_back(State& state, std::optional<Journal> journal) { state.journal = std::move(journal); }

void mark_committed(State& state) {
  if (state.journal) state.journal->step = Step::Committed;
}

void mark_done(State& state, const Journal& journal) {
  state.login_expiry.erase(journal.target);
  state.journal = journal;
  state.journal->step = Step::Done;
}

void clear(State& state) { state.journal.reset(); }

}  // namespace vevodaz::services::claude_account::snapshot
