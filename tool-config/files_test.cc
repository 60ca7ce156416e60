/*
 * Exercises the file writes and the permission tightening against real files in a temporary home.
 * Each test builds its starting files, makes the call, then reads back contents and modes. Several
 * also count the entries of a folder, which is how a leftover temporary file would show. Tests
 * that expect a mode derived from the umask set it first and restore it afterwards, because it
 * belongs to the whole process.
 */
#include "tool-config/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::tool_config::files {
namespace {

using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

class FilesTest : public vevodaz::testing::TempHomeTest {
 protected:
  std::filesystem::path at(const char* rel) { return home_.path() / rel; }
};

TEST_F(FilesTest, PermissionChoices) {
  // Fixes the umask so that a new file under KeepPermissions has a known result: 0666 without 022
  // is 0644.
  const mode_t mask = ::umask(022);
  struct Case {
    std::optional<unsigned> existing;  // mode of the file before, none: no file
    Permissions choice;
    unsigned expected;
  };
  const Case cases[] = {
      {0640, Permissions::KeepPermissions, 0640}, {0640, Permissions::PrivateWhenNew, 0640},
      {0644, Permissions::Private, 0600},         {std::nullopt, Permissions::KeepPermissions, 0644},
      {std::nullopt, Permissions::PrivateWhenNew, 0600}, {std::nullopt, Permissions::Private, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per row keeps one case's file from counting as the existing file of the next.
    auto path = at(("dir/f" + std::to_string(n++)).c_str());
    if (c.existing) {
      home_.write(path.lexically_relative(home_.path()), "old");
      ::chmod(path.c_str(), *c.existing);
    }
    ASSERT_TRUE(atomic_write(path, "new bytes", c.choice).has_value());
    EXPECT_EQ(read_file(path), "new bytes");
    // `n` has already advanced here, so a failure in the first row prints 1.
    EXPECT_EQ(file_mode(path), c.expected) << n;
  }
  ::umask(mask);
}

TEST_F(FilesTest, CreatesParentsAndLeavesNoTemporaryFile) {
  auto path = at("a/b/c/models.json");
  ASSERT_TRUE(atomic_write(path, "{}", Permissions::KeepPermissions).has_value());
  EXPECT_EQ(read_file(path), "{}");
  // One entry means the target alone; a staged file left beside it would make two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// Another writer's temporary file (another thread of this process, or a file left under the name
// this process would once have used) is never opened, truncated or removed: the write takes a name
// of its own and succeeds.
TEST_F(FilesTest, AnotherWritersTemporaryFileIsLeftAlone) {
  auto path = at("w/models.json");
  // This name has the process id but no counter, so it differs from the names `atomic_write` makes
  // now.
  auto in_flight = at(("w/.models.json." + std::to_string(::getpid()) + ".vantrel-tmp").c_str());
  home_.write(in_flight.lexically_relative(home_.path()), "in flight");
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(atomic_write(path, "x", Permissions::KeepPermissions).has_value());
  ::umask(mask);
  EXPECT_EQ(read_file(path), "x");
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_EQ(read_file(in_flight), "in flight");
  // The written file and the untouched in-flight one, with nothing added.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("w")), {}), 2);
}

// Writers of one path on several threads: each write lands whole and none fails or leaves a file.
TEST_F(FilesTest, ConcurrentWritersOfOnePath) {
  auto path = at("conf/models.json");
  // Atomic because all six threads may increment it; the assertions wait until they have joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Each thread writes its own letter at its own length, from 100 times a for thread 0 to
        // 105 times f for thread 5, so text mixed from two writers is recognisable.
        if (!atomic_write(path, std::string(100 + t, static_cast<char>('a' + t)), Permissions::Private)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto got = read_file(path);
  ASSERT_TRUE(got.has_value());
  // Which writer renames last is open, so the expected text is rebuilt from the first letter and
  // the size found; a second letter anywhere breaks the match.
  EXPECT_EQ(*got, std::string(got->size(), got->front()));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// The error names the path written, or the folder that could not be created.
TEST_F(FilesTest, ErrorsNameTheTargetOrTheFolder) {
  home_.write("e/plain", "x");
  // A regular file stands where a folder is needed, so creating e/plain/sub fails before anything
  // is staged.
  auto blocked = atomic_write(at("e/plain/sub/models.json"), "x", Permissions::KeepPermissions);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code(), "tool_config_failed");
  // The colon makes the match exact: an error naming the file below that folder would continue
  // with a slash instead.
  EXPECT_NE(blocked.error().message().find(at("e/plain/sub").string() + ":"), std::string::npos)
      << blocked.error().message();
  // Here the parent exists and the target is a non-empty directory, which a file cannot be renamed
  // over, so the error names the target itself.
  std::filesystem::create_directories(at("e/busy/inner"));
  auto busy = atomic_write(at("e/busy"), "x", Permissions::KeepPermissions);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().message().starts_with("tool library: ")) << busy.error().message();
  EXPECT_NE(busy.error().message().find(at("e/busy").string() + ":"), std::string::npos) << busy.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(at("e/busy/inner")));
  // Just plain and busy remain, so the failed write cleaned up its temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(at("e")), {}), 2);
}

// A dotfile kept under a link manager: the link stays, its target gets the bytes and keeps its
// mode, and no temporary file is left beside either.
TEST_F(FilesTest, WritesThroughASymbolicLinkToItsTarget) {
  auto real = at("dotfiles/notes.json");
  home_.write("dotfiles/notes.json", "old");
  ::chmod(real.c_str(), 0640);
  auto link = at(".vantrel/tool-notes.json");
  std::filesystem::create_directories(link.parent_path());
  // The relative target is resolved from the link's own folder, .vantrel, not from the working
  // directory.
  std::filesystem::create_symlink("../dotfiles/notes.json", link);

  ASSERT_TRUE(atomic_write(link, "new", Permissions::KeepPermissions).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(file_mode(real), 0640u);
  // Counts both folders, since a temporary file could have been staged beside the target or beside
  // the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(link.parent_path()), {}), 1);
}

TEST_F(FilesTest, TightenOwnDataRestrictsFoldersAndDatabaseFilesOnly) {
  auto data = at(".vantrel");
  auto engine = at(".vantrel/vevodaz");
  for (const char* f : {"vevodaz.db", "vevodaz.db-wal", "settings.json"}) home_.write(std::string(".vantrel/vevodaz/") + f, "x");
  home_.write("elsewhere.db", "x");
  // The link's name matches the database prefix but points outside the data folder, so only the
  // regular-file check keeps its target from being changed.
  std::filesystem::create_symlink(at("elsewhere.db"), engine / "vevodaz.db-shm");
  for (const auto& p : {data, engine}) ::chmod(p.c_str(), 0755);
  // Starts at 0644 so both outcomes are visible: the database files must drop to 0600 while
  // settings.json, lacking the prefix, stays as it was.
  for (const char* f : {"vevodaz.db", "vevodaz.db-wal", "settings.json"}) ::chmod((engine / f).c_str(), 0644);
  ::chmod(at("elsewhere.db").c_str(), 0644);

  tighten_own_data();
  EXPECT_EQ(file_mode(data), 0700u);
  EXPECT_EQ(file_mode(engine), 0700u);
  EXPECT_EQ(file_mode(engine / "vevodaz.db"), 0600u);
  EXPECT_EQ(file_mode(engine / "vevodaz.db-wal"), 0600u);
  EXPECT_EQ(file_mode(engine / "settings.json"), 0644u);
  EXPECT_EQ(file_mode(at("elsewhere.db")), 0644u) << "a link's target is left alone";
}

TEST_F(FilesTest, TightenOwnDataWithoutFoldersDoesNothing) {
  // With no data folder the call must neither fail nor create one.
  tighten_own_data();
  EXPECT_FALSE(std::filesystem::exists(at(".vantrel")));
}

}  // namespace
}  // namespace vevodaz::tool_config::files
