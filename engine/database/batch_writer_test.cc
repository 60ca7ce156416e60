// The batch writer against the faults it exists for: a second connection holding the write lock,
// a full disk, a row that fails on its own, a batch written again after a failed attempt, a full
// queue and a stop with rows still queued. Pauses between attempts run on a manual sleeper whose
// hook the test holds, so every retry happens exactly when the test lets it.
#include "engine/database/batch_writer.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::database {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Table;

// What the jobs of a test did, by row key.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, int> prepared;
  std::map<std::string, int> attempts;
  std::map<std::string, std::vector<std::optional<std::string>>> done;  // failure texts, one per `done`

  int count(std::map<std::string, int>& m, const std::string& key) {
    std::lock_guard lock(mutex);
    return m[key];
  }
};

// A gate the writer's thread stops at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  void pass() {
    std::unique_lock lock(mutex);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// One row of the table "t" (key, payload). `fail_first` fails the first attempt transiently;
// `fail_always` fails every attempt as a row of its own; `gate` holds the writer in `prepare`.
class RowJob final : public BatchJob {
 public:
  RowJob(Ledger& ledger, std::string key, std::string payload = "x") : ledger_(ledger), key_(std::move(key)),
                                                                       payload_(std::move(payload)) {}
  bool fail_first = false;
  bool fail_always = false;
  Gate* gate = nullptr;

  void prepare(Database&) override {
    {
      std::lock_guard lock(ledger_.mutex);
      ++ledger_.prepared[key_];
    }
    if (gate) gate->pass();
  }
  JobResult write(Connection& conn) override {
    int attempt = 0;
    {
      std::lock_guard lock(ledger_.mutex);
      attempt = ++ledger_.attempts[key_];
    }
    if (fail_always) return std::unexpected(JobFailure{AppError::database("refused"), false});
    auto done = conn.execute("INSERT INTO t (k, payload) VALUES (?1, ?2)", key_, payload_);
    if (!done) return std::unexpected(JobFailure{AppError::database(done.error().message), is_transient(done.error())});
    if (fail_first && attempt == 1) return std::unexpected(JobFailure{AppError::database("busy now"), true});
    return {};
  }
  void done(const std::optional<AppError>& failure) override {
    std::lock_guard lock(ledger_.mutex);
    ledger_.done[key_].push_back(failure ? std::optional<std::string>(failure->to_string()) : std::nullopt);
  }

 private:
  Ledger& ledger_;
  std::string key_;
  std::string payload_;
};

class BatchWriterTest : public test::DaoTest {
 protected:
  DatabaseOptions options() override {
    DatabaseOptions o;
    o.batch_writes.capacity = 4;
    o.batch_writes.clock = &clock_;
    o.batch_writes.sleeper = &sleeper_;
    return o;
  }
  void SetUp() override {
    DaoTest::SetUp();
    sql("CREATE TABLE t (k TEXT NOT NULL, payload TEXT NOT NULL)");
  }
  // The writer ends before the clock, the sleeper and the ledger its jobs use.
  void TearDown() override {
    db().batch_writer().stop();
    DaoTest::TearDown();
  }

  std::unique_ptr<RowJob> job(std::string key, std::string payload = "x") {
    return std::make_unique<RowJob>(ledger_, std::move(key), std::move(payload));
  }
  void submit(std::unique_ptr<BatchJob> j) {
    ASSERT_TRUE(writer().try_submit(j)) << "the queue has room";
  }
  BatchWriter& writer() { return db().batch_writer(); }
  // Rows of "t" read on a connection of their own: no flush, and readable while another
  // connection holds the write lock.
  Table stored() {
    auto conn = Connection::open(db().path());
    EXPECT_TRUE(conn.has_value());
    return test::query(*conn, "SELECT k, count(*) FROM t GROUP BY k ORDER BY k");
  }
  std::vector<std::optional<std::string>> done_of(const std::string& key) {
    std::lock_guard lock(ledger_.mutex);
    return ledger_.done[key];
  }

  testing::ManualClock clock_;
  testing::ManualSleeper sleeper_{clock_};
  Ledger ledger_;
};

using Done = std::vector<std::optional<std::string>>;
const Done kWritten = {std::nullopt};

TEST_F(BatchWriterTest, ALockedDatabaseHoldsTheRowsUntilItTakesThem) {
  testing::LogCapture logs;
  // A second connection holds the write lock; the writer's BEGIN IMMEDIATE is refused at once.
  auto other = Connection::open(db().path());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").has_value());

  Gate retrying;
  std::atomic<int> pauses = 0;
  sleeper_.on_sleep([&] {
    if (++pauses == 3) retrying.pass();  // three refusals, then the test unlocks
  });
  for (const char* key : {"a", "b", "c"}) submit(job(key));
  retrying.wait_reached();
  EXPECT_EQ(stored(), Table{}) << "nothing lands while the lock is held";
  EXPECT_EQ(writer().pending(), 3u);
  // Requests go on queueing meanwhile.
  submit(job("d"));

  ASSERT_TRUE(other->execute_batch("COMMIT").has_value());
  retrying.release();
  EXPECT_TRUE(writer().flush_blocking());
  EXPECT_EQ(stored(), (Table{{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}}));
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(done_of(key), kWritten) << key;
  // Pauses double from 50 ms: 50 + 100 + 200 of manual time.
  EXPECT_EQ(sleeper_.pauses(), 3);
  // One warning for the three refusals (all within a minute), then one line when they landed.
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.target == "vevodaz_lib::database::batch_writer" && r.level == spdlog::level::warn) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(BatchWriterTest, AFullDiskIsWaitedOutAndAFailedAttemptWritesNothingTwice) {
  // The first batch ("gate") holds the writer so that the next five share one batch.
  Gate gate;
  auto first = job("gate");
  first->gate = &gate;
  submit(std::move(first));
  gate.wait_reached();
  struct Case {
    const char* key;
    bool fail_first;
    bool fail_always;
  };
  // "b" fails its first attempt after "a" wrote its row; "c" is refused on its own every time.
  const Case cases[] = {{"a", false, false}, {"b", true, false}, {"c", false, true}};
  for (const Case& c : cases) {
    auto j = job(c.key);
    j->fail_first = c.fail_first;
    j->fail_always = c.fail_always;
    std::unique_ptr<BatchJob> queued = std::move(j);
    ASSERT_TRUE(writer().try_submit(queued));
  }
  gate.release();
  // A flush ends early when an attempt fails ("b"'s first); the second attempt lands.
  for (int i = 0; i < 2 && !writer().flush_blocking(); ++i) {
  }
  EXPECT_EQ(stored(), (Table{{"a", "1"}, {"b", "1"}, {"gate", "1"}})) << "the rolled-back attempt left nothing";
  EXPECT_EQ(ledger_.count(ledger_.attempts, "a"), 2);
  EXPECT_EQ(ledger_.count(ledger_.attempts, "b"), 2);
  EXPECT_EQ(ledger_.count(ledger_.prepared, "a"), 1) << "prepared once, however many attempts";
  EXPECT_EQ(done_of("a"), kWritten);
  EXPECT_EQ(done_of("b"), kWritten);
  EXPECT_EQ(done_of("c"), (Done{"数据库错误: refused"}));

  // The disk fills up: the file may not grow past its size now.
  const std::string pages = one("PRAGMA page_count");
  sql(fmt::format("PRAGMA max_page_count = {}", pages));
  std::atomic<int> pauses = 0;
  sleeper_.on_sleep([&] {
    // Room again after two refusals; the pragma runs on the writer's own connection, between
    // attempts (the writer does not hold it while it pauses).
    if (++pauses == 2) {
      auto conn = lock_recovering(db());
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE((*conn)->execute_batch("PRAGMA max_page_count = 1073741823").has_value());
    }
  });
  const std::string big(64 * 1024, 'p');
  for (const char* key : {"d", "e"}) submit(job(key, big));
  // Each refused attempt ends a flush early; the third attempt lands.
  for (int i = 0; i < 3 && !writer().flush_blocking(); ++i) {
  }
  EXPECT_EQ(stored(), (Table{{"a", "1"}, {"b", "1"}, {"d", "1"}, {"e", "1"}, {"gate", "1"}}));
  EXPECT_EQ(pauses.load(), 2);
  EXPECT_EQ(done_of("d"), kWritten);
  EXPECT_EQ(done_of("e"), kWritten);
}

TEST_F(BatchWriterTest, PastItsCapacityASubmissionWaitsIsCountedAndIsKept) {
  testing::IoRunner io(2);
  Gate gate;
  auto first = job("j0");
  first->gate = &gate;
  submit(std::move(first));
  gate.wait_reached();
  for (int i = 1; i < 4; ++i) submit(job(fmt::format("j{}", i)));
  std::unique_ptr<BatchJob> over = job("j4");
  EXPECT_FALSE(writer().try_submit(over)) << "four held: the capacity";
  ASSERT_NE(over, nullptr) << "a refused job stays with the caller";

  std::vector<std::future<void>> waiting;
  waiting.push_back(asio::co_spawn(io.context(), writer().submit(std::move(over)), asio::use_future));
  for (int i = 5; i < 9; ++i) {
    waiting.push_back(asio::co_spawn(io.context(), writer().submit(job(fmt::format("j{}", i))), asio::use_future));
  }
  // Each waiting submission is counted once it joined the line.
  while (writer().pending() < 9) std::this_thread::yield();
  EXPECT_EQ(writer().waits(), 5u);
  for (auto& w : waiting) EXPECT_NE(w.wait_for(0s), std::future_status::ready) << "waits for room";
  std::unique_ptr<BatchJob> late = job("late");
  EXPECT_FALSE(writer().try_submit(late)) << "no overtaking the waiting line";

  gate.release();
  for (auto& w : waiting) w.get();
  EXPECT_TRUE(writer().flush_blocking());
  io.run(writer().submit(std::move(late)));  // room again: no wait
  EXPECT_TRUE(writer().flush_blocking());
  Table want;
  for (int i = 0; i < 9; ++i) want.push_back({fmt::format("j{}", i), "1"});
  want.push_back({"late", "1"});
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(writer().waits(), 5u);
  EXPECT_EQ(writer().pending(), 0u);
}

TEST_F(BatchWriterTest, AStopWritesWhatIsQueuedAndRefusesWhatComesAfter) {
  testing::IoRunner io(1);
  Gate gate;
  auto first = job("s0");
  first->gate = &gate;
  submit(std::move(first));
  gate.wait_reached();
  for (int i = 1; i < 4; ++i) submit(job(fmt::format("s{}", i)));
  auto waiting = asio::co_spawn(io.context(), writer().submit(job("s4")), asio::use_future);
  while (writer().pending() < 5) std::this_thread::yield();

  std::thread stopper([&] { writer().stop(); });
  gate.release();
  stopper.join();
  waiting.get();
  EXPECT_EQ(stored(), (Table{{"s0", "1"}, {"s1", "1"}, {"s2", "1"}, {"s3", "1"}, {"s4", "1"}}));

  io.run(writer().submit(job("after")));
  EXPECT_EQ(done_of("after"), (Done{"数据库错误: 数据库写入队列已停止"}));
  EXPECT_TRUE(writer().flush_blocking());
}

}  // namespace
}  // namespace vevodaz::database
