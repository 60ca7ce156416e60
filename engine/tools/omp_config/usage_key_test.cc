/*
 * Checks how a usage key is resolved from the environment and the ".env" files in a temporary home
 * directory, and how the URL and key are read from provider settings. The tests give each file a
 * different value for VZ_OMP_KEY, so the returned text tells which source answered. The fixture
 * unsets that variable before each test and clears the process-wide override afterwards.
 */
#include "engine/tools/omp_config/usage_key.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "engine/core/provider.h"
#include "engine/settings/store.h"
#include "engine/tools/usage_credentials.h"
#include "testing/temp_home.h"

namespace vevodaz::omp_config {
namespace {

class OmpUsageKeyTest : public testing::TempHomeTest {
 protected:
  void SetUp() override { home_.unset_env("VZ_OMP_KEY"); }
  void TearDown() override { settings::SettingsStore::global().write()->omp_config_dir.reset(); }
  std::string key() const { return resolve_usage_api_key("VZ_OMP_KEY"); }
};

TEST_F(OmpUsageKeyTest, CommandsAndLiteralsAreNeverResolved) {
  // The file assigns a value to "sk-literal" too, so getting the literal back proves that the
  // files are not searched for a text that is no variable name.
  home_.write(".env", "VZ_OMP_KEY=home\nsk-literal=x\n");
  EXPECT_EQ(resolve_usage_api_key("!cat ~/.key"), "");
  EXPECT_EQ(resolve_usage_api_key("sk-literal"), "sk-literal");  // not a variable name
  EXPECT_EQ(resolve_usage_api_key(""), "");
  EXPECT_EQ(resolve_usage_api_key("VZ_OMP_UNDEFINED"), "VZ_OMP_UNDEFINED");
}

TEST_F(OmpUsageKeyTest, EnvironmentWinsUnlessEmpty) {
  home_.write(".env", "VZ_OMP_KEY=home\n");
  home_.set_env("VZ_OMP_KEY", "from-env");
  EXPECT_EQ(key(), "from-env");
  // A variable that is set but empty does not stop the search, so the home file answers.
  home_.set_env("VZ_OMP_KEY", "");
  EXPECT_EQ(key(), "home");
}

TEST_F(OmpUsageKeyTest, EnvFileLines) {
  struct Case {
    std::string file, want;
  };
  // Each text becomes the agent directory's file. The home file below holds "home", so that result
  // means the agent file gave no usable value, as with a name in the wrong case or a longer name.
  const std::vector<Case> cases = {
      {"VZ_OMP_KEY=a\nVZ_OMP_KEY=b\n", "b"},
      {"export VZ_OMP_KEY=exported\n", "exported"},
      {"VZ_OMP_KEY = \"in # quotes \" # c\r\n", "in # quotes "},
      {"VZ_OMP_KEY=plain # comment\n", "plain"},
      {"VZ_OMP_KEY='open quote\n", "open quote"},
      {"VZ_OMP_KEY=`tick`tail\n", "tick"},
      {"vz_omp_key=lower\nVZ_OMP_KEYX=other\n", "home"},
      {"VZ_OMP_KEY=early\nVZ_OMP_KEY=\n", "home"},  // the last assignment is empty: next file
      {"VZ_OMP_KEY\nVZ_OMP_KEY=last-line", "last-line"},
  };
  home_.write(".env", "VZ_OMP_KEY=home\n");
  for (const auto& c : cases) {
    home_.write(".omp/agent/.env", c.file);
    EXPECT_EQ(key(), c.want) << c.file;
  }
}

// Files are added from the lowest priority to the highest, so each new one takes over from the
// last.
TEST_F(OmpUsageKeyTest, CandidateOrder) {
  home_.write(".env", "VZ_OMP_KEY=home\n");
  EXPECT_EQ(key(), "home");
  home_.write(".omp/.env", "VZ_OMP_KEY=config\n");
  EXPECT_EQ(key(), "config");
  home_.write(".omp/agent/.env", "VZ_OMP_KEY=agent\n");
  EXPECT_EQ(key(), "agent");

  // The profile moves both directory candidates below ".omp/profiles/work", so the files written
  // above for the default profile no longer count and the home file answers.
  home_.set_env("OMP_PROFILE", "work");
  EXPECT_EQ(key(), "home");
  home_.write(".omp/profiles/work/.env", "VZ_OMP_KEY=profile\n");
  EXPECT_EQ(key(), "profile");
  home_.write(".omp/profiles/work/agent/.env", "VZ_OMP_KEY=profile-agent\n");
  EXPECT_EQ(key(), "profile-agent");

  // An invalid profile leaves out both candidates that need it.
  home_.set_env("OMP_PROFILE", "Work");
  EXPECT_EQ(key(), "home");

  // An oversized or non-UTF-8 file is passed over.
  home_.set_env("OMP_PROFILE", "");
  // The assignment line takes 15 bytes, so with 1048576 more the file is 15 bytes over 1 MiB. Its
  // valid assignment must not be used.
  home_.write(".omp/agent/.env", "VZ_OMP_KEY=big\n" + std::string(1048576, '#'));
  EXPECT_EQ(key(), "config");
  // The byte 0xff occurs nowhere in valid UTF-8, so the whole file is refused, not just this line.
  home_.write(".omp/agent/.env", "VZ_OMP_KEY=\xff\n");
  EXPECT_EQ(key(), "config");
}

TEST_F(OmpUsageKeyTest, OverrideDirectoryIsTheFirstCandidate) {
  home_.write(".env", "VZ_OMP_KEY=home\n");
  home_.write(".omp/.env", "VZ_OMP_KEY=config\n");
  home_.write(".omp/agent/.env", "VZ_OMP_KEY=agent\n");
  home_.write("custom/.env", "VZ_OMP_KEY=override\n");
  settings::SettingsStore::global().write()->omp_config_dir = "~/custom";
  EXPECT_EQ(key(), "override");
  // The agent directory's file is no candidate then; the configuration directory's still is.
  home_.write("custom/.env", "OTHER=1\n");
  EXPECT_EQ(key(), "config");
}

TEST_F(OmpUsageKeyTest, UsageCredentials) {
  home_.write(".omp/agent/.env", "VZ_OMP_KEY=resolved\n");
  auto creds = usage_credentials(boost::json::parse(R"({"baseUrl":"https://u/","apiKey":"VZ_OMP_KEY"})"));
  EXPECT_EQ(creds, (std::pair<std::string, std::string>{"https://u/", "resolved"}));
  // A numeric `apiKey` counts as absent and gives the empty key, while the URL falls back to the
  // first model that has one.
  creds = usage_credentials(boost::json::parse(R"({"apiKey":5,"models":[{"baseUrl":"m"}]})"));
  EXPECT_EQ(creds, (std::pair<std::string, std::string>{"m", ""}));
  creds = usage_credentials(boost::json::parse("[]"));
  EXPECT_EQ(creds, (std::pair<std::string, std::string>{"", ""}));

  // The provider record reaches this reader once the tool layer's readers are installed.
  tools::install_usage_credential_readers();
  Provider p{.id = "p", .settings_config = boost::json::parse(R"({"baseUrl":"https://u/","apiKey":"VZ_OMP_KEY"})")};
  // The URL comes back without its final slash here, whereas usage_credentials above returned it
  // unchanged.
  EXPECT_EQ(p.resolve_usage_credentials(AppType::Omp, nullptr),
            (std::pair<std::string, std::string>{"https://u", "resolved"}));
}

}  // namespace
}  // namespace vevodaz::omp_config
