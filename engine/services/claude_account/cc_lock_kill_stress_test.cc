// Takers of ours killed while they hold Claude Code's lock, or on their way to it, beside a taker
// that makes and removes the lock with a plain mkdir and rmdir as Claude Code does: at no moment
// do two hold the lock, and every hold of ours has its own record of the very directory it holds.
//
// The run is bounded by counts, not time: VEVODAZ_CC_LOCK_STRESS_HOLDS sets about how many holds
// of ours each mode takes (default 150; tens of thousands for figures), and the figures are printed.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/platform/process_presence.h"
#include "engine/services/claude_account/cc_lock.h"
#include "engine/services/claude_account/cc_lock_test_support.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What every process of the run sees: a shared anonymous mapping, made before they fork.
struct HoldBoard {
  std::atomic<pid_t> holder{0};   // who holds the lock right now; 0: nobody
  std::atomic<int> holds_wanted{0};
  std::atomic<int> holds{0};  // holds of ours taken
  std::atomic<int> killed_holding{0}, killed_on_the_way{0};
  std::atomic<int> overlaps{0};    // holds that found another holder, or lost the lock while held
  std::atomic<int> unrecorded{0};  // holds of ours without their own record of the directory
  std::atomic<int> not_taken{0};   // acquires of ours that gave up
  std::atomic<int> plain_holds{0};
  std::atomic<bool> plain_stop{false};
};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Marks the board as held by this process: an overlap when another holder is still running (one
// killed while holding is a zombie or gone, and its hold is over).
void claim(HoldBoard& board) {
  const pid_t me = ::getpid();
  pid_t seen = board.holder.load();
  while (true) {
    if (seen != 0 && !platform::process_has_ended(seen)) {
      // Collected meanwhile (its /proc entry gone before the question was answered): the board
      // lets go of a pid before it is collected.
      if (const pid_t now = board.holder.load(); now != seen) {
        seen = now;
        continue;
      }
      ++board.overlaps;
      board.holder.store(me);
      return;
    }
    if (board.holder.compare_exchange_weak(seen, me)) return;
  }
}

// Clears the board before this process lets go of the lock: an overlap when someone else took it
// meanwhile.
void unclaim(HoldBoard& board) {
  pid_t me = ::getpid();
  if (!board.holder.compare_exchange_strong(me, 0)) ++board.overlaps;
}

void hold_a_while() {
  for (int i = 0; i < 3; ++i) std::this_thread::yield();
}

// One taker of ours: takes holds until there are enough, killed while holding one time in five,
// and now and then on its way.
[[noreturn]] void our_taker(HoldBoard& board, const fs::path& lock) {
  std::minstd_rand random(static_cast<unsigned>(::getpid()));
  testing::ManualClock clock;
  testing::ManualSleeper sleeper{clock};
  sleeper.on_sleep([] { std::this_thread::yield(); });
  LockWait wait{&clock, &sleeper, {}};
  // Not at "recording": made in place, a lock whose holder is killed before its record is written
  // is Claude Code's to every taker and waits out the stale age, as it is meant to.
  wait.on_step = [&](std::string_view at) {
    if (at != "recording" && random() % 60 == 0) {
      ++board.killed_on_the_way;
      ::raise(SIGKILL);
    }
  };
  while (board.holds.load() < board.holds_wanted.load()) {
    auto held = CcLock::acquire(lock, {24h, 24h}, wait);
    if (!held) {
      ++board.not_taken;
      continue;
    }
    ++board.holds;
    claim(board);
    if (!test_support::OwnRecordOf(held->record(), lock)) ++board.unrecorded;
    hold_a_while();
    if (!test_support::OwnRecordOf(held->record(), lock)) ++board.unrecorded;
    if (random() % 5 == 0) {
      ++board.killed_holding;
      ::raise(SIGKILL);
    }
    unclaim(board);
  }
  ::_exit(0);
}

// Claude Code's way: mkdir, hold, rmdir, until told to stop.
[[noreturn]] void plain_taker(HoldBoard& board, const fs::path& lock) {
  while (!board.plain_stop.load()) {
    if (::mkdir(lock.c_str(), 0777) != 0) {
      std::this_thread::yield();
      continue;
    }
    ++board.plain_holds;
    claim(board);
    hold_a_while();
    unclaim(board);
    ::rmdir(lock.c_str());
  }
  ::_exit(0);
}

int holds_per_mode() {
  const char* set = std::getenv("VEVODAZ_CC_LOCK_STRESS_HOLDS");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : 150;
}

int refuse_renaming(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

class CcLockKillStressTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(CcLockKillStressTest, TakersKilledWhileHoldingNeverLeaveTwoHolders) {
  constexpr int kOurTakers = 6;
  const struct {
    const char* name;
    RenameNoReplace rename;
  } modes[] = {{"renamed", nullptr}, {"made in place", &refuse_renaming}};
  const fs::path lock = home_.path() / ".claude" / ".oauth_refresh.lock";
  fs::create_directories(lock.parent_path());
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    set_rename_noreplace_for_testing(mode.rename);
    void* shared = ::mmap(nullptr, sizeof(HoldBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto& board = *new (shared) HoldBoard;
    board.holds_wanted = holds_per_mode();

    const pid_t plain = ::fork();
    ASSERT_GE(plain, 0);
    if (plain == 0) plain_taker(board, lock);
    test_support::ChildGuard plain_guard(plain);
    std::set<pid_t> takers;
    struct KillLeft {
      std::set<pid_t>& pids;
      ~KillLeft() {
        for (pid_t pid : pids) test_support::ChildGuard{pid};
      }
    } kill_left{takers};  // should the test stop half-way
    auto start_taker = [&] {
      const pid_t pid = ::fork();
      if (pid == 0) our_taker(board, lock);
      if (pid > 0) takers.insert(pid);
      return pid > 0 ? 1 : 0;
    };
    int running = 0;
    for (int i = 0; i < kOurTakers; ++i) running += start_taker();
    int failed = 0;
    while (running > 0) {
      siginfo_t info{};
      // Seen ended but not yet collected: its pid cannot name another process before the board
      // lets go of it.
      ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
      pid_t ended = info.si_pid;
      ASSERT_NE(ended, plain);
      board.holder.compare_exchange_strong(ended, 0);
      ASSERT_EQ(::waitpid(info.si_pid, nullptr, 0), info.si_pid);
      takers.erase(info.si_pid);
      --running;
      if (info.si_code == CLD_KILLED && info.si_status == SIGKILL) {
        if (board.holds.load() < board.holds_wanted.load()) running += start_taker();
      } else if (info.si_code != CLD_EXITED || info.si_status != 0) {
        ++failed;
      }
    }
    board.plain_stop = true;
    const int plain_status = plain_guard.collect();
    set_rename_noreplace_for_testing(nullptr);

    std::printf("[ %s ] %d holds of ours (%d killed holding, %d killed on the way), %d plain holds: "
                "%d overlapping, %d without their own record, %d not taken\n",
                mode.name, board.holds.load(), board.killed_holding.load(), board.killed_on_the_way.load(),
                board.plain_holds.load(), board.overlaps.load(), board.unrecorded.load(), board.not_taken.load());
    std::fflush(stdout);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(WIFEXITED(plain_status) && WEXITSTATUS(plain_status) == 0) << plain_status;
    EXPECT_GT(board.killed_holding.load(), 0);
    EXPECT_EQ(board.overlaps.load(), 0);
    EXPECT_EQ(board.unrecorded.load(), 0);
    EXPECT_EQ(board.not_taken.load(), 0);
    // What the killed takers left goes with the next acquire, and then nothing is left.
    {
      auto last = CcLock::acquire(lock, {24h, 0s});
      ASSERT_TRUE(last.has_value()) << last.error().to_string();
      EXPECT_TRUE(test_support::OwnRecordOf(last->record(), lock));
    }
    EXPECT_TRUE(fs::is_empty(lock.parent_path())) << (*fs::directory_iterator(lock.parent_path())).path();
    EXPECT_FALSE(fs::exists(test_support::records_folder()));
    board.~HoldBoard();
    ::munmap(shared, sizeof(HoldBoard));
  }
}

}  // namespace
}  // namespace vevodaz::services::claude_account
