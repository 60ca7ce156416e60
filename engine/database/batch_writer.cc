#include "engine/database/batch_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/core/async_mutex.h"
#include "engine/core/log.h"
#include "engine/core/work_counters.h"

namespace vevodaz::database {
namespace {

constexpr std::size_t kDefaultCapacity = 4096;
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{2000};
constexpr std::chrono::minutes kWarningInterval{1};
constexpr int kAttemptsWhileStopping = 5;
// Rows that come within this long of the first one queued are written in its transaction: one
// commit and one wake-up of the writer for a burst of requests, not one per request. Cut short
// by a flush, an awaited write, a stop, or a queue of `kGatherRows`.
constexpr std::chrono::milliseconds kGather{2};
constexpr std::size_t kGatherRows = 256;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("vevodaz_lib::database::batch_writer");
  return l;
}

// SQLite's primary result codes that mean "not now".
constexpr int kNoMem = 7;
constexpr int kIoErr = 10;
constexpr int kFull = 13;
constexpr int kProtocol = 15;

}  // namespace

bool is_transient(const SqlError& error) {
  if (error.kind != SqlError::Kind::kSqlite) return false;
  const int primary = error.code & 0xFF;
  return primary == kSqliteBusy || primary == kSqliteLocked || primary == kNoMem || primary == kIoErr ||
         primary == kFull || primary == kProtocol;
}

struct BatchWriter::Core {
  struct Waiting {
    std::unique_ptr<BatchJob> job;
    AsyncEvent taken;
  };
  struct Flusher {
    std::uint64_t target;          // `finished` that covers every job submitted before the flush
    std::uint64_t failures_at_start;
    std::shared_ptr<bool> all_written;
    AsyncEvent settled;
  };

  Database* db;
  std::size_t capacity;
  const Clock* clock;
  const Sleeper* sleeper;

  mutable std::mutex mutex;
  std::condition_variable wake;       // the writer: jobs queued, or stop
  std::condition_variable progressed; // blocking flushers
  std::deque<std::unique_ptr<BatchJob>> queue;  // guarded by mutex
  std::deque<Waiting> waiting;                  // guarded by mutex: submissions past the capacity
  std::size_t in_flight = 0;                    // guarded by mutex: jobs of the batch being written
  std::uint64_t submitted = 0;                  // guarded by mutex
  std::uint64_t finished = 0;                   // guarded by mutex
  std::uint64_t failed_attempts = 0;            // guarded by mutex
  std::uint64_t waits = 0;                      // guarded by mutex
  std::vector<Flusher> flushers;                // guarded by mutex
  bool stopping = false;                        // guarded by mutex
  // Guarded by mutex: the writer waits for a first job (submissions wake it), and someone waits
  // for the queued jobs to be written (the writer does not wait for more rows to join them).
  bool writer_idle = false;
  bool hurry = false;
  std::mutex thread_mutex;                      // taken alone, by `stop`
  std::thread thread;                           // guarded by thread_mutex once running

  std::size_t held() const { return queue.size() + in_flight; }
  // The queue is as long as a batch is worth waiting for. Caller holds `mutex`.
  bool gathered() const { return queue.size() >= std::min(kGatherRows, capacity); }

  // Queues `job`, and wakes the writer when it sleeps or gathers and the batch is now full: after
  // letting go of `lock` (on `mutex`), so that it does not wake only to wait for it.
  void push(std::unique_lock<std::mutex>& lock, std::unique_ptr<BatchJob> job) {
    queue.push_back(std::move(job));
    if (writer_idle || queue.size() == std::min(kGatherRows, capacity)) {
      lock.unlock();
      wake.notify_one();
    }
  }
  // Someone waits for the queue to be written: the writer stops gathering. Caller holds `mutex`.
  void hurry_up() {
    hurry = true;
    wake.notify_one();
  }

  // Moves waiting submissions into the queue while there is room. Caller holds `mutex`.
  void admit_waiting() {
    while (!waiting.empty() && held() < capacity) {
      queue.push_back(std::move(waiting.front().job));
      waiting.front().taken.set();
      waiting.pop_front();
    }
  }

  // Answers the flushes that are done or whose jobs just failed an attempt. Caller holds `mutex`.
  void settle_flushers() {
    std::erase_if(flushers, [&](Flusher& f) {
      if (finished >= f.target) {
        *f.all_written = true;
      } else if (failed_attempts <= f.failures_at_start) {
        return false;
      }
      f.settled.set();
      return true;
    });
    progressed.notify_all();
  }
};

namespace {

using Core = BatchWriter::Core;

// One attempt at the whole batch in one transaction. Empty when committed, with `outcomes` the
// rows' own failures; else the failure that makes the batch worth another attempt (rolled back).
std::optional<AppError> attempt_batch(Core& c, std::vector<std::unique_ptr<BatchJob>>& batch,
                                      std::vector<std::optional<AppError>>& outcomes) {
  auto guard = lock_recovering(*c.db);
  if (!guard) return std::move(guard).error();
  Connection& conn = **guard;
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return AppError::database(begun.error().message);
  const auto roll_back = [&conn] {
    if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    outcomes[i].reset();
    JobResult written = batch[i]->write(conn);
    // SQLite ends the whole transaction on some failures (a full disk, an I/O error).
    if (conn.is_autocommit()) {
      return written ? AppError::database("transaction ended by the database") : std::move(written).error().error;
    }
    if (written) continue;
    if (written.error().transient) {
      roll_back();
      return std::move(written).error().error;
    }
    outcomes[i] = std::move(written).error().error;
  }
  if (auto committed = conn.execute_batch("COMMIT"); !committed) {
    roll_back();
    return AppError::database(committed.error().message);
  }
  return std::nullopt;
}

// Writes one batch, trying again while the database refuses it. Every job is told how it ended.
void write_batch(Core& c, std::vector<std::unique_ptr<BatchJob>>& batch,
                 std::optional<std::chrono::steady_clock::time_point>& last_warning) {
  for (auto& job : batch) job->prepare(*c.db);
  std::vector<std::optional<AppError>> outcomes(batch.size());
  auto pause = std::chrono::milliseconds(kFirstPause);
  int failed = 0;
  for (;;) {
    std::optional<AppError> failure = attempt_batch(c, batch, outcomes);
    if (!failure) break;
    ++failed;
    bool stopping = false;
    {
      std::lock_guard lock(c.mutex);
      ++c.failed_attempts;
      stopping = c.stopping;
      c.settle_flushers();
    }
    const auto now = c.clock->steady_now();
    if (!last_warning || now - *last_warning >= kWarningInterval) {
      last_warning = now;
      logger()->warn("写入 {} 行失败，稍后重试（已尝试 {} 次）: {}", batch.size(), failed, failure->to_string());
    }
    if (stopping && failed >= kAttemptsWhileStopping) {
      logger()->error("停止时 {} 行仍无法写入数据库，已放弃: {}", batch.size(), failure->to_string());
      for (auto& outcome : outcomes) outcome = AppError::database(fmt::format("写入已放弃: {}", failure->to_string()));
      break;
    }
    c.sleeper->sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
  if (failed > 0 && !outcomes.empty()) {
    logger()->info("{} 行在 {} 次失败后写入完成", batch.size(), failed);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->done(outcomes[i]);
}

void run(std::shared_ptr<Core> core) {
  Core& c = *core;
  // The writer belongs to no request: its statements are not counted against any.
  work_counters::Uncounted uncounted;
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  for (;;) {
    std::vector<std::unique_ptr<BatchJob>> batch;
    {
      std::unique_lock lock(c.mutex);
      c.writer_idle = true;
      c.wake.wait(lock, [&] { return !c.queue.empty() || c.stopping; });
      c.writer_idle = false;
      if (c.queue.empty()) return;  // stopping, and nothing left: `admit_waiting` runs after every batch
      if (!c.stopping && !c.hurry && !c.gathered()) {
        c.wake.wait_for(lock, kGather, [&] { return c.stopping || c.hurry || c.gathered(); });
      }
      c.hurry = false;
      batch.reserve(c.queue.size());
      while (!c.queue.empty()) {
        batch.push_back(std::move(c.queue.front()));
        c.queue.pop_front();
      }
      c.in_flight = batch.size();
    }
    write_batch(c, batch, last_warning);
    {
      std::lock_guard lock(c.mutex);
      c.finished += batch.size();
      c.in_flight = 0;
      c.admit_waiting();
      c.settle_flushers();
    }
    batch.clear();  // the jobs' own destructors run outside the lock
  }
}

AppError stopped_error() { return AppError::database("数据库写入队列已停止"); }

// Queues the job or, past the capacity, joins the waiting line. Answers the event to wait for,
// or none when the job is queued (or refused: then it has been told).
// `urgent`: the caller waits for the job to be written.
std::optional<AsyncEvent> enqueue(Core& c, std::unique_ptr<BatchJob>& job, bool urgent = false) {
  {
    std::unique_lock lock(c.mutex);
    if (!c.stopping) {
      ++c.submitted;
      if (c.waiting.empty() && c.held() < c.capacity) {
        if (urgent) {
          c.queue.push_back(std::move(job));
          c.hurry_up();
        } else {
          c.push(lock, std::move(job));
        }
        return std::nullopt;
      }
      ++c.waits;
      AsyncEvent taken;
      c.waiting.push_back(Core::Waiting{std::move(job), taken});
      if (urgent) c.hurry_up();
      return taken;
    }
  }
  job->done(stopped_error());
  return std::nullopt;
}

boost::asio::awaitable<void> submit_to(std::shared_ptr<Core> core, std::unique_ptr<BatchJob> job) {
  std::optional<AsyncEvent> taken = enqueue(*core, job);
  if (taken) co_await taken->wait();
}

// Hands the job's end to whoever waits for it in `BatchWriter::write`.
class AwaitedJob final : public BatchJob {
 public:
  struct Result {
    std::optional<AppError> failure;
    AsyncEvent done;
  };
  AwaitedJob(std::unique_ptr<BatchJob> inner, std::shared_ptr<Result> result)
      : inner_(std::move(inner)), result_(std::move(result)) {}
  void prepare(Database& db) override { inner_->prepare(db); }
  JobResult write(Connection& conn) override { return inner_->write(conn); }
  void done(const std::optional<AppError>& failure) override {
    inner_->done(failure);
    result_->failure = failure;
    result_->done.set();
  }

 private:
  std::unique_ptr<BatchJob> inner_;
  std::shared_ptr<Result> result_;
};

boost::asio::awaitable<vevodaz::Result<void>> write_to(std::shared_ptr<Core> core, std::unique_ptr<BatchJob> job) {
  auto result = std::make_shared<AwaitedJob::Result>();
  std::unique_ptr<BatchJob> awaited = std::make_unique<AwaitedJob>(std::move(job), result);
  std::optional<AsyncEvent> taken = enqueue(*core, awaited, /*urgent=*/true);
  if (taken) co_await taken->wait();
  co_await result->done.wait();
  if (result->failure) co_return std::unexpected(std::move(*result->failure));
  co_return vevodaz::Result<void>{};
}

// Registers a flush; none when there is nothing to wait for.
std::optional<Core::Flusher> register_flush(Core& c) {
  std::lock_guard lock(c.mutex);
  if (c.finished >= c.submitted) return std::nullopt;
  Core::Flusher f{c.submitted, c.failed_attempts, std::make_shared<bool>(false), AsyncEvent()};
  c.flushers.push_back(f);
  c.hurry_up();
  return f;
}

boost::asio::awaitable<bool> flush_on(std::shared_ptr<Core> core) {
  std::optional<Core::Flusher> f = register_flush(*core);
  if (!f) co_return true;
  co_await f->settled.wait();
  std::lock_guard lock(core->mutex);
  co_return *f->all_written;
}

}  // namespace

BatchWriter::BatchWriter(Database& db, BatchWriterOptions options) : core_(std::make_shared<Core>()) {
  core_->db = &db;
  core_->capacity = options.capacity != 0 ? options.capacity : kDefaultCapacity;
  core_->clock = options.clock ? options.clock : &Clock::system();
  core_->sleeper = options.sleeper ? options.sleeper : &Sleeper::system();
  core_->thread = std::thread(run, core_);
}

BatchWriter::~BatchWriter() { stop(); }

boost::asio::awaitable<void> BatchWriter::submit(std::unique_ptr<BatchJob> job) {
  return submit_to(core_, std::move(job));
}

bool BatchWriter::try_submit(std::unique_ptr<BatchJob>& job) {
  Core& c = *core_;
  {
    std::unique_lock lock(c.mutex);
    if (!c.stopping) {
      if (!c.waiting.empty() || c.held() >= c.capacity) return false;
      ++c.submitted;
      c.push(lock, std::move(job));
      return true;
    }
  }
  std::exchange(job, nullptr)->done(stopped_error());
  return true;
}

boost::asio::awaitable<Result<void>> BatchWriter::write(std::unique_ptr<BatchJob> job) {
  return write_to(core_, std::move(job));
}

boost::asio::awaitable<bool> BatchWriter::flush() { return flush_on(core_); }

bool BatchWriter::flush_blocking() {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  const std::uint64_t target = c.submitted;
  const std::uint64_t failures = c.failed_attempts;
  if (c.finished < target) c.hurry_up();
  c.progressed.wait(lock, [&] { return c.finished >= target || c.failed_attempts > failures; });
  return c.finished >= target;
}

void BatchWriter::stop() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mutex);
    c.stopping = true;
  }
  c.wake.notify_all();
  std::lock_guard thread_lock(c.thread_mutex);
  if (!c.thread.joinable()) return;
  if (c.thread.get_id() == std::this_thread::get_id()) {
    c.thread.detach();  // the thread holds its own share of the state and ends by itself
  } else {
    c.thread.join();
  }
}

std::uint64_t BatchWriter::waits() const {
  std::lock_guard lock(core_->mutex);
  return core_->waits;
}

std::size_t BatchWriter::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->held() + core_->waiting.size();
}

}  // namespace vevodaz::database
