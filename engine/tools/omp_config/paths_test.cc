/*
 * Checks the path functions of the Oh My Pi configuration against a temporary home directory. Each
 * test sets up environment variables, files or the settings override, calls the functions and
 * compares the paths or error texts they return. The override sits in the process-wide settings
 * store, so the fixture clears it after each test to keep it out of the next one.
 */
#include "engine/tools/omp_config/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/settings/store.h"
#include "testing/temp_home.h"

namespace vevodaz::omp_config {
namespace {

namespace fs = std::filesystem;

class OmpPathsTest : public testing::TempHomeTest {
 protected:
  void TearDown() override { settings::SettingsStore::global().write()->omp_config_dir.reset(); }
  fs::path home() const { return home_.path(); }
  // No value unsets the variable, while an empty text sets it to empty. The table needs both: an
  // empty OMP_PROFILE hides PI_PROFILE, an unset one lets it through.
  void env(const char* name, std::optional<std::string> value) {
    if (value) {
      home_.set_env(name, *value);
    } else {
      home_.unset_env(name);
    }
  }
};

TEST_F(OmpPathsTest, AgentDirectoryTable) {
  const fs::path cwd = fs::current_path();
  const fs::path c = home() / ".omp";
  const fs::path work = c / "profiles" / "work" / "agent";
  struct Case {
    std::optional<std::string> omp_profile, pi_profile, config_dir, agent_dir;
    fs::path want;
  };
  // A configuration directory is joined below home even when it starts with a slash, and a named
  // profile beats PI_CODING_AGENT_DIR. With OMP_PROFILE "default" the agent directory counts,
  // unless it is the one of the PI_PROFILE profile; then the default path is expected.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, c / "agent"},
      {{}, {}, "/etc/omp", {}, home() / "etc/omp/agent"},
      {{}, {}, "", {}, c / "agent"},
      {{}, {}, "///", {}, home() / "agent"},
      {"work", {}, {}, "/tmp/x", work},
      {"", "work", {}, work.string(), c / "agent"},
      {" default ", "work", {}, work.string(), c / "agent"},
      {"default", "work", {}, "/tmp/x", "/tmp/x"},
      {{}, "work", {}, "/tmp/x", work},
      {{}, {}, {}, "rel/dir", cwd / "rel/dir"},
      {{}, {}, {}, "", c / "agent"},
      {" work\u3000", {}, {}, {}, work},
  };
  // All four variables are set or unset for each row, so no row inherits a value from the one
  // before.
  for (const auto& t : cases) {
    env("OMP_PROFILE", t.omp_profile);
    env("PI_PROFILE", t.pi_profile);
    env("PI_CONFIG_DIR", t.config_dir);
    env("PI_CODING_AGENT_DIR", t.agent_dir);
    auto got = get_omp_native_agent_dir();
    ASSERT_TRUE(got.has_value()) << t.want << ": " << got.error().to_string();
    EXPECT_EQ(*got, t.want);
  }
}

TEST_F(OmpPathsTest, ProfileNames) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // none: refused
  };
  // The length limit lies between 64 and 65 letters. Reserved device names are refused even with a
  // suffix ("con.dev"), while names that merely begin like one ("console", "com10") pass.
  const std::vector<Case> cases = {
      {"console", "console"}, {"com10", "com10"}, {"my-profile_2.x", "my-profile_2.x"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"Work", {}},           {"con.dev", {}},    {"aux", {}},        {"lpt0", {}}, {"a.", {}},
      {std::string(65, 'a'), {}}, {"a b", {}},   {"a/b", {}},        {".a", {}},  {"\xff", {}},
  };
  for (const auto& c : cases) {
    env("OMP_PROFILE", c.in);
    auto got = get_omp_active_profile();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().to_string().rfind("配置错误: Invalid Oh My Pi profile: ", 0), 0u) << c.in;
    }
  }
  env("OMP_PROFILE", "Work");
  EXPECT_EQ(get_omp_native_agent_dir().error().to_string(), "配置错误: Invalid Oh My Pi profile: Work");
  EXPECT_EQ(get_omp_models_path().error().to_string(), "配置错误: Invalid Oh My Pi profile: Work");
  // Success holding no value stands for the default profile. The match is case-sensitive, so
  // "Default" is refused.
  EXPECT_EQ(normalize_profile(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(normalize_profile(" default ").value(), std::nullopt);
  EXPECT_FALSE(normalize_profile("Default").has_value());
}

TEST_F(OmpPathsTest, ModelsFilePrefersYmlThenYaml) {
  const fs::path agent = home() / ".omp" / "agent";
  // With neither file on disk the answer is models.yml. The .yaml file is written first because it
  // wins only while models.yml is absent.
  EXPECT_EQ(get_omp_models_path().value(), agent / "models.yml");
  home_.write(".omp/agent/models.yaml", "");
  EXPECT_EQ(get_omp_models_path().value(), agent / "models.yaml");
  home_.write(".omp/agent/models.yml", "");
  EXPECT_EQ(get_omp_models_path().value(), agent / "models.yml");
  EXPECT_EQ(get_omp_mcp_path().value(), agent / "mcp.json");
}

TEST_F(OmpPathsTest, OverrideDirectoryHoldsBothFilesAndIgnoresAnInvalidProfile) {
  settings::SettingsStore::global().write()->omp_config_dir = "~/custom";
  // This name fails the profile check, so the successes below show that the override bypasses it.
  env("OMP_PROFILE", "Bad Profile");
  EXPECT_EQ(get_omp_models_path().value(), home() / "custom" / "models.yml");
  EXPECT_EQ(get_omp_mcp_path().value(), home() / "custom" / "mcp.json");
  home_.write("custom/models.yaml", "");
  EXPECT_EQ(get_omp_models_path().value(), home() / "custom" / "models.yaml");
  // The environment's agent directory still answers from the environment.
  EXPECT_FALSE(get_omp_native_agent_dir().has_value());
}

}  // namespace
}  // namespace vevodaz::omp_config
