/*
 * Checks the removal of keys from a YAML credentials file, and the lock file that guards the edit,
 * inside a temporary home. The removal tests plant a file, call `forget_key` or
 * `forget_keys_left_of`, and compare the whole text afterwards, which tells a rewrite (comments
 * gone, mode 0600) from no write at all. The lock tests plant a lock file with a chosen owner and
 * modification time and hand `Lock` a manual clock, so ages are exact, while the owner check still
 * runs the real "ps" on real process ids.
 */
#include "tool-config/deepseek.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/child_process.h"
#include "engine/settings/store.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::tool_config::deepseek {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

// 32 digits in both cases, just what `is_left_over` accepts after the "_"; `substr(1)` makes the
// near miss of 31.
constexpr std::string_view kHex32 = "0123456789abcdefABCDEF0123456789";

class DeepSeekTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // A DSH_HOME inherited from the caller's environment would send the engine to another directory
  // than the ~/.dsh that `credentials()` names.
  void SetUp() override { home_.unset_env("DSH_HOME"); }
  fs::path credentials() const { return home_.path() / ".dsh" / ".credentials.yaml"; }
  // ".lock" is appended to the whole name, as `Lock::take` does, and does not replace the ".yaml".
  fs::path lock_file() const { return fs::path(credentials().native() + ".lock"); }
  fs::path write_credentials(std::string_view text) const { return home_.write(".dsh/.credentials.yaml", text); }
};

// Sets the file's modification time to `t`.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
  // utimensat wants whole seconds and the rest in nanoseconds: 1.5 s after the epoch becomes {1,
  // 500000000}. The time must not lie before 1970, where the remainder would be negative.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  platform::SpawnOptions options;
  options.program = "/bin/true";
  auto child = platform::spawn(options);
  EXPECT_TRUE(child.has_value());
  // `owner_gone` would take the id 0 for a dead owner, but the failed expectation above has
  // already failed the test.
  if (!child) return 0;
  pid_t pid = child->pid();
  // The wait reaps the child. Until then it would remain in the process table as a zombie, where
  // "ps -p" can still find it.
  EXPECT_TRUE(platform::wait_child_output(std::move(*child), platform::CommandDeadline::none()).has_value());
  return pid;
}

TEST(DeepSeekNames, Reference) {
  EXPECT_EQ(reference("my-key"), "VANTREL_DSH_MY_KEY");
  // Only "-" and the bytes a to z change; the UTF-8 bytes of "Ü" pass through, as do "_" and "9".
  EXPECT_EQ(reference("a-b_c9-Ü"), "VANTREL_DSH_A_B_C9_Ü");
}

TEST_F(DeepSeekTest, ForgetsOnlyTheReferenceOrAlsoItsLeftOvers) {
  const std::string ref = reference("my-key");
  // Beside the reference and its true left-over stand entries that must survive both calls: a
  // suffix of 31 digits, one that is not hexadecimal, a quoted "123" that must not turn into a
  // number, and the key 7, which is not a string and so is never compared.
  const std::string text = "version: 1\n# the user's note\nrefs:\n  " + ref + ": sk-1\n  " + ref + "_" +
                           std::string(kHex32) + ": sk-2\n  " + ref + "_" + std::string(kHex32.substr(1)) +
                           ": sk-3\n  " + ref + "_X: sk-4\n  OTHER: \"123\"\n  7: seven\nrecords: {}\n";
  struct Case {
    bool left_overs;
    std::string expected;
  };
  // The user's note is missing from both expected texts because a removal writes the parsed
  // document out anew, without comments.
  const Case cases[] = {
      {false, "version: 1\nrefs:\n  " + ref + "_" + std::string(kHex32) + ": sk-2\n  " + ref + "_" +
                  std::string(kHex32.substr(1)) + ": sk-3\n  " + ref + "_X: sk-4\n  OTHER: \"123\"\n  7: seven\nrecords: {}\n"},
      {true, "version: 1\nrefs:\n  " + ref + "_" + std::string(kHex32.substr(1)) + ": sk-3\n  " + ref +
                 "_X: sk-4\n  OTHER: \"123\"\n  7: seven\nrecords: {}\n"},
  };
  for (const auto& c : cases) {
    // Each round starts from the full text and a mode wider than 0600, so the 0600 checked below
    // can only come from the rewrite.
    write_credentials(text);
    ::chmod(credentials().c_str(), 0644);
    auto done = c.left_overs ? forget_keys_left_of("my-key") : forget_key("my-key");
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(read_file(credentials()), c.expected) << c.left_overs;
    EXPECT_EQ(::vevodaz::testing::file_mode(credentials()), 0600u);
    EXPECT_FALSE(fs::exists(lock_file()));
  }
}

TEST_F(DeepSeekTest, TagsOnRefsAndKeysAreLookedThrough) {
  const std::string ref = reference("p");
  // The tag on "refs" must outlive the edit, while the tagged key has to match by its bare name
  // and go.
  write_credentials("refs: !vault\n  !k " + ref + ": sk-1\n  keep: sk-2\n");
  ASSERT_TRUE(forget_key("p").has_value());
  EXPECT_EQ(read_file(credentials()), "refs: !vault\n  keep: sk-2\n");
}

TEST_F(DeepSeekTest, NothingToForgetWritesNothing) {
  // One text for each early return: no "refs", "refs" that is not a mapping, no matching entry,
  // and a top level that is no mapping. The comments in the first three would be lost if the
  // document went through the writer.
  const std::string cases[] = {
      "# no refs at all\nversion: 1\n",
      "refs: [a, b]  # not a mapping\n",
      "refs:\n  SOMEONE_ELSE: sk  # kept as written\n",
      "- a list\n",
  };
  for (const auto& text : cases) {
    write_credentials(text);
    ASSERT_TRUE(forget_keys_left_of("p").has_value()) << text;
    EXPECT_EQ(read_file(credentials()), text);
    EXPECT_FALSE(fs::exists(lock_file()));
  }
  // With no file, `forget` returns at ENOENT before it takes the lock, so neither file may appear.
  fs::remove(credentials());
  ASSERT_TRUE(forget_key("p").has_value());
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_FALSE(fs::exists(lock_file()));
}

// A credentials file whose metadata cannot be read is not a missing one: the key may still be
// there, so the removal fails naming the file instead of reporting success.
TEST_F(DeepSeekTest, UnreadableMetadataFailsNamingTheFile) {
  fs::create_directories(credentials().parent_path());
  fs::create_symlink(credentials().filename(), credentials());  // a link to itself: ELOOP
  for (bool left_overs : {false, true}) {
    auto done = left_overs ? forget_keys_left_of("p") : forget_key("p");
    ASSERT_FALSE(done.has_value());
    const auto* lib = done.error().as<ToolConfigError::Library>();
    ASSERT_NE(lib, nullptr);
    const auto* io = lib->error.as<AppError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->path, credentials().string());
    EXPECT_EQ(io->error.code, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(done.error().code(), "tool_config_failed");
  }
  // The metadata is looked at before the lock is taken, so this failure never creates a lock file.
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(DeepSeekTest, UnparsableCredentialsFailWithTheReadersMessage) {
  // The flow mapping is never closed, so the parser fails while the lock is already held; the
  // early return must still drop the `Lock` and delete its file.
  const std::string text = "refs: {a: 1\n";
  write_credentials(text);
  auto done = forget_key("a");
  ASSERT_FALSE(done.has_value());
  ASSERT_TRUE(done.error().is<ToolConfigError::Failed>());
  EXPECT_TRUE(done.error().message().starts_with("DeepSeek Harness credentials: ")) << done.error().message();
  EXPECT_EQ(read_file(credentials()), text);
  EXPECT_FALSE(fs::exists(lock_file()));
}

// A lock held by a live process (this one) stops both removals with the retry message.
TEST_F(DeepSeekTest, BusyLockLeavesTheFileUnchanged) {
  const std::string text = "refs:\n  " + reference("p") + ": sk\n";
  write_credentials(text);
  // The file is freshly written and its owner is alive, so neither ground for a takeover holds.
  home_.write(".dsh/.credentials.yaml.lock", std::to_string(::getpid()) + "\n");
  for (bool left_overs : {false, true}) {
    auto done = left_overs ? forget_keys_left_of("p") : forget_key("p");
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().is<ToolConfigError::Failed>());
    EXPECT_EQ(done.error().message(), "DeepSeek Harness is saving its configuration; retry shortly");
    EXPECT_EQ(done.error().code(), "tool_config_failed");
    EXPECT_EQ(read_file(credentials()), text);
    // A refused caller must leave the holder's lock as it was, or a third writer could get in.
    EXPECT_EQ(read_file(lock_file()), std::to_string(::getpid()) + "\n");
  }
}

TEST_F(DeepSeekTest, LockStates) {
  ::vevodaz::testing::ManualClock clock;
  const auto now = clock.utc_now();
  const std::string running = std::to_string(::getpid());
  const std::string ended = std::to_string(ended_pid());
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::string content;
    std::chrono::system_clock::duration age;  // negative: modified after `now`
    bool taken;
  };
  // Either ground is enough: a live owner loses the lock at 601 s, and a dead one at 10 s. Exactly
  // 600 s is not yet too old. 4294967296 is 2^32, which must count as unreadable; wrapped to 32
  // bits it would be 0, the id of an owner that is gone.
  const Case cases[] = {
      {"running, 10 s", running + "\n", seconds(10), false},
      {"running with +, 10 s", " +" + running + " ", seconds(10), false},
      {"running, 601 s", running + "\n", seconds(601), true},
      {"zero", "0\n", seconds(10), true},
      {"not a number, 10 s", "holder\n", seconds(10), false},
      {"not a number, 600 s exactly", "holder\n", seconds(600), false},
      {"not a number, 600 s and 1 ns", "holder\n",
       std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(600) + std::chrono::microseconds(1)), true},
      {"too large for 32 bits", "4294967296\n", seconds(10), false},
      {"empty", "", seconds(10), false},
      {"ended", ended + "\n", seconds(10), true},
      {"running, modified ahead of the clock", running + "\n", -seconds(5000), false},
  };
  const fs::path guarded = home_.path() / "guarded.yaml";
  const fs::path lock_path = home_.path() / "guarded.yaml.lock";
  for (const auto& c : cases) {
    home_.write("guarded.yaml.lock", c.content);
    // Set after the write, which would itself move the time. An age of -5000 s gives a time 5000 s
    // ahead of the clock.
    set_mtime(lock_path, now - c.age);
    {
      // The `Lock` lives only to the end of this block, so the check after it can see the
      // deletion.
      auto lock = Lock::take(guarded, clock);
      EXPECT_EQ(lock.has_value(), c.taken) << c.name;
      if (lock) {
        EXPECT_EQ(lock->path(), lock_path);
        // A takeover unlinks the stale file and creates a new one, which therefore states our own
        // id.
        EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "\n") << c.name;
      } else {
        EXPECT_EQ(lock.error().message(), kBusy) << c.name;
        EXPECT_EQ(read_file(lock_path), c.content) << c.name;
      }
    }
    if (c.taken) {
      EXPECT_FALSE(fs::exists(lock_path)) << c.name;  // dropped with the Lock
    }
  }
}

// A "ps" that cannot be run says nothing about the owner: only the age can free the lock.
TEST_F(DeepSeekTest, WithoutPsOnlyTheAgeCounts) {
  ::vevodaz::testing::ManualClock clock;
  fs::create_directories(home_.path() / "empty-bin");
  // The engine starts "ps" by its bare name, so an empty directory as PATH leaves nothing to run.
  // `ended_pid` still works because it names /bin/true in full.
  home_.set_env("PATH", (home_.path() / "empty-bin").string());
  const std::string ended = std::to_string(ended_pid()) + "\n";
  const fs::path guarded = home_.path() / "g";
  home_.write("g.lock", ended);
  set_mtime(home_.path() / "g.lock", clock.utc_now() - std::chrono::seconds(10));
  EXPECT_FALSE(Lock::take(guarded, clock).has_value());
  // The refused attempt left the file in place, so only its age changes: 700 s is past the limit
  // of 600.
  set_mtime(home_.path() / "g.lock", clock.utc_now() - std::chrono::seconds(700));
  EXPECT_TRUE(Lock::take(guarded, clock).has_value());
}

TEST_F(DeepSeekTest, CreateIsExclusiveAndPrivateToTheUmask) {
  const fs::path path = home_.path() / "x.lock";
  // The umask belongs to the whole process, so it is fixed here for a known result, 0666 less 022
  // being 0644, and put back afterwards.
  const mode_t old_mask = ::umask(022);
  {
    auto lock = Lock::create(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(::vevodaz::testing::file_mode(path), 0644u);
    // The conflict must arrive as `file_exists`: `Lock::take` goes by that code to tell a held
    // lock from a real failure.
    auto again = Lock::create(path);
    ASSERT_FALSE(again.has_value());
    const auto* io = again.error().as<AppError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.code, std::errc::file_exists);
    EXPECT_EQ(io->path, path.string());
  }
  ::umask(old_mask);
  EXPECT_FALSE(fs::exists(path));
  // A missing directory is no conflict, so `take` would report it as a library error and not as
  // busy.
  auto missing_dir = Lock::create(home_.path() / "no" / "x.lock");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().is<AppError::Io>());
}

// The key goes from the data directory the engine wrote it into: the settings' override first,
// then $DSH_HOME, then ~/.dsh; the files of the other places are left as they are.
TEST_F(DeepSeekTest, ForgetsInTheDataDirectoryTheEngineUses) {
  const std::string ref = reference("p");
  const std::string with_key = "refs:\n  " + ref + ": sk\n";
  struct Case {
    std::string name;
    std::optional<std::string> override_dir;
    std::optional<std::string> dsh_home;
    fs::path used;
  };
  const fs::path h = home_.path();
  // The first case sets both places, which shows that the override wins over DSH_HOME.
  const std::vector<Case> cases = {
      {"override", "~/from-settings", (h / "from-env").string(), h / "from-settings"},
      {"DSH_HOME", std::nullopt, (h / "from-env").string(), h / "from-env"},
      {"default", std::nullopt, std::nullopt, h / ".dsh"},
  };
  for (const auto& c : cases) {
    // All three files are written again each round, since the round before emptied one of them.
    for (const char* dir : {"from-settings", "from-env", ".dsh"}) home_.write(fs::path(dir) / ".credentials.yaml", with_key);
    settings::write_settings()->dsh_config_dir = c.override_dir;
    if (c.dsh_home) {
      home_.set_env("DSH_HOME", *c.dsh_home);
    } else {
      home_.unset_env("DSH_HOME");
    }
    auto forgotten = forget_key("p");
    // Cleared before the assertion, which may leave the test, so that the override does not stay
    // in the settings.
    settings::write_settings()->dsh_config_dir = std::nullopt;
    ASSERT_TRUE(forgotten.has_value()) << c.name << ": " << forgotten.error().message();
    for (const char* dir : {"from-settings", "from-env", ".dsh"}) {
      // Taking out the last entry leaves an empty mapping; "refs" itself is not removed.
      EXPECT_EQ(read_file(h / dir / ".credentials.yaml"), h / dir == c.used ? "refs: {}\n" : with_key)
          << c.name << " " << dir;
    }
  }
}

}  // namespace
}  // namespace vevodaz::tool_config::deepseek
