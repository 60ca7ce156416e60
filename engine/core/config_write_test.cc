/*
 * Tests staged atomic writes on real files in a temporary home directory. StagedWriteTest covers
 * ordinary targets: the bytes and permission bits that end up on disk, the temporary names, and
 * what a failure leaves behind. SymlinkWriteTest covers targets reached through links, including
 * links that change between stage and commit. Several tests compare the full directory listing, so
 * a leftover temporary file shows up as an extra name. The umask and TEMP_COUNTER are
 * process-wide, so a test that sets one of them depends on nothing else in the process changing it
 * meanwhile.
 */
#include "engine/core/config_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::config {
namespace {

namespace fs = std::filesystem;
using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

// Sets the process umask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  // Runs also when an ASSERT_ macro returns early from the test body, so a failing case does not
  // leave its mask to later tests.
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Lists the direct children, subdirectories included. The set makes comparisons independent of the
// order in which the system returns entries. A missing directory makes the iterator throw, so
// finding an empty set also shows that the directory exists.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class StagedWriteTest : public vevodaz::testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / "conf"; }
};

TEST_F(StagedWriteTest, WritesBytesCreatesDirectoriesAndLeavesNothingElse) {
  const fs::path target = home_.path() / "a" / "b" / "c" / "settings.json";
  // The length is passed because the text holds a zero byte: built from the bare literal, the
  // string would stop after x. None of the three parent directories exists yet.
  ASSERT_TRUE(atomic_write(target, std::string("x\0y\n", 4)).has_value());
  EXPECT_EQ(read_file(target), std::string("x\0y\n", 4));
  ASSERT_TRUE(write_text_file(home_.path() / "d" / "e" / "notes.txt", "héllo").has_value());
  EXPECT_EQ(read_file(home_.path() / "d" / "e" / "notes.txt"), "héllo");
  ASSERT_TRUE(atomic_write(target, "").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"settings.json"});
}

// Checks the final bits for each way to choose them: kept from the existing file, 0666 reduced by
// the umask for a new file, or given explicitly. An explicit 0640 stays 0640 even under umask 077,
// which would otherwise cut it to 0600.
TEST_F(StagedWriteTest, PermissionBitsOfTheResult) {
  enum class Kind { Plain, Private, Mode0640 };
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: no file before
    mode_t umask;
    Kind kind;
    mode_t expected;
  };
  const Case cases[] = {
      {"existing 0644 kept", 0644, 022, Kind::Plain, 0644},
      {"existing 0600 kept", 0600, 022, Kind::Plain, 0600},
      {"existing 0640 kept under a strict umask", 0640, 077, Kind::Plain, 0640},
      {"existing 0755 kept", 0755, 022, Kind::Plain, 0755},
      {"new file 0666 & ~022", std::nullopt, 022, Kind::Plain, 0644},
      {"new file 0666 & ~077", std::nullopt, 077, Kind::Plain, 0600},
      {"new file 0666 & ~0", std::nullopt, 0, Kind::Plain, 0666},
      {"private over 0644", 0644, 022, Kind::Private, 0600},
      {"private new", std::nullopt, 0, Kind::Private, 0600},
      {"explicit mode ignores the umask", std::nullopt, 077, Kind::Mode0640, 0640},
      {"explicit mode over 0600", 0600, 022, Kind::Mode0640, 0640},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir() / ("f" + std::to_string(i++));
    fs::create_directories(dir());
    if (c.existing) {
      home_.write(target.lexically_relative(home_.path()), "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    // Set only after the old file is prepared, so the case's umask affects just the write under
    // test. It is restored at the end of each iteration.
    ScopedUmask mask(c.umask);
    Result<void> r = c.kind == Kind::Plain     ? atomic_write(target, "new")
                     : c.kind == Kind::Private ? atomic_write_private(target, "new")
                                               : [&]() -> Result<void> {
      // VZ_TRY returns from the enclosing function on error, and a test body returns void; the
      // lambda gives it a function that returns Result<void>. This branch stages with sync on, so
      // the flushing path runs as well.
      VZ_TRY(auto s, stage_write(target, "new", 0640, true));
      return std::move(s).commit();
    }();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(file_mode(target), c.expected);
  }
}

// The temporary file of a target that already exists holds the new content before its final
// bits are set: it must be owner-only from its creation, whatever the umask.
TEST_F(StagedWriteTest, TemporaryFileIsOwnerOnlyWhileItIsWritten) {
  // Starts at a value no row expects, so the check fails if the hook is not called.
  mode_t seen_mode = 07777;
  StageHooks hooks;
  // The hook runs between creation and the first byte, so this reads the mode the file was created
  // with, not the bits it gets at the end.
  hooks.on_created = [&](const fs::path& temp) { seen_mode = file_mode(temp); };
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    std::optional<mode_t> mode;
    mode_t expected_at_creation;
  };
  const Case cases[] = {
      {"private target rewritten without mode", 0600, std::nullopt, 0600},
      {"public target rewritten without mode", 0644, std::nullopt, 0600},
      {"private write", std::nullopt, 0600, 0600},
      {"private write over a public file", 0644, 0600, 0600},
      {"new file", std::nullopt, std::nullopt, 0600},
      {"new public file with mode", std::nullopt, 0644, 0600},
  };
  ScopedUmask mask(022);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir() / ("f" + std::to_string(i++));
    fs::create_directories(dir());
    if (c.existing) {
      home_.write(target.lexically_relative(home_.path()), "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    // Reset for each case; otherwise the 0600 seen in the previous one could hide a hook that did
    // not run.
    seen_mode = 07777;
    auto staged = stage_write(target, "secret", c.mode, false, hooks);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    EXPECT_EQ(seen_mode, c.expected_at_creation);
    std::move(*staged).discard();
  }
}

TEST_F(StagedWriteTest, TemporaryNameAndDiscard) {
  StageHooks hooks;
  hooks.clock = []() -> std::uint64_t { return 1700000000123456789ull; };
  // The next attempt takes 7, which becomes the last part of the name, and leaves the counter at
  // 8.
  TEMP_COUNTER = 7;
  const fs::path target = dir() / "settings.json";
  auto staged = stage_write(target, "{}", std::nullopt, false, hooks);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  EXPECT_EQ(staged->temp(), dir() / fmt::format("settings.json.tmp.{}.1700000000123456789.7", ::getpid()));
  EXPECT_EQ(staged->target(), target);
  EXPECT_EQ(read_file(staged->temp()), "{}");
  EXPECT_FALSE(fs::exists(target));
  std::move(*staged).discard();
  EXPECT_TRUE(names_in(dir()).empty());
  EXPECT_EQ(TEMP_COUNTER.load(), 8u);
}

// Occupies the names the next attempts will use, which is possible because clock, process id and
// counter are all known here. Fifteen taken names leave the sixteenth attempt free to succeed;
// sixteen use up all the attempts.
TEST_F(StagedWriteTest, TakenTemporaryNamesAreSkippedUpToSixteenTimes) {
  StageHooks hooks;
  hooks.clock = []() -> std::uint64_t { return 42; };
  const fs::path target = dir() / "config.toml";
  fs::create_directories(dir());
  auto temp_name = [&](std::uint64_t n) { return dir() / fmt::format("config.toml.tmp.{}.42.{}", ::getpid(), n); };
  struct Case {
    int taken;  // names already present, starting at the current counter
    bool ok;
  };
  // The order matters for the last listing: the failing row runs after two successful ones, so
  // config.toml already exists when it is checked.
  const Case cases[] = {{1, true}, {15, true}, {16, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    // Gives 2000, 16000 and 17000, so the at most 16 names of one row do not overlap those of
    // another.
    const std::uint64_t start = 1000 * (c.taken + 1);
    for (int k = 0; k < c.taken; ++k) home_.write(temp_name(start + k).lexically_relative(home_.path()), "taken");
    TEMP_COUNTER = start;
    auto r = [&]() -> Result<void> {
      VZ_TRY(auto staged, stage_write(target, "new", std::nullopt, false, hooks));
      return std::move(staged).commit();
    }();
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(read_file(target), "new");
      // Each skipped name costs one value and the successful attempt one more: with 15 taken,
      // 16000 to 16015 are used and the counter stands at 16016.
      EXPECT_EQ(TEMP_COUNTER.load(), start + c.taken + 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(),
                fmt::format("IO 错误: {}: File exists", temp_name(start + 15).string()));
      EXPECT_EQ(TEMP_COUNTER.load(), start + 16);
    }
    for (int k = 0; k < c.taken; ++k) EXPECT_EQ(read_file(temp_name(start + k)), "taken");
    for (int k = 0; k < c.taken; ++k) fs::remove(temp_name(start + k));
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"config.toml"});
  }
}

TEST_F(StagedWriteTest, FailedRenameReportsBothPathsAndRemovesTheTemporaryFile) {
  const fs::path target = dir() / "settings.json";
  auto staged = stage_write(target, "new", std::nullopt, false);
  ASSERT_TRUE(staged.has_value());
  const fs::path temp = staged->temp();
  // The target turns into a non-empty directory after staging: the rename cannot replace it.
  fs::create_directories(target / "inner");
  auto r = std::move(*staged).commit();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<AppError::IoContext>());
  EXPECT_EQ(r.error().to_string(), fmt::format("原子替换失败: {} -> {}: {}", temp.string(), target.string(),
                                               std::error_code(EISDIR, std::generic_category()).message()));
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

// commit_staged differs from StagedWrite::commit in what a failure leaves: the temporary file
// stays, so the same call can be repeated once the obstacle is gone.
TEST_F(StagedWriteTest, CommitStagedKeepsTheTemporaryFileOnFailure) {
  const fs::path target = dir() / "live.json";
  auto staged = stage_write(target, "new", std::nullopt, false);
  ASSERT_TRUE(staged.has_value());
  fs::create_directories(target / "inner");
  // Works from the two paths alone. The StagedWrite object is not ended here; the later successful
  // rename uses up its temporary file.
  auto r = commit_staged(staged->temp(), target);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("原子替换失败: "));
  EXPECT_EQ(read_file(staged->temp()), "new");
  fs::remove_all(target);
  ASSERT_TRUE(commit_staged(staged->temp(), target).has_value());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"live.json"});
}

// Each row must fail with its own message: / and the empty path have no usable parent, while a
// path ending in . or .. has a parent but no file name to replace.
TEST_F(StagedWriteTest, InvalidTargets) {
  home_.write("file", "x");
  struct Case {
    fs::path path;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"/", "配置错误: 无效的路径"},
      {"", "配置错误: 无效的路径"},
      {home_.path() / "conf" / "..", "配置错误: 无效的文件名"},
      {home_.path() / "conf" / ".", "配置错误: 无效的文件名"},
      {home_.path() / "file" / "sub" / "x.json",
       fmt::format("IO 错误: {}: Not a directory", (home_.path() / "file" / "sub").string())},
  };
  for (const auto& c : cases) {
    auto r = atomic_write(c.path, "x");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().to_string(), c.display) << c.path;
  }
  auto r = write_text_file(home_.path() / "file" / "x.txt", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), fmt::format("IO 错误: {}: Not a directory", (home_.path() / "file").string()));
  EXPECT_EQ(read_file(home_.path() / "file"), "x");
}

class SymlinkWriteTest : public vevodaz::testing::TempHomeTest {
 protected:
  fs::path p(const char* rel) const { return home_.path() / rel; }
  // Stores `text` in the link exactly as given: a relative text counts from the link's own
  // directory, not from the home directory, and it may name a file that does not exist yet.
  void link(const char* at, const char* text) const {
    fs::create_directories(p(at).parent_path());
    fs::create_symlink(text, p(at));
  }
};

// Each case builds its own small tree under a separate letter and writes through the link. The
// link must still be a link, the expected regular file must hold the new bytes, and
// resolve_symlink_target must lead to that same file.
TEST_F(SymlinkWriteTest, WritesThroughLinksAndKeepsThem) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* write_at;
    const char* replaced;  // the regular file that must hold the new bytes
  };
  const std::vector<Case> cases = {
      {"relative link in the same directory",
       [&] { home_.write("a/real.json", "old"); link("a/link.json", "real.json"); }, "a/link.json", "a/real.json"},
      {"absolute link",
       [&] { home_.write("b/real.json", "old"); link("b/link.json", p("b/real.json").c_str()); }, "b/link.json",
       "b/real.json"},
      {"link up into a sibling directory",
       [&] { home_.write("c/shared/settings.json", "old"); link("c/tool/settings.json", "../shared/settings.json"); },
       "c/tool/settings.json", "c/shared/settings.json"},
      {"'..' after a linked directory steps up from where that link leads",
       [&] {
         // link.json leads through sub to d/deep/inner, and .. from there is d/deep, giving
         // d/deep/other/target.json. Removing sub/.. as text would give d/conf/other/target.json,
         // which does not exist.
         home_.write("d/deep/other/target.json", "old");
         fs::create_directories(p("d/deep/inner"));
         fs::create_directories(p("d/conf"));
         link("d/conf/sub", "../deep/inner");
         link("d/conf/link.json", "sub/../other/target.json");
       },
       "d/conf/link.json", "d/deep/other/target.json"},
      {"'..' from a directory reached through a link",
       [&] {
         // The link text counts from e/real/dir, where the link really lies, so it gives
         // e/real/sibling/f.json. Counting from the spelled path e/alias would give
         // e/sibling/f.json.
         home_.write("e/real/sibling/f.json", "old");
         fs::create_directories(p("e/real/dir"));
         link("e/alias", "real/dir");
         link("e/real/dir/f.json", "../sibling/f.json");
       },
       "e/alias/f.json", "e/real/sibling/f.json"},
      {"dangling link creates its target", [&] { link("g/link.json", "missing.json"); }, "g/link.json",
       "g/missing.json"},
      {"chain of links", [&] {
         home_.write("h/real", "old");
         link("h/l1", "l2");
         link("h/l2", "../h/l3");
         link("h/l3", p("h/real").c_str());
       },
       "h/l1", "h/real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = atomic_write(p(c.write_at), "new");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(fs::is_symlink(p(c.write_at)));
    EXPECT_FALSE(fs::is_symlink(p(c.replaced)));
    EXPECT_EQ(read_file(p(c.replaced)), "new");
    EXPECT_EQ(fs::weakly_canonical(resolve_symlink_target(p(c.write_at))), fs::weakly_canonical(p(c.replaced)));
  }
}

// Builds a chain l1, l2 and so on down to real and checks both sides of the limit: 39 links are
// followed to the file, 40 are not, although that chain also ends at a regular file.
TEST_F(SymlinkWriteTest, ChainsResolveUpToThirtyNineLinks) {
  for (int length : {39, 40}) {
    SCOPED_TRACE(length);
    const std::string d = "chain" + std::to_string(length);
    home_.write(d + "/real", "old");
    for (int i = 1; i <= length; ++i) {
      std::string next = i == length ? "real" : "l" + std::to_string(i + 1);
      link((d + "/l" + std::to_string(i)).c_str(), next.c_str());
    }
    vevodaz::testing::LogCapture logs;
    const fs::path first = p((d + "/l1").c_str());
    const std::string warning = "软链接层数过多，按原路径写入: " + first.string();
    if (length == 39) {
      EXPECT_EQ(resolve_symlink_target(first), p((d + "/real").c_str()));
      EXPECT_EQ(logs.count("config", spdlog::level::warn, warning), 0);
    } else {
      EXPECT_EQ(resolve_symlink_target(first), first);
      EXPECT_EQ(logs.count("config", spdlog::level::warn, warning), 1);
    }
  }
}

TEST_F(SymlinkWriteTest, LoopOfTwoLinksIsReplacedByARegularFile) {
  link("loop/a.json", "b.json");
  link("loop/b.json", "a.json");
  vevodaz::testing::LogCapture logs;
  auto r = atomic_write(p("loop/a.json"), "new");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Links are resolved once, when staging.
  EXPECT_EQ(logs.count("config", spdlog::level::warn, "软链接层数过多，按原路径写入: " + p("loop/a.json").string()), 1);
  // With no end to the loop the path itself is the target, so the rename replaces the link a.json.
  EXPECT_FALSE(fs::is_symlink(p("loop/a.json")));
  EXPECT_EQ(read_file(p("loop/a.json")), "new");
  EXPECT_TRUE(fs::is_symlink(p("loop/b.json")));
  EXPECT_EQ(read_file(p("loop/b.json")), "new");  // b now leads to the regular file
}

// The file to replace is chosen once, when staging: a link retargeted before the commit (by the
// user's dotfile manager, or by someone who wants the new content elsewhere) does not move it,
// whether the commit comes from the staged write or from a journal holding only the paths.
TEST_F(SymlinkWriteTest, CommitReplacesTheFileChosenAtStage) {
  // The two ways to finish: from the object, which holds the resolved target, or from the two
  // paths a journal keeps.
  enum class How { StagedCommit, CommitStaged };
  for (How how : {How::StagedCommit, How::CommitStaged}) {
    const std::string d = how == How::StagedCommit ? "s" : "j";
    const fs::path first = home_.write(d + "/first.json", "first");
    const fs::path second = home_.write(d + "/elsewhere/second.json", "second");
    link((d + "/link.json").c_str(), "first.json");
    auto staged = stage_write(p((d + "/link.json").c_str()), "new", std::nullopt, true);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    fs::remove(p((d + "/link.json").c_str()));
    fs::create_symlink(second, p((d + "/link.json").c_str()));
    // The journal way passes the link, which by now leads to second.json. The name first.json is
    // read from the temporary file's own name, so the rename still lands on the file chosen at
    // stage.
    Result<void> r = how == How::StagedCommit ? std::move(*staged).commit()
                                              : commit_staged(staged->temp(), p((d + "/link.json").c_str()));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_file(first), "new");
    EXPECT_EQ(read_file(second), "second");
    EXPECT_TRUE(fs::is_symlink(p((d + "/link.json").c_str())));
    EXPECT_EQ(names_in(p(d.c_str())), (std::set<std::string>{"elsewhere", "first.json", "link.json"}));
  }
}

// The same when the staged file itself is swapped for a link before the commit: the link is
// replaced, and the file it points to keeps its bytes.
TEST_F(SymlinkWriteTest, CommitNeverFollowsALinkPlantedAtTheStagedFile) {
  enum class How { StagedCommit, CommitStaged };
  for (How how : {How::StagedCommit, How::CommitStaged}) {
    const std::string d = how == How::StagedCommit ? "ps" : "pj";
    const fs::path file = home_.write(d + "/settings.json", "old");
    const fs::path elsewhere = home_.write(d + "/elsewhere/other.json", "other");
    auto staged = stage_write(file, "new", 0600, false);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
    Result<void> r = how == How::StagedCommit ? std::move(*staged).commit() : commit_staged(staged->temp(), file);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // rename replaces the directory entry, not what a link in that entry points to, so the name
    // holds a regular file again.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(read_file(elsewhere), "other");
  }
}

// A journal may hold a temporary file whose name does not say what it was made for (or a file
// name that is not UTF-8): then the path it was staged for is resolved at commit.
TEST_F(SymlinkWriteTest, CommitStagedResolvesWhenTheTemporaryNameDoesNotTell) {
  const fs::path real = home_.write("k/real.json", "old");
  link("k/link.json", "real.json");
  // This name has no .tmp. part with numbers behind it, so commit_staged cannot read a target name
  // from it and resolves link.json instead, reaching real.json.
  const fs::path temp = home_.write("k/other-temp", "new");
  ASSERT_TRUE(commit_staged(temp, p("k/link.json")).has_value());
  EXPECT_EQ(read_file(real), "new");
  EXPECT_TRUE(fs::is_symlink(p("k/link.json")));

  // The byte 0xFF occurs in no valid UTF-8 text. The escape ends at the dot because that is not a
  // hex digit.
  const fs::path odd = home_.path() / "k" / "n\xFF.json";
  home_.write(odd.lexically_relative(home_.path()), "old");
  link("k/odd-link", "n\xFF.json");
  auto staged = stage_write(p("k/odd-link"), "new", std::nullopt, false);
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  ASSERT_TRUE(commit_staged(staged->temp(), p("k/odd-link")).has_value());
  EXPECT_EQ(read_file(odd), "new");
  EXPECT_TRUE(fs::is_symlink(p("k/odd-link")));
  EXPECT_EQ(names_in(p("k")), (std::set<std::string>{"link.json", "n\xFF.json", "odd-link", "real.json"}));
}

}  // namespace
}  // namespace vevodaz::config
