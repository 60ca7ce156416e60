// Gemini CLI itself (pinned in package.json here, installed by scripts/setup) reads the files
// gemini_direct wrote, or the page's import over the user's own files, is pointed at a loopback fake
// of the Gemini API, run once in print mode, and must send our key to our base URL and print the
// fake's answer. Gemini CLI is also taken into proxy mode over a Gemini provider: the proxy forwards
// its native requests unchanged.
//
// The MCP servers we sync into the tools' files are the ones Claude Code, Codex and Gemini CLI
// list, beside the user's own in files people have lived in, and the files come back byte for byte.
//
// The program runs in a loopback-only network namespace of its own (real_clients_support.cc).
#include <cstring>

#include <fmt/format.h>

#include "engine/formats/json/writer.h"
#include "engine/mode/controller/controller.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/services/mcp/mcp_service.h"
#include "engine/services/provider/gemini/direct.h"
#include "engine/tools/tool_catalogs.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

#include "testing/clients/real_clients_support.h"

namespace vevodaz::real_clients {
namespace {

TEST_F(RealClientsTest, GeminiCliUsesTheFilesWeWrote) {
  const fs::path gemini_cli = tool_program("gemini");
  require_program(gemini_cli);
  FakeHttpServer upstream(gemini);

  Provider provider;
  provider.id = "vantrel";
  provider.name = "vantrel";
  provider.settings_config = boost::json::object{
      {"env", boost::json::object{{"GEMINI_API_KEY", "gem-vantrel-real-client"},
                                  {"GOOGLE_GEMINI_BASE_URL", upstream.base_url()},
                                  {"GEMINI_MODEL", "gemini-2.5-flash"}}},
      {"config", boost::json::object{{"model", boost::json::object{{"name", "gemini-2.5-flash"}}}}}};
  ASSERT_TRUE(db_->save_provider(AppType::Gemini, provider).has_value());
  auto report = services::provider::gemini_direct::switch_to(*db_, provider);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();

  // Gemini CLI reads ~/.gemini/.env only in a folder the user trusts; the user trusted the project.
  home_.write(".gemini/trustedFolders.json",
              "{\"" + (home_.path() / "project").string() + "\": \"TRUST_FOLDER\"}");
  const ToolRun run = run_tool(gemini_cli, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_ours = false;
  for (const auto& req : upstream.requests()) {
    if (req.target.find("gemini-2.5-flash") != std::string::npos &&
        req.header("x-goog-api-key") == std::optional<std::string>("gem-vantrel-real-client")) {
      saw_ours = true;
    }
  }
  EXPECT_TRUE(saw_ours) << "the fake saw " << upstream.requests().size() << " requests, none with our key";
}

// The page's import into a Gemini CLI the user already set up: their .env mixes CR LF and LF lines
// and "export" lines, one of them a provider variable, and their settings.json holds comments.
// Gemini CLI must still reach us, every line of theirs must keep its bytes, and the page's
// disconnect gives their .env back byte for byte.
TEST_F(RealClientsTest, GeminiCliRunsOnThePagesImportOverTheUsersFiles) {
  const fs::path gemini_cli = tool_program("gemini");
  require_program(gemini_cli);
  FakeHttpServer upstream(gemini);
  constexpr std::string_view kUsersEnv =
      "# my team's Gemini settings\r\n"
      "export MY_TEAM=alpha\r\n"
      "GEMINI_API_KEY=old-key\r\n"
      "\r\n"
      "export GOOGLE_CLOUD_PROJECT=my-proj\r\n"
      "export EDITOR_THEME=dark\n"
      "LOG_LEVEL=info\n";
  constexpr std::string_view kUsersSettings =
      "// my settings\n"
      "{\n"
      "  // quiet, please\n"
      "  \"ui\": {\"hideBanner\": true}\n"
      "}\n";
  const fs::path env_path = home_.write(".gemini/.env", std::string(kUsersEnv));
  const fs::path settings_path = home_.write(".gemini/settings.json", std::string(kUsersSettings));
  home_.write(".gemini/trustedFolders.json",
              "{\"" + (home_.path() / "project").string() + "\": \"TRUST_FOLDER\"}");

  auto opened = tool_config::ToolConfig::open_here(tool_config::own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  boost::json::object plan{{"tool", "gemini"},
                           {"name", "vantrel"},
                           {"baseUrl", upstream.base_url()},
                           {"apiKey", "gem-vantrel-import"},
                           {"models", boost::json::array{"gemini-2.5-flash"}},
                           {"model", "gemini-2.5-flash"},
                           {"note", "real gemini"}};
  auto applied = opened->config->apply_plan(plan);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();

  const std::string env = testing::read_file(env_path).value_or("");
  for (std::string_view kept : {std::string_view("# my team's Gemini settings\r\nexport MY_TEAM=alpha\r\n"
                                                 "GEMINI_API_KEY=gem-vantrel-import\r\n\r\n"),
                                std::string_view("\r\n\r\nexport EDITOR_THEME=dark\nLOG_LEVEL=info\n")}) {
    EXPECT_NE(env.find(kept), std::string::npos) << kept << "\n---\n" << env;
  }
  const std::string settings = testing::read_file(settings_path).value_or("");
  for (std::string_view kept : {"// my settings\n{\n  // quiet, please\n  \"ui\": {\"hideBanner\": true}"}) {
    EXPECT_NE(settings.find(kept), std::string::npos) << kept << "\n---\n" << settings;
  }

  const ToolRun run = run_tool(gemini_cli, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err << "\n---\n" << env << "\n---\n" << settings;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_ours = false;
  for (const auto& req : upstream.requests()) {
    if (req.method == "POST" && req.target.starts_with("/v1beta/models/gemini-2.5-flash:") &&
        req.header("x-goog-api-key") == std::optional<std::string>("gem-vantrel-import")) {
      saw_ours = true;
    }
  }
  EXPECT_TRUE(saw_ours) << "the fake saw " << upstream.requests().size() << " requests, none with our key";
  EXPECT_EQ(env.find("my-proj"), std::string::npos) << env;

  auto disconnected = opened->config->disconnect("gemini");
  ASSERT_TRUE(disconnected.has_value()) << disconnected.error().message();
  EXPECT_EQ(testing::read_file(env_path).value_or("<absent>"), kUsersEnv);
}

// ---- Gemini CLI in proxy mode ----------------------------------------------------------------

// The page's import makes our provider current for Gemini CLI over the user's own .env and
// settings.json; entering proxy mode points Gemini CLI at the local proxy with the placeholder key,
// the proxy forwards its native request unchanged to the fake Gemini upstream with our key, and
// Gemini CLI prints exactly the fake's answer. Leaving gives the user's files back as the import
// left them.
TEST_F(RealClientsTest, GeminiCliInProxyModeReachesAGeminiUpstreamThroughTheProxy) {
  const fs::path gemini_cli = tool_program("gemini");
  require_program(gemini_cli);
  FakeHttpServer upstream(gemini);
  constexpr std::string_view kKey = "gem-vantrel-proxy";
  constexpr std::string_view kModel = "gemini-2.5-flash";
  const fs::path env_path = home_.write(".gemini/.env", "# mine\nGEMINI_API_KEY=my-own-key\nLOG_LEVEL=info\n");
  const fs::path settings_path = home_.write(".gemini/settings.json", "// mine\n{\"ui\": {\"hideBanner\": true}}\n");
  home_.write(".gemini/trustedFolders.json",
              "{\"" + (home_.path() / "project").string() + "\": \"TRUST_FOLDER\"}");

  database::GlobalProxyConfig listen;
  listen.listen_address = "127.0.0.1";
  listen.listen_port = 0;
  ASSERT_TRUE(db_->update_global_proxy_config(listen).has_value());
  services::proxy::ProxyServiceOptions options;
  options.handlers = std::make_shared<proxy::handlers::ProxyRouteHandlers>();
  options.client_host = [] { return std::optional<std::string>(); };
  auto service = services::proxy::ProxyService::create(db_, std::move(options));
  auto state = std::make_shared<AppState>(AppState::create(db_, nullptr, service));
  tools::install_standard_tool_catalogs();
  auto opened = tool_config::ToolConfig::open_with(state, tool_config::own::writers(),
                                                   tool_config::InstallInputs::system());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  boost::json::object plan{{"tool", "gemini"},
                           {"name", "vantrel"},
                           {"baseUrl", upstream.base_url()},
                           {"apiKey", kKey},
                           {"models", boost::json::array{kModel}},
                           {"model", kModel},
                           {"note", "real gemini, proxy mode"}};
  auto applied = opened->config->apply_plan(plan);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  const std::optional<std::string> direct_env = testing::read_file(env_path);
  const std::optional<std::string> direct_settings = testing::read_file(settings_path);
  ASSERT_TRUE(direct_env.has_value());
  ASSERT_NE(direct_env->find(upstream.base_url()), std::string::npos) << *direct_env;

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, service};
  auto entered = io.run(mode::controller::enter_with_route(*state, AppType::Gemini, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(service->is_running());
  const std::string origin = fmt::format("http://127.0.0.1:{}", service->server()->get_status().port);
  const std::string proxied = testing::read_file(env_path).value_or("");
  EXPECT_NE(proxied.find(origin), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find(kKey), std::string::npos) << "our key must stay in the proxy: " << proxied;

  const ToolRun run = run_tool(gemini_cli, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::vector<FakeHttpServer::Request> generate;
  for (const auto& req : upstream.requests()) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method == "POST" && (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent"))) {
      generate.push_back(req);
    }
  }
  ASSERT_FALSE(generate.empty()) << "the fake saw " << upstream.requests().size() << " requests";
  for (const auto& req : generate) {
    EXPECT_TRUE(req.target.starts_with("/v1beta/models/" + std::string(kModel) + ":")) << req.target;
    EXPECT_EQ(req.header("x-goog-api-key"), std::optional<std::string>(std::string(kKey))) << req.target;
  }

  auto left = io.run(mode::controller::exit(*state, AppType::Gemini));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(testing::read_file(env_path), direct_env);
  EXPECT_EQ(testing::read_file(settings_path), direct_settings);
}

// Files people have lived in: a large ".claude.json" as Claude Code writes it, a commented
// config.toml and a commented settings.json, each with a server of the user's. Our two servers
// synced in and out again give every file back byte for byte; while they are in, each tool lists
// them beside the user's own, which keeps its keys.
TEST_F(RealClientsTest, McpSyncIntoLivedInFilesGivesThemBack) {
  const fs::path claude = tool_program("claude");
  const fs::path gemini_cli = tool_program("gemini");
  const fs::path codex = tool_program("codex");
  require_program(claude);
  require_program(gemini_cli);
  require_program(codex);
  for (const char* dir : {".claude", ".gemini", ".codex", "project"}) fs::create_directories(home_.path() / dir);

  boost::json::object projects;
  for (int i = 0; i < 1500; ++i) {
    boost::json::array history;
    for (int h = 0; h < 3; ++h) history.push_back(boost::json::object{{"display", fmt::format("fix the build, step {}", h)},
                                                                    {"pastedContents", boost::json::object()}});
    projects[fmt::format("/home/me/work/repo-{}", i)] =
        boost::json::object{{"allowedTools", boost::json::array()}, {"history", history},
                            {"mcpContextUris", boost::json::array()}, {"mcpServers", boost::json::object()},
                            {"hasTrustDialogAccepted", i % 2 == 0}, {"lastCost", 0.0123 * i}};
  }
  boost::json::object users_claude{{"numStartups", 41},
                                   {"installMethod", "global"},
                                   {"autoUpdates", true},
                                   {"projects", projects},
                                   {"mcpServers", boost::json::object{{"mine", boost::json::object{
                                                                                   {"type", "stdio"},
                                                                                   {"command", "my-mcp"},
                                                                                   {"args", boost::json::array()},
                                                                                   {"env", boost::json::object()}}}}},
                                   {"userID", "4f1c0ffee"}};
  const std::string claude_before = formats::json::write_pretty(users_claude).value();
  ASSERT_GT(claude_before.size(), 400'000u);
  const std::string gemini_before =
      "{\n  // my Gemini\n  \"general\": {\"vimMode\": true}, /* set by hand */\n  \"mcpServers\": {\n"
      "    // my own server, with Gemini's ten-minute default timeout\n"
      "    \"mine\": {\"command\": \"my-gemini-mcp\", \"description\": \"mine\", \"trust\": false}\n  }\n}\n";
  const std::string codex_before =
      "# my codex\nmodel = \"gpt-5.5\"  # the default\n\n[mcp_servers.mine]\ncommand = \"my-codex-mcp\"  # mine\n";
  const fs::path claude_file = home_.write(".claude.json", claude_before);
  const fs::path gemini_file = home_.write(".gemini/settings.json", gemini_before);
  const fs::path codex_file = home_.write(".codex/config.toml", codex_before);

  auto set_rows = [&](int on) {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute("DELETE FROM mcp_servers").has_value());
    ASSERT_TRUE((*conn)
                    ->execute(fmt::format("INSERT INTO mcp_servers (id, name, server_config, enabled_claude, "
                                          "enabled_gemini, enabled_codex) VALUES "
                                          "('vantrel-stdio', 'a', '{{\"command\":\"vantrel-mcp-stdio\"}}', {0}, {0}, {0}), "
                                          "('vantrel-http', 'b', '{{\"type\":\"http\",\"url\":\"http://127.0.0.1:9/mcp\"}}', "
                                          "{0}, {0}, {0})",
                                          on))
                    .has_value());
  };
  AppState state;
  state.db = db_;
  services::mcp::McpService service;
  auto sync_all = [&] {
    for (AppType app : {AppType::Claude, AppType::Gemini, AppType::Codex}) {
      auto synced = service.sync_enabled_for_app(state, app);
      ASSERT_TRUE(synced) << as_str(app) << ": " << synced.error().to_string();
    }
  };
  for (int cycle = 0; cycle < 2; ++cycle) {
    set_rows(1);
    sync_all();
    set_rows(0);
    sync_all();
    EXPECT_EQ(testing::read_file(claude_file).value_or(""), claude_before) << "cycle " << cycle;
    EXPECT_EQ(testing::read_file(gemini_file).value_or(""), gemini_before) << "cycle " << cycle;
    EXPECT_EQ(testing::read_file(codex_file).value_or(""), codex_before) << "cycle " << cycle;
  }

  set_rows(1);
  sync_all();
  const std::string gemini_now = testing::read_file(gemini_file).value_or("");
  EXPECT_NE(gemini_now.find("\"mine\": {\"command\": \"my-gemini-mcp\", \"description\": \"mine\", \"trust\": false}"),
            std::string::npos)
      << gemini_now;
  struct Lister {
    const char* tool;
    fs::path program;
    std::vector<std::string> args;
  };
  for (const Lister& l : {Lister{"claude", claude, {"mcp", "list"}}, Lister{"gemini", gemini_cli, {"mcp", "list"}},
                          Lister{"codex", codex, {"mcp", "list", "--json"}}}) {
    const ToolRun run = run_tool(l.program, l.args, home_.path());
    EXPECT_EQ(run.status, "exit status: 0") << l.tool << "\nstdout: " << run.out << "\nstderr: " << run.err;
    const std::string both = run.out + run.err;
    for (const char* name : {"vantrel-stdio", "vantrel-http", "mine"}) {
      EXPECT_NE(both.find(name), std::string::npos) << l.tool << " " << name << "\nstdout: " << run.out
                                                    << "\nstderr: " << run.err;
    }
  }
}

// The MCP servers we project are the ones each tool lists: a stdio server and an http server on a
// loopback fake, then neither once both are turned off and projected again.

TEST_F(RealClientsTest, ToolsListTheMcpServersWeProjected) {
  const fs::path claude = tool_program("claude");
  const fs::path gemini_cli = tool_program("gemini");
  const fs::path codex = tool_program("codex");
  require_program(claude);
  require_program(gemini_cli);
  require_program(codex);
  FakeHttpServer mcp_server([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{404, {{"Content-Type", "application/json"}}, "{}"};
  });
  for (const char* dir : {".claude", ".gemini", ".codex"}) fs::create_directories(home_.path() / dir);
  const std::string http_spec = fmt::format(R"({{"type":"http","url":"{}/mcp"}})", mcp_server.base_url());
  auto set_rows = [&](int on) {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute("DELETE FROM mcp_servers").has_value());
    ASSERT_TRUE((*conn)
                    ->execute(fmt::format("INSERT INTO mcp_servers (id, name, server_config, enabled_claude, "
                                          "enabled_gemini, enabled_codex) VALUES "
                                          "('vantrel-stdio', 'a', '{{\"command\":\"vantrel-mcp-stdio\"}}', {0}, {0}, {0}), "
                                          "('vantrel-http', 'b', '{1}', {0}, {0}, {0})",
                                          on, http_spec))
                    .has_value());
  };
  AppState state;
  state.db = db_;
  services::mcp::McpService service;
  struct Lister {
    AppType app;
    fs::path program;
    std::vector<std::string> args;
  };
  const std::vector<Lister> listers = {{AppType::Claude, claude, {"mcp", "list"}},
                                       {AppType::Gemini, gemini_cli, {"mcp", "list"}},
                                       {AppType::Codex, codex, {"mcp", "list", "--json"}}};
  for (int on : {1, 0}) {
    set_rows(on);
    for (const Lister& l : listers) {
      auto synced = service.sync_enabled_for_app(state, l.app);
      ASSERT_TRUE(synced) << as_str(l.app) << ": " << synced.error().to_string();
      const ToolRun run = run_tool(l.program, l.args, home_.path());
      EXPECT_EQ(run.status, "exit status: 0") << as_str(l.app) << "\nstdout: " << run.out << "\nstderr: " << run.err;
      const std::string both = run.out + run.err;
      for (const char* name : {"vantrel-stdio", "vantrel-http"}) {
        EXPECT_EQ(both.find(name) != std::string::npos, on == 1)
            << as_str(l.app) << " " << name << "\nstdout: " << run.out << "\nstderr: " << run.err;
      }
      if (l.app == AppType::Codex && on == 1) {
        // Codex lists the URL it will call: ours, on the loopback fake.
        EXPECT_NE(run.out.find(mcp_server.base_url() + "/mcp"), std::string::npos) << run.out;
      }
    }
  }
  // Claude Code checks each server's health while listing: our http server was asked at its path.
  bool asked = false;
  for (const auto& req : mcp_server.requests()) asked = asked || req.target.starts_with("/mcp");
  EXPECT_TRUE(asked) << "the fake MCP server saw " << mcp_server.requests().size() << " requests";
}

}  // namespace
}  // namespace vevodaz::real_clients
