/*
 * Exercises the file operation lock and the guarded-transaction helpers through their visible
 * effects: the poison flag, captured log records, rollback runs and what is returned or rethrown.
 * The lock tests raise faults at different points around a guard's life, then have two threads
 * compete for one lock. The transaction tests pass the outcome of run_guarded to
 * resume_after_rollback, which runs the rollback after a fault and then lets that fault continue.
 * Log captures are opened before the code under test runs, so their counts cover that case alone.
 */
#include "engine/core/sync_utils.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace vevodaz::sync_utils {
namespace {

constexpr std::string_view kRecovered = "Recovered file operation lock after a panic";

// constinit makes the build fail if the lock ever needs run-time initialization, so a lock at
// namespace scope has no start-up order to depend on.
constinit FileOperationLock kTestLock;

TEST(FileOperationLockTest, FaultWhileHoldingPoisonsAndNextTakerRecoversOnce) {
  FileOperationLock lock;
  vevodaz::testing::LogCapture logs;
  // The exception is caught inside the thread because one that escaped it would end the process.
  // Unwinding destroys the guard before the handler runs, and the join puts all of this before the
  // check of the flag.
  std::thread([&] {
    try {
      auto guard = lock_file_operation(lock);
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(lock.is_poisoned());
  { auto guard = lock_file_operation(lock); }
  EXPECT_FALSE(lock.is_poisoned());
  { auto guard = lock_file_operation(lock); }
  // Two takers followed the fault, yet one record is expected: the first clears the poison, so the
  // second finds nothing to recover.
  EXPECT_EQ(logs.count("sync_utils", spdlog::level::warn, kRecovered), 1);
  EXPECT_EQ(logs.records().size(), 1u);
}

// Declared ahead of a throw, this makes a guard begin and end while an exception is already in
// flight. An exception merely being active must not count as a fault under the guard.
struct TakesLockInDestructor {
  FileOperationLock* lock;
  ~TakesLockInDestructor() { auto guard = lock_file_operation(*lock); }
};

TEST(FileOperationLockTest, OnlyAFaultThatBeganUnderTheGuardPoisons) {
  struct Case {
    const char* name;
    std::function<void(FileOperationLock&)> run;
    bool poisoned;
  };
  const std::vector<Case> cases = {
      {"normal release", [](FileOperationLock& l) { auto g = lock_file_operation(l); }, false},
      {"taken and released inside a handler",
       [](FileOperationLock& l) {
         try {
           throw std::logic_error("handled");
         } catch (...) {
           auto g = lock_file_operation(l);
         }
       },
       false},
      {"taken and released by a destructor during unwinding",
       [](FileOperationLock& l) {
         try {
           TakesLockInDestructor t{&l};
           throw std::logic_error("unwinding");
         } catch (...) {
         }
       },
       false},
      {"moved guard released by a fault",
       [](FileOperationLock& l) {
         try {
           auto g = lock_file_operation(l);
           auto moved = std::move(g);
           // Both guards are unwound here, the moved-to one first. The move must carry the duty to
           // poison along with the lock.
           throw 7;
         } catch (int) {
         }
       },
       true},
  };
  for (const auto& c : cases) {
    FileOperationLock lock;
    c.run(lock);
    EXPECT_EQ(lock.is_poisoned(), c.poisoned) << c.name;
  }
}

// The scheduler state of one thread of this process ('R' running, 'S' sleeping, ...); '?' when it
// cannot be read.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');  // the command name may hold spaces and parentheses
  // The state letter stands two places after the last parenthesis: in "12 (x) S 1" that is index
  // 5, so index 7 gives 'S'.
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The second taker is seen blocked (asleep inside lock_file_operation) while the first holds the
// lock, and gets it only once the guard ends: no sleep, no clock, only events and the thread's
// own state.
TEST(FileOperationLockTest, SecondTakerWaitsForRelease) {
  auto guard = lock_file_operation(kTestLock);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> taken{false};
  std::atomic<bool> released{false};
  bool taken_after_release = false;
  std::thread other([&] {
    // Published before the lock attempt, so the main thread knows which thread to watch while this
    // one is blocked.
    tid = ::gettid();
    auto g = lock_file_operation(kTestLock);
    taken_after_release = released.load();
    taken = true;
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Waits until the other thread either took the lock (a fault) or went to sleep waiting for it.
  while (!taken.load() && thread_state(tid.load()) != 'S') std::this_thread::yield();
  EXPECT_FALSE(taken.load()) << "the second taker got a held lock";
  // Set before the guard ends; in the other order the second taker could wake and still read
  // false.
  released = true;
  { auto ending = std::move(guard); }
  other.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(taken_after_release);
}

// Not derived from std::exception, so the table also covers faults of arbitrary type. The id tells
// the body's throw (1) from the rollback's (2).
struct Fault {
  int id;
};

TEST(ResumeAfterRollbackTest, Table) {
  enum class Body { Value, Error, Fault };
  enum class Rollback { Ok, Error, Fault };
  struct Case {
    Body body;
    Rollback rollback;
    int rollback_runs;
    const char* logged_error;  // nullptr: nothing logged
  };
  // A returned error leaves the rollback unrun, whatever it would have done; a thrown fault runs
  // it once.
  const Case cases[] = {
      {Body::Value, Rollback::Ok, 0, nullptr},
      {Body::Error, Rollback::Ok, 0, nullptr},
      {Body::Error, Rollback::Error, 0, nullptr},
      {Body::Fault, Rollback::Ok, 1, nullptr},
      {Body::Fault, Rollback::Error, 1, "Rollback after panic failed: 配置错误: restore failed"},
      {Body::Fault, Rollback::Fault, 1, nullptr},
  };
  for (const auto& c : cases) {
    // The trace number holds the body in its tens and the rollback in its units: a faulting body
    // with a failing rollback shows 21.
    SCOPED_TRACE(static_cast<int>(c.body) * 10 + static_cast<int>(c.rollback));
    vevodaz::testing::LogCapture logs;
    int runs = 0;
    auto outcome = run_guarded([&]() -> Result<int> {
      if (c.body == Body::Error) return std::unexpected(AppError::config("body failed"));
      if (c.body == Body::Fault) throw Fault{1};
      return 42;
    });
    auto rollback = [&]() -> Result<void> {
      // Counted before the outcome is chosen, so a rollback that fails or throws still counts as a
      // run.
      ++runs;
      if (c.rollback == Rollback::Error) return std::unexpected(AppError::config("restore failed"));
      if (c.rollback == Rollback::Fault) throw Fault{2};
      return {};
    };
    if (c.body == Body::Fault) {
      EXPECT_TRUE(outcome.faulted());
      try {
        (void)resume_after_rollback(std::move(outcome), rollback);
        ADD_FAILURE() << "the fault did not continue";
      } catch (const Fault& f) {
        EXPECT_EQ(f.id, 1);  // the first fault, not the rollback's
      }
    } else {
      Result<int> r = resume_after_rollback(std::move(outcome), rollback);
      if (c.body == Body::Value) {
        EXPECT_EQ(r, 42);
      } else {
        // ASSERT leaves the test here, since error() may not be read from a result that holds a
        // value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "配置错误: body failed");
      }
    }
    EXPECT_EQ(runs, c.rollback_runs);
    if (c.logged_error) {
      EXPECT_EQ(logs.count("sync_utils", spdlog::level::err, c.logged_error), 1);
      EXPECT_EQ(logs.records().size(), 1u);
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

TEST(ResumeAfterRollbackTest, VoidTransactions) {
  int runs = 0;
  auto rollback = [&]() -> Result<void> { ++runs; return {}; };
  EXPECT_TRUE(resume_after_rollback(run_guarded([]() -> Result<void> { return {}; }), rollback).has_value());
  auto outcome = run_guarded([]() -> Result<void> { throw std::out_of_range("index"); });
  EXPECT_THROW((void)resume_after_rollback(std::move(outcome), rollback), std::out_of_range);
  // The successful transaction added nothing; the single run belongs to the one that threw.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vevodaz::sync_utils
