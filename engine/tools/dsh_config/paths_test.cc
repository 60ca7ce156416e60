/*
 * Checks path selection against a temporary home directory and error naming against literal paths
 * and texts. The fixture tests create profile files with make() and then compare target_paths(),
 * read_paths(), config_path() and authoritative_index() for the same disk state, because the four
 * must agree on which profile leads. The two plain tests at the end touch no files.
 */
#include "engine/tools/dsh_config/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace vevodaz::dsh_config {
namespace {

namespace fs = std::filesystem;

class DshPathsTest : public testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / ".dsh"; }
  fs::path profile(std::string_view name) const { return dir() / "profiles" / std::string(name) / "cordis.patch.yml"; }
  // write() is given the path relative to the home, hence the conversion. The content is an empty
  // YAML list; selection looks only at whether the file exists.
  void make(std::string_view name) const { home_.write(profile(name).lexically_relative(home_.path()), "[]\n"); }
};

TEST_F(DshPathsTest, WithoutProfilesTheWebFileIsAuthoritative) {
  // web and desktop are listed although neither file exists, and read_paths() still returns the
  // web file, so its result is not empty.
  EXPECT_EQ(target_paths(), (std::vector<fs::path>{profile("web"), profile("desktop")}));
  EXPECT_EQ(config_path(), profile("web"));
  EXPECT_EQ(read_paths(), (std::vector<fs::path>{profile("web")}));
}

TEST_F(DshPathsTest, OnlyHeadlessPresent) {
  make("headless");
  EXPECT_EQ(config_path(), profile("headless"));
  EXPECT_EQ(target_paths(), (std::vector<fs::path>{profile("web"), profile("desktop"), profile("headless")}));
  EXPECT_EQ(read_paths(), (std::vector<fs::path>{profile("headless")}));
  // The targets are web, desktop, headless, so the authoritative headless file sits at index 2 and
  // not at the front.
  EXPECT_EQ(authoritative_index(target_paths()), 2u);
}

TEST_F(DshPathsTest, DesktopFirstWhenWebIsMissingAndEveryExistingTargetIsRead) {
  make("desktop");
  make("acp");
  EXPECT_EQ(config_path(), profile("desktop"));
  EXPECT_EQ(read_paths(), (std::vector<fs::path>{profile("desktop"), profile("acp")}));
  EXPECT_EQ(target_paths(), (std::vector<fs::path>{profile("web"), profile("desktop"), profile("acp")}));
  // The doubled separator and the "." step vanish when paths are split into components, so the
  // second entry matches the desktop file.
  EXPECT_EQ(authoritative_index({profile("acp"), dir() / "profiles//desktop/./cordis.patch.yml"}), 1u);
  // Here 0 is the fallback for a list without the desktop file, not a match on acp.
  EXPECT_EQ(authoritative_index({profile("acp")}), 0u);
}

TEST_F(DshPathsTest, AProfileDirectoryLinkedToAnotherCountsOnce) {
  make("web");
  // The desktop file exists through the link, yet both directories resolve to profiles/web, so
  // only the first spelling is kept.
  fs::create_symlink(dir() / "profiles" / "web", dir() / "profiles" / "desktop");
  EXPECT_EQ(target_paths(), (std::vector<fs::path>{profile("web")}));
  EXPECT_EQ(read_paths(), (std::vector<fs::path>{profile("web")}));
}

TEST_F(DshPathsTest, DshHomeWhenSetAndNotEmpty) {
  // An empty DSH_HOME gives the default directory; a non-empty one is taken as is, relative and
  // with its trailing space.
  home_.set_env("DSH_HOME", "");
  EXPECT_EQ(data_dir(), dir());
  home_.set_env("DSH_HOME", "relative/dsh ");
  EXPECT_EQ(data_dir(), fs::path("relative/dsh "));
  EXPECT_EQ(profile_path("web"), fs::path("relative/dsh /profiles/web/cordis.patch.yml"));
}

TEST(DshPaths, ProfileNames) {
  EXPECT_EQ(profile_name("/h/.dsh/profiles/acp/cordis.patch.yml"), "acp");
  EXPECT_EQ(profile_name("cordis.patch.yml"), "profile");
  EXPECT_EQ(profile_name("/cordis.patch.yml"), "profile");
  EXPECT_EQ(profile_name("/h/\xff\xfe/cordis.patch.yml"), "profile");
}

TEST(DshPaths, OnlyInvalidYamlErrorsGetAPath) {
  std::vector<fs::path> paths = {"/d/.credentials.yaml", "/d/profiles/web/cordis.patch.yml",
                                 "/d/profiles/acp/cordis.patch.yml"};
  std::vector<std::string> texts = {"{bad: [", "- id: ok\n", "- id: a\n  b: c: d\n"};
  AppError invalid = AppError::config("Invalid DeepSeek Harness profile YAML: whatever");
  EXPECT_EQ(name_invalid_profile(invalid, paths, texts).to_string(),
            "配置错误: Invalid DeepSeek Harness profile YAML: illegal map value at line 2 column 7 "
            "(/d/profiles/acp/cordis.patch.yml)");
  for (const AppError& other : {AppError::message("DeepSeek Harness write plan returned 1 file(s) for 3 file(s); "
                                                  "nothing was written"),
                                AppError::concurrency("DeepSeek Harness is saving its configuration; retry shortly"),
                                AppError::io("/d/x", IoError::from_errno(EACCES))}) {
    EXPECT_EQ(name_invalid_profile(other, paths, texts).to_string(), other.to_string());
  }
  // No profile text fails to parse: the error stays as it was.
  EXPECT_EQ(name_invalid_profile(invalid, {paths[1]}, {texts[1]}).to_string(), invalid.to_string());
  EXPECT_EQ(with_profile_path(invalid, "/p/cordis.patch.yml").to_string(),
            "配置错误: Invalid DeepSeek Harness profile YAML: whatever (/p/cordis.patch.yml)");
}

}  // namespace
}  // namespace vevodaz::dsh_config
