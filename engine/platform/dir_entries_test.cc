#include "engine/platform/dir_entries.h"

#include <set>

#include <gtest/gtest.h>

#include "testing/failing_dir_reader.h"
#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

namespace fs = std::filesystem;

class DirEntriesTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  std::set<std::string> names(const DirEntries& entries) const {
    std::set<std::string> out;
    for (const auto& p : entries.paths) {
      EXPECT_EQ(p.parent_path(), dir_);
      out.insert(p.filename().string());
    }
    return out;
  }
  fs::path dir_ = home_.path() / "d";
};

// Reads that fail are skipped and counted; every entry after them is still read.
TEST_F(DirEntriesTest, EntriesAfterAFailedReadAreStillRead) {
  for (const char* name : {"a", "b", "c"}) home_.write(fs::path("d") / name, "x");
  fs::create_directories(dir_ / "sub");
  const std::set<std::string> all = {"a", "b", "c", "sub"};

  auto plain = read_dir_entries(dir_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(names(*plain), all);
  EXPECT_EQ(plain->unreadable, 0u);

  ::vevodaz::testing::FailingDirReader reader;
  reader.fail_every_other();
  auto past_failures = read_dir_entries(dir_);
  ASSERT_TRUE(past_failures.has_value());
  EXPECT_EQ(names(*past_failures), all);
  EXPECT_EQ(past_failures->unreadable, static_cast<std::size_t>(reader.failures()));
  EXPECT_GE(reader.failures(), 4);
}

// A directory that no longer gives anything ends the reading instead of spinning; one that
// cannot be opened is an error.
TEST_F(DirEntriesTest, ADirectoryThatFailsEveryReadEndsAndAMissingOneIsAnError) {
  home_.write("d/a", "x");
  ::vevodaz::testing::FailingDirReader reader;
  reader.fail_always();
  auto dead = read_dir_entries(dir_);
  ASSERT_TRUE(dead.has_value());
  EXPECT_TRUE(dead->paths.empty());
  EXPECT_EQ(dead->unreadable, kMaxUnreadableInARow);

  auto missing = read_dir_entries(home_.path() / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vevodaz::platform
