// The real-client tests' shared part (see real_clients_support.h).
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
#include <string>

#include "engine/core/claude_paths.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/platform/child_process.h"
#include "engine/services/provider/codex/module.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/tools/tool_catalogs.h"
#include "testing/fake_http_server.h"
#include "testing/temp_home.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

#include "testing/clients/real_clients_support.h"

namespace vevodaz::real_clients {
namespace {

// ---- the namespace ----------------------------------------------------------------------------

std::string& isolation_failure() {
  // A function-local static is built on first use, so the constructor function below can write to
  // it before main, whatever the order in which namespace-scope objects are initialised. An empty
  // string means the isolation worked; SetUp() refuses to run a test when it holds a reason.
  static std::string why;
  return why;
}

// There is no O_CREAT, so a missing file counts as a failure. The text goes out in one write() and
// a short count fails too: the kernel takes a uid or gid map in a single write, so the rest could
// not be sent afterwards.
bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Reads errno at the moment of the call, so it belongs directly after the system call that failed,
// before anything else can change the value.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Runs before main, while the process has one thread: a user namespace is refused otherwise.
[[gnu::constructor]] void enter_loopback_only_network() {
  // Both ids are read before unshare(). Inside a new user namespace that has no map yet, these
  // calls return the overflow id, and the maps written below would then name the wrong user.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    // Root may create a network namespace directly, so this branch needs no user namespace and no
    // id maps. The void(...) cast lets one statement store the reason and leave a void function.
    if (::unshare(CLONE_NEWNET) != 0) return void(isolation_failure() = errno_text("unshare(CLONE_NEWNET)"));
  } else {
    // With both flags in one call the kernel creates the user namespace first, which gives this
    // process the privilege to create the network namespace and to configure it. In the maps that
    // follow, uid 1000 becomes "0 1000 1": inside id 0, outside id 1000, a range of one. "deny"
    // has to reach setgroups before gid_map is written, because the kernel refuses an unprivileged
    // gid map otherwise.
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
  // This socket carries no traffic; it is a handle for the interface ioctls. It has to be opened
  // after unshare(), since a socket belongs to the network namespace it was created in.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return void(isolation_failure() = errno_text("socket"));
  ifreq req{};
  // The struct is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &req) != 0) {
    isolation_failure() = errno_text("SIOCGIFFLAGS lo");
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &req) != 0) isolation_failure() = errno_text("SIOCSIFFLAGS lo");
  }
  ::close(sock);
}

}  // namespace

// The empty line made by the last two newlines is what ends an event. Only one "data:" prefix is
// written, so the data has to be a single line.
std::string sse(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// Anthropic Messages, streamed (Server-Sent Events) and whole, and token counting.
FakeHttpServer::Response anthropic(const FakeHttpServer::Request& req) {
  // Drops the query, so "/v1/messages?beta=true" compares as "/v1/messages". Without a '?', find()
  // gives npos and substr() keeps the whole target.
  const std::string path = req.target.substr(0, req.target.find('?'));
  // Handled ahead of the check below, which would answer this longer path with a 404.
  if (req.method == "POST" && path == "/v1/messages/count_tokens") {
    return {200, {{"Content-Type", "application/json"}}, R"({"input_tokens":12})"};
  }
  if (req.method != "POST" || path != "/v1/messages") {
    return {404, {{"Content-Type", "application/json"}}, R"({"type":"error","error":{"type":"not_found_error","message":"no"}})"};
  }
  // Streaming needs the JSON literal true. A body that does not parse, is not an object, or lacks
  // the field gets the whole answer instead of an error.
  auto body = formats::json::parse(req.body);
  const bool stream = body && body->is_object() && body->as_object().contains("stream") &&
                      body->as_object().at("stream") == boost::json::value(true);
  // The text is pasted into JSON string literals unescaped, here and in the other handlers, so
  // kAnswer must hold no quotes, backslashes or control characters.
  const std::string text(kAnswer);
  if (!stream) {
    return {200,
            {{"Content-Type", "application/json"}},
            R"({"id":"msg_fake","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"text","text":")" +
                text + R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":8}})"};
  }
  std::string out;
  // The event order is part of the protocol: the message opens, a content block opens, receives
  // its text and closes, then the message gets its stop reason and ends. The usage here starts at
  // 1 output token; message_delta later reports the final, cumulative 8.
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
  // One body serves both modes: the stream is a single chunk that already holds the full text and
  // the STOP reason. The counts agree with each other, 12 + 8 = 20.
  const std::string response =
      R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(kAnswer) +
      R"("}],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":8,"totalTokenCount":20}})";
  // Matching the end of the path leaves the API version and model name free. The colon keeps the
  // methods apart: a path ending in ":streamGenerateContent" does not end in ":generateContent".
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
  // The whole path has to match, so a client whose base URL lacks "/v1" gets the 404.
  if (req.method != "POST" || path != "/v1/responses") {
    return {404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"no","type":"not_found"}})"};
  }
  std::string out;
  out += sse("response.created", R"({"type":"response.created","response":{"id":"resp_fake"}})");
  // The finished item brings the complete text at once, with no text deltas before it;
  // responses_answer_events() builds the variant with deltas.
  out += sse("response.output_item.done",
             R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","role":"assistant",)"
             R"("id":"msg_fake","content":[{"type":"output_text","text":")" + std::string(kAnswer) + R"("}]}})");
  out += sse("response.completed",
             R"({"type":"response.completed","response":{"id":"resp_fake","usage":{"input_tokens":12,)"
             R"("input_tokens_details":null,"output_tokens":8,"output_tokens_details":null,"total_tokens":20}}})");
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, out};
}

// The OpenAI Chat Completions API, streamed and whole. Only the end of the path is checked, so a
// base URL with any prefix before "/chat/completions" reaches it.
FakeHttpServer::Response chat_completions(const FakeHttpServer::Request& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method != "POST" || !path.ends_with("/chat/completions")) {
    return {404, {{"Content-Type", "application/json"}}, R"({"error":{"message":"no","type":"not_found"}})"};
  }
  auto body = formats::json::parse(req.body);
  const bool stream = body && body->is_object() && body->as_object().contains("stream") &&
                      body->as_object().at("stream") == boost::json::value(true);
  // Deliberately incomplete JSON: it ends after a comma, and the chunk lambda appends the
  // remaining fields and the closing brace.
  const std::string head = R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1,"model":"glm-fake",)";
  if (!stream) {
    return {200,
            {{"Content-Type", "application/json"}},
            R"({"id":"chatcmpl-fake","object":"chat.completion","created":1,"model":"glm-fake","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":")" + std::string(kAnswer) +
                R"("},"finish_reason":"stop"}],"usage":)" + std::string(kChatUsage) + "}"};
  }
  const std::string_view answer = kAnswer;
  // The answer travels in two deltas, so a reader that keeps only one of them loses text. An odd
  // length puts the extra byte in the second part: 7 bytes split into 3 and 4.
  const std::size_t cut = answer.size() / 2;
  std::string out;
  auto chunk = [&](const std::string& rest) { out += "data: " + head + rest + "}\n\n"; };
  chunk(R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}])");
  chunk(R"("choices":[{"index":0,"delta":{"content":")" + std::string(answer.substr(0, cut)) +
        R"("},"finish_reason":null}])");
  chunk(R"("choices":[{"index":0,"delta":{"content":")" + std::string(answer.substr(cut)) +
        R"("},"finish_reason":null}])");
  chunk(R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}])");
  // The usage arrives after the finish reason in a chunk whose choices array is empty, so a reader
  // cannot count on a first choice in every chunk.
  chunk(R"("choices":[],"usage":)" + std::string(kChatUsage));
  // The end marker is plain text, not JSON, and has to be recognised before parsing.
  out += "data: [DONE]\n\n";
  return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, out};
}

// Returns the events one per element in sending order; joined together they form a stream body.
// The text appears twice, in halves in the deltas and whole in response.completed, and is not
// escaped, so it must be fit for a JSON string as it stands.
std::vector<std::string> responses_answer_events(std::string_view text) {
  const std::string t(text);
  // The cut counts bytes, so ASCII text keeps each delta valid on its own. For empty text both
  // deltas are still sent, each with an empty string.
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

// Resolved against the working directory, so the tests have to be started from the folder that
// holds node_modules.
fs::path tool_program(std::string_view name) { return fs::current_path() / "node_modules" / ".bin" / name; }

// Runs one tool to its end with the given home as its world. A failed spawn or wait comes back as
// text in the first field with both outputs empty, so a test that compares the status shows the
// reason.
ToolRun run_tool(const fs::path& program, std::vector<std::string> args, const fs::path& home) {
  platform::SpawnOptions opts;
  opts.program = program.string();
  opts.args = std::move(args);
  opts.cwd = home / "project";
  opts.isolate_process_group = true;
  // Removes values inherited from the shell that started the tests. A key, base URL or model left
  // there could steer the tool away from the configuration files in the test's home.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                           "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "GEMINI_MODEL",
                           "CLAUDE_CONFIG_DIR", "GOOGLE_CLOUD_PROJECT", "GOOGLE_GENAI_USE_VERTEXAI",
                           "OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY", "CODEX_SQLITE_HOME",
                           // The proxy and trust settings some tests give the engine, not the tools.
                           "HTTPS_PROXY", "https_proxy", "SSL_CERT_FILE"}) {
    opts.env.unset(name);
  }
  opts.env.set("HOME", home.string());
  // Set explicitly, so an inherited CODEX_HOME cannot point Codex at the developer's own folder.
  opts.env.set("CODEX_HOME", (home / ".codex").string());
  // Temporary files stay in the test's home too (Claude Code refuses a shared /tmp folder another
  // user created).
  fs::create_directories(home / "tmp");
  opts.env.set("TMPDIR", (home / "tmp").string());
  opts.env.set("CI", "1");
  opts.env.set("NO_COLOR", "1");
  // This is the working directory named in opts.cwd; it has to exist before the child is spawned.
  fs::create_directories(home / "project");
  auto child = platform::spawn(opts);
  if (!child) return {"spawn failed: " + child.error().message(), "", ""};
  auto out = platform::wait_child_output(std::move(*child), platform::CommandDeadline::after(std::chrono::seconds(60)));
  if (!out) return {"wait failed: " + out.error(), "", ""};
  return {out->status.to_string(), out->stdout_bytes, out->stderr_bytes};
}

// Members are destroyed in reverse order of declaration, so an instance declared after the objects
// the proxy uses stops it while they still exist. A null or already stopped service is left alone,
// and the result of stop() is dropped because a destructor has nowhere to report it.
StopProxyFirst::~StopProxyFirst() {
  if (service && service->is_running()) (void)io.run(service->stop());
}

void RealClientsTest::SetUp() {
  // A fatal failure in SetUp() makes GoogleTest skip the test body, so no tool starts while the
  // process can still reach the real network.
  ASSERT_TRUE(isolation_failure().empty())
      << "this test runs the real tools only inside a loopback-only network namespace, and the system refused "
         "one: "
      << isolation_failure();
  auto db = database::Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  db_ = *db;
}

// A failed ASSERT here returns from this helper alone. The calling test has to check
// HasFatalFailure() if it must not go on; the same holds for the two import functions below.
void RealClientsTest::require_program(const fs::path& program) {
  ASSERT_TRUE(fs::exists(program)) << program << " is missing: run scripts/setup (npm ci in testing/clients)";
}

// Builds the engine's state over db_, imports one provider through a plan, then sets its API
// format and records the resulting settings file. The service is created but not started here.
// out.request_log is an input and has to be set before the call; the other fields used are filled
// in.
void RealClientsTest::import_claude_provider(const std::string& base_url, std::string_view key,
                                             std::string_view model, std::string api_format, ClaudeProxySetup& out) {
  database::GlobalProxyConfig listen;
  listen.listen_address = "127.0.0.1";
  // Port 0 conventionally lets the system pick a free port at bind time, which avoids clashes
  // between tests running side by side.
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
  // The plan's result is not used to find the provider; its id is read back as the current one.
  // This also checks that applying the plan made a provider current.
  auto current = services::provider::ProviderService::current(*out.state, AppType::Claude);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Claude);
  // Two layers are checked: the outer one says the query worked, the inner one that a row with
  // this id exists.
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  // Metadata is created only when absent, so whatever the import stored there survives and just
  // the format changes.
  if (!provider.meta) provider.meta.emplace();
  provider.meta->api_format = std::move(api_format);
  auto updated = services::provider::ProviderService::update(*out.state, AppType::Claude, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();

  out.settings_json = config::get_claude_settings_path(std::nullopt);
  // Read after the update, so the copy reflects the final provider. Finding base_url in it proves
  // the file points straight at the upstream, which gives tests a baseline to compare with once
  // the proxy is in use.
  out.direct = testing::read_file(out.settings_json);
  ASSERT_TRUE(out.direct.has_value());
  ASSERT_NE(out.direct->find(base_url), std::string::npos) << *out.direct;
}

void RealClientsTest::import_codex_provider(const std::string& base_url, std::string_view key,
                                            std::string_view model, std::optional<std::string> api_format,
                                            CodexProxySetup& out) {
  // Written before the plan is applied, so the import meets a configuration the user already had
  // instead of an empty folder.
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
  // An extra step compared with the Claude import, done before the configuration is opened and the
  // plan applied.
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
  // Without a format the provider stays exactly as the import left it, and the read-back and
  // update below are skipped.
  if (!api_format) return;
  auto current = services::provider::ProviderService::current(*out.state, AppType::Codex);
  ASSERT_TRUE(current.has_value() && !current->empty());
  auto row = db_->get_provider_by_id(*current, AppType::Codex);
  ASSERT_TRUE(row.has_value() && row->has_value());
  Provider provider = **row;
  if (!provider.meta) provider.meta.emplace();
  // The optional is moved in whole; the early return above guarantees that it holds a value here.
  provider.meta->api_format = std::move(api_format);
  auto updated = services::provider::ProviderService::update(*out.state, AppType::Codex, std::nullopt, provider);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
}

}  // namespace vevodaz::real_clients
