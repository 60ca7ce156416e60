#include "engine/tools/dsh_config/transaction.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/fake_process_table.h"
#include "testing/temp_home.h"

namespace vevodaz::dsh_config {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;

// A fixed "now" for aging lock files, and a modification time that many seconds before it.
constexpr std::int64_t kNow = 1'800'000'000;
std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
}

void set_mtime(const fs::path& path, std::int64_t seconds_before_now) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = kNow - seconds_before_now;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string own_pid_line() { return fmt::format("{}\n", ::getpid()); }

class DshLockTest : public testing::TempHomeTest {
 protected:
  DshLockTest() { set_lock_clock_for_testing(&fixed_now); }
  ~DshLockTest() override { set_lock_clock_for_testing(nullptr); }

  fs::path target_ = home_.path() / ".dsh/profiles/web/cordis.patch.yml";
  fs::path lock_ = home_.path() / ".dsh/profiles/web/cordis.patch.yml.lock";
  testing::FakeProcessTable processes_;
};

TEST_F(DshLockTest, TakesALockBesideTheTargetAndRemovesItWhenDropped) {
  processes_.answer(::getpid(), 0);
  {
    auto lock = FileLock::acquire(target_);
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(lock->path(), lock_);
    EXPECT_EQ(read_file(lock_), own_pid_line());
    EXPECT_EQ(file_mode(lock_), 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    // A second taker in this process is refused, not queued.
    set_mtime(lock_, 0);
    auto second = FileLock::acquire(target_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "并发冲突: DeepSeek Harness is saving its configuration; retry shortly");
  }
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_FALSE(fs::exists(target_));  // only its directory was made
  EXPECT_TRUE(fs::is_directory(target_.parent_path()));
}

// The step of taking a lock at which a forked holder kills itself.
const char* g_kill_at = "";
void kill_at_step(std::string_view step) {
  if (step == g_kill_at) ::kill(::getpid(), SIGKILL);
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A holder killed at every step of taking a free lock: whatever it left (a temporary, empty or
// holding its id, or the lock itself), the next taker gets the lock at once, a second after the
// kill by the lock clock, and once that lock is dropped nothing of either is left.
TEST_F(DshLockTest, AHolderKilledAtAnyStepOfTakingTheLockLeavesItFreeAtOnce) {
  for (const char* point : {"staged", "recorded", "placed", "taken"}) {
    SCOPED_TRACE(point);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_kill_at = point;
      set_lock_step_for_testing(&kill_at_step);
      auto held = FileLock::acquire(target_);
      ::_exit(held ? 0 : 1);  // not killed: the test fails below
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (fs::exists(lock_)) {
      EXPECT_EQ(read_file(lock_), fmt::format("{}\n", pid));
      set_mtime(lock_, 1);
    }
    {
      auto lock = FileLock::acquire(target_);
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      EXPECT_EQ(read_file(lock_), own_pid_line());
      EXPECT_EQ(entries_of(lock_.parent_path()), std::vector<std::string>{lock_.filename().string()});
    }
    EXPECT_TRUE(fs::is_empty(lock_.parent_path())) << entries_of(lock_.parent_path()).front();
  }
}

// A file system that makes no hard links: the lock is created in place, as it always was; any
// other refusal of the link is an error naming the lock file. Neither leaves a temporary behind.
TEST_F(DshLockTest, WithoutHardLinksTheLockIsCreatedInPlace) {
  static int refusal = 0;
  struct Case {
    int error;
    bool taken;
  };
  for (const Case c : {Case{EPERM, true}, Case{ENOTSUP, true}, Case{EIO, false}}) {
    SCOPED_TRACE(c.error);
    refusal = c.error;
    set_hard_link_for_testing([](const char*, const char*) {
      errno = refusal;
      return -1;
    });
    auto lock = FileLock::acquire(target_);
    set_hard_link_for_testing(nullptr);
    if (c.taken) {
      ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
      EXPECT_EQ(read_file(lock_), own_pid_line());
      EXPECT_EQ(file_mode(lock_), 0666u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
      EXPECT_EQ(entries_of(lock_.parent_path()), std::vector<std::string>{lock_.filename().string()});
    } else {
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error().to_string(), "IO 错误: " + lock_.string() + ": Input/output error");
      EXPECT_TRUE(fs::is_empty(lock_.parent_path()));
    }
  }
}

// Another holder's lock file appears after we looked and before ours takes the name (by the link,
// or created in place where there are no hard links): the answer is the lock conflict, as if it
// had been there when we looked, never an I/O error; its file is kept and nothing of ours is left.
const fs::path* g_racing_lock = nullptr;
void create_racing_lock() {
  int fd = ::open(g_racing_lock->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "4242\n", 5), 5);
  ::close(fd);
}

TEST_F(DshLockTest, ALockCreatedBetweenTheLookAndTheLinkIsAConflict) {
  g_racing_lock = &lock_;
  struct Case {
    const char* name;
    LockStep on_step;
    HardLink link;
  };
  const Case cases[] = {
      {"linked",
       [](std::string_view step) {
         if (step == "recorded") create_racing_lock();
       },
       nullptr},
      {"in place",
       nullptr,
       [](const char*, const char*) {
         create_racing_lock();
         errno = EPERM;  // no hard links here: the lock is then created in place
         return -1;
       }},
  };
  ASSERT_TRUE(fs::create_directories(lock_.parent_path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_lock_step_for_testing(c.on_step);
    set_hard_link_for_testing(c.link);
    auto lock = FileLock::create(lock_);
    set_lock_step_for_testing(nullptr);
    set_hard_link_for_testing(nullptr);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().to_string(), "并发冲突: DeepSeek Harness is saving its configuration; retry shortly");
    EXPECT_EQ(read_file(lock_), "4242\n");
    EXPECT_EQ(entries_of(lock_.parent_path()), std::vector<std::string>{lock_.filename().string()});
    ASSERT_TRUE(fs::remove(lock_));
  }
}

struct ForeignLock {
  std::string name;
  std::string content;
  std::int64_t age;     // seconds since its last modification
  int signal_answer;    // what signal 0 answers for pid 4242
  bool stale;
};

void PrintTo(const ForeignLock& c, std::ostream* os) { *os << (c.stale ? "stale" : "held"); }

class ForeignLockTest : public DshLockTest, public ::testing::WithParamInterface<ForeignLock> {};

TEST_P(ForeignLockTest, StaleLocksAreTakenOverLiveOnesRefuse) {
  const ForeignLock& c = GetParam();
  processes_.answer(4242, c.signal_answer);
  home_.write(lock_.lexically_relative(home_.path()), c.content);
  set_mtime(lock_, c.age);
  auto lock = FileLock::acquire(target_);
  if (c.stale) {
    ASSERT_TRUE(lock.has_value()) << c.name << ": " << lock.error().to_string();
    EXPECT_EQ(read_file(lock_), own_pid_line()) << c.name;
  } else {
    ASSERT_FALSE(lock.has_value()) << c.name;
    EXPECT_EQ(lock.error().to_string(), "并发冲突: DeepSeek Harness is saving its configuration; retry shortly");
    EXPECT_EQ(read_file(lock_), c.content) << c.name << ": the foreign lock stays";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, ForeignLockTest,
    ::testing::Values(ForeignLock{"running holder, recent", "4242\n", 10, 0, false},
                      // Another user's process answers EPERM: it exists and its lock holds.
                      ForeignLock{"other user's holder", "4242\n", 10, EPERM, false},
                      ForeignLock{"holder gone", "4242\n", 10, ESRCH, true},
                      ForeignLock{"holder zero", "0", 10, 0, true},
                      ForeignLock{"plus sign and blanks", "  +4242 \n", 10, ESRCH, true},
                      ForeignLock{"not a number, recent", "busy", 10, ESRCH, false},
                      ForeignLock{"not a number, 601 s old", "busy", 601, ESRCH, true},
                      ForeignLock{"running holder, 601 s old", "4242\n", 601, 0, true},
                      ForeignLock{"running holder, exactly 600 s old", "4242\n", 600, 0, false},
                      ForeignLock{"modified in the future", "4242\n", -30, 0, false},
                      ForeignLock{"id beyond 32 bits", "4294967296\n", 10, ESRCH, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

class DshTransactionTest : public DshLockTest {
 protected:
  fs::path a_ = home_.path() / ".dsh/.credentials.yaml";
  fs::path b_ = home_.path() / ".dsh/profiles/web/cordis.patch.yml";
  fs::path c_ = home_.path() / ".dsh/profiles/desktop/cordis.patch.yml";

  void expect_no_lock_files() const {
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
    }
  }

  static EditFiles plan(std::vector<std::string> texts) {
    return [texts](const std::vector<std::string>&) -> Result<std::vector<std::string>> { return texts; };
  }
};

TEST_F(DshTransactionTest, WritesOnlyChangedFilesPrivately) {
  home_.write(".dsh/.credentials.yaml", "old creds\n");
  home_.write(".dsh/profiles/web/cordis.patch.yml", "[]\n");
  ::chmod(b_.c_str(), 0644);
  std::vector<std::string> seen;
  auto result = edit_files_and_commit({a_, b_, c_}, [&](const std::vector<std::string>& texts) -> Result<std::vector<std::string>> {
    seen = texts;
    return std::vector<std::string>{"new creds\n", "[]\n", ""};
  });
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{"old creds\n", "[]\n", ""}));
  EXPECT_EQ(read_file(a_), "new creds\n");
  EXPECT_EQ(file_mode(a_), 0600u);
  EXPECT_EQ(file_mode(b_), 0644u);  // unchanged, never written
  EXPECT_FALSE(fs::exists(c_));     // "" for a missing file is no change
  expect_no_lock_files();
}

TEST_F(DshTransactionTest, AFailingDatabaseStepPutsEveryFileBack) {
  home_.write(".dsh/.credentials.yaml", "old creds\r\n");
  ::chmod(a_.c_str(), 0640);
  int steps = 0;
  auto result = edit_files_and_commit({a_, b_, c_}, plan({"new creds\n", "- id: x\n", ""}), [&]() -> Result<void> {
    ++steps;
    EXPECT_EQ(read_file(a_), "new creds\n");
    EXPECT_EQ(read_file(b_), "- id: x\n");
    return std::unexpected(AppError::database("disk full"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "数据库错误: disk full");
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(read_file(a_), "old creds\r\n");
  EXPECT_EQ(file_mode(a_), 0600u);  // put back privately
  EXPECT_FALSE(fs::exists(b_));     // did not exist before
  expect_no_lock_files();
}

TEST_F(DshTransactionTest, AFaultRestoresFirstThenContinues) {
  home_.write(".dsh/profiles/web/cordis.patch.yml", "before\n");
  bool lock_seen_during_fault = false;
  EXPECT_THROW(
      {
        auto ignored = edit_files_and_commit({b_, c_}, plan({"after\n", "new\n"}), [&]() -> Result<void> {
          lock_seen_during_fault = fs::exists(fs::path(b_.native() + ".lock"));
          throw std::runtime_error("database fault");
        });
      },
      std::runtime_error);
  EXPECT_TRUE(lock_seen_during_fault);
  EXPECT_EQ(read_file(b_), "before\n");
  EXPECT_FALSE(fs::exists(c_));
  expect_no_lock_files();
}

TEST_F(DshTransactionTest, ReportsFilesThatCannotBePutBack) {
  auto result = edit_files_and_commit({b_, c_}, plan({"one\n", "two\n"}), [&]() -> Result<void> {
    // Both files were new; something else puts a non-empty directory in each place.
    for (const auto& p : {b_, c_}) {
      fs::remove(p);
      fs::create_directories(p / "inside");
    }
    return std::unexpected(AppError::database("locked"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "数据库错误: locked; restoring DeepSeek Harness configuration failed: IO 错误: " + c_.string() +
                ": Directory not empty; IO 错误: " + b_.string() + ": Directory not empty");
  expect_no_lock_files();
}

TEST_F(DshTransactionTest, RefusalsWriteNothing) {
  home_.write(".dsh/.credentials.yaml", "creds\n");
  // The edit's error, the plan of another length, and a lock held by a live holder.
  auto edit_error = edit_files_and_commit({a_, b_}, [](const std::vector<std::string>&) -> Result<std::vector<std::string>> {
    return std::unexpected(AppError::invalid_input("no"));
  });
  ASSERT_FALSE(edit_error.has_value());
  EXPECT_EQ(edit_error.error().to_string(), "无效输入: no");

  auto short_plan = edit_files_and_commit({a_, b_}, plan({"x\n"}));
  ASSERT_FALSE(short_plan.has_value());
  EXPECT_EQ(short_plan.error().to_string(),
            "DeepSeek Harness write plan returned 1 file(s) for 2 file(s); nothing was written");

  processes_.answer(4242, 0);
  home_.write(".dsh/profiles/web/cordis.patch.yml.lock", "4242\n");
  set_mtime(fs::path(b_.native() + ".lock"), 5);
  auto held = edit_files_and_commit({a_, b_}, plan({"y\n", "z\n"}));
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().is<AppError::Concurrency>());
  EXPECT_FALSE(fs::exists(fs::path(a_.native() + ".lock")));  // the lock taken first was released

  home_.write(".dsh/profiles/desktop/cordis.patch.yml", "- \xff\n");
  fs::remove(fs::path(b_.native() + ".lock"));
  auto not_utf8 = edit_files_and_commit({a_, c_}, plan({"y\n", "z\n"}));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().to_string(), "IO 错误: " + c_.string() + ": stream did not contain valid UTF-8");

  EXPECT_EQ(read_file(a_), "creds\n");
  EXPECT_FALSE(fs::exists(b_));
  EXPECT_EQ(read_file(c_), "- \xff\n");
  expect_no_lock_files();
}

TEST_F(DshTransactionTest, EditErrorsNameTheInvalidProfile) {
  home_.write(".dsh/profiles/web/cordis.patch.yml", "- a: b: c\n");
  auto result = edit_files_and_commit({a_, b_}, [](const std::vector<std::string>&) -> Result<std::vector<std::string>> {
    return std::unexpected(AppError::config("Invalid DeepSeek Harness profile YAML: x"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "配置错误: Invalid DeepSeek Harness profile YAML: illegal map value at line 1 column 7 (" + b_.string() + ")");
}

}  // namespace
}  // namespace vevodaz::dsh_config
