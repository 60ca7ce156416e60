#include "engine/commands/config.h"

#include <gtest/gtest.h>

#include "engine/core/app_type.h"
#include "testing/temp_home.h"

namespace vevodaz::commands::config {
namespace {

namespace fs = std::filesystem;

// The only test of this program that reads the process-wide settings, which are loaded once per
// process: every directory override it needs is in the one settings file it writes first.
TEST(AppConfigDir, EveryToolKindAnswersWithItsOwnDirectory) {
  ::vevodaz::testing::TempHome home;
  const fs::path h = home.path();
  home.write(".vantrel/vevodaz/settings.json", R"({"codexConfigDir": "~/my-codex", "ompConfigDir": "~/omp-here"})");
  home.set_env("OMP_PROFILE", "Not Valid");        // the override stands without asking the environment
  home.set_env("PI_CODING_AGENT_DIR", "rel/dir");  // Pi refuses a relative agent directory
  home.set_env("MINIMAX_DATA_DIR", " /mm/ ");
  home.set_env("HERMES_HOME", " /hh ");
  home.set_env("DSH_HOME", "/dd");
  home.set_env("COPILOT_HOME", "/cp");
  home.set_env("WORKBUDDY_CONFIG_DIR", "   ");

  struct Case {
    std::string name;
    std::expected<fs::path, std::string> dir;
  };
  const std::vector<Case> cases = {
      {"claude", h / ".claude"},
      {" Claude_Desktop ", h / ".config/Claude-3p/configLibrary"},
      {"  CODEX \t", h / "my-codex"},
      {"gemini", h / ".gemini"},
      {"GrokBuild", h / ".grok"},
      {"opencode", h / ".config/opencode"},
      {"openclaw", h / ".openclaw"},
      {"hermes", fs::path("/hh")},
      {"pi", std::unexpected(std::string("无效输入: PI_CODING_AGENT_DIR must resolve to an absolute directory: rel/dir"))},
      {"mcode", fs::path("/mm")},
      {"kimi", h / ".kimi-code"},
      {"dsh", fs::path("/dd")},
      {"agy", h / ".gemini/antigravity-cli"},
      {"omp", h / "omp-here"},
      {"copilot", fs::path("/cp")},
      {"WorkBuddy", h / ".workbuddy"},
      {"cursor", std::unexpected(parse_app_type("cursor").error().to_string())},
      {"", std::unexpected(parse_app_type("").error().to_string())},
  };
  for (const auto& c : cases) EXPECT_EQ(app_config_dir(c.name), c.dir) << "'" << c.name << "'";
  EXPECT_EQ(parse_app_type("cursor").error().key(), "unsupported_app");
}

}  // namespace
}  // namespace vevodaz::commands::config
