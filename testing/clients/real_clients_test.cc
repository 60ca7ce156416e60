// The real coding tools read the files our writers produce. Claude Code and Gemini CLI (pinned in
// package.json here, installed by scripts/setup) are pointed at loopback fakes of their upstream
// APIs through files written by claude_direct and gemini_direct, run once each in print mode, and
// must send our key to our base URL and print the fake's answer.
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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/platform/child_process.h"
#include "engine/services/provider/claude_direct.h"
#include "engine/services/provider/gemini_direct.h"
#include "testing/fake_http_server.h"
#include "testing/temp_home.h"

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
                           "CLAUDE_CONFIG_DIR", "GOOGLE_CLOUD_PROJECT", "GOOGLE_GENAI_USE_VERTEXAI"}) {
    opts.env.unset(name);
  }
  opts.env.set("HOME", home.string());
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

  std::shared_ptr<database::Database> db_;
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

}  // namespace
}  // namespace vevodaz
