// The engine bridge through `ToolConfig` in a temporary home: Claude Code, Gemini CLI and Grok
// Build connected and disconnected through the provider service, the step-aside choices, the
// start-up import's once-only marker, and the kinds the bridge does not connect yet.

#include "tool-config/vevodaz.h"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/change_hook.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/provider_service.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/gemini_config.h"
#include "engine/tools/grok_config.h"
#include "testing/temp_home.h"
#include "tool-config/local_route.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using services::provider::ProviderService;
using ::vevodaz::testing::read_file;

boost::json::value vevodaz_json(std::string_view text) { return *formats::json::parse(text); }
std::string vevodaz_compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class BridgeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    ::vevodaz::testing::TempHomeTest::SetUp();
    services::provider::claude_direct::use_manual_time_for_testing();
  }
  void TearDown() override { EXPECT_TRUE(services::provider::claude_direct::settle_claude_tombstones().has_value()); }

  std::unique_ptr<ToolConfig> open(std::vector<NotImported>* not_imported = nullptr) {
    auto opened = ToolConfig::open_here(own::writers());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (!opened) return nullptr;
    if (not_imported) *not_imported = std::move(opened->not_imported);
    return std::move(opened->config);
  }
  static boost::json::object status(ToolConfig& config, std::string_view tool) {
    const boost::json::value all = config.statuses();
    for (const auto& s : all.as_array()) {
      if (s.at("tool").as_string() == tool) return s.as_object();
    }
    return {};
  }
  static std::string state_of(ToolConfig& config, std::string_view tool) {
    return std::string(status(config, tool).at("state").as_string());
  }
  static std::vector<Provider> named(ToolConfig& config, AppType kind, std::string_view name) {
    std::vector<Provider> out;
    auto rows = ProviderService::list(*config.state(), kind);
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& [id, p] : *rows) {
      if (p.name == name) out.push_back(p);
    }
    return out;
  }
  static std::string apply(ToolConfig& config, std::string_view plan) {
    auto r = config.run_apply(vevodaz_json(plan));
    return r ? "ok" : vevodaz_compact(r.error().to_wire());
  }
  static std::string disconnect(ToolConfig& config, std::string_view tool) {
    auto r = config.run_disconnect(tool);
    return r ? "ok" : vevodaz_compact(r.error().to_wire());
  }
  fs::path claude_settings() const { return home_.path() / ".claude/settings.json"; }
};

constexpr std::string_view kUsersClaudeSettings = R"({
  "env": {"ANTHROPIC_BASE_URL": "https://mine.example", "ANTHROPIC_AUTH_TOKEN": "mine-token", "MY_VAR": "1"},
  "permissions": {"allow": ["Bash"]},
  "theme": "dark"
})";

TEST_F(BridgeTest, ClaudeCodeConnectsKeepsTheUsersKeysAndDisconnectGivesThemBack) {
  home_.write(".claude/settings.json", kUsersClaudeSettings);
  std::vector<NotImported> not_imported;
  auto config = open(&not_imported);
  ASSERT_TRUE(config);
  for (const auto& n : not_imported) EXPECT_NE(n.tool, Tool::ClaudeCode) << n.error.to_string();
  const boost::json::value users = vevodaz_json(read_file(claude_settings()).value());

  ASSERT_EQ(apply(*config, R"({"tool":"claude-code","name":"vantrel","baseUrl":"https://api.vantrel.example",
      "apiKey":"sk-one","models":["main-model","fast-model"],"model":"main-model","fastModel":"fast-model",
      "note":"team plan"})"),
            "ok");
  auto written = vevodaz_json(read_file(claude_settings()).value());
  EXPECT_EQ(written.at("env").at("ANTHROPIC_BASE_URL"), "https://api.vantrel.example");
  EXPECT_EQ(written.at("env").at("ANTHROPIC_AUTH_TOKEN"), "sk-one");
  EXPECT_EQ(written.at("env").at("MY_VAR"), "1");
  EXPECT_EQ(written.at("permissions"), users.at("permissions"));
  EXPECT_EQ(written.at("theme"), "dark");
  EXPECT_EQ(vevodaz_compact(status(*config, "claude-code")),
            R"({"tool":"claude-code","installed":true,"state":"connected","inUse":true,"note":"team plan","error":null})");

  // A second import replaces the older "vantrel" provider.
  ASSERT_EQ(apply(*config, R"({"tool":"claude-code","name":"vantrel","baseUrl":"https://api.vantrel.example",
      "apiKey":"sk-two","models":["main-model"],"model":"main-model","note":"second"})"),
            "ok");
  const auto ours = named(*config, AppType::Claude, "vantrel");
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].settings_config.at("env").at("ANTHROPIC_AUTH_TOKEN"), "sk-two");
  EXPECT_EQ(vevodaz_json(read_file(claude_settings()).value()).at("env").at("ANTHROPIC_AUTH_TOKEN"), "sk-two");
  EXPECT_EQ(status(*config, "claude-code").at("note"), "second");

  // Disconnecting hands the tool back to the user's own provider, as it was.
  ASSERT_EQ(disconnect(*config, "claude-code"), "ok");
  EXPECT_EQ(vevodaz_json(read_file(claude_settings()).value()), users);
  EXPECT_EQ(state_of(*config, "claude-code"), "not_connected");
  EXPECT_TRUE(named(*config, AppType::Claude, "vantrel").empty());
}

TEST_F(BridgeTest, GeminiImportStatusAndStepAside) {
  auto config = open();
  ASSERT_TRUE(config);
  ASSERT_EQ(apply(*config, R"({"tool":"gemini","name":"vantrel","baseUrl":"https://g.vantrel.example","apiKey":"gk",
      "models":["gemini-2.5-pro"],"model":"gemini-2.5-pro","note":"g"})"),
            "ok");
  EXPECT_EQ(vevodaz_compact(status(*config, "gemini")),
            R"({"tool":"gemini","installed":true,"state":"connected","inUse":true,"note":"g","error":null})");
  const std::string env = read_file(gemini_config::get_gemini_env_path()).value_or("");
  EXPECT_NE(env.find("GEMINI_API_KEY=gk"), std::string::npos) << env;
  EXPECT_NE(env.find("GOOGLE_GEMINI_BASE_URL=https://g.vantrel.example"), std::string::npos) << env;

  // The seeded official row is the only other provider: it is the one stepped aside to.
  ASSERT_EQ(disconnect(*config, "gemini"), "ok");
  EXPECT_EQ(ProviderService::current(*config->state(), AppType::Gemini).value(), "gemini-official");
  EXPECT_EQ(state_of(*config, "gemini"), "not_connected");

  // With nothing else to switch to, a disconnect is refused and deletes nothing.
  ASSERT_EQ(apply(*config, R"({"tool":"gemini","name":"vantrel","baseUrl":"https://g.vantrel.example","apiKey":"gk"})"),
            "ok");
  ASSERT_TRUE(config->state()->db->delete_provider(AppType::Gemini, "gemini-official").has_value());
  EXPECT_EQ(disconnect(*config, "gemini"),
            R"({"code":"nothing_to_switch_to","message":"Gemini uses this provider and has no other to switch to"})");
  EXPECT_EQ(named(*config, AppType::Gemini, "vantrel").size(), 1u);
  EXPECT_EQ(state_of(*config, "gemini"), "connected");
}

constexpr std::string_view kGeminiPlan = R"({"tool":"gemini","name":"vantrel","baseUrl":"https://g.vantrel.example",
    "apiKey":"gk","models":["gemini-2.5-pro"],"model":"gemini-2.5-pro"})";

// Connecting takes the provider's variables out of the user's .env; disconnecting gives the file
// back as the user wrote it: every line in its place, with its "export", its spacing, its quotes
// and its own line end. The cases run one after the other, each connected from the one before's
// disconnect.
TEST_F(BridgeTest, GeminiDisconnectGivesTheUsersEnvBackByteForByte) {
  const std::string_view shapes[] = {
      // An export line in the middle.
      "# my keys\nGEMINI_API_KEY=mine\nexport GOOGLE_CLOUD_PROJECT=my-proj\nEDITOR=vim\n",
      // CR LF, the provider's line first.
      "export GOOGLE_CLOUD_PROJECT=my-proj\r\nGEMINI_API_KEY=mine\r\nEDITOR=vim\r\n",
      // The provider's line last, without a final line end.
      "EDITOR=vim\nGEMINI_API_KEY=mine\nexport GOOGLE_CLOUD_PROJECT=my-proj",
      // Both line ends, indents, spaces around "=", quotes, a key set twice, a comment last.
      "GEMINI_API_KEY=old\r\nEDITOR=vim\n  export GOOGLE_CLOUD_LOCATION = us-central1  \r\n"
      "GOOGLE_CLOUD_PROJECT=\"my proj\"\nGEMINI_API_KEY='mine'\r\n# end",
      // Only keys the provider also sets.
      "GEMINI_API_KEY=mine\r\nGEMINI_MODEL=gemini-2.5-flash\r\n",
  };
  const fs::path env = gemini_config::get_gemini_env_path();
  home_.write(".gemini/.env", shapes[0]);
  auto config = open();
  ASSERT_TRUE(config);
  for (std::string_view original : shapes) {
    SCOPED_TRACE(original);
    home_.write(".gemini/.env", original);
    ASSERT_EQ(apply(*config, kGeminiPlan), "ok");
    const std::string connected = read_file(env).value_or("");
    EXPECT_NE(connected.find("GEMINI_API_KEY=gk"), std::string::npos) << connected;
    EXPECT_EQ(connected.find("my-proj"), std::string::npos) << connected;
    ASSERT_EQ(disconnect(*config, "gemini"), "ok");
    EXPECT_EQ(read_file(env).value_or("<absent>"), original);
    EXPECT_EQ(ProviderService::current(*config->state(), AppType::Gemini).value(), "default");
  }
}

// What the user changed while connected is never undone by the lines kept from before: a disconnect
// after a hand edit, or after the user's own provider was edited, writes the values of now.
TEST_F(BridgeTest, GeminiDisconnectNeverBringsBackOlderValues) {
  const std::string original = "GEMINI_API_KEY=mine\nexport GOOGLE_CLOUD_PROJECT=my-proj\nEDITOR=vim\n";
  const fs::path env = gemini_config::get_gemini_env_path();
  home_.write(".gemini/.env", original);
  auto config = open();
  ASSERT_TRUE(config);

  // A line of the user's own changed by hand while connected.
  ASSERT_EQ(apply(*config, kGeminiPlan), "ok");
  std::string text = read_file(env).value();
  text.replace(text.find("EDITOR=vim"), 10, "EDITOR=emacs");
  home_.write(".gemini/.env", text);
  ASSERT_EQ(disconnect(*config, "gemini"), "ok");
  const std::string after_edit = read_file(env).value();
  EXPECT_EQ(after_edit, "GEMINI_API_KEY=mine\nEDITOR=emacs\nGOOGLE_CLOUD_PROJECT=my-proj\n");

  // The next connection keeps the file as it is then. The copy from the first one reads the same
  // (the same values) and must not take its place.
  const std::string rearranged = "export GOOGLE_CLOUD_PROJECT=my-proj\nEDITOR=vim\n  GEMINI_API_KEY = mine\n";
  home_.write(".gemini/.env", rearranged);
  ASSERT_EQ(apply(*config, kGeminiPlan), "ok");
  ASSERT_EQ(disconnect(*config, "gemini"), "ok");
  EXPECT_EQ(read_file(env).value(), rearranged);

  // The user's own provider changed in the app while connected: its value is the one written.
  home_.write(".gemini/.env", original);
  ASSERT_EQ(apply(*config, kGeminiPlan), "ok");
  auto rows = ProviderService::list(*config->state(), AppType::Gemini).value();
  Provider mine = *rows.find("default");
  mine.settings_config.at("env").as_object()["GOOGLE_CLOUD_PROJECT"] = "other-proj";
  ASSERT_TRUE(ProviderService::update(*config->state(), AppType::Gemini, std::nullopt, mine).value());
  ASSERT_EQ(disconnect(*config, "gemini"), "ok");
  EXPECT_EQ(read_file(env).value(), "GEMINI_API_KEY=mine\nEDITOR=vim\nGOOGLE_CLOUD_PROJECT=other-proj\n");
}

// An import the tool's own file refuses stores nothing: no "vantrel" row is left behind to make the
// tool read as connected, and the file keeps its bytes.
TEST_F(BridgeTest, ARefusedImportLeavesNoProviderAndTheToolNotConnected) {
  struct Case {
    std::string_view tool;
    AppType kind;
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {"claude-code", AppType::Claude, ".claude/settings.json", "{\"env\": {},}\n"},
      {"gemini", AppType::Gemini, ".gemini/settings.json", "// mine\n{\"ui\": {\"theme\": \"dark\"},}\n"},
  };
  for (const auto& c : cases) home_.write(c.file, c.text);
  auto config = open();
  ASSERT_TRUE(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string refused = apply(*config, fmt::format(R"({{"tool":"{}","name":"vantrel","baseUrl":"https://api.vantrel.example",
        "apiKey":"sk-one","models":["m"],"model":"m","note":"team plan"}})", c.tool));
    EXPECT_NE(refused.find("Nothing was written"), std::string::npos) << refused;
    EXPECT_TRUE(named(*config, c.kind, "vantrel").empty());
    EXPECT_EQ(vevodaz_compact(status(*config, c.tool)),
              fmt::format(R"({{"tool":"{}","installed":true,"state":"not_connected","inUse":false,"note":null,"error":null}})",
                          c.tool));
    EXPECT_EQ(read_file(home_.path() / c.file).value(), c.text);
  }
}

TEST_F(BridgeTest, StepAsideChoosesDefaultThenTheUsersOwnThenOfficial) {
  auto config = open();
  ASSERT_TRUE(config);
  const AppState& state = *config->state();
  auto& db = *state.db;
  auto save = [&](std::string id, std::optional<std::string> category) {
    Provider p;
    p.id = std::move(id);
    p.name = p.id;
    p.category = std::move(category);
    p.settings_config = vevodaz_json(R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"https://x.example"}})");
    ASSERT_TRUE(db.save_provider(AppType::Gemini, p).has_value());
  };
  ASSERT_TRUE(db.delete_provider(AppType::Gemini, "gemini-official").has_value());
  save("ours", std::nullopt);
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> others;
    std::string chosen;
  };
  const Case cases[] = {
      {{{"official-a", "official"}, {"mine", "custom"}, {"default", "custom"}}, "default"},
      {{{"official-a", "official"}, {"mine", std::nullopt}}, "mine"},
      {{{"official-a", "official"}, {"official-b", "official"}}, "official-a"},
  };
  for (const Case& c : cases) {
    for (const auto& [id, category] : c.others) save(id, category);
    ASSERT_TRUE(ProviderService::switch_provider(state, AppType::Gemini, "ours").has_value());
    ASSERT_TRUE(bridge::step_aside(state, Tool::Gemini, AppType::Gemini, {"ours"}).has_value()) << c.chosen;
    EXPECT_EQ(ProviderService::current(state, AppType::Gemini).value(), c.chosen);
    // Stepping aside when the tool does not use ours changes nothing.
    ASSERT_TRUE(bridge::step_aside(state, Tool::Gemini, AppType::Gemini, {"ours"}).has_value());
    EXPECT_EQ(ProviderService::current(state, AppType::Gemini).value(), c.chosen);
    ASSERT_TRUE(ProviderService::switch_provider(state, AppType::Gemini, "ours").has_value());
    for (const auto& [id, category] : c.others) ASSERT_TRUE(db.delete_provider(AppType::Gemini, id).has_value());
  }
}

TEST_F(BridgeTest, GrokBuildTakesThePlansContextSize) {
  auto config = open();
  ASSERT_TRUE(config);
  ASSERT_EQ(apply(*config, R"({"tool":"grok-build","name":"vantrel","baseUrl":"https://x.vantrel.example/v1",
      "apiKey":"xk","models":["grok-4"],"model":"grok-4","contextWindows":{"grok-4":256000}})"),
            "ok");
  const auto ours = named(*config, AppType::GrokBuild, "vantrel");
  ASSERT_EQ(ours.size(), 1u);
  const std::string text(ours[0].settings_config.at("config").as_string());
  EXPECT_NE(text.find("\ncontext_window = 256000\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("500000"), std::string::npos) << text;
  const std::string live = read_file(grok_config::get_grok_config_path()).value_or("");
  EXPECT_NE(live.find("context_window = 256000"), std::string::npos) << live;
  EXPECT_EQ(state_of(*config, "grok-build"), "connected");
  EXPECT_TRUE(status(*config, "grok-build").at("inUse").as_bool());
}

// The status reads the tool's own files back: once the user points the tool elsewhere by hand (or
// takes our entry out of its catalog), our connection is still there but no longer in use.
TEST_F(BridgeTest, AToolPointedElsewhereByHandIsNotInUse) {
  struct Case {
    std::string_view tool;
    std::string plan;
    fs::path file;
    std::string ours;       // a text of ours in the file
    std::string elsewhere;  // what the user put in its place
  };
  const std::string base = R"("name":"vantrel","apiKey":"sk-one","models":["m-1"],"model":"m-1")";
  const Case cases[] = {
      {"claude-code", R"({"tool":"claude-code","baseUrl":"https://c.vantrel.example",)" + base + "}",
       home_.path() / ".claude/settings.json", "https://c.vantrel.example", "https://mine.example"},
      {"gemini", R"({"tool":"gemini","baseUrl":"https://g.vantrel.example",)" + base + "}",
       gemini_config::get_gemini_env_path(), "GEMINI_API_KEY=sk-one", "GEMINI_API_KEY=mine"},
      {"grok-build", R"({"tool":"grok-build","baseUrl":"https://x.vantrel.example/v1",)" + base + "}",
       grok_config::get_grok_config_path(), "https://x.vantrel.example/v1", "https://mine.example/v1"},
      {"kimi-code", R"({"tool":"kimi-code","baseUrl":"https://k.vantrel.example/v1",)" + base + "}",
       home_.path() / ".kimi-code/config.toml", "[providers.vantrel-", "[providers.mine-"},
      {"claude-desktop",
       R"({"tool":"claude-desktop","name":"vantrel","baseUrl":"https://d.vantrel.example","apiKey":"sk-one",
           "models":["claude-sonnet-4-5"],"model":"claude-sonnet-4-5"})",
       claude_desktop_config::current_platform_paths().value().profile, "https://d.vantrel.example",
       "https://mine.example"},
      {"copilot-cli", R"({"tool":"copilot-cli","baseUrl":"https://p.vantrel.example/v1",)" + base + "}",
       home_.path() / ".copilot/providers.json", "\"name\": \"vantrel\"", "\"name\": \"mine\""},
  };
  auto config = open();
  ASSERT_TRUE(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ASSERT_EQ(apply(*config, c.plan), "ok");
    EXPECT_TRUE(status(*config, c.tool).at("inUse").as_bool()) << vevodaz_compact(status(*config, c.tool));

    std::string text = read_file(c.file).value_or("");
    const auto at = text.find(c.ours);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, c.ours.size(), c.elsewhere);
    home_.write(fs::relative(c.file, home_.path()).string(), text);
    const boost::json::object after = status(*config, c.tool);
    EXPECT_EQ(after.at("state"), "connected") << vevodaz_compact(after);
    EXPECT_EQ(after.at("inUse"), false) << vevodaz_compact(after);
  }
}

TEST(GrokContextTest, OnlyTheContextWindowKeyIsReplaced) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"[model.a]\ncontext_window = 500000\n", "[model.a]\ncontext_window = 7\n"},
      {"[model.a]\r\n  context_window=1 # old\r\nname = \"a\"", "[model.a]\ncontext_window = 7\nname = \"a\"\n"},
      // Another key that begins with the same letters stays, so the file keeps parsing.
      {"context_windows = [1, 2]\ncontext_window = 1\n", "context_windows = [1, 2]\ncontext_window = 7\n"},
      {"context_window_extra = 3\n", "context_window_extra = 3\n"},
      {"name = \"x\"", "name = \"x\"\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge::with_context_window(c.text, 7), c.expected) << c.text;
}

TEST(ImportRequestTest, FieldsPerKind) {
  ProviderSpec spec;
  spec.name = "vantrel";
  spec.base_url = "https://h.example/v1//";
  spec.api_key = "sk";
  spec.models = {"a", "b"};
  spec.model = "a";
  spec.fast_model = "b";
  spec.note = "n";

  auto claude = bridge::import_request(AppType::Claude, spec, true).value();
  EXPECT_EQ(claude.app, "claude");
  EXPECT_EQ(claude.model, std::nullopt);  // the line-up sets the models
  EXPECT_EQ(claude.haiku_model, "b");
  EXPECT_EQ(claude.endpoint, "https://h.example/v1//");
  EXPECT_EQ(claude.api_key, "sk");
  EXPECT_EQ(claude.notes, R"({"note":"n","before":null})");
  EXPECT_EQ(claude.enabled, true);
  EXPECT_EQ(claude.config, std::nullopt);

  auto desktop = bridge::import_request(AppType::ClaudeDesktop, spec, false).value();
  EXPECT_EQ(desktop.model, std::nullopt);
  EXPECT_EQ(desktop.haiku_model, std::nullopt);
  EXPECT_EQ(desktop.enabled, false);

  auto codex = bridge::import_request(AppType::Codex, spec, true).value();
  EXPECT_EQ(codex.model, "a");
  ASSERT_TRUE(codex.config.has_value());
  auto decoded = formats::text::base64_decode(*codex.config, formats::text::Base64Alphabet::kStandard,
                                              formats::text::Base64Padding::kRequired);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, R"({"config":"model_provider = \"custom\"\n"})");

  auto workbuddy = bridge::import_request(AppType::WorkBuddy, spec, true).value();
  EXPECT_EQ(workbuddy.endpoint, "https://h.example/v1/chat/completions");
  EXPECT_EQ(workbuddy.model, "a");

  spec.models.clear();
  spec.note.reset();
  auto plain = bridge::import_request(AppType::Claude, spec, true).value();
  EXPECT_EQ(plain.model, "a");
  EXPECT_EQ(plain.notes, R"({"note":null,"before":null})");
}

TEST_F(BridgeTest, TheStartUpImportRunsOnceTheFirstTimeAKindIsBridged) {
  // A database a previous build opened: official rows seeded, Claude Code not bridged then.
  {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->init_default_official_providers().has_value());
  }
  home_.write(".claude/settings.json", kUsersClaudeSettings);
  std::vector<NotImported> not_imported;
  auto config = open(&not_imported);
  ASSERT_TRUE(config);
  for (const auto& n : not_imported) EXPECT_NE(n.tool, Tool::ClaudeCode) << n.error.to_string();
  // The user's own settings became "default", the provider a disconnect gives back.
  auto rows = ProviderService::list(*config->state(), AppType::Claude).value();
  ASSERT_NE(rows.find("default"), nullptr);
  EXPECT_EQ(rows.find("default")->settings_config.at("env").at("MY_VAR"), "1");
  EXPECT_EQ(ProviderService::current(*config->state(), AppType::Claude).value(), "default");
  EXPECT_EQ(config->state()->db->get_setting(bridge::startup_import_marker(AppType::Claude)).value(), "1");
  config.reset();

  // A failed first import also counts: Gemini CLI's files were missing, and a later opening does
  // not try again while rows exist.
  ASSERT_TRUE(config == nullptr);
  home_.write(".gemini/.env", "GEMINI_API_KEY=later\n");
  not_imported.clear();
  config = open(&not_imported);
  ASSERT_TRUE(config);
  EXPECT_TRUE(not_imported.empty());
  EXPECT_EQ(ProviderService::list(*config->state(), AppType::Gemini).value().find("default"), nullptr);
}

TEST_F(BridgeTest, AFreshHomeReportsTheMissingFilesAndStillOpens) {
  std::vector<NotImported> not_imported;
  auto config = open(&not_imported);
  ASSERT_TRUE(config);
  std::vector<Tool> tools;
  for (const auto& n : not_imported) tools.push_back(n.tool);
  // None of the bridged tools has files here; only the bridged kinds are asked.
  EXPECT_EQ(tools, (std::vector<Tool>{Tool::ClaudeCode, Tool::Codex, Tool::Gemini, Tool::GrokBuild}));
  // The second opening asks nobody: every bridged kind has rows and its marker.
  not_imported.clear();
  config.reset();
  config = open(&not_imported);
  EXPECT_TRUE(not_imported.empty());
}

TEST_F(BridgeTest, KindsNotBridgedYetAnswerAsBefore) {
  // A bridge that leaves Codex out, over the state of an ordinary opening.
  auto opened = open();
  ASSERT_TRUE(opened);
  auto reopened = ToolConfig::open_with_bridge(
      opened->state(), own::writers(), InstallInputs::system(),
      engine_bridge(opened->state(), pending_local_route(),
                    static_cast<AppTypeMask>(kBridgedKinds & ~app_type_bit(AppType::Codex))));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto config = std::move(reopened->config);
  struct Case {
    std::string_view plan;
    std::string_view wire;
  };
  const Case cases[] = {
      {R"({"tool":"codex","name":"vantrel","baseUrl":"u","apiKey":"k","model":"m"})",
       R"({"code":"tool_unsupported","message":"Codex has no writer yet"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(*config, c.plan), c.wire) << c.plan;
  EXPECT_EQ(disconnect(*config, "codex"), R"({"code":"tool_unsupported","message":"Codex has no writer yet"})");

  // Their status comes from the stored rows, even with the tool's module missing.
  Provider p;
  p.id = "v1";
  p.name = "vantrel";
  p.notes = Stored{"stored", {}}.text();
  p.settings_config = boost::json::object();
  ASSERT_TRUE(config->state()->db->save_provider(AppType::Codex, p).has_value());
  EXPECT_EQ(vevodaz_compact(status(*config, "codex")),
            R"({"tool":"codex","installed":false,"state":"connected","inUse":false,"note":"stored","error":null})");
  EXPECT_EQ(state_of(*config, "open-code"), "not_connected");
}

TEST_F(BridgeTest, AStatusReadWritesNothing) {
  home_.write(".claude/settings.json", kUsersClaudeSettings);
  auto config = open();
  ASSERT_TRUE(config);
  ASSERT_EQ(apply(*config, R"({"tool":"claude-code","name":"vantrel","baseUrl":"https://a.example","apiKey":"k"})"), "ok");
  ASSERT_EQ(apply(*config, R"({"tool":"gemini","name":"vantrel","baseUrl":"https://a.example","apiKey":"k"})"), "ok");

  auto queue = std::make_shared<database::auto_sync::ChangeQueue>(64);
  ASSERT_TRUE(database::webdav_auto_sync::STATE.set_sender(queue));
  const std::vector<fs::path> files = {claude_settings(), gemini_config::get_gemini_env_path(),
                                       home_.path() / ".vantrel/vevodaz/vevodaz.db"};
  std::vector<fs::file_time_type> times;
  for (const auto& f : files) times.push_back(fs::last_write_time(f));
  for (int i = 0; i < 3; ++i) (void)config->statuses();
  EXPECT_EQ(queue->try_receive(), std::nullopt);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(fs::last_write_time(files[i]), times[i]) << files[i];
}

}  // namespace
}  // namespace vevodaz::tool_config
