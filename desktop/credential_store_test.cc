/*
 * Exercises the credential store against real files, links, pipes and modes in a temporary home.
 * Tests place files directly with the fixture or through the store, then check both the returned
 * code and what is left on disk. Much of it concerns reading: the store looks at the path, opens
 * it without following a link, and compares the two before changing a mode or reading a byte, and
 * the tests upset each of those steps. The rest fixes the order of the errors and which files a
 * write or a delete may touch.
 */
#include "desktop/credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/formats/text/utf8.h"
#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

namespace fs = std::filesystem;
using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

// The credential directory lies two levels below the temporary home and is not created by the
// fixture itself, so a test can tell whether the store made it.
class CredentialStoreTest : public vevodaz::testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / "creds" / "com.example.app"; }
  // A new store for each call: nothing but the files carries over from one operation to the next.
  CredentialStore store() const { return CredentialStore(dir()); }
  // Writes the bytes as given, past the store's own rules. The mode is set afterwards by chmod,
  // because the mode at creation depends on the umask.
  void put(const std::string& file, std::string_view bytes, mode_t mode = 0600) {
    fs::create_directories(dir());
    std::ofstream(dir() / file, std::ios::binary) << bytes;
    ::chmod((dir() / file).c_str(), mode);
  }
};

// The name becomes a file name, so separators and dots must not get through: "a/b" would otherwise
// point into another directory. 32 characters pass and 33 do not, both for letters alone and with
// the first-letter rule kept by "a" plus 31 digits.
TEST(CredentialName, Rule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"tokens", true},
      {"pending", true},
      {"x-", true},
      {"a--1", true},
      {std::string(32, 'a'), true},
      {"a" + std::string(31, '9'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"Tokens", false},
      {"toKens", false},
      {"1abc", false},
      {"-abc", false},
      {"a_b", false},
      {"a.b", false},
      {"a/b", false},
      {"a b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_credential_name(c.name), c.valid) << c.name;
}

// The store's read applies this check to the whole file and refuses the credential when it fails.
TEST(CredentialUtf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},       {"\xe4\xb8\xad\xe6\x96\x87", true}, {"\xf0\x9f\x98\x80", true},
      {"\xff", false},       {"\xc0\xaf", false} /* overlong */,   {"\xed\xa0\x80", false} /* surrogate */,
      {"\xf4\x90\x80\x80", false} /* past U+10FFFF */,            {"\xe4\xb8", false} /* cut short */,
  };
  for (const auto& c : cases) EXPECT_EQ(formats::text::is_valid_utf8(c.bytes), c.valid);
}

TEST_F(CredentialStoreTest, WriteThenReadRoundTripsWithPrivateModes) {
  ASSERT_TRUE(store().write("tokens", "{\"a\":1}"));
  EXPECT_EQ(file_mode(dir()), 0700u);
  EXPECT_EQ(file_mode(dir() / "tokens.json"), 0600u);
  EXPECT_EQ(read_file(dir() / "tokens.json"), "{\"a\":1}");
  auto got = store().read("tokens");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("{\"a\":1}"));
  // No temporary file is left behind.
  std::size_t entries = 0;
  // Each comparison adds 1 for an entry with another name, so a temporary file left after the
  // rename would make the sum nonzero.
  for (const auto& e : fs::directory_iterator(dir())) entries += e.path().filename() != "tokens.json";
  EXPECT_EQ(entries, 0u);
}

// Characters are taken off the end while they are CR or LF: "abc\r\n\n" loses three, and "  abc
// \t\n" loses one and stops at the tab. A file of line breaks alone ends up empty and reads as
// none.
TEST_F(CredentialStoreTest, ReadTrimsOnlyTheTrailingLineBreakRun) {
  struct Case {
    std::string stored;
    std::optional<std::string> read;
  } cases[] = {
      {"abc\r\n\n", "abc"},
      {"\r\n\n", std::nullopt},
      {"  abc \t\n", "  abc \t"},
      {"\nabc", "\nabc"},
      {"a\rb\n", "a\rb"},
  };
  for (const auto& c : cases) {
    // Overwrites the same file on each pass, so the rows do not add up.
    put("pending.json", c.stored);
    auto got = store().read("pending");
    ASSERT_TRUE(got) << c.stored;
    EXPECT_EQ(*got, c.read) << c.stored;
  }
}

// Absence is a success for both calls: the lookup and the unlink end in ENOENT, which is not
// treated as a failure. Neither call goes through the step that creates the directory.
TEST_F(CredentialStoreTest, ReadingAbsentNameAnswersNullAndCreatesNothing) {
  auto got = store().read("tokens");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(store().remove("tokens"));
  EXPECT_FALSE(fs::exists(dir()));
}

// The mode is narrowed through the open descriptor during a successful read, so a file that was
// too open becomes private the first time it is used.
TEST_F(CredentialStoreTest, ReadFixesAWideModeToPrivate) {
  put("tokens.json", "secret", 0644);
  ASSERT_EQ(store().read("tokens").value(), std::optional<std::string>("secret"));
  EXPECT_EQ(file_mode(dir() / "tokens.json"), 0600u);
}

TEST_F(CredentialStoreTest, ReadRefusesWhatIsNotARegularFile) {
  put("target.json", "the target");
  fs::create_symlink(dir() / "target.json", dir() / "tokens.json");
  fs::create_directories(dir() / "pending.json");
  // The pipe, like the link and the directory, is refused by the first look at the path, before
  // any open.
  ASSERT_EQ(::mkfifo((dir() / "fifo.json").c_str(), 0600), 0);
  // A regular file, so it is opened and read in full; only the UTF-8 check at the end refuses it.
  put("bad.json", "\xff\xfe");
  for (std::string name : {"tokens", "pending", "fifo", "bad"}) {
    auto got = store().read(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), kCredentialReadFailed) << name;
  }
  // The link's target was not touched (its mode stays as written).
  EXPECT_EQ(read_file(dir() / "target.json"), "the target");
}

// A chmod by path would follow the link and change the target to 0600. The link is refused before
// the mode step, so 0644 must remain.
TEST_F(CredentialStoreTest, ReadDoesNotChangeTheModeOfALinkTarget) {
  put("target.json", "the target", 0644);
  fs::create_symlink(dir() / "target.json", dir() / "tokens.json");
  EXPECT_FALSE(store().read("tokens"));
  EXPECT_EQ(file_mode(dir() / "target.json"), 0644u);
}

// Between the look at the file and its opening another process may swap what the name points to.
// The read must then refuse: not follow a link (even one back to the very file it looked at), not
// read a different file, not touch the mode of whatever it found.
TEST_F(CredentialStoreTest, ReadRefusesAFileSwappedBetweenTheLookAndTheOpen) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> swap;
  } cases[] = {
      {"moved aside, a link to it in its place",
       [&](const fs::path& file) {
         // The link leads back to the same device and inode, so comparing those would find no
         // difference; opening with O_NOFOLLOW is what refuses it.
         fs::rename(file, dir() / "aside.json");
         fs::create_symlink(dir() / "aside.json", file);
       }},
      {"another file renamed over it",
       [&](const fs::path& file) {
         // A regular file opens without trouble here, and the refusal comes from the inode
         // comparison. The new file is written while the old one still exists, so the two cannot
         // have the same inode number.
         put("other.json", "other secret", 0644);
         fs::rename(dir() / "other.json", file);
       }},
      {"a link to another file",
       [&](const fs::path& file) {
         // The other file is complete and readable, so following the link would return its text;
         // the open fails instead.
         put("other.json", "other secret", 0644);
         fs::remove(file);
         fs::create_symlink(dir() / "other.json", file);
       }},
      {"a pipe",
       [&](const fs::path& file) {
         // Opened with O_NONBLOCK, a pipe without a writer does not hold up the read; the
         // descriptor is then refused as not a regular file.
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    // Starts each row from an empty directory, since the swaps leave links, pipes and side files
    // behind.
    fs::remove_all(dir());
    put("tokens.json", "the secret", 0644);
    // Counted to prove that the first look succeeded and the hook ran; without it, a refusal made
    // too early would pass for the one being tested.
    int swaps = 0;
    CredentialStore swapping(dir(), [&](const fs::path& file) {
      ++swaps;
      c.swap(file);
    });
    auto got = swapping.read("tokens");
    EXPECT_EQ(swaps, 1) << c.what;
    ASSERT_FALSE(got) << c.what << ": read " << got->value_or("(none)");
    EXPECT_EQ(got.error(), kCredentialReadFailed) << c.what;
    // Nothing the read found was made private on its way out.
    for (const char* left : {"aside.json", "other.json"})
      if (fs::exists(dir() / left)) EXPECT_EQ(file_mode(dir() / left), 0644u) << c.what << " " << left;
    // The status is taken without following links, so a link or a pipe at this name is skipped. It
    // applies to the row where another file was renamed over the credential, whose 0644 must
    // survive.
    if (fs::is_regular_file(fs::symlink_status(dir() / "tokens.json")))
      EXPECT_EQ(file_mode(dir() / "tokens.json"), 0644u) << c.what;
  }
}

// Both operations act on the name and not on what it points to: unlink drops the link, and the
// final rename of a write puts a regular file in its place.
TEST_F(CredentialStoreTest, WriteReplacesALinkAndDeleteRemovesTheLinkOnly) {
  put("target.json", "the target");
  fs::create_symlink(dir() / "target.json", dir() / "tokens.json");
  ASSERT_TRUE(store().remove("tokens"));
  // Looks at the link itself; the plain form of exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "tokens.json")));
  EXPECT_EQ(read_file(dir() / "target.json"), "the target");

  fs::create_symlink(dir() / "target.json", dir() / "tokens.json");
  ASSERT_TRUE(store().write("tokens", "new"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir() / "tokens.json")));
  EXPECT_EQ(read_file(dir() / "tokens.json"), "new");
  EXPECT_EQ(read_file(dir() / "target.json"), "the target");
}

// unlink refuses a directory with an error other than ENOENT, so this is not taken for an absent
// credential.
TEST_F(CredentialStoreTest, DeletingADirectoryFails) {
  fs::create_directories(dir() / "tokens.json");
  auto r = store().remove("tokens");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCredentialDeleteFailed);
}

// A write checks in this order: directory known, secret not empty, directory usable, name valid.
// "Bad Name" breaks the name rule in both calls below, yet the first reports the empty secret.
TEST_F(CredentialStoreTest, ErrorsComeInTheirOrder) {
  // The empty secret is refused before anything is created.
  auto r = store().write("Bad Name", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCredentialEmptySecret);
  EXPECT_FALSE(fs::exists(dir()));
  // An invalid name with a secret still leaves the directory, private.
  r = store().write("Bad Name", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCredentialNameInvalid);
  EXPECT_EQ(file_mode(dir()), 0700u);
  // Spaces and line breaks alone are a secret.
  EXPECT_TRUE(store().write("pending", " \n"));

  // With no data directory known, the three operations give the path error and available() answers
  // false.
  CredentialStore nowhere(std::nullopt);
  EXPECT_EQ(nowhere.read("tokens").error(), kCredentialPathUnavailable);
  EXPECT_EQ(nowhere.write("tokens", "x").error(), kCredentialPathUnavailable);
  EXPECT_EQ(nowhere.remove("tokens").error(), kCredentialPathUnavailable);
  EXPECT_FALSE(nowhere.available());
  EXPECT_EQ(store().read("UP").error(), kCredentialNameInvalid);
  EXPECT_EQ(store().remove("UP").error(), kCredentialNameInvalid);
}

// The old file is removed after a successful write or delete of "tokens"; another name leaves it
// alone.
TEST_F(CredentialStoreTest, OldTokenFileGoesWithTokensOnly) {
  put("access-token", "old");
  ASSERT_TRUE(store().write("pending", "p"));
  EXPECT_TRUE(fs::exists(dir() / "access-token"));
  ASSERT_TRUE(store().write("tokens", "t"));
  EXPECT_FALSE(fs::exists(dir() / "access-token"));
  // Put back so that the delete's own clean-up can be seen.
  put("access-token", "old");
  ASSERT_TRUE(store().remove("tokens"));  // absent credential, still removes the old file
  EXPECT_FALSE(fs::exists(dir() / "access-token"));
}

TEST_F(CredentialStoreTest, AvailabilityIsFalseNeverAnError) {
  EXPECT_TRUE(store().available());
  EXPECT_EQ(file_mode(dir()), 0700u);
  // A file where the directory should be.
  fs::create_directories(home_.path() / "blocked");
  std::ofstream(home_.path() / "blocked" / "file") << "x";
  // The path runs through a regular file, so creating the directory fails: available() turns that
  // into false, while write reports the code.
  CredentialStore blocked(home_.path() / "blocked" / "file" / "sub");
  EXPECT_FALSE(blocked.available());
  auto r = blocked.write("tokens", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCredentialDirUnavailable);
}

// The directory is the user's data directory with the bundle id as its last part, so the two names
// are checked separately.
TEST_F(CredentialStoreTest, ForThisUserUsesTheDataDirectoryAndBundleId) {
  auto s = CredentialStore::for_this_user();
  ASSERT_TRUE(s.dir());
  EXPECT_EQ(s.dir()->parent_path().filename(), "share");
  EXPECT_EQ(s.dir()->filename(), "com.vantrel.desktop");
}

}  // namespace
}  // namespace vevodaz::desktop
