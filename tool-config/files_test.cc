#include "tool-config/files.h"

#include <sys/stat.h>
#include <unistd.h>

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
    auto path = at(("dir/f" + std::to_string(n++)).c_str());
    if (c.existing) {
      home_.write(path.lexically_relative(home_.path()), "old");
      ::chmod(path.c_str(), *c.existing);
    }
    ASSERT_TRUE(atomic_write(path, "new bytes", c.choice).has_value());
    EXPECT_EQ(read_file(path), "new bytes");
    EXPECT_EQ(file_mode(path), c.expected) << n;
  }
  ::umask(mask);
}

TEST_F(FilesTest, CreatesParentsAndLeavesNoTemporaryFile) {
  auto path = at("a/b/c/models.json");
  ASSERT_TRUE(atomic_write(path, "{}", Permissions::KeepPermissions).has_value());
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(FilesTest, AStaleTemporaryFileFailsOnceAndIsCleared) {
  auto path = at("models.json");
  auto temp = at((".models.json." + std::to_string(::getpid()) + ".vantrel-tmp").c_str());
  home_.write(temp.filename(), "stale");
  auto first = atomic_write(path, "x", Permissions::KeepPermissions);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code(), "tool_config_failed");
  EXPECT_TRUE(first.error().message().starts_with("tool library: ")) << first.error().message();
  EXPECT_NE(first.error().message().find(path.string()), std::string::npos) << first.error().message();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(temp));
  ASSERT_TRUE(atomic_write(path, "x", Permissions::KeepPermissions).has_value());
  EXPECT_EQ(read_file(path), "x");
}

// A dotfile kept under a link manager: the link stays, its target gets the bytes and keeps its
// mode, and no temporary file is left beside either.
TEST_F(FilesTest, WritesThroughASymbolicLinkToItsTarget) {
  auto real = at("dotfiles/notes.json");
  home_.write("dotfiles/notes.json", "old");
  ::chmod(real.c_str(), 0640);
  auto link = at(".vantrel/tool-notes.json");
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink("../dotfiles/notes.json", link);

  ASSERT_TRUE(atomic_write(link, "new", Permissions::KeepPermissions).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(file_mode(real), 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(link.parent_path()), {}), 1);
}

TEST_F(FilesTest, TightenOwnDataRestrictsFoldersAndDatabaseFilesOnly) {
  auto data = at(".vantrel");
  auto engine = at(".vantrel/vevodaz");
  for (const char* f : {"vevodaz.db", "vevodaz.db-wal", "settings.json"}) home_.write(std::string(".vantrel/vevodaz/") + f, "x");
  home_.write("elsewhere.db", "x");
  std::filesystem::create_symlink(at("elsewhere.db"), engine / "vevodaz.db-shm");
  for (const auto& p : {data, engine}) ::chmod(p.c_str(), 0755);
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
  tighten_own_data();
  EXPECT_FALSE(std::filesystem::exists(at(".vantrel")));
}

}  // namespace
}  // namespace vevodaz::tool_config::files
