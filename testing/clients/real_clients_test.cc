// The real coding tools read the files our writers produce. Claude Code, Gemini CLI and Codex (pinned
// in package.json here, installed by scripts/setup) are pointed at loopback fakes of their upstream
// APIs through files written by claude_direct and gemini_direct, or a config.toml and model catalog
// we projected and planned, run once each in print mode, and must send our key to our base URL and
// print the fake's answer.
//
// A Codex the user already runs is also connected through the page's import (`ToolConfig`), and
// disconnected again.
//
// Claude Code is also taken into proxy mode over a provider that speaks Chat Completions: the local
// proxy translates its streamed request and converts the fake's stream back; and over one that
// speaks OpenAI Responses, whose fake checks the translated request and refuses it. Gemini CLI is taken
// into proxy mode over a Gemini provider, and Codex over a native Responses provider: the proxy
// forwards their native requests unchanged (and, for Codex, fills in a call's arguments the
// provider sent only as deltas). Codex is also taken into proxy mode over a Chat
// Completions provider, and Claude Code over a Gemini provider: the proxy translates their requests.
// Claude Code is also taken into proxy mode over a GitHub Copilot provider whose account comes from
// the older single-token Copilot store: GitHub and the Copilot API are https hosts, reached through a
// recording proxy whose CONNECT map leads to one loopback TLS fake.
// Claude Code is also taken into proxy mode over an xAI provider signed in with a stored xAI account:
// the sign-in host and the xAI API are reached the same way, and the request carries the refreshed token.
// Claude Code in proxy mode over a provider that names its own sonnet, haiku and opus models reaches
// only those names, without the "[1m]" marker.
//
// The program moves itself into a network namespace of its own before main (while it has one
// thread), where only the loopback interface exists and is up: the tools' update checks and
// telemetry have nowhere to go, and nothing leaves the machine.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/claude_paths.h"
#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/live/project/codex.h"
#include "engine/mode/controller/controller.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/proxy/usage/counted_request_log_test_support.h"
#include "engine/proxy/usage/usage_logger.h"
#include "engine/platform/child_process.h"
#include "engine/services/claude_account/accounts.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/mcp/mcp_service.h"
#include "engine/services/model_pricing/model_pricing.h"
#include "engine/services/provider/claude_direct.h"
#include "engine/services/provider/codex_module.h"
#include "engine/services/provider/gemini_direct.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tools/codex_config/catalog_official.h"
#include "engine/tools/codex_config/catalog_plan.h"
#include "engine/tools/tool_catalogs.h"
#include "engine/proxy/http_client.h"
#include "engine/proxy/providers/sign_in_managers.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/raw_http_client.h"
#include "testing/recording_app_handle.h"
#include "testing/streaming_upstream.h"
#include "testing/temp_home.h"
#include "testing/test_pki.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

namespace vevodaz {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;

// ---- the namespace ----------------------------------------------------------------------------

std::string& isolation_failure() {
  static std::string why;
  return why;
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Runs before main, while the process has one thread: a user namespace is refused otherwise.
[[gnu::constructor]] void enter_loopback_only_network() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return void(isolation_failure() = errno_text("unshare(CLONE_NEWNET)"));
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return void(isolation_failure() = errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNET)"));
    }
    // Root inside, this user outside, as `unshare --map-root-user` does.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return void(isolation_failure() = errno_text("mapping the user namespace"));
    }
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return void(isolation_failure() = errno_text("socket"));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &req) != 0) {
    isolation_failure() = errno_text("SIOCGIFFLAGS lo");
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &req) != 0) isolation_failure() = errno_text("SIOCSIFFLAGS lo");
  }
  ::close(sock);
}

// ---- the fakes ----------------------------------------------------------------------------

constexpr std::string_view kAnswer = "Vantrel fake upstream says hello 7291";

std::string sse(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// Anthropic Messages, streamed (Server-Sent Events) and whole, and token counting.
FakeHttpServer::Response anthropic(const FakeHttpServer::Request& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method == "POST" && path == "/v1/messages/count_tokens") {
    return {200, {{"Content-Type", "application/json"}}, R"({"input_tokens":12})"};
  }
  if (req.method != "POST" || path != "/v1/messages") {
    return {404, {{"Content-Type", "application/json"}}, R"({"type":"error","error":{"type":"not_found_error","message":"no"}})"};
  }
  auto body = formats::json::parse(req.body);
  const bool stream = body && body->is_object() && body->as_object().contains("stream") &&
                      body->as_object().at("stream") == boost::json::value(true);
  const std::string text(kAnswer);
  if (!stream) {
    return {200,
            {{"Content-Type", "application/json"}},
            R"({"id":"msg_fake","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"text","text":")" +
                text + R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":8}})"};
  }
  std::string out;
  out += sse("message_start",
             R"({"type":"message_start","message":{"id":"msg_fake","type":"message","role":"assistant","model":"claude-fake",)"
             R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})");
  out += sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  out += sse("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
  out += sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += sse("message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":8}})");
  out += sse("message_stop", R"({"type":"message_stop"})");
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, out};
}

// The Gemini API: streamGenerateContent (SSE), generateContent and countTokens.
FakeHttpServer::Response gemini(const FakeHttpServer::Request& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  const std::string response =
      R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(kAnswer) +
      R"("}],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":8,"totalTokenCount":20}})";
  if (req.method == "POST" && path.ends_with(":streamGenerateContent")) {
    return {200, {{"Content-Type", "text/event-stream"}}, "data: " + response + "\r\n\r\n"};
  }
  if (req.method == "POST" && path.ends_with(":generateContent")) {
    return {200, {{"Content-Type", "application/json"}}, response};
  }
  if (req.method == "POST" && path.ends_with(":countTokens")) {
    return {200, {{"Content-Type", "application/json"}}, R"({"totalTokens":12})"};
  }
  return {404, {{"Content-Type", "application/json"}}, R"({"error":{"code":404,"message":"no","status":"NOT_FOUND"}})"};
}

// The OpenAI Responses API, streamed as Codex asks for it.
FakeHttpServer::Response responses(const FakeHttpServer::Request& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method != "POST" || path != "/v1/responses") {
    return {404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"no","type":"not_found"}})"};
  }
  std::string out;
  out += sse("response.created", R"({"type":"response.created","response":{"id":"resp_fake"}})");
  out += sse("response.output_item.done",
             R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","role":"assistant",)"
             R"("id":"msg_fake","content":[{"type":"output_text","text":")" + std::string(kAnswer) + R"("}]}})");
  out += sse("response.completed",
             R"({"type":"response.completed","response":{"id":"resp_fake","usage":{"input_tokens":12,)"
             R"("input_tokens_details":null,"output_tokens":8,"output_tokens_details":null,"total_tokens":20}}})");
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, out};
}

// ---- running a tool -----------------------------------------------------------------------------

fs::path tool_program(std::string_view name) { return fs::current_path() / "node_modules" / ".bin" / name; }

struct ToolRun {
  std::string status;
  std::string out;
  std::string err;
};

// Runs the tool in its own process group under a 60 s limit (the group is killed at the limit), in
// a project folder of the temporary home, with none of the tools' own variables from this process.
ToolRun run_tool(const fs::path& program, std::vector<std::string> args, const fs::path& home) {
  platform::SpawnOptions opts;
  opts.program = program.string();
  opts.args = std::move(args);
  opts.cwd = home / "project";
  opts.isolate_process_group = true;
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                           "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL",
                           "CLAUDE_CONFIG_DIR", "GOOGLE_CLOUD_PROJECT", "GOOGLE_GENAI_USE_VERTEXAI",
                           "OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY", "CODEX_SQLITE_HOME",
                           // The proxy and trust settings some tests give the engine, not the tools.
                           "HTTPS_PROXY", "https_proxy", "SSL_CERT_FILE"}) {
    opts.env.unset(name);
  }
  opts.env.set("HOME", home.string());
  opts.env.set("CODEX_HOME", (home / ".codex").string());
  // Temporary files stay in the test's home too (Claude Code refuses a shared /tmp folder another
  // user created).
  fs::create_directories(home / "tmp");
  opts.env.set("TMPDIR", (home / "tmp").string());
  opts.env.set("CI", "1");
  opts.env.set("NO_COLOR", "1");
  fs::create_directories(home / "project");
  auto child = platform::spawn(opts);
  if (!child) return {"spawn failed: " + child.error().message(), "", ""};
  auto out = platform::wait_child_output(std::move(*child), platform::CommandDeadline::after(std::chrono::seconds(60)));
  if (!out) return {"wait failed: " + out.error(), "", ""};
  return {out->status.to_string(), out->stdout_bytes, out->stderr_bytes};
}

// Stops the proxy before the runner its server runs on goes away, also when a test ends early at a
// failed assertion (the runner is declared after the service, so it would be destroyed first).
struct StopProxyFirst {
  vevodaz::testing::IoRunner& io;
  std::shared_ptr<services::proxy::ProxyService> service;
  ~StopProxyFirst() {
    if (service && service->is_running()) (void)io.run(service->stop());
  }
};

class RealClientsTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(isolation_failure().empty())
        << "this test runs the real tools only inside a loopback-only network namespace, and the system refused "
           "one: "
        << isolation_failure();
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
  }

  void require_program(const fs::path& program) {
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: run scripts/setup (npm ci in testing/clients)";
  }

  // What proxy mode for Codex starts from: the user's config.toml, a proxy service with the route
  // handlers (port 0), and our provider (at `base_url`, with `key` and `model`) made current by the
  // page's import; `api_format`, when given, is then stored on that provider.
  struct CodexProxySetup {
    fs::path config_toml;
    std::shared_ptr<services::proxy::ProxyService> service;
    std::shared_ptr<AppState> state;
  };
  void import_codex_provider(const std::string& base_url, std::string_view key, std::string_view model,
                             std::optional<std::string> api_format, CodexProxySetup& out);

  // The same for Claude Code: our provider made current by the page's import, `api_format` then
  // stored on it; `direct` is settings.json as the import left it.
  struct ClaudeProxySetup {
    fs::path settings_json;
    std::optional<std::string> direct;
    std::shared_ptr<services::proxy::ProxyService> service;
    std::shared_ptr<AppState> state;
    // Given by the caller: where the proxy's request-log rows go (empty: the server's own).
    std::shared_ptr<proxy::usage::RequestLog> request_log;
  };
  void import_claude_provider(const std::string& base_url, std::string_view key, std::string_view model,
                              std::string api_format, ClaudeProxySetup& out);

  std::shared_ptr<database::Database> db_;
};

// Ends a test's fake-host responder thread: one request to its stop address through the pooled
// client (the way the hosts are reached), then the join; also when the test ends early.
struct StopResponder {
  vevodaz::testing::IoRunner& io;
  std::thread& thread;
  std::string url;
  ~StopResponder() {
    proxy::http_client::Request stop;
    stop.url = url;
    (void)io.run([](proxy::http_client::Request r) -> boost::asio::awaitable<bool> {
      co_return (co_await proxy::http_client::get().send(std::move(r))).has_value();
    }(std::move(stop)));
    thread.join();
  }
};

TEST_F(RealClientsTest, ClaudeCodeUsesTheSettingsWeWrote) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);

  Provider provider;
  provider.id = "vantrel";
  provider.name = "vantrel";
  provider.settings_config = boost::json::object{
      {"env", boost::json::object{{"ANTHROPIC_BASE_URL", upstream.base_url()},
                                  {"ANTHROPIC_AUTH_TOKEN", "sk-vantrel-real-client"},
                                  {"ANTHROPIC_MODEL", "claude-fake-model"},
                                  {"ANTHROPIC_SMALL_FAST_MODEL", "claude-fake-model"}}}};
  ASSERT_TRUE(db_->save_provider(AppType::Claude, provider).has_value());
  auto report = services::provider::claude_direct::write(*db_, nullptr, provider, provider.id);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_ours = false;
  for (const auto& req : upstream.requests()) {
    if (req.target.starts_with("/v1/messages") &&
        req.header("authorization") == std::optional<std::string>("Bearer sk-vantrel-real-client")) {
      saw_ours = true;
    }
  }
  EXPECT_TRUE(saw_ours) << "the fake saw " << upstream.requests().size() << " requests, none with our key";
}

// Claude Code signed in by its own ".credentials.json" (A's login, an expiry far ahead), pointed at
// the loopback fake by settings.json, sends the signed-in account's access token as its bearer:
// A's, then B's once the login switch made stored account B the default, then A's again after the
// switch back.
TEST_F(RealClientsTest, ClaudeCodeSendsTheSwitchedLoginsToken) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);
  namespace ca = services::claude_account;

  const auto login = [](std::string_view who) {
    return fmt::format(R"({{"claudeAiOauth":{{"accessToken":"sk-ant-oat01-{0}","refreshToken":"sk-ant-ort01-{0}",)"
                       R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],)"
                       R"("subscriptionType":"max"}},"organizationUuid":"org-{0}"}})",
                       who);
  };
  const auto profile = [](std::string_view who) {
    return fmt::format(R"({{"oauthAccount":{{"accountUuid":"acc-{0}","organizationUuid":"org-{0}",)"
                       R"("emailAddress":"{0}@example.com"}},"hasCompletedOnboarding":true}})",
                       who);
  };
  home_.write(".claude/.credentials.json", login("a"));
  home_.write(".claude.json", profile("a"));
  home_.write(".claude/settings.json",
              formats::json::write_compact(boost::json::object{
                  {"env", boost::json::object{{"ANTHROPIC_BASE_URL", upstream.base_url()},
                                              {"ANTHROPIC_MODEL", "claude-fake-model"},
                                              {"ANTHROPIC_SMALL_FAST_MODEL", "claude-fake-model"}}}})
                  .value());
  const fs::path engine = home_.path() / ".vantrel" / "vevodaz";
  const std::string id_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_TRUE(ca::persist_store(engine, {{"acc-b:org-b", ca::AccountData{id_b, "b@example.com", std::nullopt,
                                                                         std::nullopt, std::nullopt, 1}}})
                  .has_value());
  const fs::path dir_b = ca::layout::config_dir(engine, id_b);
  home_.write(fs::relative(dir_b / ".credentials.json", home_.path()), login("b"));
  home_.write(fs::relative(dir_b / ".claude.json", home_.path()), profile("b"));

  // The bearer of each messages request the fake got since `from`.
  const auto bearers = [&](std::size_t from) {
    std::set<std::string> out;
    const auto requests = upstream.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].target.starts_with("/v1/messages")) out.insert(requests[i].header("authorization").value_or("-"));
    }
    return out;
  };
  const auto ask = [&](std::string_view expected) {
    const std::size_t from = upstream.requests().size();
    const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
    EXPECT_EQ(run.status, "exit status: 0") << run.err;
    EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;
    EXPECT_EQ(bearers(from), std::set<std::string>{"Bearer sk-ant-oat01-" + std::string(expected)});
  };

  ask("a");
  ca::ClaudeAccounts& accounts = ca::stored_accounts();
  auto to_b = accounts.switch_to(ca::switch_context(), "acc-b:org-b", dir_b);
  ASSERT_TRUE(to_b.has_value()) << to_b.error().to_string();
  ASSERT_TRUE(to_b->previous);
  accounts.confirm(engine);
  ask("b");
  auto back = accounts.switch_to(ca::switch_context(), to_b->previous->account, to_b->previous->config_dir);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  accounts.confirm(engine);
  ask("a");
}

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
    return codex_config::codex_openai_official_models(cache, [&] { return codex_config::load_codex_bundled_models(options); });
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
constexpr std::string_view kUsersCodexConfig =
    "# my codex setup\n"
    "model = \"gpt-5.5\"\n"
    "model_reasoning_effort = \"high\"\n"
    "approval_policy = \"never\"  # run unattended\n"
    "\n"
    "[projects.\"/home/me/work\"]\n"
    "trust_level = \"trusted\"  # my repo\n";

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

// ---- Claude Code in proxy mode ---------------------------------------------------------------

// Chat Completions, streamed (the answer in two deltas, the finish reason, then the usage alone, as
// OpenAI sends it with "stream_options") and whole.
constexpr std::string_view kChatUsage = R"({"prompt_tokens":31,"completion_tokens":9,"total_tokens":40})";

FakeHttpServer::Response chat_completions(const FakeHttpServer::Request& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method != "POST" || !path.ends_with("/chat/completions")) {
    return {404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"no","type":"not_found"}})"};
  }
  auto body = formats::json::parse(req.body);
  const bool stream = body && body->is_object() && body->as_object().contains("stream") &&
                      body->as_object().at("stream") == boost::json::value(true);
  const std::string head = R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1,"model":"glm-fake",)";
  if (!stream) {
    return {200,
            {{"Content-Type", "application/json"}},
            R"({"id":"chatcmpl-fake","object":"chat.completion","created":1,"model":"glm-fake","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":")" + std::string(kAnswer) +
                R"("},"finish_reason":"stop"}],"usage":)" + std::string(kChatUsage) + "}"};
  }
  const std::string_view answer = kAnswer;
  const std::size_t cut = answer.size() / 2;
  std::string out;
  auto chunk = [&](const std::string& rest) { out += "data: " + head + rest + "}\n\n"; };
  chunk(R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}])");
  chunk(R"("choices":[{"index":0,"delta":{"content":")" + std::string(answer.substr(0, cut)) +
        R"("},"finish_reason":null}])");
  chunk(R"("choices":[{"index":0,"delta":{"content":")" + std::string(answer.substr(cut)) +
        R"("},"finish_reason":null}])");
  chunk(R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}])");
  chunk(R"("choices":[],"usage":)" + std::string(kChatUsage));
  out += "data: [DONE]\n\n";
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, out};
}

// The page's import makes our provider current for Claude Code; the provider speaks Chat
// Completions, so the proxy translates. Entering proxy mode points Claude Code at the local proxy,
// which the real Claude Code, streaming, reaches with the placeholder key: the proxy sends one Chat
// Completions request with our key and the provider's model to the fake and converts its stream
// back, and Claude Code
// prints exactly the fake's answer. Leaving gives settings.json back byte for byte.
//
// The test builds the proxy service itself, with the route handlers, and opens the page's tool
// access over that engine state (which installs the provider adapters and translations).
TEST_F(RealClientsTest, ClaudeCodeInProxyModeTalksToAChatCompletionsUpstream) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(chat_completions);
  constexpr std::string_view kKey = "sk-vantrel-chat-proxy";
  // The provider's model is priced by the user's model-pricing.json (2 and 8 dollars per million).
  home_.write(fs::relative(config::get_app_config_dir() / "model-pricing.json", home_.path()),
              R"({"models":[{"modelId":"glm-fake","displayName":"GLM Fake","inputCostPerMillion":"2",)"
              R"("outputCostPerMillion":"8","cacheReadCostPerMillion":"0","cacheCreationCostPerMillion":"0"}]})");
  auto priced = services::model_pricing::sync_local_model_pricing(*db_);
  ASSERT_TRUE(priced.has_value() && *priced == 1u) << (priced ? "" : priced.error().to_string());
  ClaudeProxySetup setup;
  auto rows_written =
      std::make_shared<proxy::usage::test::CountedRequestLog>(std::make_shared<proxy::usage::UsageLogger>(db_, nullptr));
  setup.request_log = rows_written;
  ASSERT_NO_FATAL_FAILURE(import_claude_provider(upstream.base_url(), kKey, "glm-fake", "openai_chat", setup));
  const fs::path& settings_json = setup.settings_json;
  const std::optional<std::string>& direct = setup.direct;
  const auto& service = setup.service;
  const auto& state = setup.state;

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, service};
  auto entered = io.run(mode::controller::enter_with_route(*state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(service->is_running());
  const std::string origin = fmt::format("http://127.0.0.1:{}", service->server()->get_status().port);
  const std::string proxied = testing::read_file(settings_json).value_or("");
  EXPECT_NE(proxied.find(origin), std::string::npos) << proxied;
  EXPECT_EQ(proxied.find(kKey), std::string::npos) << "our key must stay in the proxy: " << proxied;

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::vector<FakeHttpServer::Request> chat;
  for (const auto& req : upstream.requests()) {
    if (req.method == "POST" && req.target.ends_with("/chat/completions")) chat.push_back(req);
  }
  ASSERT_EQ(chat.size(), 1u) << "the fake saw " << upstream.requests().size() << " requests";
  EXPECT_EQ(chat[0].header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
  auto sent = formats::json::parse(chat[0].body);
  ASSERT_TRUE(sent.has_value() && sent->is_object()) << chat[0].body;
  EXPECT_EQ(sent->at("stream"), boost::json::value(true)) << chat[0].body;
  EXPECT_TRUE(sent->as_object().contains("messages")) << chat[0].body;
  // Claude Code asks for the Claude id proxy mode published; the upstream gets the provider's model.
  EXPECT_EQ(sent->at("model"), boost::json::value("glm-fake"));
  // One request, one priced row: the fake's counts at the file's prices.
  rows_written->wait_for(1);
  {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(
        "SELECT app_type || '|' || model || '|' || input_tokens || '|' || output_tokens || '|' || "
        "CAST(CAST(total_cost_usd AS REAL) AS TEXT) || '|' || is_streaming FROM proxy_request_logs");
    ASSERT_TRUE(st.has_value());
    std::vector<std::string> logged;
    while (auto row = st->step()) {
      if (!*row) break;
      logged.push_back(st->text(0).value_or("<unreadable>"));
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"claude|glm-fake|31|9|0.000134|1"}));
  }

  auto left = io.run(mode::controller::exit(*state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
  // The model-picker keys the proxy form added are blanked first (a running Claude Code only lets
  // go of a key it sees emptied) and deleted by the sweep, which runs here instead of seconds later.
  auto swept = services::provider::claude_direct::settle_claude_tombstones();
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(testing::read_file(settings_json), direct);
}

void RealClientsTest::import_claude_provider(const std::string& base_url, std::string_view key,
                                             std::string_view model, std::string api_format, ClaudeProxySetup& out) {
  database::GlobalProxyConfig listen;
  listen.listen_address = "127.0.0.1";
  listen.listen_port = 0;
  ASSERT_TRUE(db_->update_global_proxy_config(listen).has_value());
  services::proxy::ProxyServiceOptions options;
  options.handlers = std::make_shared<proxy::handlers::ProxyRouteHandlers>();
  options.client_host = [] { return std::optional<std::string>(); };
  options.request_log = out.request_log;
  out.service = services::proxy::ProxyService::create(db_, std::move(options));
  out.state = std::make_shared<AppState>(AppState::create(db_, nullptr, out.service));
  tools::install_standard_tool_catalogs();
  auto opened = tool_config::ToolConfig::open_with(out.state, tool_config::own::writers(),
                                                   tool_config::InstallInputs::system());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  boost::json::object plan{{"tool", "claude-code"}, {"name", "vantrel"}, {"baseUrl", base_url},
                           {"apiKey", key},         {"model", model},    {"note", "real claude, proxy mode"}};
  auto applied = opened->config->apply_plan(plan);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  auto current = services::provider::ProviderService::current(*out.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  if (!provider.meta) provider.meta.emplace();
  provider.meta->api_format = std::move(api_format);
  auto updated = services::provider::ProviderService::update(*out.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();

  out.settings_json = config::get_claude_settings_path(std::nullopt);
  out.direct = testing::read_file(out.settings_json);
  ASSERT_TRUE(out.direct.has_value());
  ASSERT_NE(out.direct->find(base_url), std::string::npos) << *out.direct;
}

// The Responses events of one streamed answer holding `text`, one upstream chunk each.
std::vector<std::string> responses_answer_events(std::string_view text) {
  const std::string t(text);
  const std::size_t cut = t.size() / 2;
  return {
      sse("response.created", R"({"type":"response.created","response":{"id":"resp_fake","model":"gpt-fake","status":"in_progress","output":[],"usage":null}})"),
      sse("response.output_item.added",
          R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_fake","type":"message","role":"assistant","content":[]}})"),
      sse("response.output_text.delta", R"({"type":"response.output_text.delta","item_id":"msg_fake","output_index":0,"content_index":0,"delta":")" +
                                            t.substr(0, cut) + R"("})"),
      sse("response.output_text.delta", R"({"type":"response.output_text.delta","item_id":"msg_fake","output_index":0,"content_index":0,"delta":")" +
                                            t.substr(cut) + R"("})"),
      sse("response.completed",
          R"({"type":"response.completed","response":{"id":"resp_fake","model":"gpt-fake","status":"completed","output":[{"id":"msg_fake","type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
              t + R"("}]}],"usage":{"input_tokens":12,"output_tokens":8,"total_tokens":20}}})"),
  };
}

// Our provider speaks OpenAI Responses, so the proxy translates Claude Code's streamed request and
// converts the answer back. The fake (one chunk per event) answers the one request Claude Code
// sends, and Claude Code prints exactly the fake's text: once from an event stream, once from one
// whole JSON body sent to the stream request. The request carries our key, asks for a stream, has
// Claude Code's instructions without the billing-header line, its tools as non-strict function
// tools and the prompt as the last input item, and none of the Anthropic-only fields.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeSendsAResponsesProviderATranslatedRequest) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  vevodaz::testing::StreamingUpstream upstream;
  constexpr std::string_view kKey = "sk-vantrel-responses-proxy";
  constexpr std::string_view kPrompt = "Say hello through the Responses upstream.";
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_claude_provider(upstream.base_url(), kKey, "gpt-fake", "openai_responses", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  // Claude Code runs on its own thread while this one answers its one request.
  auto converse = [&](const std::function<void(vevodaz::testing::StreamingUpstream::Exchange&)>& answer) {
    auto running = std::async(std::launch::async, [&] { return run_tool(claude, {"-p", std::string(kPrompt)}, home_.path()); });
    auto exchange = upstream.next_exchange();
    answer(*exchange);
    const ToolRun run = running.get();
    EXPECT_EQ(run.status, "exit status: 0") << run.err;
    EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;
    return exchange->request;
  };
  const auto turn = converse([](vevodaz::testing::StreamingUpstream::Exchange& exchange) {
    exchange.write_head(200, {{"Content-Type", "text/event-stream"}});
    for (const std::string& event : responses_answer_events(kAnswer)) exchange.write_chunk(event);
    exchange.end_chunks();
  });
  const std::string whole =
      R"({"id":"resp_whole","object":"response","model":"gpt-fake","status":"completed","output":[{"id":"msg_whole",)"
      R"("type":"message","role":"assistant","content":[{"type":"output_text","text":")" + std::string(kAnswer) +
      R"("}]}],"usage":{"input_tokens":12,"output_tokens":8,"total_tokens":20}})";
  const auto whole_turn = converse([&](vevodaz::testing::StreamingUpstream::Exchange& exchange) {
    exchange.write_head(200, {{"Content-Type", "application/json"}});
    exchange.write_chunk(whole);
    exchange.end_chunks();
  });
  EXPECT_EQ(whole_turn.target, "/v1/responses");

  EXPECT_EQ(turn.method, "POST");
  EXPECT_EQ(turn.target, "/v1/responses");
  EXPECT_EQ(turn.header("authorization"), std::optional<std::string>("Bearer " + std::string(kKey)));
  auto parsed = formats::json::parse(turn.body);
  ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << turn.body;
  const boost::json::object& sent = parsed->as_object();
  EXPECT_EQ(sent.at("model"), boost::json::value("gpt-fake")) << turn.body;
  EXPECT_EQ(sent.at("stream"), boost::json::value(true)) << turn.body;
  for (std::string_view anthropic_only : {"messages", "system", "metadata"}) {
    EXPECT_FALSE(sent.contains(anthropic_only)) << anthropic_only << " in " << turn.body;
  }
  ASSERT_TRUE(sent.contains("instructions") && sent.at("instructions").is_string()) << turn.body;
  const std::string_view instructions = sent.at("instructions").get_string();
  EXPECT_FALSE(instructions.empty());
  EXPECT_EQ(instructions.find("x-anthropic-billing-header"), std::string_view::npos) << instructions;
  ASSERT_TRUE(sent.contains("tools") && sent.at("tools").is_array()) << turn.body;
  std::size_t functions = 0;
  for (const boost::json::value& tool : sent.at("tools").get_array()) {
    if (tool.at("type") != boost::json::value("function")) continue;
    ++functions;
    EXPECT_EQ(tool.at("strict"), boost::json::value(false)) << formats::json::write_compact(tool).value_or("");
  }
  EXPECT_GT(functions, 0u) << turn.body;
  // The prompt is a user input item (Claude Code may send its environment notes after it).
  std::size_t prompts = 0;
  for (const boost::json::value& item : sent.at("input").as_array()) {
    const std::string text = formats::json::write_compact(item).value_or("");
    if (text.find(kPrompt) == std::string::npos) continue;
    ++prompts;
    EXPECT_EQ(item.at("role"), boost::json::value("user")) << text;
  }
  EXPECT_EQ(prompts, 1u) << turn.body;

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
  auto swept = services::provider::claude_direct::settle_claude_tombstones();
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(testing::read_file(setup.settings_json), setup.direct);
}

// Claude Code in proxy mode reads two Responses streams that once broke the converted answer: one
// with a line starting "{" after its first event, sent in a chunk of its own, so the proxy's read
// is cut right before it; and one whose reasoning item finishes before "response.created". Each
// time Claude Code prints the fake's text exactly, from its one streamed request.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeReadsResponsesStreamsWithALateBraceLineOrAnEarlyReasoningItem) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  vevodaz::testing::StreamingUpstream upstream;
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-responses-cuts", "gpt-fake", "openai_responses", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();

  auto converse = [&](const std::vector<std::string>& chunks) {
    auto running = std::async(std::launch::async, [&] { return run_tool(claude, {"-p", "Say hello."}, home_.path()); });
    auto exchange = upstream.next_exchange();
    exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
    for (const std::string& chunk : chunks) exchange->write_chunk(chunk);
    exchange->end_chunks();
    const ToolRun run = running.get();
    EXPECT_EQ(run.status, "exit status: 0") << run.err;
    EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;
  };
  {
    SCOPED_TRACE("a line starting with \"{\" after the first event");
    std::vector<std::string> chunks = responses_answer_events(kAnswer);
    chunks.insert(chunks.begin() + 1, R"({"type":"keepalive"})" "\n\n");
    converse(chunks);
  }
  {
    SCOPED_TRACE("a reasoning item before response.created");
    std::vector<std::string> chunks = responses_answer_events(kAnswer);
    chunks.insert(chunks.begin(),
                  sse("response.output_item.done",
                      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_fake",)"
                      R"("summary":[{"type":"summary_text","text":"Greeting."}]}})"));
    converse(chunks);
  }

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
  auto swept = services::provider::claude_direct::settle_claude_tombstones();
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(testing::read_file(setup.settings_json), setup.direct);
}

// Claude Code in proxy mode over a provider whose upstream speaks Gemini, at a base URL ending in
// "/v1beta": the proxy sends streamed generateContent requests for the provider's model with our
// key as "x-goog-api-key" and a Gemini body. The fake's first answer calls Claude Code's Read tool
// on a file the test wrote, without a call id and with a thought signature; Claude Code runs the
// tool and sends the result, and the proxy's next request holds that call as Gemini sent it (the
// signature included, from the proxy's memory of the turn) and a function response naming the
// tool. The fake then answers text, which Claude Code prints exactly. Claude Code's own request,
// asked for whole, is answered whole from generateContent.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeRunsAToolRoundTripWithAGeminiProvider) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  constexpr std::string_view kKey = "gm-vantrel-claude-proxy";
  constexpr std::string_view kModel = "gemini-2.5-flash";
  constexpr std::string_view kSignature = "c2lnLXJlYWwtY2xpZW50";
  const fs::path note = home_.write("project/note.txt", "the note says 4412\n");
  const std::string prompt = "Read the file " + note.string() + " and tell me what it says.";

  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method != "POST" || !path.ends_with(":streamGenerateContent")) return gemini(req);
    std::string chunk;
    if (req.body.find(prompt) != std::string::npos && req.body.find("functionResponse") == std::string::npos) {
      chunk = R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"Read","args":{"file_path":")" +
              note.string() + R"("}},"thoughtSignature":")" + std::string(kSignature) +
              R"("}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":30,"totalTokenCount":40}})";
    } else {
      chunk = R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + std::string(kAnswer) +
              R"("}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":50,"totalTokenCount":58}})";
    }
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, "data: " + chunk + "\r\n\r\n"};
  });

  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url() + "/v1beta", kKey, kModel, "gemini_native", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  const ToolRun run = run_tool(claude, {"-p", prompt, "--allowedTools", "Read"}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::vector<FakeHttpServer::Request> turns;
  std::string seen;
  for (const auto& req : upstream.requests()) {
    seen += req.method + " " + req.target + "\n";
    if (req.method == "POST" && req.body.find(prompt) != std::string::npos) turns.push_back(req);
  }
  ASSERT_GE(turns.size(), 2u) << "the fake saw:\n" << seen << "stderr: " << run.err;
  EXPECT_EQ(turns[0].target, "/v1beta/models/" + std::string(kModel) + ":streamGenerateContent?alt=sse");
  EXPECT_EQ(turns[0].header("x-goog-api-key"), std::optional<std::string>(std::string(kKey)));
  EXPECT_EQ(turns[0].header("x-api-key"), std::nullopt);
  auto parsed = formats::json::parse(turns[0].body);
  ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << turns[0].body;
  for (std::string_view gone : {"model", "messages", "system", "stream", "max_tokens", "metadata"}) {
    EXPECT_FALSE(parsed->as_object().contains(gone)) << gone;
  }

  // The second turn: the recorded call, signature included, then the tool's answer under its name.
  auto second = formats::json::parse(turns[1].body);
  ASSERT_TRUE(second.has_value() && second->is_object()) << turns[1].body;
  const boost::json::array& contents = second->at("contents").as_array();
  std::optional<boost::json::object> call_part;
  std::optional<std::string> response_name;
  for (const boost::json::value& content : contents) {
    for (const boost::json::value& part : content.at("parts").as_array()) {
      const boost::json::object& p = part.as_object();
      if (p.contains("functionCall")) call_part = p;
      if (p.contains("functionResponse")) response_name = std::string(p.at("functionResponse").at("name").as_string());
    }
  }
  ASSERT_TRUE(call_part.has_value()) << turns[1].body;
  EXPECT_EQ(call_part->at("functionCall").at("name"), boost::json::value("Read"));
  EXPECT_EQ(call_part->at("functionCall").at("args").at("file_path"), boost::json::value(note.string()));
  EXPECT_EQ(call_part->at("thoughtSignature"), boost::json::value(kSignature)) << turns[1].body;
  EXPECT_EQ(response_name, std::optional<std::string>("Read")) << turns[1].body;

  // The whole half. This Claude Code streams every request it makes (the fake saw only
  // streamGenerateContent), so its own request for the prompt, captured from a run whose settings
  // flag points it at a recording Anthropic fake, goes through the same server with "stream": false
  // and comes back as one Anthropic message built from the fake's generateContent answer.
  FakeHttpServer recorder(anthropic);
  const std::string flag_settings =
      R"({"env":{"ANTHROPIC_BASE_URL":")" + recorder.base_url() + R"(","ANTHROPIC_AUTH_TOKEN":"sk-capture"}})";
  const ToolRun capture = run_tool(claude, {"-p", prompt, "--settings", flag_settings}, home_.path());
  std::optional<std::string> claude_request;
  for (const auto& req : recorder.requests()) {
    if (req.method == "POST" && req.target.starts_with("/v1/messages") && req.body.find(prompt) != std::string::npos) {
      claude_request = req.body;
    }
  }
  ASSERT_TRUE(claude_request.has_value()) << "the recorder saw " << recorder.requests().size()
                                          << " requests; stderr: " << capture.err;
  auto as_whole = formats::json::parse(*claude_request);
  ASSERT_TRUE(as_whole.has_value() && as_whole->is_object()) << *claude_request;
  ASSERT_EQ(as_whole->at("stream"), boost::json::value(true)) << "Claude Code no longer streams its turns";
  as_whole->as_object()["stream"] = false;
  const std::string replay = formats::json::write_compact(*as_whole).value();
  const std::size_t before = upstream.requests().size();
  vevodaz::testing::RawHttpClient client(setup.service->server()->get_status().port);
  client.send(fmt::format("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "anthropic-version: 2023-06-01\r\nContent-Length: {}\r\n\r\n{}",
                          replay.size(), replay));
  const auto answer = client.read_response();
  EXPECT_EQ(answer.result_int(), 200) << answer.body();
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
  auto message = formats::json::parse(answer.body());
  ASSERT_TRUE(message.has_value() && message->is_object()) << answer.body();
  EXPECT_EQ(message->at("type"), boost::json::value("message")) << answer.body();
  EXPECT_EQ(message->at("role"), boost::json::value("assistant"));
  EXPECT_EQ(message->at("content"), (boost::json::array{boost::json::object{{"type", "text"}, {"text", kAnswer}}}))
      << answer.body();
  EXPECT_EQ(message->at("stop_reason"), boost::json::value("end_turn"));
  EXPECT_EQ(message->at("usage"), (boost::json::object{{"input_tokens", 12}, {"output_tokens", 8}})) << answer.body();
  const std::vector<FakeHttpServer::Request> seen_now = upstream.requests();
  ASSERT_EQ(seen_now.size(), before + 1);
  const FakeHttpServer::Request& whole = seen_now.back();
  EXPECT_EQ(whole.target, "/v1beta/models/" + std::string(kModel) + ":generateContent");
  EXPECT_EQ(whole.header("x-goog-api-key"), std::optional<std::string>(std::string(kKey)));
  EXPECT_NE(whole.body.find(prompt), std::string::npos);
  auto whole_body = formats::json::parse(whole.body);
  ASSERT_TRUE(whole_body.has_value() && whole_body->is_object()) << whole.body;
  EXPECT_FALSE(whole_body->as_object().contains("model"));
  EXPECT_FALSE(whole_body->as_object().contains("stream"));

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
  auto swept = services::provider::claude_direct::settle_claude_tombstones();
  ASSERT_TRUE(swept.has_value()) << swept.error().to_string();
  EXPECT_EQ(testing::read_file(setup.settings_json), setup.direct);
}

// With the privacy filter on, what Claude Code sends through the proxy reaches the upstream with
// the e-mail address and the access key replaced by their labels; the answer comes back as usual.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeSendsLabelsWithThePrivacyFilterOn) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);
  constexpr std::string_view kEmail = "ops.lead@example.com";
  constexpr std::string_view kAccessKey = "AKIAZ3MHALP4QRSTVWXY";
  ASSERT_TRUE(db_->set_setting("privacy_filter_config", R"({"enabled":true})").has_value());
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-privacy", "claude-fake", "anthropic", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  const std::string prompt = fmt::format("Reply briefly. My address is {} and my key is {}.", kEmail, kAccessKey);
  const ToolRun run = run_tool(claude, {"-p", prompt}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_NE(run.out.find(kAnswer), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  bool saw_prompt = false;
  for (const auto& req : upstream.requests()) {
    if (req.method != "POST" || !req.target.starts_with("/v1/messages")) continue;
    EXPECT_EQ(req.body.find(kEmail), std::string::npos) << "the address left the machine";
    EXPECT_EQ(req.body.find(kAccessKey), std::string::npos) << "the key left the machine";
    if (req.body.find("My address is [EMAIL] and my key is [SECRET].") != std::string::npos) saw_prompt = true;
  }
  EXPECT_TRUE(saw_prompt) << "the fake saw " << upstream.requests().size() << " requests, none with the labelled prompt";

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

// The provider names its own sonnet, haiku and opus models, two of them marked "[1m]" for the large
// context window; in proxy mode Claude Code asks for its own ids. Whatever Claude Code sends, for the
// main turn or its background calls, the upstream sees only the provider's three names, never the
// marker.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeReachesTheProvidersModelsWithoutTheMarker) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  FakeHttpServer upstream(anthropic);
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-models", "acme-sonnet[1m]", "anthropic", setup));
  auto current = services::provider::ProviderService::current(*setup.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  boost::json::object& env = provider.settings_config.as_object()["env"].as_object();
  env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = "acme-sonnet[1m]";
  env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = "acme-haiku";
  env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = "acme-opus[1M]";
  auto updated = services::provider::ProviderService::update(*setup.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  for (const char* family : {"sonnet", "opus", "haiku"}) {
    const ToolRun run = run_tool(claude, {"-p", "Say hello.", "--model", family}, home_.path());
    EXPECT_EQ(run.status, "exit status: 0") << family << ": " << run.err;
    EXPECT_NE(run.out.find(kAnswer), std::string::npos) << family << " stdout: " << run.out << "\nstderr: " << run.err;
  }

  const std::set<std::string> allowed = {"acme-sonnet", "acme-haiku", "acme-opus"};
  std::set<std::string> seen;
  for (const auto& req : upstream.requests()) {
    if (req.method != "POST" || !req.target.starts_with("/v1/messages")) continue;
    auto body = formats::json::parse(req.body);
    ASSERT_TRUE(body.has_value() && body->is_object() && body->as_object().contains("model")) << req.body;
    const auto& model = body->at("model");
    ASSERT_TRUE(model.is_string()) << req.body;
    const std::string name(model.as_string());
    EXPECT_TRUE(allowed.contains(name)) << "the upstream was asked for " << name;  // never with "[1m]"
    seen.insert(name);
  }
  EXPECT_EQ(seen, allowed) << "each of the three runs reaches its family's model";

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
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

void RealClientsTest::import_codex_provider(const std::string& base_url, std::string_view key,
                                            std::string_view model, std::optional<std::string> api_format,
                                            CodexProxySetup& out) {
  out.config_toml = home_.write(".codex/config.toml", kUsersCodexConfig);
  database::GlobalProxyConfig listen;
  listen.listen_address = "127.0.0.1";
  listen.listen_port = 0;
  ASSERT_TRUE(db_->update_global_proxy_config(listen).has_value());
  services::proxy::ProxyServiceOptions options;
  options.handlers = std::make_shared<proxy::handlers::ProxyRouteHandlers>();
  options.client_host = [] { return std::optional<std::string>(); };
  out.service = services::proxy::ProxyService::create(db_, std::move(options));
  out.state = std::make_shared<AppState>(AppState::create(db_, nullptr, out.service));
  tools::install_standard_tool_catalogs();
  services::provider::codex_module::install();
  auto opened = tool_config::ToolConfig::open_with(out.state, tool_config::own::writers(),
                                                   tool_config::InstallInputs::system());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  boost::json::object plan{{"tool", "codex"},
                           {"name", "vantrel"},
                           {"baseUrl", base_url},
                           {"apiKey", key},
                           {"models", boost::json::array{model}},
                           {"model", model},
                           {"note", "real codex, proxy mode"}};
  auto applied = opened->config->apply_plan(plan);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  if (!api_format) return;
  auto current = services::provider::ProviderService::current(*out.state, AppType::Codex);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Codex);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  if (!provider.meta) provider.meta.emplace();
  provider.meta->api_format = std::move(api_format);
  auto updated = services::provider::ProviderService::update(*out.state, AppType::Codex, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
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

// A Chat provider that refuses Claude Code's request with a 400 in OpenAI's shape: Claude Code
// gets it in Anthropic's shape and prints the upstream's own message.
TEST_F(RealClientsTest, ClaudeCodeInProxyModePrintsAChatUpstreamsRefusal) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  constexpr std::string_view kRefusal = "Vantrel fake upstream refuses: model glm-fake is not enabled 5183";
  FakeHttpServer upstream([&](const FakeHttpServer::Request& req) -> FakeHttpServer::Response {
    if (req.method == "POST" && req.target.ends_with("/chat/completions")) {
      return {400,
              {{"Content-Type", "application/json"}},
              R"({"error":{"message":")" + std::string(kRefusal) + R"(","type":"BadRequestError","code":"1211"}})"};
    }
    return chat_completions(req);
  });
  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider(upstream.base_url(), "sk-vantrel-chat-refused", "glm-fake", "openai_chat", setup));

  vevodaz::testing::IoRunner io(3);
  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_TRUE(setup.service->is_running());

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_NE(run.status, "exit status: 0");
  const std::string printed = run.out + run.err;
  EXPECT_NE(printed.find(kRefusal), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

// The MCP servers we project are the ones each tool lists: a stdio server and an http server on a
// loopback fake, then neither once both are turned off and projected again.
// ---- GitHub Copilot through a stored GitHub account -----------------------------------------

// A GitHub Copilot provider of Claude Code with no account of its own: the default account comes
// from the older single-token store, which the first request turns into a stored account (one
// "/user", one Copilot token exchange); the proxy then asks the account's API base once, fetches
// its model list, and sends Claude Code's request as Chat Completions with the Copilot token and
// the Copilot id of the model. Claude Code prints the fake Copilot API's answer.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeReachesCopilotThroughALegacyGitHubLogin) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  const fs::path store = home_.path() / ".vantrel" / "vevodaz" / "copilot_auth.json";
  home_.write(fs::relative(store, home_.path()), R"({"github_token":"gho_legacy_7291","authenticated_at":1700000000})");

  const std::vector<std::string> hosts = {"api.github.com", "api.githubcopilot.com"};
  const testing::TestPki pki = testing::TestPki::create();
  const testing::TestLeaf leaf = pki.issue(hosts, {});
  testing::StreamingUpstream tls(testing::StreamingUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  testing::RecordingProxy proxy;
  for (const auto& host : hosts) proxy.map_connect(host + ":443", tls.port());
  pki.write_ca(home_.path() / "ca.pem");
  home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
  home_.set_env("HTTPS_PROXY", proxy.url());
  home_.unset_env("NO_PROXY");
  home_.unset_env("no_proxy");

  std::mutex mutex;
  std::vector<testing::StreamingUpstream::Request> seen;  // guarded by mutex
  const std::string usage =
      R"({"copilot_plan":"individual","quota_reset_date":"2030-01-01","quota_snapshots":{)"
      R"("chat":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},)"
      R"("completions":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":true},)"
      R"("premium_interactions":{"entitlement":300,"remaining":300,"percent_remaining":100.0,"unlimited":false}}})";
  const std::string models =
      R"({"data":[{"id":"claude-sonnet-4.5","name":"Claude Sonnet 4.5","vendor":"Anthropic",)"
      R"("model_picker_enabled":true,"supported_endpoints":["/chat/completions"]},)"
      R"({"id":"claude-haiku-4.5","name":"Claude Haiku 4.5","vendor":"Anthropic",)"
      R"("model_picker_enabled":true,"supported_endpoints":["/chat/completions"]}]})";
  std::thread responder([&] {
    for (;;) {
      auto exchange = tls.next_exchange();
      const auto& req = exchange->request;
      if (req.target == "/stop") {
        exchange->write_head(200, {{"Content-Length", "0"}});
        exchange->finish();
        return;
      }
      {
        std::lock_guard lock(mutex);
        seen.push_back(req);
      }
      FakeHttpServer::Response answer{404, {{"Content-Type", "application/json"}}, "{}"};
      const std::string host = req.header("host").value_or("");
      if (host == "api.github.com" && req.target == "/user") {
        answer.status = 200;
        answer.body = R"({"login":"octo","id":4242,"avatar_url":null})";
      } else if (host == "api.github.com" && req.target == "/copilot_internal/v2/token") {
        answer.status = 200;
        answer.body = R"({"token":"tid=copilot-7291;exp=4102444800","expires_at":4102444800})";
      } else if (host == "api.github.com" && req.target == "/copilot_internal/user") {
        answer.status = 200;
        answer.body = usage;
      } else if (host == "api.githubcopilot.com" && req.target == "/models") {
        answer.status = 200;
        answer.body = models;
      } else if (host == "api.githubcopilot.com") {
        answer = chat_completions(FakeHttpServer::Request{req.method, req.target, req.headers, req.body});
      }
      answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
      exchange->write_head(answer.status, answer.headers);
      exchange->write(answer.body);
      exchange->finish();
    }
  });
  vevodaz::testing::IoRunner io(3);
  const StopResponder stop_responder{io, responder, "https://api.github.com/stop"};

  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(
      import_claude_provider("https://api.githubcopilot.com", "unused-key", "claude-sonnet-4-5-20250929", "anthropic", setup));
  auto current = services::provider::ProviderService::current(*setup.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  provider.meta->provider_type = "github_copilot";
  provider.meta->api_format.reset();
  auto updated = services::provider::ProviderService::update(*setup.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  // What desktop start-up does beside the tool access: the sign-in managers over the engine
  // directory (the legacy store is read here), and the application handle they are reached through.
  (void)proxy::providers::install_sign_in_managers(config::get_app_config_dir());
  setup.service->set_app_handle(std::make_shared<testing::RecordingAppHandle>());

  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();

  const ToolRun run = run_tool(claude, {"-p", "Say hello."}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::map<std::string, int> counts;
  std::vector<testing::StreamingUpstream::Request> chats;
  {
    std::lock_guard lock(mutex);
    for (const auto& req : seen) {
      ++counts[req.header("host").value_or("?") + " " + req.target];
      if (req.target == "/chat/completions") chats.push_back(req);
    }
  }
  EXPECT_EQ(counts["api.github.com /user"], 1);
  EXPECT_EQ(counts["api.github.com /copilot_internal/v2/token"], 1);
  EXPECT_EQ(counts["api.github.com /copilot_internal/user"], 1);
  EXPECT_EQ(counts["api.githubcopilot.com /models"], 1);
  ASSERT_FALSE(chats.empty()) << "the fakes saw " << counts.size() << " kinds of request";
  bool prompt_seen = false;
  for (const auto& chat : chats) {
    EXPECT_EQ(chat.header("authorization"), std::optional<std::string>("Bearer tid=copilot-7291;exp=4102444800"));
    EXPECT_EQ(chat.header("copilot-integration-id"), std::optional<std::string>("vscode-chat"));
    if (chat.body.find("Say hello.") == std::string::npos) continue;
    prompt_seen = true;
    auto sent = formats::json::parse(chat.body);
    ASSERT_TRUE(sent.has_value() && sent->is_object()) << chat.body;
    EXPECT_EQ(sent->at("model"), boost::json::value("claude-sonnet-4.5")) << chat.body;
    EXPECT_TRUE(sent->as_object().contains("messages")) << chat.body;
  }
  EXPECT_TRUE(prompt_seen);

  // The legacy store is now a version 3 store with that account as default, owner-only.
  auto stored = formats::json::parse(testing::read_file(store).value_or(""));
  ASSERT_TRUE(stored.has_value() && stored->is_object());
  EXPECT_EQ(stored->at("version"), boost::json::value(3));
  EXPECT_EQ(stored->at("default_account_id"), boost::json::value("4242"));
  EXPECT_EQ(stored->at("accounts").at("4242").at("github_token"), boost::json::value("gho_legacy_7291"));
  EXPECT_FALSE(stored->as_object().contains("github_token"));
  EXPECT_EQ(testing::file_mode(store), 0600u);

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

// ---- xAI through a stored xAI account -------------------------------------------------------

// A Claude Code provider signed in with a stored xAI account (bound by id), which holds only its
// refresh token: the first request discovers the sign-in host's token endpoint, refreshes once and
// sends Claude Code's request, translated to OpenAI Responses, to the xAI API with the new token.
// The sign-in host and the API are https hosts, reached through a recording proxy whose CONNECT
// map leads to one loopback TLS fake; Claude Code prints the fake API's streamed answer.
TEST_F(RealClientsTest, ClaudeCodeInProxyModeReachesXaiThroughAStoredXaiAccount) {
  const fs::path claude = tool_program("claude");
  require_program(claude);
  const fs::path store = home_.path() / ".vantrel" / "vevodaz" / "xai_oauth_auth.json";
  home_.write(fs::relative(store, home_.path()),
              R"({"version":1,"accounts":{"acct-x":{"account_id":"acct-x","login":"grok-user",)"
              R"("refresh_token":"rt-xai-7291","authenticated_at":1700000000,"requires_reauth":false}},)"
              R"("default_account_id":"acct-x"})");

  const std::vector<std::string> hosts = {"auth.x.ai", "api.x.ai"};
  const testing::TestPki pki = testing::TestPki::create();
  const testing::TestLeaf leaf = pki.issue(hosts, {});
  testing::StreamingUpstream tls(testing::StreamingUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  testing::RecordingProxy proxy;
  for (const auto& host : hosts) proxy.map_connect(host + ":443", tls.port());
  pki.write_ca(home_.path() / "ca.pem");
  home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
  home_.set_env("HTTPS_PROXY", proxy.url());
  home_.unset_env("NO_PROXY");
  home_.unset_env("no_proxy");

  constexpr std::string_view kPrompt = "Say hello through the xAI account.";
  std::mutex mutex;
  std::vector<testing::StreamingUpstream::Request> seen;  // guarded by mutex
  std::thread responder([&] {
    for (;;) {
      auto exchange = tls.next_exchange();
      const auto& req = exchange->request;
      if (req.target == "/stop") {
        exchange->write_head(200, {{"Content-Length", "0"}});
        exchange->finish();
        return;
      }
      {
        std::lock_guard lock(mutex);
        seen.push_back(req);
      }
      const std::string host = req.header("host").value_or("");
      if (host == "api.x.ai" && req.method == "POST" && req.target == "/v1/responses") {
        exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
        for (const std::string& event : responses_answer_events(kAnswer)) exchange->write_chunk(event);
        exchange->end_chunks();
        continue;
      }
      FakeHttpServer::Response answer{404, {{"Content-Type", "application/json"}}, "{}"};
      if (host == "auth.x.ai" && req.method == "GET" && req.target == "/.well-known/openid-configuration") {
        answer.status = 200;
        answer.body = R"({"issuer":"https://auth.x.ai","token_endpoint":"https://auth.x.ai/oauth2/token",)"
                      R"("device_authorization_endpoint":"https://auth.x.ai/oauth2/device"})";
      } else if (host == "auth.x.ai" && req.method == "POST" && req.target == "/oauth2/token") {
        answer.status = 200;
        answer.body = R"({"access_token":"at-xai-refreshed-7291","token_type":"Bearer","expires_in":3600})";
      }
      answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
      exchange->write_head(answer.status, answer.headers);
      exchange->write(answer.body);
      exchange->finish();
    }
  });
  vevodaz::testing::IoRunner io(3);
  const StopResponder stop_responder{io, responder, "https://api.x.ai/stop"};

  ClaudeProxySetup setup;
  ASSERT_NO_FATAL_FAILURE(import_claude_provider("https://api.x.ai/v1", "unused-key", "grok-fake", "anthropic", setup));
  auto current = services::provider::ProviderService::current(*setup.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  provider.meta->provider_type = "xai_oauth";
  provider.meta->auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, "xai_oauth", "acct-x"};
  provider.meta->api_format.reset();
  auto updated = services::provider::ProviderService::update(*setup.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  // What desktop start-up does beside the tool access: the sign-in managers over the engine
  // directory (the xAI store is read here), and the application handle they are reached through.
  (void)proxy::providers::install_sign_in_managers(config::get_app_config_dir());
  setup.service->set_app_handle(std::make_shared<testing::RecordingAppHandle>());

  const StopProxyFirst stop_first{io, setup.service};
  auto entered = io.run(mode::controller::enter_with_route(*setup.state, AppType::Claude, std::nullopt, false));
  ASSERT_TRUE(entered.has_value()) << entered.error();

  const ToolRun run = run_tool(claude, {"-p", std::string(kPrompt)}, home_.path());
  EXPECT_EQ(run.status, "exit status: 0") << run.err;
  EXPECT_EQ(run.out, std::string(kAnswer) + "\n") << "stderr: " << run.err;

  std::map<std::string, int> counts;
  std::vector<testing::StreamingUpstream::Request> refreshes;
  std::vector<testing::StreamingUpstream::Request> turns;
  {
    std::lock_guard lock(mutex);
    for (const auto& req : seen) {
      ++counts[req.method + " " + req.header("host").value_or("?") + req.target];
      if (req.target == "/oauth2/token") refreshes.push_back(req);
      if (req.target == "/v1/responses") turns.push_back(req);
    }
  }
  EXPECT_EQ(counts["GET auth.x.ai/.well-known/openid-configuration"], 1);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header("host"), std::optional<std::string>("auth.x.ai"));
  EXPECT_NE(refreshes[0].body.find("grant_type=refresh_token"), std::string::npos) << refreshes[0].body;
  EXPECT_NE(refreshes[0].body.find("refresh_token=rt-xai-7291"), std::string::npos) << refreshes[0].body;
  EXPECT_EQ(counts.size(), 3u) << "the fakes saw only the discovery, the refresh and the API";
  ASSERT_FALSE(turns.empty());
  bool prompt_seen = false;
  for (const auto& turn : turns) {
    EXPECT_EQ(turn.header("host"), std::optional<std::string>("api.x.ai"));
    EXPECT_EQ(turn.method, "POST");
    EXPECT_EQ(turn.header("authorization"), std::optional<std::string>("Bearer at-xai-refreshed-7291"));
    if (turn.body.find(kPrompt) == std::string::npos) continue;
    prompt_seen = true;
    auto parsed = formats::json::parse(turn.body);
    ASSERT_TRUE(parsed.has_value() && parsed->is_object()) << turn.body;
    const boost::json::object& sent = parsed->as_object();
    EXPECT_EQ(sent.at("model"), boost::json::value("grok-fake")) << turn.body;
    EXPECT_EQ(sent.at("stream"), boost::json::value(true)) << turn.body;
    EXPECT_TRUE(sent.contains("input")) << turn.body;
    EXPECT_FALSE(sent.contains("messages")) << turn.body;
  }
  EXPECT_TRUE(prompt_seen);
  // Only the two pinned hosts were asked for, through the CONNECT map.
  for (const auto& line : proxy.request_lines()) {
    EXPECT_TRUE(line == "CONNECT auth.x.ai:443 HTTP/1.1" || line == "CONNECT api.x.ai:443 HTTP/1.1") << line;
  }
  // The refreshed token lives in memory only: the store is as the user's sign-in left it.
  EXPECT_EQ(testing::read_file(store).value_or("").find("at-xai-refreshed-7291"), std::string::npos);

  auto left = io.run(mode::controller::exit(*setup.state, AppType::Claude));
  ASSERT_TRUE(left.has_value()) << left.error();
}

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
}  // namespace vevodaz
