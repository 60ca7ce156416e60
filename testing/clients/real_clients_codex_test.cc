// Codex itself (pinned in package.json here, installed by scripts/setup) reads a config.toml and
// model catalog we projected and planned, is pointed at a loopback fake of the Responses API, run
// once, and must send our key to our base URL and print the fake's answer. A Codex the user already
// runs is also connected through the page's import (`ToolConfig`), and disconnected again.
//
// Codex is also taken into proxy mode over a native Responses provider: the proxy forwards its
// native requests unchanged (and fills in a call's arguments the provider sent only as deltas);
// and over a Chat Completions and an Anthropic Messages provider: the proxy translates its
// requests. Through the proxy Codex also waits out an upstream's 429 and its retry-after.
//
// The program runs in a loopback-only network namespace of its own (real_clients_support.cc).
#include <atomic>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/live/project/codex.h"
#include "engine/mode/controller/controller.h"
#include "engine/tools/codex_config/catalog_official.h"
#include "engine/tools/codex_config/catalog_plan.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

#include "testing/clients/real_clients_support.h"

namespace vevodaz::real_clients {
namespace {

// ---- Codex ------------------------------------------------------------------------------------

struct CodexCase {
  std::string id;              // the test's name
  codex_config::CodexCatalogToolProfile profile;
  std::string model;           // the model Codex is told to use
  std::string catalog;         // the provider's "modelCatalog"
  std::string catalog_base;    // the base URL the catalog is planned for; empty: the fake's
  std::string must_send;       // a text the request must carry
};

void PrintTo(const CodexCase& c, std::ostream* os) { *os << c.id; }

// One Codex run per case, each with its own time budget.
class RealCodexTest : public RealClientsTest, public ::testing::WithParamInterface<CodexCase> {};

// Codex reads a config.toml whose provider table our projection made and whose
// "model_catalog_json" names a catalog our planner made, sends one prompt to the fake and prints
// its answer. Official rows come from the pinned Codex itself.
TEST_P(RealCodexTest, UsesTheConfigAndCatalogWePlanned) {
  const CodexCase& c = GetParam();
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  codex_config::CodexOfficialModelsCache cache;
  const codex_config::CodexOfficialRowsSource official = [&] {
    codex_config::BundledModelsOptions options;
    options.login_shell_path = std::optional<std::string>();
    return codex_config::codex_openai_official_models(cache, codex_config::codex_cli_stamp(options),
                                                      [&] { return codex_config::load_codex_bundled_models(options); });
  };
  const auto official_rows = official();
  ASSERT_NE(codex_config::find_codex_official_model("gpt-5.5", official_rows), nullptr);
  ASSERT_TRUE(cache.rows.has_value()) << "the pinned Codex did not give its model list";

  FakeHttpServer upstream(responses);
  const std::string fake_base = upstream.base_url() + "/v1";
  const auto provider_config = [&](const std::string& base) {
    return "model = \"" + c.model + "\"\nmodel_provider = \"vantrel\"\n\n[model_providers.vantrel]\nname = \"vantrel\"\n"
           "base_url = \"" + base + "\"\nwire_api = \"responses\"\n";
  };
  auto catalog_settings = formats::json::parse(c.catalog);
  ASSERT_TRUE(catalog_settings.has_value());
  boost::json::object settings{{"auth", boost::json::object{{"OPENAI_API_KEY", "sk-vantrel-codex"}}},
                               {"config", provider_config(fake_base)},
                               {"modelCatalog", *catalog_settings}};
  auto projection = live::project::CodexProjection::of({settings, false, false});
  ASSERT_TRUE(projection.has_value()) << projection.error().to_string();

  // The catalog is planned from the projection of the same provider at its planned base URL.
  boost::json::object planned_for = settings;
  planned_for["config"] = provider_config(c.catalog_base.empty() ? fake_base : c.catalog_base);
  auto planned_projection = live::project::CodexProjection::of({planned_for, false, false});
  ASSERT_TRUE(planned_projection.has_value());
  auto catalog = codex_config::plan_codex_model_catalog(planned_for, planned_projection->catalog_input_text(),
                                                        c.profile, official);
  ASSERT_TRUE(catalog.has_value() && catalog->has_value());
  auto catalog_text = formats::json::write_pretty(**catalog);
  ASSERT_TRUE(catalog_text.has_value());
  const fs::path catalog_path = home_.write(".codex/vantrel-model-catalog.json", *catalog_text);

  // config.toml: the projected model keys, the route as the provider "custom", and our catalog.
  auto doc = formats::tomldoc::Document::parse("");
  ASSERT_TRUE(doc.has_value());
  for (const auto& [key, value] : projection->model_keys) ASSERT_TRUE(doc->set({key}, value).has_value());
  ASSERT_TRUE(doc->set({"model_catalog_json"}, formats::tomldoc::Item::string(catalog_path.string())).has_value());
  const auto* custom = std::get_if<live::project::ProviderRoute::Custom>(&projection->route.value);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->auth, live::project::CustomAuth::BearerToken);
  ASSERT_TRUE(doc->set({"model_provider"}, formats::tomldoc::Item::string("custom")).has_value());
  ASSERT_TRUE(doc->set({"model_providers", "custom"}, custom->table).has_value());
  home_.write(".codex/config.toml", doc->render());
  EXPECT_TRUE(live::project::live_catalog_is_ours(doc->render()));

  const ToolRun run = run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_ours = false;
  for (const auto& req : upstream.requests()) {
    if (req.target != "/v1/responses" ||
        req.header("authorization") != std::optional<std::string>("Bearer sk-vantrel-codex")) {
      continue;
    }
    auto body = formats::json::parse(req.body);
    ASSERT_TRUE(body.has_value() && body->is_object());
    EXPECT_EQ(body->at("model"), boost::json::value(c.model));
    if (!c.must_send.empty()) EXPECT_NE(req.body.find(c.must_send), std::string::npos) << "the request lacks it";
    saw_ours = true;
  }
  EXPECT_TRUE(saw_ours) << "the fake saw " << upstream.requests().size() << " requests, none with our key";
}

const CodexCase kCodexCases[] = {
    {"ClassicTemplateOfficialRow", codex_config::CodexCatalogToolProfile::Classic, "gpt-5.5",
     R"({"models": [{"model": "gpt-5.5", "displayName": "GPT-5.5 via vantrel"}, {"model": "glm-4.6"}]})", "", ""},
    {"NativeTemplateEntryInstructions", codex_config::CodexCatalogToolProfile::Native, "glm-4.6",
     R"({"models": [{"model": "glm-4.6", "baseInstructions": "Vantrel entry instructions 4412: answer briefly.",
         "reasoningLevels": ["none", "high"]}]})",
     "", "Vantrel entry instructions 4412: answer briefly."},
    {"DeepSeekRows", codex_config::CodexCatalogToolProfile::Native, "deepseek-v4-pro",
     R"({"models": [{"model": "deepseek-v4-pro"}, {"model": "deepseek-flash"}]})", "https://api.deepseek.com/v1", ""},
};

INSTANTIATE_TEST_SUITE_P(Codex, RealCodexTest, ::testing::ValuesIn(kCodexCases),
                         [](const ::testing::TestParamInfo<CodexCase>& info) { return info.param.id; });

// The page's import into a Codex the user already runs: their config.toml keeps every key and
// comment, Codex goes to our endpoint through the "custom" provider and our catalog, and the
// real Codex, run strictly, talks to the fake with our key and model. Disconnecting steps Codex
// back to the user's own setup.

TEST_F(RealClientsTest, CodexRunsOnThePagesImport) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  FakeHttpServer upstream(responses);
  const std::string base = upstream.base_url() + "/v1";
  const fs::path config_toml = home_.write(".codex/config.toml", kUsersCodexConfig);

  auto opened = tool_config::ToolConfig::open_here(tool_config::own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  tool_config::ToolConfig& config = *opened->config;
  boost::json::object plan{{"tool", "codex"},          {"name", "vantrel"},
                           {"baseUrl", base},          {"apiKey", "sk-vantrel-codex-import"},
                           {"models", boost::json::array{"glm-4.6", "gpt-5.5"}}, {"model", "glm-4.6"},
                           {"note", "real codex"}};
  auto applied = config.apply_plan(plan);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();

  const std::string written = testing::read_file(config_toml).value_or("");
  const std::string_view kept_lines[] = {"# my codex setup\n", "approval_policy = \"never\"  # run unattended\n",
                                         "[projects.\"/home/me/work\"]\ntrust_level = \"trusted\"  # my repo\n"};
  for (std::string_view kept : kept_lines) EXPECT_NE(written.find(kept), std::string::npos) << kept << "\n---\n" << written;
  EXPECT_NE(written.find("model_provider = \"custom\"\n"), std::string::npos) << written;
  EXPECT_NE(written.find("[model_providers.custom]\n"), std::string::npos) << written;
  EXPECT_NE(written.find("vantrel-model-catalog.json"), std::string::npos) << written;
  EXPECT_TRUE(fs::exists(home_.path() / ".codex" / "vantrel-model-catalog.json"));

  const ToolRun run = run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err << "\n---\n" << written;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_ours = false;
  for (const auto& req : upstream.requests()) {
    if (req.method != "POST" || req.target != "/v1/responses" ||
        req.header("authorization") != std::optional<std::string>("Bearer sk-vantrel-codex-import")) {
      continue;
    }
    auto body = formats::json::parse(req.body);
    ASSERT_TRUE(body.has_value() && body->is_object());
    EXPECT_EQ(body->at("model"), boost::json::value("glm-4.6"));
    saw_ours = true;
  }
  EXPECT_TRUE(saw_ours) << "the fake saw " << upstream.requests().size() << " requests, none with our key";

  // Stepped aside: the user's own provider (Codex's built-in one) and model again, our key, route
  // and catalog gone, their lines still there.
  auto disconnected = config.disconnect("codex");
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().message();
  const std::string back = testing::read_file(config_toml).value_or("");
  for (std::string_view kept : kept_lines) EXPECT_NE(back.find(kept), std::string::npos) << kept << "\n---\n" << back;
  EXPECT_TRUE(back.starts_with("# my codex setup\nmodel = \"gpt-5.5\"\n")) << back;
  EXPECT_NE(back.find("\nmodel_reasoning_effort = \"high\"\n"), std::string::npos) << back;
  for (std::string_view gone : {"model_provider =", "sk-vantrel-codex-import", "model_catalog_json"}) {
    EXPECT_EQ(back.find(gone), std::string::npos) << gone << "\n---\n" << back;
  }
}

// A user signed in to Codex with an API key: the import takes the login out of auth.json (Codex
// must not send it to our endpoint) and the disconnect puts the very file back, so the real Codex
// reports the key as configured again.
TEST_F(RealClientsTest, CodexApiKeyLoginSurvivesImportAndDisconnect) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  home_.write(".codex/config.toml", kUsersCodexConfig);
  const std::string login =
      "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-codex-8830\"\n}";
  const fs::path auth_json = home_.write(".codex/auth.json", login);
  const auto login_status = [&] {
    const ToolRun run = run_tool(codex, {"login", "status"}, home_.path());
    return run.out + run.err;
  };
  ASSERT_NE(login_status().find("API key configured"), std::string::npos) << "the pinned Codex reads the login";

  auto opened = tool_config::ToolConfig::open_here(tool_config::own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  tool_config::ToolConfig& config = *opened->config;
  boost::json::object plan{{"tool", "codex"},
                           {"name", "vantrel"},
                           {"baseUrl", "https://api.vantrel.example/v1"},
                           {"apiKey", "sk-vantrel-codex-import"},
                           {"models", boost::json::array{"glm-4.6"}},
                           {"model", "glm-4.6"},
                           {"note", "real codex"}};
  auto applied = config.apply_plan(plan);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_FALSE(fs::exists(auth_json)) << testing::read_file(auth_json).value_or("");

  auto disconnected = config.disconnect("codex");
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().message();
  EXPECT_EQ(testing::read_file(auth_json), login);
  const std::string status = login_status();
  EXPECT_NE(status.find("API key configured"), std::string::npos) << status;
}

// An import that the user's active Codex profile refuses (its provider would take the requests past
// our route) leaves both of the user's files byte for byte. (The pinned Codex itself no longer
// loads a top-level "profile"; such files come from earlier versions and are kept as they are.)
TEST_F(RealClientsTest, CodexImportRefusedByTheActiveProfileLeavesTheFilesAlone) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  const std::string config_text =
      "model_provider = \"mine\"\nprofile = \"fast\"\n\n[profiles.fast]\nmodel_provider = \"mine\"\n"
      "model = \"fast-model\"\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n"
      "env_key = \"MINE_KEY\"\n";
  const fs::path config_toml = home_.write(".codex/config.toml", config_text);
  const std::string login =
      "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-own-openai-apikey-0001\"\n}";
  const fs::path auth_json = home_.write(".codex/auth.json", login);

  auto opened = tool_config::ToolConfig::open_here(tool_config::own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  tool_config::ToolConfig& config = *opened->config;
  boost::json::object plan{{"tool", "codex"},
                           {"name", "vantrel"},
                           {"baseUrl", "https://api.vantrel.example/v1"},
                           {"apiKey", "sk-vantrel-codex-import"},
                           {"models", boost::json::array{"glm-4.6"}},
                           {"model", "glm-4.6"},
                           {"note", "real codex"}};
  auto applied = config.apply_plan(plan);
  ASSERT_FALSE(applied.has_value());
  EXPECT_NE(applied.error().message().find("Nothing was written"), std::string::npos) << applied.error().message();
  EXPECT_EQ(testing::read_file(config_toml), config_text);
  EXPECT_EQ(testing::read_file(auth_json), login);
}

// A user on a provider of their own (its key in the environment) who is also signed in to Codex
// with an API key: the disconnect gives the very auth.json back, whatever config.toml names.
TEST_F(RealClientsTest, CodexApiKeyLoginBesideTheirOwnProviderSurvivesImportAndDisconnect) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  home_.write(".codex/config.toml",
              "model = \"gpt-5.5\"\nmodel_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
              "base_url = \"https://mine.example/v1\"\nenv_key = \"MINE_KEY\"\n");
  const std::string login =
      "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-own-openai-apikey-0001\"\n}";
  const fs::path auth_json = home_.write(".codex/auth.json", login);
  const auto login_status = [&] {
    const ToolRun run = run_tool(codex, {"login", "status"}, home_.path());
    return run.out + run.err;
  };
  const std::string before = login_status();
  ASSERT_NE(before.find("API key configured"), std::string::npos) << before;

  auto opened = tool_config::ToolConfig::open_here(tool_config::own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  tool_config::ToolConfig& config = *opened->config;
  boost::json::object plan{{"tool", "codex"},
                           {"name", "vantrel"},
                           {"baseUrl", "https://api.vantrel.example/v1"},
                           {"apiKey", "sk-vantrel-codex-import"},
                           {"models", boost::json::array{"glm-4.6"}},
                           {"model", "glm-4.6"},
                           {"note", "real codex"}};
  auto applied = config.apply_plan(plan);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_FALSE(fs::exists(auth_json)) << testing::read_file(auth_json).value_or("");

  auto disconnected = config.disconnect("codex");
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().message();
  EXPECT_EQ(testing::read_file(auth_json), login);
  EXPECT_EQ(login_status(), before);
}

// ---- Codex in proxy mode -----------------------------------------------------------------------

// The page's import makes our provider, on a native Responses upstream, current for the Codex the
// user already runs; entering proxy mode points Codex at the local proxy, the real Codex streams
// its turn there, the proxy forwards it to the fake with our key and Codex prints exactly the
// fake's answer. Leaving gives config.toml back byte for byte as the import left it.
TEST_F(RealClientsTest, CodexInProxyModeReachesAResponsesUpstreamThroughTheProxy) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  FakeHttpServer upstream(responses);
  constexpr std::string_view kKey = "sk-vantrel-codex-proxy";
  constexpr std::string_view kModel = "glm-4.6";
  CodexProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_codex_provider(upstream.base_url() + "/v1", kKey, kModel, std::nullopt, setup));
  const fs::path& config_toml = setup.config_toml;
  const auto& service = setup.service;
  const auto& state = setup.state;
  const std::optional<std::string> direct = testing::read_file(config_toml);
  ASSERT_TRUE(direct.has_value());
  ASSERT_NE(direct->find(upstream.base_url()), std::string::npos) << *direct;

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, service};
  auto entered = io.run(mode::controller::enter_with_route(*state, AppType::Codex, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(service->is_running());
  const std::string origin = fmt::format("http://127.0.0.1:{}", service->server()->get_status().port);
  const std::string proxied = testing::read_file(config_toml).value_or("");
  EXPECT_NE(proxied.find(origin), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find(kKey), std::string::npos) << "our key must stay in the proxy: " << proxied;

  const ToolRun run = run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err << "\n---\n" << proxied;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  // The provider's base URL ends in "/v1", so the turn goes to "/v1/responses". Codex takes its
  // model list from our catalog file; only the Responses turns are checked, whatever else it sends.
  std::vector<FakeHttpServer::Request> turns;
  std::string seen;
  for (const auto& req : upstream.requests()) {
    seen += req.method + " " + req.target + "\n";
    if (req.method == "POST" && req.target == "/v1/responses") turns.push_back(req);
  }
  ASSERT_EQ(turns.size(), 1u) << "the fake saw:\n" << seen;
  EXPECT_EQ(turns[0].header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
  auto sent = formats::json::parse(turns[0].body);
  ASSERT_TRUE(sent.has_value() && sent->is_object()) << turns[0].body;
  EXPECT_EQ(sent->at("model"), boost::json::value(kModel)) << turns[0].body;
  EXPECT_EQ(sent->at("stream"), boost::json::value(true)) << turns[0].body;

  auto left = io.run(mode::controller::exit(*state, AppType::Codex));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(testing::read_file(config_toml), direct);
}

// ---- Codex in proxy mode over a native provider that sends arguments late -------------------

// The call the fake makes before it answers: Codex's own "update_plan", announced finished with
// empty arguments, which come only as delta events, one of them after the announcement.
constexpr std::string_view kPlanCallId = "call_vantrel_plan_1";
constexpr std::string_view kPlanArguments = R"({"plan":[{"step":"Say hello","status":"completed"}]})";

// `responses`, except that a turn without a tool output yet gets the late-argument call first.
FakeHttpServer::Response responses_late_plan_call(const FakeHttpServer::Request& req) {
  if (req.body.find("function_call_output") != std::string::npos || req.target.find("/responses") == std::string::npos) {
    return responses(req);
  }
  const auto data = [](const boost::json::value& v) { return formats::json::write_compact(v).value(); };
  const boost::json::object call{{"type", "function_call"}, {"id", "fc_plan"},   {"call_id", kPlanCallId},
                                 {"name", "update_plan"},   {"arguments", ""}, {"status", "completed"}};
  const auto delta = [&](std::string_view piece) {
    return sse("response.function_call_arguments.delta",
               data(boost::json::object{{"type", "response.function_call_arguments.delta"}, {"output_index", 0},
                                        {"item_id", "fc_plan"}, {"delta", piece}}));
  };
  const std::size_t half = kPlanArguments.size() / 2;
  std::string out;
  out += sse("response.created", R"({"type":"response.created","response":{"id":"resp_plan"}})");
  out += sse("response.output_item.added",
             data(boost::json::object{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", call}}));
  out += delta(kPlanArguments.substr(0, half));
  out += sse("response.output_item.done",
             data(boost::json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", call}}));
  out += delta(kPlanArguments.substr(half));
  out += sse("response.completed",
             R"({"type":"response.completed","response":{"id":"resp_plan","usage":{"input_tokens":12,)"
             R"("input_tokens_details":null,"output_tokens":8,"output_tokens_details":null,"total_tokens":20}}})");
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, out};
}

// A native Responses provider calls Codex's "update_plan" (turned on for the run) with its
// arguments only in deltas: the proxy fills them into the finished call, so Codex runs the plan
// update and its next turn carries the call with those arguments and the tool's own output, not an
// argument error; Codex prints the answer.
TEST_F(RealClientsTest, CodexInProxyModeGetsLateArgumentsOfANativeProviderFilledIn) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  FakeHttpServer upstream(responses_late_plan_call);
  constexpr std::string_view kKey = "sk-vantrel-codex-late";
  CodexProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_codex_provider(upstream.base_url() + "/v1", kKey, "glm-4.6", std::nullopt, setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Codex, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  const ToolRun run = run_tool(codex,
                               {"exec", "--skip-git-repo-check", "--strict-config", "-c", "tools.update_plan.enabled=true",
                                "Plan, then say hello."},
                               home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::vector<boost::json::value> turns;
  std::string seen;
  for (const auto& req : upstream.requests()) {
    seen += req.method + " " + req.target + "\n";
    if (req.method != "POST" || req.target != "/v1/responses") continue;
    EXPECT_EQ(req.header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
    turns.push_back(formats::json::parse(req.body).value_or(boost::json::value()));
  }
  ASSERT_EQ(turns.size(), 2u) << "the fake saw:\n" << seen << "stderr: " << run.err;
  bool offered = false;
  for (const boost::json::value& tool : turns[0].at("tools").as_array()) {
    offered = offered || (tool.as_object().contains("name") && tool.at("name") == boost::json::value("update_plan"));
  }
  EXPECT_TRUE(offered) << "Codex offers update_plan: " << formats::json::write_compact(turns[0].at("tools")).value_or("");
  const boost::json::value* call = nullptr;
  const boost::json::value* output = nullptr;
  for (const boost::json::value& item : turns[1].at("input").as_array()) {
    const boost::json::object& object = item.as_object();
    if (!object.contains("call_id") || object.at("call_id") != boost::json::value(kPlanCallId)) continue;
    if (object.contains("type") && object.at("type") == boost::json::value("function_call")) call = &item;
    if (object.contains("type") && object.at("type") == boost::json::value("function_call_output")) output = &item;
  }
  const std::string second = formats::json::write_compact(turns[1]).value_or("");
  ASSERT_NE(call, nullptr) << second;
  ASSERT_NE(output, nullptr) << second;
  EXPECT_EQ(formats::json::parse(call->at("arguments").as_string()).value_or(boost::json::value()),
            formats::json::parse(kPlanArguments).value());
  const std::string said = output->at("output").is_string() ? std::string(output->at("output").as_string())
                                                            : formats::json::write_compact(output->at("output")).value_or("");
  EXPECT_EQ(said, "Plan updated") << "not an argument error";

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Codex));
  ASSERT_TRUE(left.has_value()) << left.error();
}

// ---- Codex in proxy mode over a Chat Completions provider ------------------------------------

// The call the fake makes before it answers, when it is told to: Codex's own "list_agent_models"
// tool, which Codex answers without running a command, sending the call and its output back in
// the next turn.
constexpr std::string_view kFirstCallId = "call_vantrel_models_1";
constexpr std::string_view kFirstCallTool = "list_agent_models";

// `chat_completions`, except that with `call_first` a turn that holds no tool message yet gets a
// streamed call of `kFirstCallTool` instead of the answer.
FakeHttpServer::Response chat_completions_call_first(const FakeHttpServer::Request& req, bool call_first) {
  auto body = formats::json::parse(req.body);
  bool answered_tool = false;
  if (body && body->is_object() && body->as_object().contains("messages") && body->at("messages").is_array()) {
    for (const boost::json::value& m : body->at("messages").as_array()) {
      if (m.is_object() && m.as_object().contains("role") && m.at("role") == boost::json::value("tool")) {
        answered_tool = true;
      }
    }
  }
  if (!call_first || answered_tool || !req.target.ends_with("/chat/completions")) return chat_completions(req);
  const std::string head =
      R"(data: {"id":"chatcmpl-call","object":"chat.completion.chunk","created":1,"model":"glm-fake",)";
  std::string out;
  out += head + R"("choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":")" +
         std::string(kFirstCallId) +
         R"(","type":"function","function":{"name":")" + std::string(kFirstCallTool) +
         R"(","arguments":""}}]},"finish_reason":null}]})" + "\n\n";
  out += head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},)"
         R"("finish_reason":null}]})" + "\n\n";
  out += head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":)" + std::string(kChatUsage) +
         "}\n\n";
  out += "data: [DONE]\n\n";
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, out};
}

// Our provider speaks Chat Completions, so the proxy translates Codex's Responses turn: the fake
// gets a Chat request with our key, streamed with usage, Codex's instructions leading as the
// system message, the prompt as the last user message, Codex's tools as functions under names of
// at most 64 bytes, and nothing of the Responses form; its streamed answer comes back as a
// Responses stream and Codex prints exactly its text. In a second run the fake first calls one of
// Codex's own tools that runs no command: Codex answers it, its next turn carries the call and the
// tool's output, and it prints the final text. Leaving gives config.toml back as the import left it.
TEST_F(RealClientsTest, CodexInProxyModeTalksToAChatCompletionsProvider) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  std::atomic<bool> call_first = false;
  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) { return chat_completions_call_first(req, call_first); });
  constexpr std::string_view kKey = "sk-vantrel-codex-chat";
  constexpr std::string_view kModel = "glm-4.6";
  constexpr std::string_view kPrompt = "Say hello through the Chat upstream.";
  CodexProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_codex_provider(upstream.base_url() + "/v1", kKey, kModel, "openai_chat", setup));
  const std::optional<std::string> direct = testing::read_file(setup.config_toml);
  ASSERT_TRUE(direct.has_value());

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Codex, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());
  const std::string proxied = testing::read_file(setup.config_toml).value_or("");
  EXPECT_EQ(proxied.find(kKey), std::string::npos) << "our key must stay in the proxy: " << proxied;

  const ToolRun run =
      run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", std::string(kPrompt)}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::vector<FakeHttpServer::Request> chat;
  std::string seen;
  for (const auto& req : upstream.requests()) {
    seen += req.method + " " + req.target + "\n";
    if (req.method == "POST" && req.target == "/v1/chat/completions") chat.push_back(req);
  }
  ASSERT_EQ(chat.size(), 1u) << "the fake saw:\n" << seen << "stderr: " << run.err;
  const FakeHttpServer::Request& first = chat.front();
  EXPECT_EQ(first.header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
  auto parsed = formats::json::parse(first.body);
  ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << first.body;
  const boost::json::object& sent = parsed->as_object();
  EXPECT_EQ(sent.at("model"), boost::json::value(kModel));
  EXPECT_EQ(sent.at("stream"), boost::json::value(true));
  const boost::json::value* usage = sent.contains("stream_options") && sent.at("stream_options").is_object()
                                        ? sent.at("stream_options").as_object().if_contains("include_usage")
                                        : nullptr;
  EXPECT_TRUE(usage != nullptr && *usage == boost::json::value(true)) << first.body;
  for (std::string_view gone : {"input", "instructions", "store"}) {
    EXPECT_FALSE(sent.contains(gone)) << gone;
  }
  const boost::json::array& messages = sent.at("messages").as_array();
  ASSERT_GE(messages.size(), 2u);
  // Codex's instructions come as developer messages; they lead as the one system message.
  EXPECT_EQ(messages.front().at("role"), boost::json::value("system"));
  EXPECT_NE(std::string_view(messages.front().at("content").as_string()).find("Codex"), std::string_view::npos);
  EXPECT_EQ(messages.back().at("role"), boost::json::value("user"));
  EXPECT_EQ(messages.back().at("content"), boost::json::value(kPrompt));
  const boost::json::array& tools = sent.at("tools").as_array();
  bool has_first_call_tool = false;
  std::string tool_names;
  for (const boost::json::value& tool : tools) {
    tool_names += std::string(tool.at("function").at("name").as_string()) + " ";
    EXPECT_EQ(tool.at("type"), boost::json::value("function"));
    const std::string_view name = tool.at("function").at("name").as_string();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 64u) << name;
    has_first_call_tool = has_first_call_tool || name == kFirstCallTool;
  }
  EXPECT_TRUE(has_first_call_tool) << tool_names;

  // The tool call first, then the answer.
  call_first = true;
  const ToolRun called =
      run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", std::string(kPrompt)}, home_.path());
  EXPECT_EQ(called.status, "exit status: 0") << called.err;
  EXPECT_EQ(called.out, std::string(kAnswer) + "\n") << "stderr: " << called.err;
  chat.clear();
  for (const auto& req : upstream.requests()) {
    if (req.method == "POST" && req.target == "/v1/chat/completions") chat.push_back(req);
  }
  ASSERT_EQ(chat.size(), 3u) << "stderr: " << called.err;
  const boost::json::value next = formats::json::parse(chat[2].body).value_or(boost::json::value());
  ASSERT_TRUE(next.is_object() && next.as_object().contains("messages")) << chat[2].body;
  EXPECT_EQ(chat[2].header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
  bool has_call = false;
  bool has_output = false;
  for (const boost::json::value& m : next.at("messages").as_array()) {
    if (m.at("role") == boost::json::value("assistant") && m.as_object().contains("tool_calls")) {
      for (const boost::json::value& call : m.at("tool_calls").as_array()) {
        has_call = has_call || (call.at("id") == boost::json::value(kFirstCallId) && call.at("function").at("name") == boost::json::value(kFirstCallTool));
      }
    }
    if (m.at("role") == boost::json::value("tool") && m.at("tool_call_id") == boost::json::value(kFirstCallId)) has_output = true;
  }
  EXPECT_TRUE(has_call) << chat[2].body;
  EXPECT_TRUE(has_output) << chat[2].body;

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Codex));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(testing::read_file(setup.config_toml), direct);
}

// ---- Codex in proxy mode over an Anthropic Messages provider ---------------------------------

// How the fake Anthropic upstream answers a Codex turn.
enum class AnthropicAnswer { Stream, Json, StreamLabelledJson, ThinkThenCall };

// The signed thinking block the fake opens its tool call with, as the fake streams it whole (its
// members in the sorted order the forwarder writes every object in, so the text is comparable).
constexpr std::string_view kSignedThinking =
    R"({"signature":"EqQBCkYIBxgCKkDs7vWq3e1fake+sig==","thinking":"Codex can list its models itself.","type":"thinking"})";

// `anthropic`, answering in the form `mode` asks for; ThinkThenCall answers a turn that holds no
// tool_result yet with a signed thinking block and a call of `kFirstCallTool`, streamed.
FakeHttpServer::Response anthropic_for_codex(const FakeHttpServer::Request& req, AnthropicAnswer mode) {
  if (req.method != "POST" || req.target != "/v1/messages") return anthropic(req);
  bool answered_tool = false;
  if (auto body = formats::json::parse(req.body); body && body->is_object() && body->as_object().contains("messages")) {
    for (const boost::json::value& m : body->at("messages").as_array()) {
      if (!m.is_object() || !m.as_object().contains("content") || !m.at("content").is_array()) continue;
      for (const boost::json::value& block : m.at("content").as_array()) {
        answered_tool = answered_tool || (block.is_object() && block.as_object().contains("type") &&
                                          block.at("type") == boost::json::value("tool_result"));
      }
    }
  }
  FakeHttpServer::Request as_stream = req;
  as_stream.body = R"({"stream":true})";
  FakeHttpServer::Request as_whole = req;
  as_whole.body = R"({"stream":false})";
  switch (mode) {
    case AnthropicAnswer::Stream:
      return anthropic(as_stream);
    case AnthropicAnswer::Json:
      return anthropic(as_whole);
    case AnthropicAnswer::StreamLabelledJson: {
      FakeHttpServer::Response out = anthropic(as_stream);
      out.headers = {{"Content-Type", "application/json"}};
      return out;
    }
    case AnthropicAnswer::ThinkThenCall:
      break;
  }
  if (answered_tool) return anthropic(as_stream);
  std::string out;
  out += sse("message_start",
             R"({"type":"message_start","message":{"id":"msg_think","type":"message","role":"assistant","model":"claude-fake",)"
             R"("content":[],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1}}})");
  out += sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":)" +
                                        std::string(kSignedThinking) + "}");
  out += sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += sse("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":")" +
                                        std::string(kFirstCallId) + R"(","name":")" + std::string(kFirstCallTool) +
                                        R"(","input":{}}})");
  out += sse("content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
  out += sse("content_block_stop", R"({"type":"content_block_stop","index":1})");
  out += sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})");
  out += sse("message_stop", R"({"type":"message_stop"})");
  return {200, {{"Content-Type", "text/event-stream"}}, out};
}

// Our provider speaks Anthropic Messages, so the proxy translates Codex's Responses turn into a
// Messages request with our key, and whatever form the answer takes (an event stream, one JSON
// message, an event stream labelled as JSON) Codex prints exactly its text. In a two-turn run the
// first answer holds a signed thinking block and a call of one of Codex's own tools: the next
// request carries that block byte for byte before the tool_use, then the tool_result, and Codex
// prints the final text. Leaving gives config.toml back as the import left it.
TEST_F(RealClientsTest, CodexInProxyModeTalksToAnAnthropicProvider) {
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  std::atomic<AnthropicAnswer> mode = AnthropicAnswer::Stream;
  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) { return anthropic_for_codex(req, mode); });
  constexpr std::string_view kKey = "sk-vantrel-codex-anthropic";
  constexpr std::string_view kModel = "claude-sonnet-4-5";
  constexpr std::string_view kPrompt = "Say hello through the Anthropic upstream.";
  CodexProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_codex_provider(upstream.base_url() + "/v1", kKey, kModel, "anthropic", setup));
  const std::optional<std::string> direct = testing::read_file(setup.config_toml);
  ASSERT_TRUE(direct.has_value());

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Codex, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());
  const std::string proxied = testing::read_file(setup.config_toml).value_or("");
  EXPECT_EQ(proxied.find(kKey), std::string::npos) << "our key must stay in the proxy: " << proxied;

  const auto messages_requests = [&] {
    std::vector<FakeHttpServer::Request> out;
    for (const auto& req : upstream.requests()) {
      if (req.method == "POST" && req.target == "/v1/messages") out.push_back(req);
    }
    return out;
  };
  const auto carries_our_key = [&](const FakeHttpServer::Request& req) {
    return req.header("x-api-key") == std::optional<std::string>(kKey) ||
           req.header("authorization") == std::optional<std::string>("Bearer " + std::string(kKey));
  };

  std::size_t turns = 0;
  for (const AnthropicAnswer answer : {AnthropicAnswer::Stream, AnthropicAnswer::Json, AnthropicAnswer::StreamLabelledJson}) {
    SCOPED_TRACE(static_cast<int>(answer));
    mode = answer;
    const ToolRun run =
        run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", std::string(kPrompt)}, home_.path());
    EXPECT_EQ(run.status, "exit status: 0") << run.err;
    EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;
    const std::vector<FakeHttpServer::Request> sent = messages_requests();
    ASSERT_EQ(sent.size(), ++turns) << "stderr: " << run.err;
    EXPECT_TRUE(carries_our_key(sent.back()));
    auto parsed = formats::json::parse(sent.back().body);
    ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << sent.back().body;
    EXPECT_EQ(parsed->at("model"), boost::json::value(kModel));
    EXPECT_TRUE(parsed->as_object().contains("messages"));
    EXPECT_FALSE(parsed->as_object().contains("input"));
  }

  mode = AnthropicAnswer::ThinkThenCall;
  const ToolRun called =
      run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", std::string(kPrompt)}, home_.path());
  EXPECT_EQ(called.status, "exit status: 0") << called.err;
  EXPECT_EQ(called.out, std::string(kAnswer) + "\n") << "stderr: " << called.err;
  const std::vector<FakeHttpServer::Request> sent = messages_requests();
  ASSERT_EQ(sent.size(), turns + 2) << "stderr: " << called.err;
  const FakeHttpServer::Request& next = sent.back();
  EXPECT_TRUE(carries_our_key(next));
  // The assistant turn replays the signed block exactly as the fake sent it, then the call; the
  // user turn after it answers the call.
  const std::string tool_use = R"({"id":")" + std::string(kFirstCallId) + R"(","input":{},"name":")" +
                               std::string(kFirstCallTool) + R"(","type":"tool_use"})";
  const std::size_t thinking_at = next.body.find(kSignedThinking);
  const std::size_t tool_use_at = next.body.find(tool_use);
  const std::size_t result_at = next.body.find(R"("tool_use_id":")" + std::string(kFirstCallId) + "\"");
  ASSERT_NE(thinking_at, std::string::npos) << next.body;
  ASSERT_NE(tool_use_at, std::string::npos) << next.body;
  ASSERT_NE(result_at, std::string::npos) << next.body;
  EXPECT_EQ(thinking_at + kSignedThinking.size() + 1, tool_use_at) << next.body;
  EXPECT_LT(tool_use_at, result_at);

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Codex));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(testing::read_file(setup.config_toml), direct);
}

// ---- error answers a client acts on ----------------------------------------------------------

// One Codex provider whose fake refuses the first turn with a 429 and `retry-after: 1`, in its own
// wire format, then answers as usual.
struct RateLimitedCase {
  std::string id;
  std::optional<std::string> api_format;  // none: a native Responses provider
  std::string turn_path;                  // where the provider's turns go
  std::string refusal;                    // the fake's 429 body
  std::function<FakeHttpServer::Response(const FakeHttpServer::Request&)> answer;
};

void PrintTo(const RateLimitedCase& c, std::ostream* os) { *os << c.id; }

class CodexRateLimitedTest : public RealClientsTest, public ::testing::WithParamInterface<RateLimitedCase> {};

// Codex retries a 429 only when it is told when to. Through the proxy it gets the upstream's
// status and retry-after in its own error envelope, waits, sends the turn again and prints the
// answer: the fake sees two turns.
TEST_P(CodexRateLimitedTest, InProxyModeWaitsOutTheUpstreamsRetryAfter) {
  const RateLimitedCase& c = GetParam();
  const fs::path codex = tool_program("codex");
  require_program(codex);
  home_.set_env("PATH", codex.parent_path().string() + ":/usr/bin:/bin");
  std::atomic<int> turns_seen = 0;
  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) -> FakeHttpServer::Response {
    if (req.method == "POST" && req.target == c.turn_path && turns_seen++ == 0) {
      return {429, {{"Content-Type", "application/json"}, {"Retry-After", "1"}}, c.refusal};
    }
    return c.answer(req);
  });
  constexpr std::string_view kKey = "sk-vantrel-codex-rate-limited";
  CodexProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_codex_provider(upstream.base_url() + "/v1", kKey, "glm-4.6", c.api_format, setup));
  const std::optional<std::string> direct = testing::read_file(setup.config_toml);
  ASSERT_TRUE(direct.has_value());

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Codex, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  const ToolRun run = run_tool(codex, {"exec", "--skip-git-repo-check", "--strict-config", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;
  std::string seen;
  for (const auto& req : upstream.requests()) seen += req.method + " " + req.target + "\n";
  EXPECT_EQ(turns_seen.load(), 2) << "the fake saw:\n" << seen << "stderr: " << run.err;

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Codex));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(testing::read_file(setup.config_toml), direct);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, CodexRateLimitedTest,
    ::testing::Values(
        RateLimitedCase{"Chat", "openai_chat", "/v1/chat/completions",
                        R"({"error":{"message":"Rate limit reached for glm-4.6","type":"rate_limit_error","code":"1302"}})",
                        chat_completions},
        RateLimitedCase{"Anthropic", "anthropic", "/v1/messages",
                        R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limit reached"}})",
                        [](const FakeHttpServer::Request& req) { return anthropic_for_codex(req, AnthropicAnswer::Stream); }},
        RateLimitedCase{"NativeResponses", std::nullopt, "/v1/responses",
                        R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
                        responses}),
    [](const ::testing::TestParamInfo<RateLimitedCase>& info) { return info.param.id; });

}  // namespace
}  // namespace vevodaz::real_clients
