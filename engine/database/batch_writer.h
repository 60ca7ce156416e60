// BatchWriter: the database's one writer of the rows requests leave behind (provider health,
// request logs). A bounded queue drained by one thread; each batch is written in one transaction,
// so every row of a batch lands or none does.
//
//   BatchWriter& writer = db->batch_writer();
//   co_await writer.submit(std::move(job));     // returns at once; waits only while the queue is full
//   if (!writer.try_submit(job)) ...            // never waits: false (job kept) when full
//   Result<void> r = co_await writer.write(std::move(job));   // until the row is written
//   co_await writer.flush();                    // every job queued before this is done
//
// A job (`BatchJob`) is prepared once on the writer's thread without the connection lock (reads
// that take the lock themselves), then written on the held connection inside the batch's
// transaction ("BEGIN IMMEDIATE", so a second connection holding the write lock shows up at once
// as a busy database rather than half-way through), then told once how it ended. Jobs leave in the
// order they came: rows of one provider are written in the order of their requests.
//
// When a batch cannot be written now (the database busy or locked by another connection, the
// disk full, an I/O error), it is rolled back and the same batch tried again after a pause that
// doubles from 50 ms up to 2 s (through the `Sleeper`), with a warning at most once a minute (on
// the `Clock`); nothing of it is written twice and requests go on queueing meanwhile. A row that
// fails on its own (a constraint) is dropped from the batch with its failure handed to its job;
// the rest of the batch is written.
//
// The writer takes what is queued as one batch once the first job has waited up to 2 ms for others
// to join it (at once when 256 are queued, or a flush, an awaited `write` or a stop wants them).
//
// Up to `capacity` jobs are held (queued or in the batch being written); a submission past that
// waits, without blocking its thread, until the writer has room, and is counted in `waits()`.
// A crash loses what is held in memory: at most the batch being written and the queue behind it.
// Jobs must not own the database (the writer is stopped from its destructor).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/core/error.h"
#include "engine/database/database.h"

namespace vevodaz::database {

// Why a job's row was not written in one attempt.
struct JobFailure {
  AppError error;
  // The database cannot take the write now: the whole batch is rolled back and tried again.
  // Otherwise the row alone is dropped and `error` handed to the job.
  bool transient = false;
};
using JobResult = std::expected<void, JobFailure>;

// Whether a failure of SQLite means "not now" (busy, locked, out of memory, I/O error, disk full)
// rather than "never" for this row.
bool is_transient(const SqlError& error);

class BatchJob {
 public:
  virtual ~BatchJob() = default;
  // Once, before the job's first attempt, on the writer's thread, without the connection lock.
  virtual void prepare(Database&) {}
  // Writes the row on `conn`, inside the batch's open transaction. May run more than once when a
  // batch is tried again (each earlier attempt rolled back).
  virtual JobResult write(Connection& conn) = 0;
  // Once: after the batch committed (`failure` empty when the row was written, else its own
  // failure), or when the writer gave up on the job while stopping.
  virtual void done(const std::optional<AppError>& failure) { (void)failure; }
};

class BatchWriter {
 public:
  // Starts the writer's thread over `db`, which must outlive the writer (it stops the writer).
  BatchWriter(Database& db, BatchWriterOptions options = {});
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues the job; completes at once when the writer has room, else once it has taken the job
  // (a cancelled wait leaves the job queued: it is written all the same). After `stop` the job is
  // done at once with an error.
  boost::asio::awaitable<void> submit(std::unique_ptr<BatchJob> job);
  // Queues the job when the writer has room right now (and nobody waits for room): true, `job`
  // emptied. Else false and `job` untouched; the caller then waits in `submit`.
  bool try_submit(std::unique_ptr<BatchJob>& job);
  // Queues the job and waits until it is done: its own failure, or success once its batch committed.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write(std::unique_ptr<BatchJob> job);

  // Waits until every job submitted before the call (waiting ones included) is done. True when the
  // writer is idle after them; false when an attempt at them failed since the call (the database
  // busy or full): they stay queued and are written once the database takes them.
  boost::asio::awaitable<bool> flush();
  // The same, blocking the calling thread (never an io thread the writer's jobs need).
  bool flush_blocking();

  // Writes what is queued and ends the thread. A batch that still fails after 5 attempts is given
  // up: its jobs are told, and an error names how many rows were lost. Later submissions are
  // refused. Safe to call more than once.
  void stop();

  // Submissions that had to wait for room since the writer started.
  std::uint64_t waits() const;
  // Jobs held now (queued, waiting for room or being written).
  std::size_t pending() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vevodaz::database
