#include "engine/proxy/sign_in/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <vector>

#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::proxy::providers::sign_in {
namespace {

namespace fs = std::filesystem;

// Restores the process's creation mask when it goes away.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SignInStoreTest : public testing::TempHomeTest {
 protected:
  vevodaz::testing::ManualClock clock_;
};

TEST_F(SignInStoreTest, OwnerOnlyUnderAnyMaskAndNothingLeftBehind) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0477)}) {
    UmaskScope scope(mask);
    const fs::path dir = home_.path() / fmt::format("engine-{:o}", mask) / "deeper";
    const fs::path store = dir / "store.json";
    ASSERT_TRUE(write_owner_only(store, "{\n  \"a\": 1\n}", clock_).has_value()) << mask;
    EXPECT_EQ(vevodaz::testing::read_file(store), "{\n  \"a\": 1\n}");
    EXPECT_EQ(vevodaz::testing::file_mode(store), 0600u) << mask;
    // Replacing keeps the mode and leaves only the store in its folder.
    ASSERT_TRUE(write_owner_only(store, "{}", clock_).has_value());
    EXPECT_EQ(vevodaz::testing::read_file(store), "{}");
    EXPECT_EQ(vevodaz::testing::file_mode(store), 0600u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"store.json"});
  }
}

TEST_F(SignInStoreTest, TemporaryNameAndForeignFileOfThatName) {
  const fs::path store = home_.path() / "engine" / "codex_oauth_auth.json";
  const fs::path temp = temporary_path(store, clock_);
  EXPECT_EQ(temp.filename().string(), "codex_oauth_auth.json.tmp.1704067200000000000");
  EXPECT_EQ(temp.parent_path(), store.parent_path());

  home_.write("engine/codex_oauth_auth.json", "old");
  home_.write("engine/codex_oauth_auth.json.tmp.1704067200000000000", "someone else's");
  auto refused = write_owner_only(store, "new", clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "File exists");
  EXPECT_EQ(vevodaz::testing::read_file(store), "old");
  EXPECT_EQ(vevodaz::testing::read_file(temp), "someone else's");
}

TEST_F(SignInStoreTest, FailedRenameRemovesOurTemporaryFile) {
  // A directory where the store should be: the rename fails after the temporary file was written.
  fs::create_directories(home_.path() / "engine" / "store.json" / "inside");
  auto failed = write_owner_only(home_.path() / "engine" / "store.json", "x", clock_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(names_in(home_.path() / "engine"), std::vector<std::string>{"store.json"});
}

TEST(SignInTextTest, StatusFormAndTime) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(555), "555 <unknown status code>");
  EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"scope", "openid profile"}, {"rt", "a+b/c=&é"}}),
            "grant_type=refresh_token&scope=openid+profile&rt=a%2Bb%2Fc%3D%26%C3%A9");
  EXPECT_EQ(rfc3339_nanos_z(1704067200250, 0), "2024-01-01T00:00:00.250000000Z");
  EXPECT_EQ(rfc3339_nanos_z(-1, 0), "1969-12-31T23:59:59.999000000Z");
  EXPECT_EQ(rfc3339_nanos_z(std::numeric_limits<std::int64_t>::max(), 1704067200000), "2024-01-01T00:00:00.000000000Z");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::sign_in
