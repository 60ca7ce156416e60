/*
 * Chooses the providers a request may try and keeps one circuit breaker per tool and provider in a
 * map guarded by `mutex_`. The calls build on one another: `select_providers_with_current` gives
 * an ordered chain, `allow_provider_request` gives a permit for one provider, and the two
 * recording calls update its breaker first and then hand a health row to the database's batch
 * writer. Breakers are created on first use with the tool's configuration, from a snapshot if
 * there is one and otherwise read on the blocking pool. `forget` removes them, and an epoch
 * counter keeps a creation already under way from storing a breaker built on settings read before
 * that.
 */
#include "engine/proxy/resilience/provider_router.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/database/batch_writer.h"
#include "engine/database/database.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/tool_snapshot.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;

// The logger is fetched on first use, not during static initialisation.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::provider_router");
  return l;
}

// The health writer's two statements, kept as the table's other readers expect them.
constexpr std::string_view kSelectConsecutiveFailures =
    "SELECT consecutive_failures FROM provider_health\n"
    "             WHERE provider_id = ?1 AND app_type = ?2";

// REPLACE drops the old row, so the subqueries carry over the timestamp that this outcome does not
// set: a failure binds null for ?5 and keeps the stored `last_success_at`. `last_error` has no
// such fallback, so a null message clears it.
constexpr std::string_view kUpsertHealth =
    "INSERT OR REPLACE INTO provider_health\n"
    "             (provider_id, app_type, is_healthy, consecutive_failures,\n"
    "              last_success_at, last_failure_at, last_error, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4,\n"
    "                     COALESCE(?5, (SELECT last_success_at FROM provider_health\n"
    "                                   WHERE provider_id = ?1 AND app_type = ?2)),\n"
    "                     COALESCE(?6, (SELECT last_failure_at FROM provider_health\n"
    "                                   WHERE provider_id = ?1 AND app_type = ?2)),\n"
    "                     ?7, ?8)";

// Thresholds used when the tool's proxy configuration cannot be read.
constexpr std::uint32_t kFallbackHealthThreshold = 5;

CircuitBreakerConfig breaker_config_of(const database::AppProxyConfig& c) {
  return CircuitBreakerConfig{c.circuit_failure_threshold, c.circuit_success_threshold, c.circuit_timeout_seconds,
                              c.circuit_error_rate_threshold, c.circuit_min_requests};
}

// The database calls, on the blocking pool. Plain functions, not coroutines: the lambdas are
// built here, never as temporaries inside a co_await of a coroutine (see engine/core/blocking.h).
asio::awaitable<CircuitBreakerConfig> read_breaker_config(const std::shared_ptr<database::Database>& db, AppType app) {
  // The lambda copies the shared pointer because it runs on another thread, where the caller's
  // reference may no longer be valid.
  return run_blocking([db, app]() -> CircuitBreakerConfig {
    if (!db) return CircuitBreakerConfig{};
    auto row = db->get_proxy_config_for_app(app);
    // A failed read gives the default configuration instead of an error, so a breaker can still be
    // created.
    return row ? breaker_config_of(*row) : CircuitBreakerConfig{};
  });
}

asio::awaitable<Result<std::vector<Provider>>> read_failover_queue(const std::shared_ptr<database::Database>& db,
                                                                   AppType app) {
  return run_blocking([db, app]() -> Result<std::vector<Provider>> {
    // Unlike the breaker configuration, the queue has no default to fall back on, so a null
    // database is an error.
    if (!db) return std::unexpected(AppError::database("database unavailable"));
    return db->get_failover_providers(app);
  });
}

struct HealthOutcome {
  std::string provider_id;
  AppType app;
  bool success;
  std::optional<std::string> error_message;
  std::chrono::system_clock::time_point at;  // when the outcome was recorded
};

database::JobFailure sql_failure(const database::SqlError& e) {
  return database::JobFailure{AppError::database(e.message), database::is_transient(e)};
}

// One provider_health row, written by the database's batch writer: the tool's threshold read before
// the batch, then the stored count read and the row written inside the batch's transaction, so
// rows of one provider follow each other in the order their outcomes were recorded.
class HealthJob final : public database::BatchJob {
 public:
  explicit HealthJob(HealthOutcome outcome) : o_(std::move(outcome)) {}

  // Only a failure is judged against the threshold: a success reads no configuration.
  void prepare(database::Database& db) override {
    if (o_.success) return;
    // If the read fails, `threshold_` keeps its fallback and the job still goes on to write.
    if (auto row = db.get_proxy_config_for_app(o_.app)) threshold_ = row->circuit_failure_threshold;
  }

  // Changes no member of the job: the row follows from the outcome, the threshold and the count
  // stored at that moment.
  database::JobResult write(database::Connection& conn) override {
    const std::string now = rfc3339_utc(o_.at);
    const std::string_view app_name = as_str(o_.app);

    // Only a failure counts on from the stored failures: a success sets them to 0 without reading.
    std::uint32_t stored = 0;
    if (!o_.success) {
      if (auto st = conn.prepare_cached(kSelectConsecutiveFailures)) {
        auto read = database::query_consecutive_failures(*st, o_.provider_id, app_name);
        // A transient read error fails the job and is marked as such. After any other error
        // `stored` stays 0, so the row is written as if this were the first failure in a run.
        if (read) {
          stored = *read;
        } else if (database::is_transient(read.error())) {
          return std::unexpected(sql_failure(read.error()));
        }
      }
    }

    std::int64_t is_healthy = 1;
    std::uint32_t failures = 0;
    std::optional<std::string> last_success_at;
    std::optional<std::string> last_failure_at;
    if (o_.success) {
      last_success_at = now;
    } else {
      failures = stored + 1;
      // With a threshold of 5, a stored count of 3 becomes 4 and the provider stays healthy; a
      // stored count of 4 becomes 5 and it is marked unhealthy.
      is_healthy = failures < threshold_ ? 1 : 0;
      last_failure_at = now;
    }

    auto st = conn.prepare_cached(kUpsertHealth);
    if (!st) return std::unexpected(sql_failure(st.error()));
    auto bound = st->bind_all(o_.provider_id, app_name, is_healthy, static_cast<std::int64_t>(failures),
                              last_success_at, last_failure_at, o_.error_message, now);
    if (!bound) return std::unexpected(sql_failure(bound.error()));
    if (auto done = st->execute(); !done) return std::unexpected(sql_failure(done.error()));
    return {};
  }

  void done(const std::optional<AppError>& failure) override {
    if (failure && !awaited_) {
      logger()->warn("[{}] 记录 Provider 健康状态失败: provider_id={}, error={}", as_str(o_.app), o_.provider_id,
                     failure->to_string());
    }
  }

  // Whoever awaits the write reports its failure; nobody else logs it.
  void awaited() { awaited_ = true; }

 private:
  HealthOutcome o_;
  std::uint32_t threshold_ = kFallbackHealthThreshold;
  bool awaited_ = false;
};

}  // namespace

// ---- ProviderPermit ----

ProviderPermit::ProviderPermit(AllowResult answer, std::shared_ptr<CircuitBreaker> held)
    : allowed(answer.allowed),
      used_half_open_permit(answer.used_half_open_permit),
      half_open_generation(answer.half_open_generation),
      breaker(answer.used_half_open_permit ? std::move(held) : nullptr) {}

// Takes the breaker out of `other`, so that just one of the two objects gives the permit back.
ProviderPermit::ProviderPermit(ProviderPermit&& other) noexcept
    : allowed(other.allowed),
      used_half_open_permit(other.used_half_open_permit),
      half_open_generation(other.half_open_generation),
      breaker(std::exchange(other.breaker, nullptr)) {}

ProviderPermit& ProviderPermit::operator=(ProviderPermit&& other) noexcept {
  if (this != &other) {
    // The permit held so far must go back to its own breaker before the fields are overwritten,
    // since the release needs the old generation.
    release();
    allowed = other.allowed;
    used_half_open_permit = other.used_half_open_permit;
    half_open_generation = other.half_open_generation;
    breaker = std::exchange(other.breaker, nullptr);
  }
  return *this;
}

ProviderPermit::~ProviderPermit() { release(); }

// Lets go of the breaker without releasing the permit, for when the outcome itself will be
// recorded. The returned flag is the `used_half_open_permit` that the recording calls take.
bool ProviderPermit::settle() {
  breaker.reset();
  return used_half_open_permit;
}

void ProviderPermit::release() {
  // Emptying `breaker` first makes a second call do nothing, so an explicit release followed by
  // the destructor returns the permit once. It is also empty if no half-open permit was used.
  if (auto held = std::exchange(breaker, nullptr)) held->release_half_open_permit(half_open_generation);
}

// ---- ProviderRouter ----

ProviderRouter::ProviderRouter(std::shared_ptr<database::Database> db, ProviderRouterOptions options)
    : db_(std::move(db)),
      snapshots_(std::move(options.snapshots)),
      is_codex_official_(options.is_codex_official_provider ? std::move(options.is_codex_official_provider)
                                                            : CodexOfficialCheck(providers::codex::is_codex_official_provider)),
      clock_(options.clock ? options.clock : &Clock::system()) {}

// Both the map key and the name given to the breaker. The tool comes first so that `forget` can
// find all breakers of one tool by prefix, such as "claude:" for "claude:p2".
std::string ProviderRouter::breaker_key(AppType app, std::string_view provider_id) {
  return fmt::format("{}:{}", as_str(app), provider_id);
}

// Returns null for an unknown pair and never creates a breaker. The shared pointer keeps the
// result usable after a later `forget`.
std::shared_ptr<CircuitBreaker> ProviderRouter::find_circuit_breaker(AppType app, std::string_view provider_id) const {
  const std::string key = breaker_key(app, provider_id);
  std::shared_lock lock(mutex_);
  auto it = circuit_breakers_.find(key);
  return it == circuit_breakers_.end() ? nullptr : it->second;
}

std::size_t ProviderRouter::circuit_breaker_count() const {
  std::shared_lock lock(mutex_);
  return circuit_breakers_.size();
}

asio::awaitable<std::shared_ptr<CircuitBreaker>> ProviderRouter::get_or_create_circuit_breaker(AppType app,
                                                                                              std::string provider_id) {
  return breaker_for(app, std::move(provider_id), nullptr);
}

// Looks up under the shared lock, gets the configuration without a lock, then looks again under
// the exclusive lock before inserting. A caller that passes a snapshot must keep it alive until
// the coroutine ends.
asio::awaitable<std::shared_ptr<CircuitBreaker>> ProviderRouter::breaker_for(AppType app, std::string provider_id,
                                                                             const ToolSnapshot* snapshot) {
  const std::string key = breaker_key(app, provider_id);
  for (;;) {
    std::uint64_t epoch = 0;
    {
      std::shared_lock lock(mutex_);
      if (auto it = circuit_breakers_.find(key); it != circuit_breakers_.end()) co_return it->second;
      // Taken under the same lock as the failed lookup, so any `forget` after that lookup shows up
      // as a different epoch.
      epoch = forget_epoch_;
    }
    // Read without the map lock; the insert below settles a race for the same key.
    std::shared_ptr<const ToolSnapshot> kept;
    if (snapshot == nullptr && snapshots_) kept = snapshots_->current(app);
    if (kept) snapshot = kept.get();
    const CircuitBreakerConfig config =
        snapshot != nullptr ? breaker_config_of(snapshot->config) : co_await read_breaker_config(db_, app);
    std::shared_ptr<CircuitBreaker> found;
    {
      std::unique_lock lock(mutex_);
      // Another coroutine may have stored a breaker meanwhile; using it keeps all callers counting
      // on the same object. Otherwise the epoch decides: if it was 4 at the lookup and is 5 now,
      // nothing is inserted and the loop starts over. A `forget` for an unrelated pair has the
      // same effect.
      if (auto it = circuit_breakers_.find(key); it != circuit_breakers_.end()) {
        found = it->second;
      } else if (forget_epoch_ == epoch) {
        found = std::make_shared<CircuitBreaker>(config, key, *clock_);
        circuit_breakers_.insert_or_assign(key, found);
      }
    }
    // Empty only when a `forget` ran during the read: read the configuration again.
    if (found) co_return found;
  }
}

// With failover off, or with an official provider current for Codex, the chain is the current
// provider alone and no breaker is consulted. Otherwise it is the failover queue, in its order,
// without the providers whose breaker refuses.
asio::awaitable<Result<std::vector<Provider>>> ProviderRouter::select_providers_with_current(
    const Provider* current, AppType app, bool failover_enabled, const ToolSnapshot* snapshot) {
  std::vector<Provider> chain;
  std::size_t considered = 0;
  std::size_t refused = 0;

  if (!failover_enabled) {
    if (current) {
      chain.push_back(*current);
      co_return chain;
    }
  } else if (app == AppType::Codex && current && is_codex_official_(*current)) {
    chain.push_back(*current);
    co_return chain;
  } else {
    // Owns the snapshot until the end of this branch, so the raw pointer stays valid across the
    // awaits in the loop.
    std::shared_ptr<const ToolSnapshot> kept;
    if (snapshot == nullptr && snapshots_) kept = snapshots_->current(app);
    if (kept) snapshot = kept.get();
    Result<std::vector<Provider>> queue = std::vector<Provider>{};
    if (snapshot != nullptr && snapshot->failover_queue) {
      // This copies the queue, so moving providers out of it below leaves the shared snapshot
      // untouched.
      queue = *snapshot->failover_queue;
    } else {
      queue = co_await read_failover_queue(db_, app);
    }
    if (!queue) co_return std::unexpected(std::move(queue).error());
    for (Provider& provider : *queue) {
      // Skipped entries are not counted as considered, so a queue of nothing but official
      // providers ends as "no providers configured", not as "all circuits open".
      if (app == AppType::Codex && is_codex_official_(provider)) continue;
      ++considered;
      // The id is passed by value, so the provider can still be moved into the chain afterwards.
      auto breaker = co_await breaker_for(app, provider.id, snapshot);
      if (breaker->is_available()) {
        chain.push_back(std::move(provider));
      } else {
        ++refused;
      }
    }
    if (!chain.empty()) co_return chain;
  }

  // Tells an exhausted queue from an empty one. Two considered and two refused gives the
  // circuit-open error; failover off without a current provider leaves both counts at 0 and falls
  // through to the next error.
  if (considered != 0 && considered == refused) {
    logger()->warn("[{}] [FO-004] 所有供应商均已熔断", as_str(app));
    co_return std::unexpected(AppError(AppError::AllProvidersCircuitOpen{}));
  }
  logger()->warn("[{}] [FO-005] 未配置供应商", as_str(app));
  co_return std::unexpected(AppError(AppError::NoProvidersConfigured{}));
}

// The permit may hold a half-open slot: the caller must keep it until it settles it, because
// destroying it gives the slot back.
asio::awaitable<ProviderPermit> ProviderRouter::allow_provider_request(AppType app, std::string provider_id) {
  auto breaker = co_await get_or_create_circuit_breaker(app, std::move(provider_id));
  const AllowResult answer = breaker->allow_request();
  co_return ProviderPermit(answer, std::move(breaker));
}

// Updates the breaker at once and only builds the health job, so routing reacts before the
// database write and even without a database. The time is taken here, so a delayed write still
// carries the time of the outcome.
std::unique_ptr<database::BatchJob> ProviderRouter::count_outcome(const std::shared_ptr<CircuitBreaker>& breaker,
                                                                  std::string provider_id, AppType app,
                                                                  bool used_half_open_permit, bool success,
                                                                  std::optional<std::string> error_message) {
  if (success) {
    breaker->record_success(used_half_open_permit);
  } else {
    breaker->record_failure(used_half_open_permit);
  }
  return std::make_unique<HealthJob>(
      HealthOutcome{std::move(provider_id), app, success, std::move(error_message), clock_->utc_now()});
}

asio::awaitable<Result<void>> ProviderRouter::record_result(std::string provider_id, AppType app,
                                                            bool used_half_open_permit, bool success,
                                                            std::optional<std::string> error_message) {
  auto breaker = co_await get_or_create_circuit_breaker(app, provider_id);
  std::unique_ptr<database::BatchJob> job =
      count_outcome(breaker, std::move(provider_id), app, used_half_open_permit, success, std::move(error_message));
  if (!db_) co_return std::unexpected(AppError::database("database unavailable"));
  // The cast holds because `count_outcome` creates no other kind of job. The mark must be set
  // before the job is moved into the writer; it keeps `done` from logging a failure that this call
  // returns.
  static_cast<HealthJob&>(*job).awaited();
  co_return co_await db_->batch_writer().write(std::move(job));
}

asio::awaitable<void> ProviderRouter::record_result_queued(std::string provider_id, AppType app,
                                                           bool used_half_open_permit, bool success,
                                                           std::optional<std::string> error_message) {
  auto breaker = co_await get_or_create_circuit_breaker(app, provider_id);
  std::unique_ptr<database::BatchJob> job =
      count_outcome(breaker, std::move(provider_id), app, used_half_open_permit, success, std::move(error_message));
  if (!db_) co_return;
  database::BatchWriter& writer = db_->batch_writer();
  // Tries to queue the job without suspending and awaits `submit` only if that is refused, which
  // relies on a refused job staying in `job`. A failed write is not returned to the caller but
  // logged by `done`.
  if (writer.try_submit(job)) co_return;
  co_await writer.submit(std::move(job));
}

void ProviderRouter::forget(AppType app, const std::optional<std::string>& provider_id) {
  std::unique_lock lock(mutex_);
  // Raised even if nothing is erased below: a breaker for this pair may be in creation and not yet
  // in the map.
  ++forget_epoch_;
  if (provider_id) {
    circuit_breakers_.erase(breaker_key(app, *provider_id));
    return;
  }
  // The colon ends the tool name, so forgetting "claude" leaves the keys of "claude-desktop"
  // alone. The map is ordered, so matching keys are adjacent and the loop can stop at the first
  // one without the prefix.
  const std::string prefix = fmt::format("{}:", as_str(app));
  for (auto it = circuit_breakers_.lower_bound(prefix); it != circuit_breakers_.end() && it->first.starts_with(prefix);) {
    it = circuit_breakers_.erase(it);
  }
}

}  // namespace vevodaz::proxy
