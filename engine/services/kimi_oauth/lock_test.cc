#include "engine/services/kimi_oauth/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::kimi_oauth::lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::read_file;

void set_mtime(const fs::path& path, system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(secs.count()),
       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

system_clock::time_point mtime(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class KimiLockTest : public testing::TempHomeTest {
 protected:
  KimiLockTest() : data_(home_.path() / ".kimi-code"), sleeper_(clock_) {}
  fs::path lock_dir(std::string_view name = "kimi-code-qrv-1") const {
    return data_ / "oauth" / (std::string(name) + ".lock");
  }
  Pacing pacing() const { return Pacing{&clock_, &sleeper_}; }

  fs::path data_;
  testing::ManualClock clock_;
  testing::ManualSleeper sleeper_;
};

TEST_F(KimiLockTest, PrepareMakesTheTargetOnceAndNamesTheLock) {
  auto lock = prepare(data_, "kimi-code-qrv-1");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(*lock, lock_dir());
  EXPECT_EQ(read_file(data_ / "oauth" / "kimi-code-qrv-1"), "");
  home_.write(".kimi-code/oauth/kimi-code-qrv-1", "Kimi Code's");
  ASSERT_TRUE(prepare(data_, "kimi-code-qrv-1").has_value());
  EXPECT_EQ(read_file(data_ / "oauth" / "kimi-code-qrv-1"), "Kimi Code's");

  home_.write("blocked", "a file where the data directory's oauth folder would go");
  auto refused = prepare(home_.path() / "blocked", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Cannot prepare Kimi OAuth lock: ")) << refused.error();
}

TEST_F(KimiLockTest, ALockIsStaleOnlyWhenOlderThanFiveSeconds) {
  const struct Case {
    std::string name;
    std::chrono::milliseconds age;  // negative: in the future
    bool taken;
  } cases[] = {
      {"4 s", 4000ms, false},
      {"exactly 5 s", 5000ms, false},
      {"5.001 s", 5001ms, true},
      {"6 s", 6000ms, true},
      {"10 s in the future", -10000ms, false},
  };
  ASSERT_TRUE(prepare(data_, "kimi-code-qrv-1").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock_dir());
    fs::create_directory(lock_dir());
    set_mtime(lock_dir(), clock_.utc_now() - c.age);
    auto taken = try_acquire(lock_dir(), clock_);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(*taken, c.taken);
    if (c.taken) {
      EXPECT_EQ(mtime(lock_dir()), clock_.utc_now());  // a new holder touches it
    }
  }
  fs::remove_all(lock_dir());
  auto fresh = try_acquire(lock_dir(), clock_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(mtime(lock_dir()), clock_.utc_now());
}

TEST_F(KimiLockTest, AcquireWaitsForALockUntilItGoesStale) {
  ASSERT_TRUE(prepare(data_, "kimi-code-qrv-1").has_value());
  fs::create_directory(lock_dir());
  set_mtime(lock_dir(), clock_.utc_now() - 4s);
  const auto started = clock_.utc_now();
  {
    auto held = acquire_blocking(data_, "kimi-code-qrv-1", pacing());
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->path(), lock_dir());
    // 4.5 s old after the first pause, 5.097 s after the second: broken then.
    EXPECT_EQ(sleeper_.pauses(), 2);
    EXPECT_EQ(clock_.utc_now() - started, 1097ms);
    EXPECT_TRUE(fs::is_directory(lock_dir()));
  }
  EXPECT_FALSE(fs::exists(lock_dir()));                         // released
  EXPECT_TRUE(fs::exists(data_ / "oauth" / "kimi-code-qrv-1"));  // the target stays
}

TEST_F(KimiLockTest, ALockHeldThroughTheWholeWaitGivesUpAfterAbout90Seconds) {
  ASSERT_TRUE(prepare(data_, "kimi-code-qrv-1").has_value());
  fs::create_directory(lock_dir());
  set_mtime(lock_dir(), clock_.utc_now());
  sleeper_.on_sleep([&] { set_mtime(lock_dir(), clock_.utc_now()); });  // its holder keeps it fresh
  const auto started = clock_.utc_now();
  auto held = acquire_blocking(data_, "kimi-code-qrv-1", pacing());
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "Kimi Code is refreshing the \"kimi-code-qrv-1\" login; try again in a moment");
  EXPECT_EQ(sleeper_.pauses(), 121);
  EXPECT_EQ(clock_.utc_now() - started, 89873ms);
  EXPECT_TRUE(fs::is_directory(lock_dir()));  // the other holder's lock is left alone
}

TEST_F(KimiLockTest, OnlyExactlyOneSwitchesTheLockOff) {
  const struct Case {
    std::string value;
    bool locked;
  } cases[] = {{"1", false}, {"true", true}, {"01", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(data_);
    home_.set_env("KIMI_DISABLE_OAUTH_LOCK", c.value);
    auto held = acquire_blocking(data_, "kimi-code-qrv-1", pacing());
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(held->has_value(), c.locked);
    EXPECT_EQ(fs::is_directory(lock_dir()), c.locked);
    EXPECT_EQ(fs::exists(data_ / "oauth"), c.locked);
  }
}

TEST_F(KimiLockTest, TheRefresherTouchesALockOnceItIsASecondOld) {
  fs::create_directories(lock_dir());
  const struct Case {
    std::string name;
    std::chrono::milliseconds age;
    bool touched;
  } cases[] = {{"0.5 s", 500ms, false}, {"1 s", 1000ms, true}, {"1.5 s", 1500ms, true}, {"in the future", -3000ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto was = clock_.utc_now() - c.age;
    set_mtime(lock_dir(), was);
    refresh(lock_dir(), clock_);
    EXPECT_EQ(mtime(lock_dir()), c.touched ? clock_.utc_now() : was);
  }
  refresh(data_ / "oauth" / "gone.lock", clock_);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(data_ / "oauth" / "gone.lock"));
}

TEST_F(KimiLockTest, ALockHeldByAnotherProcessIsNotTakenUntilReleased) {
  ASSERT_TRUE(prepare(data_, "kimi-code-qrv-1").has_value());
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    {
      auto held = acquire_blocking(data_, "kimi-code-qrv-1");
      if (held && held->has_value()) {
        char c = 'h';
        if (::write(to_parent[1], &c, 1) == 1 && ::read(to_child[0], &c, 1) == 1) code = 0;
      }
    }  // released here
    ::_exit(code);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);  // the child holds the lock
  auto taken = try_acquire(lock_dir());
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_FALSE(*taken);
  ASSERT_EQ(::write(to_child[1], "r", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(lock_dir()));
  taken = try_acquire(lock_dir());
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_TRUE(*taken);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

}  // namespace
}  // namespace vevodaz::services::kimi_oauth::lock
