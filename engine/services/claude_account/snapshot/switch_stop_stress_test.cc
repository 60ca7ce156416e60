// Switches in real processes stopped with SIGSTOP the moment they report "write", "begin" and
// "commit", so that the stop lands somewhere in the write that follows, as a stop or a hang does
// in real life; held there past the stale age of their locks while another switcher (its clock a
// minute ahead, so no real waiting) breaks them and switches to B and back to A; then let go on.
// Counted after each: a file the stopped switch changed once it went on (the journal among
// them), logins lost (a login in no credentials file), a default login and profile of different
// accounts, later switches refused, staged files left. None may happen. A stop that finds the
// switch inside a break or a release of a lock, holding that folder's flock for its few calls,
// keeps the other from breaking anything there: it waits its budget out and is refused as busy,
// which is counted apart, and the stopped switch then goes on with locks that are still its own.
//
// The run is bounded by counts: VEVODAZ_SWITCH_STOP_ROUNDS sets how many stops each point gets
// (default 3; hundreds for figures), and the figures are printed, with where the stops found the
// write (no staged file yet, a staged file beside its target, the write landed).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services/claude_account/snapshot/switch_test_support.h"

extern char** environ;

namespace vevodaz::services::claude_account::snapshot::stop_stress {
namespace {

namespace fs = std::filesystem;
using switch_test_support::fp;
using switch_test_support::kA;
using switch_test_support::kB;
using switch_test_support::kLoginA;
using switch_test_support::kLoginB;
using switch_test_support::kMergedA;
using switch_test_support::kMergedB;
using ::vevodaz::testing::read_file;

// A switcher to B in a child process, started with "tell" at `point`: its standard output is
// read a line at a time. Killed and collected when it goes, whatever failed on the way.
class Switcher {
 public:
  Switcher(const fs::path& home, const fs::path& dir_b, const std::string& point) {
    std::vector<std::string> env_text;
    const std::map<std::string, fs::path> overrides = {
        {"VEVODAZ_TEST_HOME", home},          {"HOME", home},
        {"XDG_CONFIG_HOME", home / ".config"}, {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_CACHE_HOME", home / ".cache"},   {"XDG_STATE_HOME", home / ".local/state"}};
    for (char** e = ::environ; *e; ++e) {
      const std::string entry(*e);
      if (!overrides.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value.string());
    std::vector<std::string> args = {VEVODAZ_CLAUDE_SWITCH_KILL_CHILD, std::string(kB), dir_b.string(), point, "tell"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    out_ = fds[0];
  }
  ~Switcher() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line it printed, without its line feed; none at the end of its output.
  std::optional<std::string> line() {
    std::string text;
    char c;
    while (true) {
      const ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return text.empty() ? std::nullopt : std::optional(text);
      if (c == '\n') return text;
      text.push_back(c);
    }
  }
  // Stops it and waits until it is stopped.
  bool stop() {
    if (::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFSTOPPED(status);
  }
  // Lets it go on and waits for its end; its last line ("ok" or "error <key>").
  std::string go_on_to_the_end() {
    ::kill(pid_, SIGCONT);
    std::string last;
    while (auto l = line()) last = *l;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? last : "(ended by a signal)";
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Whether the process `pid` holds an flock (the lock keeps one on a lock's folder for the few
// calls of a break or a release), as /proc/locks tells: "<n>: FLOCK ADVISORY WRITE <pid> ...".
bool holds_an_flock(pid_t pid) {
  const auto locks = read_file("/proc/locks");
  if (!locks) return false;
  std::istringstream in(*locks);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string n, kind, advisory, mode;
    long holder = 0;
    if (fields >> n >> kind >> advisory >> mode >> holder && kind == "FLOCK" && holder == pid) return true;
  }
  return false;
}

int stops_per_point() {
  const char* set = std::getenv("VEVODAZ_SWITCH_STOP_ROUNDS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : 3;
}

// Where one point's stops landed and what they left.
struct Figures {
  int stops = 0;
  int before_the_stage = 0, staged = 0, landed = 0;  // where the stop found the write
  std::map<std::string, int> results;                 // what the stopped switch ended with
  int wrote_on = 0;          // the stopped switch changed a file after it went on
  int journal_replaced = 0;  // the journal among them
  int lost_logins = 0, split_accounts = 0, later_refused = 0, staged_left = 0, other_refused = 0;
  // The stop found the switch inside a break or release, holding its folder's flock: takers of
  // ours break nothing there until it goes on, so the other switcher waited its budget out.
  int other_waited = 0;
};

class SwitchStopStressTest : public switch_test_support::SwitchFixture {
 protected:
  // Whether the write that follows `point` has landed: the default slot holds B's login, the
  // journal was begun, the journal was committed.
  bool landed(const std::string& point) const {
    if (point == "write") return read_file(default_creds()) == std::string(kMergedB);
    const auto state = load_state(engine_);
    if (point == "begin") return state.journal && state.journal->target == kB;
    return state.journal && state.journal->target == kB && state.journal->step != Step::Parked;
  }
};

TEST_F(SwitchStopStressTest, SwitchersStoppedInTheirWritesPastTheStaleAgeLoseNothing) {
  const int rounds = stops_per_point();
  const std::vector<std::string> points = {"write", "begin", "commit"};
  std::map<std::string, Figures> figures;
  std::minstd_rand jitter(20240101);
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& point : points) {
      Figures& f = figures[point];
      reset();
      Switcher first(home_.path(), dir_b_, point);
      ASSERT_TRUE(first.started());
      const auto told = first.line();
      ASSERT_EQ(told, "at " + point) << "the switcher did not get there";
      // Up to some hundred microseconds of spinning: the stop lands anywhere from the report to
      // some way into the write, as a stop from outside does.
      for (volatile unsigned spin = jitter() % 200000; spin > 0; spin = spin - 1) {
      }
      ASSERT_TRUE(first.stop());
      ++f.stops;
      if (!staged_files().empty()) {
        ++f.staged;
      } else if (landed(point)) {
        ++f.landed;
      } else {
        ++f.before_the_stage;
      }

      move_past_the_locks(clock_);
      const bool held_an_flock = holds_an_flock(first.pid());
      auto to_b = switch_::run(context_, kB, dir_b_);
      bool waited = false;
      if (!to_b && held_an_flock && to_b.error().key() == "claude.snapshot.lock_busy") {
        waited = true;
        ++f.other_waited;
      } else {
        const auto dir_a = registry_->dir_of(kA);
        const bool other_ok = to_b && dir_a && switch_::run(context_, kA, *dir_a).has_value();
        if (!other_ok) ++f.other_refused;
      }
      const auto left_by_the_other = files();
      const auto journal_left = read_file(engine_ / kStateFile);

      ++f.results[first.go_on_to_the_end()];
      // Once the other waited, the stopped switch's locks were never broken and it goes on with
      // its own switch: what it writes then is its own to write.
      if (const auto now = files(); !waited && now != left_by_the_other) {
        ++f.wrote_on;
        for (const auto& [path, bytes] : now) {
          const auto before = left_by_the_other.find(path);
          if (before == left_by_the_other.end() || before->second != bytes) {
            ADD_FAILURE() << point << ": changed after the stop: " << path << "\n  was: "
                          << (before == left_by_the_other.end() ? "(none)" : before->second) << "\n  now: " << bytes;
          }
        }
        for (const auto& [path, bytes] : left_by_the_other) {
          if (!now.contains(path)) ADD_FAILURE() << point << ": removed after the stop: " << path;
        }
      }
      if (!waited && read_file(engine_ / kStateFile) != journal_left) ++f.journal_replaced;
      const auto logins = logins_on_disk();
      if (!logins.contains(fp(kLoginA)) || !logins.contains(fp(kLoginB))) ++f.lost_logins;
      const auto default_login = context_.store->read(context_.slot);
      const auto profile = files::read_profile(context_.slot.global_config());
      if (!default_login || !creds::owner_of(*default_login, profile)) ++f.split_accounts;
      if (!staged_files().empty()) ++f.staged_left;

      move_past_the_locks(clock_);
      bool later_ok = switch_::run(context_, kB, dir_b_).has_value();
      const auto dir_a_now = registry_->dir_of(kA);
      later_ok = later_ok && dir_a_now && switch_::run(context_, kA, *dir_a_now).has_value() &&
                 read_file(default_creds()) == std::string(kMergedA);
      if (!later_ok) ++f.later_refused;
    }
  }
  for (const auto& [point, f] : figures) {
    std::string results;
    for (const auto& [result, n] : f.results) results += fmt::format(" {}×{}", n, result);
    std::printf("[ %s ] %d stops (%d before the stage, %d with a staged file, %d after the rename); ended:%s; "
                "%d writing on after the stop (%d the journal), %d losing a login, %d with login and profile of two "
                "accounts, %d with later switches refused, %d leaving a staged file, %d refusing the other switcher, %d "
                "holding a folder's flock (the other waited)\n",
                point.c_str(), f.stops, f.before_the_stage, f.staged, f.landed, results.c_str(), f.wrote_on,
                f.journal_replaced, f.lost_logins, f.split_accounts, f.later_refused, f.staged_left, f.other_refused,
                f.other_waited);
    EXPECT_EQ(f.stops, rounds) << point;
    EXPECT_EQ(f.wrote_on, 0) << point;
    EXPECT_EQ(f.lost_logins, 0) << point;
    EXPECT_EQ(f.split_accounts, 0) << point;
    EXPECT_EQ(f.later_refused, 0) << point;
    EXPECT_EQ(f.staged_left, 0) << point;
    EXPECT_EQ(f.other_refused, 0) << point;
  }
}

}  // namespace
}  // namespace vevodaz::services::claude_account::snapshot::stop_stress
