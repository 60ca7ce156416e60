/*
 * Runs the file-backed credential store against a real directory tree under a temporary home,
 * checking both the returned statuses and what is left on disk: modes, stray files and
 * neighbouring files. The fixture builds one store on a directory that does not exist yet, so a
 * test either lets the first write create it or puts something in its place beforehand. Most of
 * the setups are such obstacles: a wide directory, a regular file, a subdirectory or a link.
 */
#include "engine/platform/credential_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::platform {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

class FileCredentialStoreTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Members are initialised in declaration order, so dir_ must stay above store_, which is built
  // from it.
  fs::path dir_ = home_.path() / ".vantrel" / "vevodaz" / "keychain";
  FileCredentialStore store_{dir_};
};

TEST_F(FileCredentialStoreTest, StoresPrivateEntriesAndTellsAbsentFromPresent) {
  EXPECT_EQ(store_.get("webdavSync.password").status, CredentialStatus::NotFound);
  EXPECT_FALSE(fs::exists(dir_)) << "a read must not create the directory";

  // The third secret is 5+1+5+1+4 = 16 bytes. The length is passed because a plain literal would
  // end at the NUL and lose "tail".
  struct Case {
    std::string secret;
  } cases[] = {{"s3cret"}, {""}, {std::string("line1\nline2\0tail", 16)}, {"密钥 with blanks "}};
  // All secrets go to the same name, so from the second on each set replaces an entry. The empty
  // one follows "s3cret" and must come back as Found with an empty value, not as NotFound.
  for (const auto& c : cases) {
    ASSERT_TRUE(store_.set("webdavSync.password", c.secret).has_value());
    auto got = store_.get("webdavSync.password");
    EXPECT_EQ(got.status, CredentialStatus::Found);
    EXPECT_EQ(got.value, c.secret);
    EXPECT_EQ(file_mode(dir_ / "webdavSync.password"), 0600u);
    EXPECT_EQ(file_mode(dir_), 0700u);
  }
  // Only the entry itself is left in the directory: no staged temporary files.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);

  ASSERT_TRUE(store_.remove("webdavSync.password").has_value());
  EXPECT_EQ(store_.get("webdavSync.password").status, CredentialStatus::NotFound);
  EXPECT_TRUE(store_.remove("webdavSync.password").has_value()) << "removing an absent entry succeeds";
}

TEST_F(FileCredentialStoreTest, NarrowsAWideExistingDirectory) {
  // The mode create_directories gives depends on the umask, so the chmod that follows fixes the
  // starting point at 0755.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(store_.set("s3Sync.secretAccessKey", "k").has_value());
  EXPECT_EQ(file_mode(dir_), 0700u);
}

TEST_F(FileCredentialStoreTest, UnreachableStoreIsNeverReadAsEmpty) {
  // The directory's place is taken by a regular file: the store cannot be asked at all.
  home_.write(".vantrel/vevodaz/keychain", "not a directory");
  auto got = store_.get("webdavSync.password");
  EXPECT_EQ(got.status, CredentialStatus::Unavailable);
  EXPECT_FALSE(got.error.empty());
  EXPECT_FALSE(store_.set("webdavSync.password", "x").has_value());
  EXPECT_FALSE(store_.remove("webdavSync.password").has_value());
  EXPECT_EQ(read_file(dir_), "not a directory");
}

TEST_F(FileCredentialStoreTest, EntryThatIsNotAFileIsUnavailable) {
  // This creates a directory at the entry's own name, so something exists there but has no bytes
  // to read as a secret.
  fs::create_directories(dir_ / "webdavSync.password");
  EXPECT_EQ(store_.get("webdavSync.password").status, CredentialStatus::Unavailable);
}

TEST_F(FileCredentialStoreTest, NamesCannotReachOutsideTheDirectory) {
  fs::create_directories(dir_);
  // This file sits beside the store's directory, exactly where "../outside" would lead if the name
  // were simply appended to it.
  home_.write(".vantrel/vevodaz/outside", "keep");
  // The last name is given with length 3 to keep its NUL; cut at the NUL it would pass as the
  // plain name "a".
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("../outside"),
                           std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store_.get(name).status, CredentialStatus::Unavailable);
    EXPECT_FALSE(store_.set(name, "x").has_value());
    EXPECT_FALSE(store_.remove(name).has_value());
  }
  EXPECT_EQ(read_file(dir_.parent_path() / "outside"), "keep");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A link planted at an entry's name (pointing at a file others can read) is replaced by the
// private entry; the secret never lands in the link's target.
TEST_F(FileCredentialStoreTest, LinkAtAnEntryIsReplacedNotFollowed) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0700);
  const fs::path exposed = home_.write("public/readable.txt", "public");
  ::chmod(exposed.c_str(), 0644);
  fs::create_symlink(exposed, dir_ / "webdavSync.password");
  ASSERT_TRUE(store_.set("webdavSync.password", "s3cret").has_value());
  EXPECT_FALSE(fs::is_symlink(dir_ / "webdavSync.password"));
  EXPECT_EQ(file_mode(dir_ / "webdavSync.password"), 0600u);
  EXPECT_EQ(store_.get("webdavSync.password").value, "s3cret");
  // Had the write gone through the link, this file would now hold "s3cret".
  EXPECT_EQ(read_file(exposed), "public");
}

}  // namespace
}  // namespace vevodaz::platform
