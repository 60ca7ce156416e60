// ProviderRouter: which upstream providers a request may use and in what order, one circuit
// breaker per (tool, provider), and the record of every outcome in that breaker and in the
// `provider_health` table.
//
//   ProviderRouter router(db);                        // empty breaker map
//   auto chain = co_await router.select_providers_with_current(current, app, failover_on);
//   if (!chain) co_return std::unexpected(chain.error());   // AppError: map it for the client
//   for (const Provider& p : *chain) {
//     ProviderPermit permit = co_await router.allow_provider_request(app, p);
//     if (!permit.allowed) continue;                  // refused: skip this provider
//     bool ok = ...one exchange...;
//     co_await router.record_result_queued(p.id, app, permit.settle(), ok, error_text);   // the request's way
//     auto recorded = co_await router.record_result(p.id, app, permit.settle(), ok, error_text);
//     if (!recorded) log(recorded.error());           // health write failed; the breaker counted
//   }
//   router.forget(app, std::nullopt);                 // the tool's breakers start afresh
//
// Breakers are keyed "<tool name>:<provider id>" (claude:abc); the key is also the breaker's
// label. A breaker is created closed on first use with the tool's breaker thresholds taken from
// its proxy configuration row (4/2/60/0.6/10 when the row cannot be read), and keeps them until
// `forget` drops it. The map sits behind a reader-writer mutex held only for a lookup or an
// insert: never across an await, never while a breaker or the database is used. Two tasks racing
// to create one breaker end with one breaker in the map (the later insert finds the first).
//
// The queue and the thresholds come from the tool's current snapshot (tool_snapshot.h) when the
// router has snapshots and one is current, from memory; otherwise they are read from the
// database. Reads run on the blocking pool (`run_blocking`), never on the caller's io thread.
// Health rows are written by the database's batch writer (engine/database/batch_writer.h), never
// by the request: `record_result_queued` hands the row over and returns (waiting only while the
// writer's queue is full); `record_result` also waits for the row to be written. Both update the
// breaker before the row is handed over, so the breaker's count stands even when the health write
// fails.
//
// Log lines: FO-004 (every queued provider's breaker open), FO-005 (no provider configured).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/app_type.h"
#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/proxy/resilience/circuit_breaker.h"

namespace vevodaz::database {
class BatchJob;
class Database;
}

namespace vevodaz::proxy {

struct ToolSnapshot;
class ToolSnapshots;

// Whether a Codex provider is the official one that signs in with the user's own ChatGPT login.
using CodexOfficialCheck = std::function<bool(const Provider&)>;

struct ProviderRouterOptions {
  // Official Codex providers bypass the failover queue; empty: the proxy's one official test,
  // `providers::codex::is_codex_official_provider` (a bound managed ChatGPT account, or the seeded
  // row or category "official" without a key of its own), so an official route is kept alone and
  // never tried as a fallback that could only answer 401.
  CodexOfficialCheck is_codex_official_provider;
  // Breakers' cool-downs and the health rows' timestamps. Must outlive the router.
  const Clock* clock = &Clock::system();
  // Where the queue and the thresholds are taken from while current; null: always the database.
  std::shared_ptr<ToolSnapshots> snapshots;
};

// The admission answer for one attempt. When the attempt took the breaker's probe slot the permit
// holds the breaker and, if it is dropped (or its task cancelled) before the outcome is recorded,
// frees that slot with `release_half_open_permit(half_open_generation)`. Hand the slot over to the
// outcome with `settle()` right where the outcome is recorded. A refused permit holds nothing.
// Move-only.
class ProviderPermit {
 public:
  bool allowed = false;
  bool used_half_open_permit = false;
  std::uint32_t half_open_generation = 0;
  // Present only while this permit holds the breaker's probe slot.
  std::shared_ptr<CircuitBreaker> breaker;

  ProviderPermit() = default;
  ProviderPermit(AllowResult answer, std::shared_ptr<CircuitBreaker> breaker);
  ProviderPermit(ProviderPermit&& other) noexcept;
  ProviderPermit& operator=(ProviderPermit&& other) noexcept;
  ProviderPermit(const ProviderPermit&) = delete;
  ProviderPermit& operator=(const ProviderPermit&) = delete;
  ~ProviderPermit();

  // The value to pass as `used_half_open_permit` to `record_result`; the permit no longer frees
  // the slot itself (the recorded outcome ends the probe). Later calls answer the same.
  bool settle();

 private:
  void release();
};

class ProviderRouter {
 public:
  // A router over the engine database (may be null: every read then fails and the fallbacks
  // apply) with an empty breaker map.
  explicit ProviderRouter(std::shared_ptr<database::Database> db, ProviderRouterOptions options = {});
  ProviderRouter(const ProviderRouter&) = delete;
  ProviderRouter& operator=(const ProviderRouter&) = delete;

  // The breaker of (app, provider), created on first use as described above. Never fails.
  boost::asio::awaitable<std::shared_ptr<CircuitBreaker>> get_or_create_circuit_breaker(AppType app,
                                                                                       std::string provider_id);

  // The ordered provider chain of one request. Failover off: `current` alone (breakers not
  // consulted), or "未配置供应商" without one. Failover on for codex with an official current
  // provider: that provider alone. Otherwise the tool's failover queue in queue order (official
  // Codex providers skipped and not counted) less the providers whose breakers refuse
  // (`is_available`, which may half-open a cooled-down breaker); the current provider only when it
  // is queued. An empty result fails with `AllProvidersCircuitOpen` ("所有供应商已熔断，无可用渠道",
  // FO-004) when every considered provider was refused, else with `NoProvidersConfigured`
  // ("未配置供应商", FO-005). A queue read error is returned unchanged. The queue and the
  // thresholds of breakers created here come from `snapshot` when given (a snapshot of `app`,
  // kept or not), else as the header says. `current` and `snapshot` must stay valid until the
  // await completes.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<Provider>>> select_providers_with_current(
      const Provider* current, AppType app, bool failover_enabled, const ToolSnapshot* snapshot = nullptr);

  // Admission for one attempt on `provider` (its breaker's `allow_request`).
  boost::asio::awaitable<ProviderPermit> allow_provider_request(AppType app, std::string provider_id);

  // Records one outcome: first the breaker (`record_success`/`record_failure` with
  // `used_half_open_permit`), then the provider's `provider_health` row, read and written by the
  // database's batch writer in the order outcomes were recorded, stamped with the time of this
  // call: success → healthy, 0 failures, last_success_at now, NULL last_error, the
  // stored last_failure_at kept; failure → stored count + 1, healthy while below the tool's
  // `circuit_failure_threshold` (5 when the row cannot be read), last_failure_at now,
  // `error_message` as last_error, the stored last_success_at kept. Waits until the row is written.
  // Errors: "数据库错误: {}" when the row's write fails (or the router has no database); the
  // breaker update stands either way.
  [[nodiscard]] boost::asio::awaitable<Result<void>> record_result(std::string provider_id, AppType app,
                                                                    bool used_half_open_permit, bool success,
                                                                    std::optional<std::string> error_message);
  // The same, returning once the row is handed to the writer: what a request does. A failed
  // write is logged by the writer ("记录 Provider 健康状态失败"); a database that is busy or full
  // holds the row until it takes it.
  boost::asio::awaitable<void> record_result_queued(std::string provider_id, AppType app, bool used_half_open_permit,
                                                    bool success, std::optional<std::string> error_message);

  // Drops breakers: one pair's with a provider id, else every breaker of the tool (keys starting
  // "<tool name>:"; claude never touches claude-desktop). A dropped pair gets a fresh closed
  // breaker, configuration read again, on its next use. Holders of the old breaker keep using it
  // until they let go. Never blocks beyond the map mutex.
  void forget(AppType app, const std::optional<std::string>& provider_id);

  // The breaker of (app, provider) when one exists; never creates one.
  std::shared_ptr<CircuitBreaker> find_circuit_breaker(AppType app, std::string_view provider_id) const;
  // How many breakers the map holds.
  std::size_t circuit_breaker_count() const;

  // "<tool name>:<provider id>".
  static std::string breaker_key(AppType app, std::string_view provider_id);

 private:
  // As the public one; the thresholds of a new breaker from `snapshot` when given.
  boost::asio::awaitable<std::shared_ptr<CircuitBreaker>> breaker_for(AppType app, std::string provider_id,
                                                                     const ToolSnapshot* snapshot);
  // The breaker's update and the row's job.
  std::unique_ptr<database::BatchJob> count_outcome(const std::shared_ptr<CircuitBreaker>& breaker,
                                                    std::string provider_id, AppType app, bool used_half_open_permit,
                                                    bool success, std::optional<std::string> error_message);

  std::shared_ptr<database::Database> db_;
  std::shared_ptr<ToolSnapshots> snapshots_;
  CodexOfficialCheck is_codex_official_;
  const Clock* clock_;

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>, std::less<>> circuit_breakers_;  // guarded by mutex_
  std::uint64_t forget_epoch_ = 0;                                                     // guarded by mutex_
};

}  // namespace vevodaz::proxy
