// ToolSnapshots: what a proxied request reads about its tool's configuration, kept in memory per
// tool, so that a request reads it without a database statement, a file read or a trip to the
// blocking pool while nothing it is read from has changed.
//
//   auto snapshot = co_await state.snapshots->get(AppType::Claude);   // memory, or one pool trip
//   if (!snapshot) ...                       // the proxy configuration row could not be read
//   if ((*snapshot)->config.auto_failover_enabled) ...
//
// A snapshot holds the tool's proxy configuration row, the four feature records, the provider
// the tool's requests reach (`mode::current::provider_in_use`) and, while failover is on, whether
// the tool runs in aggregation mode (`mode::stack::stack_mode_now`) and its failover queue. Read
// failures are kept as the per-request reads have always treated them: an unreadable feature
// record gives its defaults (the privacy filter its last good record), an unreadable current
// provider counts as none, an unreadable stack mode as off, and a queue read error is kept to be
// returned to the request that needs the queue. An unreadable proxy configuration row fails the
// read. Whatever failed, the snapshot serves only the request that read it and is not kept, so
// the next request reads again.
//
// A kept snapshot stands while the configuration generation (core/config_generation.h) it was
// read under is the current one. The generation moves with every write to the tables it is read
// from, every save of the settings file, every write of the live-state file and every damaged
// live-state file set aside. A tool's snapshot is replaced whole (an atomic shared pointer),
// never changed; holders keep theirs as long as they like. Concurrent requests that find the kept
// snapshot out of date each read a new one; the last to finish is kept.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/database/dao/feature_configs.h"
#include "engine/database/dao/proxy_config.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::mode::stack {
struct StackResolution;
}

namespace vevodaz::proxy {

// What the tool's stacked model names resolved to while one snapshot is current (see
// `ToolSnapshot::stack_names`). Thread-safe; each lookup or keep holds its lock for a moment.
class StackNameMemo {
 public:
  // The most names kept: a client naming ever new ones is answered, just not remembered.
  static constexpr std::size_t kMaxNames = 64;

  StackNameMemo();
  ~StackNameMemo();
  StackNameMemo(const StackNameMemo&) = delete;
  StackNameMemo& operator=(const StackNameMemo&) = delete;

  std::optional<mode::stack::StackResolution> find(std::string_view name) const;
  // Kept unless `kMaxNames` names are already kept.
  void keep(std::string_view name, const mode::stack::StackResolution& resolution);

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

struct ToolSnapshot {
  // The configuration generation noted before the first read.
  std::uint64_t generation = 0;
  database::AppProxyConfig config;
  database::RectifierConfig rectifier;
  database::OptimizerConfig optimizer;
  database::CopilotOptimizerConfig copilot;
  database::PrivacyFilterConfig privacy;
  // The provider the tool's requests reach; none when there is none or it could not be read.
  std::optional<Provider> current;
  // Read only while failover is on (false otherwise).
  bool stack_mode = false;
  // Read only while failover is on; the read's error is kept as it came.
  std::optional<Result<std::vector<Provider>>> failover_queue;
  // Every read succeeded: the snapshot may be kept.
  bool complete = true;
  // The stacked model names requests asked for, with what each resolved to. Only a resolution read
  // while this snapshot's generation was still the current one is kept: a name resolves the same
  // until something the snapshot is read from changes, and then a new snapshot starts empty.
  std::shared_ptr<StackNameMemo> stack_names = std::make_shared<StackNameMemo>();
};

using ToolSnapshotResult = Result<std::shared_ptr<const ToolSnapshot>>;

// Create it with std::make_shared: `get` keeps it alive across its trip to the pool.
class ToolSnapshots : public std::enable_shared_from_this<ToolSnapshots> {
 public:
  // Snapshots over `db` (may be null: every read then fails with "no database").
  explicit ToolSnapshots(std::shared_ptr<database::Database> db);
  ToolSnapshots(const ToolSnapshots&) = delete;
  ToolSnapshots& operator=(const ToolSnapshots&) = delete;

  // The kept snapshot of `app` while it is current; null otherwise. Memory only; never waits.
  std::shared_ptr<const ToolSnapshot> current(AppType app) const;

  // The current snapshot, else a new one read on the blocking pool (one trip) and kept when
  // complete.
  [[nodiscard]] boost::asio::awaitable<ToolSnapshotResult> get(AppType app);

  // Reads a new snapshot on the calling thread (database and file reads: never on an io thread)
  // and keeps it when complete.
  [[nodiscard]] ToolSnapshotResult load(AppType app);

  // Reads a snapshot of `app` from `db` without keeping it anywhere.
  [[nodiscard]] static ToolSnapshotResult read(database::Database* db, AppType app);

 private:
  std::shared_ptr<database::Database> db_;
  std::array<std::atomic<std::shared_ptr<const ToolSnapshot>>, kAllAppTypes.size()> kept_;
};

}  // namespace vevodaz::proxy
