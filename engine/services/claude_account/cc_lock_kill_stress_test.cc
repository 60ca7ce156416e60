// Takers of ours killed while they hold Claude Code's lock, on their way to it, in their release
// or in a break, beside a taker that makes and removes the lock with a plain mkdir and rmdir as
// Claude Code does: at no moment do two hold the lock, every hold of ours has its own record of
// the very directory it holds, and no acquire of ours gives up on a lock whose holder has ended.
//
// The run is bounded by counts, not time: VEVODAZ_CC_LOCK_STRESS_HOLDS sets about how many holds
// of ours each mode takes (default 150; thousands for figures), and the figures are printed. Each
// acquire's budget is a count of pauses too, far above any wait the run has; one that runs out
// stops the run and fails it, so a lock nobody will ever let go ends the test instead of hanging it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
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
  std::atomic<int> killed_holding{0}, killed_on_the_way{0}, killed_releasing{0}, killed_breaking{0};
  std::atomic<int> overlaps{0};     // holds that found another holder, or lost the lock while held
  std::atomic<int> unrecorded{0};   // holds of ours without their own record of the directory
  std::atomic<int> not_taken{0};    // acquires of ours that gave up: the run stops at the first
  std::atomic<int> most_pauses{0};  // the longest wait of one acquire of ours, in pauses
  std::atomic<int> plain_holds{0};
  std::atomic<bool> plain_stop{false};
  // The lock a taker of ours leaves without a record, killed in its release or its break (the
  // record gone, the directory not yet): who left it, and the directory. The test breaks it once
  // that taker is collected, as a breaker past the stale age would.
  std::atomic<pid_t> left_by{0};
  std::atomic<unsigned long long> left_dev{0}, left_ino{0};
  std::atomic<long long> left_sec{0};
  std::atomic<long> left_nsec{0};
  std::atomic<int> left_broken{0};  // such locks the test broke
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

// How long an acquire of ours waits before it gives up: 20,000 pauses of the manual clock, each
// a yield, where the longest wait of a run is a few hundred.
constexpr auto kBudget = 20'000 * kLockRetryPause;

// One taker of ours: takes holds until there are enough or an acquire of any taker gave up, killed
// while holding one time in five, in one release in ten, and now and then on its way or in a break.
[[noreturn]] void our_taker(HoldBoard& board, const fs::path& lock) {
  std::minstd_rand random(static_cast<unsigned>(::getpid()));
  testing::ManualClock clock;
  testing::ManualSleeper sleeper{clock};
  sleeper.on_sleep([] { std::this_thread::yield(); });
  LockWait wait{&clock, &sleeper, {}};
  // Not at "recording": made in place, a lock whose holder is killed before its record is written
  // is Claude Code's to every taker and waits out the stale age, as it is meant to. Killed in a
  // release or a break, a taker leaves such a lock too: it tells the test which.
  wait.on_step = [&](std::string_view at) {
    if (at == "recording" || random() % (at == "releasing" ? 10 : 60) != 0) return;
    if (at == "releasing" || at == "breaking") {
      struct stat st {};
      if (::stat(lock.c_str(), &st) == 0) {
        board.left_dev = st.st_dev;
        board.left_ino = st.st_ino;
        board.left_sec = st.st_mtim.tv_sec;
        board.left_nsec = st.st_mtim.tv_nsec;
        board.left_by = ::getpid();
      }
      ++(at == "releasing" ? board.killed_releasing : board.killed_breaking);
    } else {
      ++board.killed_on_the_way;
    }
    ::raise(SIGKILL);
  };
  while (board.holds.load() < board.holds_wanted.load() && board.not_taken.load() == 0) {
    const int pauses = sleeper.pauses();
    auto held = CcLock::acquire(lock, {24h, kBudget}, wait);
    for (int most = board.most_pauses.load(); sleeper.pauses() - pauses > most;) {
      if (board.most_pauses.compare_exchange_weak(most, sleeper.pauses() - pauses)) break;
    }
    if (!held) {
      ++board.not_taken;
      std::fprintf(stderr, "pid %d gave up: %s\n", static_cast<int>(::getpid()), held.error().to_string().c_str());
      break;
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
//
// It takes a few holds for each of ours, not as many as it can: left to itself it takes the lock
// again the instant it let go and, on a loaded machine, our takers would spend the run waiting.
[[noreturn]] void plain_taker(HoldBoard& board, const fs::path& lock) {
  constexpr int kHoldsPerOurs = 4;
  while (!board.plain_stop.load()) {
    if (board.plain_holds.load() > kHoldsPerOurs * (board.holds.load() + 1)) {
      std::this_thread::yield();
      continue;
    }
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

// In a child of the run: killed when the run's process ends, however it ends (a timeout's signal
// included), so no taker outlives it.
void end_with(pid_t run) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != run) ::_exit(1);
}

// What is left of the lock: the entries of its folder (inode and modification time) and the
// records (name and line), for a run that failed.
std::string what_is_left(const fs::path& lock) {
  std::ostringstream out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(lock.parent_path(), ec)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out << "\n  " << e.path().filename().string() << ": inode " << st.st_ino << ", modified " << st.st_mtim.tv_sec
        << "." << st.st_mtim.tv_nsec;
  }
  for (const auto& e : fs::directory_iterator(test_support::records_folder(), ec)) {
    out << "\n  record " << e.path().filename().string() << ": "
        << ::vevodaz::testing::read_file(e.path()).value_or("(unreadable)");
  }
  return out.str();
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

    const pid_t run = ::getpid();
    const pid_t plain = ::fork();
    ASSERT_GE(plain, 0);
    if (plain == 0) {
      end_with(run);
      plain_taker(board, lock);
    }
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
      if (pid == 0) {
        end_with(run);
        our_taker(board, lock);
      }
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
      // Its lock, when still the directory it left, is nobody's to any taker now. What it told is
      // taken off the board first: once the lock is gone, another taker may take it and leave it
      // in turn, and tell the board so at once.
      if (pid_t left = info.si_pid; board.left_by.compare_exchange_strong(left, 0)) {
        struct stat st {};
        if (::stat(lock.c_str(), &st) == 0 && st.st_dev == board.left_dev.load() &&
            st.st_ino == board.left_ino.load() && st.st_mtim.tv_sec == board.left_sec.load() &&
            st.st_mtim.tv_nsec == board.left_nsec.load() && ::rmdir(lock.c_str()) == 0) {
          ++board.left_broken;
        }
      }
      if (info.si_code == CLD_KILLED && info.si_status == SIGKILL) {
        if (board.holds.load() < board.holds_wanted.load() && board.not_taken.load() == 0) running += start_taker();
      } else if (info.si_code != CLD_EXITED || info.si_status != 0) {
        ++failed;
      }
    }
    board.plain_stop = true;
    const int plain_status = plain_guard.collect();
    set_rename_noreplace_for_testing(nullptr);

    std::printf("[ %s ] %d holds of ours (%d killed holding, %d on the way, %d releasing, %d breaking; %d locks "
                "left without a record broken), %d plain holds: %d overlapping, %d without their own record, %d not "
                "taken; the longest wait %d pauses\n",
                mode.name, board.holds.load(), board.killed_holding.load(), board.killed_on_the_way.load(),
                board.killed_releasing.load(), board.killed_breaking.load(), board.left_broken.load(),
                board.plain_holds.load(), board.overlaps.load(), board.unrecorded.load(), board.not_taken.load(),
                board.most_pauses.load());
    std::fflush(stdout);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(WIFEXITED(plain_status) && WEXITSTATUS(plain_status) == 0) << plain_status;
    EXPECT_GT(board.killed_holding.load(), 0);
    EXPECT_GT(board.killed_releasing.load(), 0);
    EXPECT_EQ(board.overlaps.load(), 0);
    EXPECT_EQ(board.unrecorded.load(), 0);
    EXPECT_EQ(board.not_taken.load(), 0) << "an acquire gave up after " << kBudget.count() / 1000
                                         << " s of pauses; left:" << what_is_left(lock);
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
