// What every real-client test shares: the program's loopback-only network namespace (entered before
// main, see real_clients_support.cc), the fake upstreams several tools talk to, running a pinned
// tool, and the fixture that opens the engine's database and takes Claude Code or Codex to our
// provider through the page's import.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/proxy/usage/request_log.h"
#include "engine/services/proxy/proxy_service.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/temp_home.h"

namespace vevodaz::real_clients {

namespace fs = std::filesystem;
using testing::FakeHttpServer;

// ---- the fakes ----------------------------------------------------------------------------

// The text every fake upstream answers with, and a tool must print.
inline constexpr std::string_view kAnswer = "Vantrel fake upstream says hello 7291";

// One Server-Sent Event.
std::string sse(std::string_view event, std::string_view data);

// Anthropic Messages, streamed (Server-Sent Events) and whole, and token counting.
FakeHttpServer::Response anthropic(const FakeHttpServer::Request& req);

// The Gemini API: streamGenerateContent (SSE), generateContent and countTokens.
FakeHttpServer::Response gemini(const FakeHttpServer::Request& req);

// The OpenAI Responses API, streamed as Codex asks for it.
FakeHttpServer::Response responses(const FakeHttpServer::Request& req);

// The Responses events of one streamed answer holding `text`, one upstream chunk each.
std::vector<std::string> responses_answer_events(std::string_view text);

// Chat Completions, streamed (the answer in two deltas, the finish reason, then the usage alone, as
// OpenAI sends it with "stream_options") and whole; `kChatUsage` is the usage it reports.
inline constexpr std::string_view kChatUsage = R"({"prompt_tokens":31,"completion_tokens":9,"total_tokens":40})";
FakeHttpServer::Response chat_completions(const FakeHttpServer::Request& req);

// The config.toml of a Codex the user already runs, which the page's import goes over.
inline constexpr std::string_view kUsersCodexConfig =
    "# my codex setup\n"
    "model = \"gpt-5.5\"\n"
    "model_reasoning_effort = \"high\"\n"
    "approval_policy = \"never\"  # run unattended\n"
    "\n"
    "[projects.\"/home/me/work\"]\n"
    "trust_level = \"trusted\"  # my repo\n";

// ---- running a tool -----------------------------------------------------------------------------

// The pinned tool `name` as scripts/setup installed it (the program runs from testing/clients).
fs::path tool_program(std::string_view name);

struct ToolRun {
  std::string status;
  std::string out;
  std::string err;
};

// Runs the tool in its own process group under a 60 s limit (the group is killed at the limit), in
// a project folder of the temporary home, with none of the tools' own variables from this process.
ToolRun run_tool(const fs::path& program, std::vector<std::string> args, const fs::path& home);

// Stops the proxy before the runner its server runs on goes away, also when a test ends early at a
// failed assertion (the runner is declared after the service, so it would be destroyed first).
struct StopProxyFirst {
  vevodaz::testing::IoRunner& io;
  std::shared_ptr<services::proxy::ProxyService> service;
  ~StopProxyFirst();
};

class RealClientsTest : public testing::TempHomeTest {
 protected:
  void SetUp() override;

  void require_program(const fs::path& program);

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

}  // namespace vevodaz::real_clients
