/*
 * Answers a tool's configuration from a per-tool slot in memory, and rebuilds it once the
 * configuration generation has moved. A request goes through get, which returns the kept snapshot
 * or sends load to the blocking pool; load calls read and then publishes the result in the tool's
 * slot. The parts of one read share a completeness flag that is only ever lowered, so one failed
 * part still gives this request a snapshot but keeps it out of the slot.
 */
#include "engine/proxy/tool_snapshot.h"

#include <map>
#include <mutex>
#include <string>

#include "engine/core/blocking.h"
#include "engine/core/config_generation.h"
#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/mode/stack.h"

namespace vevodaz::proxy {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::tool_snapshot");
  return instance;
}

template <typename T>
T or_defaults(Result<T> read, bool& complete) {
  if (read) return std::move(*read);
  complete = false;
  return T{};
}

// The privacy filter's switches never fall back to "off" on a passing read failure: that would
// send the very text the user asked to mask. The last record read successfully in this process
// stands in (the defaults only when none was ever read).
database::PrivacyFilterConfig privacy_or_last_good(Result<database::PrivacyFilterConfig> read, bool& complete) {
  // Static, so one last good record serves every tool and every ToolSnapshots in the process.
  // Loads can run at once on pool threads, hence the lock around both the update and the fallback.
  static std::mutex mutex;
  static database::PrivacyFilterConfig last_good;  // guarded by `mutex`
  std::lock_guard lock(mutex);
  if (read) {
    last_good = *read;
    return *read;
  }
  complete = false;
  logger()->warn("[PrivacyFilter] Could not read the privacy filter setting, keeping the last one read: {}",
                 read.error().to_string());
  return last_good;
}

// The enum value is the index into `kept_`, so it must stay below kAllAppTypes.size().
std::size_t slot_of(AppType app) { return static_cast<std::size_t>(app); }

// Built outside the coroutine (see blocking.h).
auto load_task(std::shared_ptr<ToolSnapshots> self, AppType app) {
  return [self = std::move(self), app]() -> ToolSnapshotResult { return self->load(app); };
}

}  // namespace

ToolSnapshots::ToolSnapshots(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

std::shared_ptr<const ToolSnapshot> ToolSnapshots::current(AppType app) const {
  // The acquire pairs with the release in load's exchange, so the fields written before publishing
  // are visible here.
  auto kept = kept_[slot_of(app)].load(std::memory_order_acquire);
  if (kept && kept->generation == config_generation::current()) return kept;
  return nullptr;
}

boost::asio::awaitable<ToolSnapshotResult> ToolSnapshots::get(AppType app) {
  if (auto kept = current(app)) co_return ToolSnapshotResult(std::move(kept));
  auto task = load_task(shared_from_this(), app);
  co_return co_await run_blocking(std::move(task));
}

ToolSnapshotResult ToolSnapshots::load(AppType app) {
  auto snapshot = read(db_.get(), app);
  if (!snapshot || !(*snapshot)->complete) return snapshot;
  // A read that finished late never replaces one read under a newer generation.
  auto& slot = kept_[slot_of(app)];
  auto kept = slot.load(std::memory_order_acquire);
  // A failed exchange reloads `kept`, so the generations are compared again on each turn. With 5
  // kept, a read of 4 leaves the slot alone, while another read of 5 replaces it.
  while (!kept || kept->generation <= (*snapshot)->generation) {
    if (slot.compare_exchange_weak(kept, *snapshot, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  return snapshot;
}

struct StackNameMemo::Entries {
  std::mutex mutex;
  std::map<std::string, mode::stack::StackResolution, std::less<>> by_name;  // guarded by mutex
};

StackNameMemo::StackNameMemo() : entries_(std::make_unique<Entries>()) {}
// Defaulted here because destroying the unique_ptr needs Entries to be a complete type, which the
// header only declares.
StackNameMemo::~StackNameMemo() = default;

std::optional<mode::stack::StackResolution> StackNameMemo::find(std::string_view name) const {
  std::lock_guard lock(entries_->mutex);
  auto it = entries_->by_name.find(name);
  if (it == entries_->by_name.end()) return std::nullopt;
  return it->second;
}

void StackNameMemo::keep(std::string_view name, const mode::stack::StackResolution& resolution) {
  std::lock_guard lock(entries_->mutex);
  // At the limit nothing is written, not even a new resolution for a name already kept.
  if (entries_->by_name.size() >= kMaxNames) return;
  entries_->by_name.insert_or_assign(std::string(name), resolution);
}

ToolSnapshotResult ToolSnapshots::read(database::Database* db, AppType app) {
  // Noted before the first read: a change made while the reads run leaves this snapshot out of date.
  const std::uint64_t generation = config_generation::current();
  if (db == nullptr) return std::unexpected(AppError::database("no database"));
  auto config = db->get_proxy_config_for_app(app);
  if (!config) return std::unexpected(std::move(config).error());

  auto out = std::make_shared<ToolSnapshot>();
  out->generation = generation;
  out->config = std::move(*config);
  bool complete = true;
  out->rectifier = or_defaults(db->get_rectifier_config(), complete);
  out->optimizer = or_defaults(db->get_optimizer_config(), complete);
  out->copilot = or_defaults(db->get_copilot_optimizer_config(), complete);
  out->privacy = privacy_or_last_good(db->get_privacy_filter_config(), complete);

  bool mode_unreadable = false;
  if (auto current = mode::current::provider_in_use(*db, app, &mode_unreadable)) {
    out->current = std::move(*current);
  } else {
    complete = false;
  }
  // Tested apart from the result above, since a provider may come back although the mode behind
  // the choice was unreadable.
  if (mode_unreadable) complete = false;

  // With failover off the queue stays an empty optional, which keeps "not read" distinct from
  // "read and failed".
  if (out->config.auto_failover_enabled) {
    bool stack_unreadable = false;
    out->stack_mode = mode::stack::stack_mode_now(app, &stack_unreadable);
    if (stack_unreadable) complete = false;
    out->failover_queue = db->get_failover_providers(app);
    if (!*out->failover_queue) complete = false;
  }
  out->complete = complete;
  return std::shared_ptr<const ToolSnapshot>(std::move(out));
}

}  // namespace vevodaz::proxy
