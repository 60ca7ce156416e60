/*
 * Drives the router through `handle`, so guard, matching, body check and call all run, and
 * compares the responses and the handler calls with what is expected. `RecordingHandlers` stands
 * in for the real handlers and notes each call; the `RouterTest` fixture builds a router around
 * it, with a manual clock and a client host the tests can change. A typical test sends a request,
 * checks the status, body or headers, then takes the recorded calls, which also empties the list
 * for the next step. One test uses a null handlers pointer instead, to see the default answers.
 */
#include "engine/proxy/server/router.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;

// Records every handler call with its fixed arguments.
class RecordingHandlers : public RouteHandlers {
 public:
  // `args` joins the fixed arguments with '|', and an empty one still leaves its separator: the
  // plain Claude messages give "claude|Claude|". Equality compares all four fields, so one
  // comparison covers handler, method, path and arguments.
  struct Call {
    std::string handler;
    std::string method;
    std::string path;
    std::string args;
    friend bool operator==(const Call&, const Call&) = default;
  };

  asio::awaitable<HandlerResult> messages_for_app(const ProxyState&, HttpRequest r, AppType app,
                                                  std::string_view label, std::string_view prefix) override {
    co_return record("messages_for_app", r, fmt::format("{}|{}|{}", as_str(app), label, prefix));
  }
  asio::awaitable<std::expected<void, ProxyError>> validate_claude_desktop_gateway_auth(
      const ProxyState&, const HttpRequest& r) override {
    // Recorded before the token is looked at, so a refused check still shows up in the list.
    record("validate_claude_desktop_gateway_auth", r, "");
    // Only the value "wrong" is refused; a request without the header passes, which lets the table
    // test send none.
    if (r.headers.get("x-api-key") == "wrong") co_return std::unexpected(ProxyError::auth("bad gateway token"));
    co_return std::expected<void, ProxyError>{};
  }
  asio::awaitable<HttpResponse> claude_desktop_models(const ProxyState&, const HttpRequest& r) override {
    co_return record("claude_desktop_models", r, "");
  }
  asio::awaitable<HandlerResult> chat_completions(const ProxyState&, HttpRequest r) override {
    co_return record("chat_completions", r, "");
  }
  asio::awaitable<HttpResponse> models(const ProxyState&, const HttpRequest& r) override {
    co_return record("models", r, "");
  }
  asio::awaitable<HandlerResult> responses_for_app(const ProxyState&, HttpRequest r, AppType app,
                                                   std::string_view label, bool compact) override {
    // fmt prints a bool as "true" or "false", hence endings such as "codex|Codex|true".
    co_return record("responses_for_app", r, fmt::format("{}|{}|{}", as_str(app), label, compact));
  }
  asio::awaitable<HandlerResult> codex_standalone_passthrough(const ProxyState&, HttpRequest r,
                                                              std::string_view endpoint) override {
    co_return record("codex_standalone_passthrough", r, std::string(endpoint));
  }
  asio::awaitable<HandlerResult> gemini(const ProxyState&, HttpRequest r) override {
    // The body "fail" triggers the error side of a `HandlerResult`. The call is not recorded in
    // that case.
    if (r.body == "fail") co_return std::unexpected(ProxyError::invalid_request("bad"));
    co_return record("gemini", r, "");
  }

  std::vector<Call> take() {
    // Taking and recording lock the same mutex, so a handler may run on another thread than the
    // test.
    std::lock_guard lock(mutex_);
    // Leaves an empty list behind, so calls from one request do not leak into the next comparison.
    return std::exchange(calls_, {});
  }

 private:
  // Shared by all handlers: the 200 answer converts to `HandlerResult` where one is needed.
  // `path()` is copied into a string because the request is gone by the time the test compares.
  HttpResponse record(std::string handler, const HttpRequest& r, std::string args) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::move(handler), r.method, std::string(r.path()), std::move(args)});
    return HttpResponse::json(200, "{}");
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class RouterTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, so `clock_` and `handlers_` exist
  // before `router_` receives them. The lambda reads `client_host_` at each call, so a test can
  // change the setting after the router is built.
  RouterTest()
      : handlers_(std::make_shared<RecordingHandlers>()),
        router_(ProxyState::create(ProxyConfig{}, nullptr, nullptr, &clock_), handlers_,
                [this] { return client_host_; }) {}

  // `target` may carry a query, as in a real request line. Without headers the guard lets the
  // request through, so most tests pass none.
  HttpResponse send(std::string method, std::string target, HeaderMap headers = {}, std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return io_.run(router_.handle(std::move(r)));
  }

  testing::IoRunner io_{1};
  testing::ManualClock clock_;
  std::optional<std::string> client_host_;
  std::shared_ptr<RecordingHandlers> handlers_;
  // Declared last and therefore destroyed first, while the clock, the setting and the handlers it
  // refers to are still alive.
  Router router_;
};

// Has a case for each of the 41 rows plus one for HEAD on a GET route. Queries in some targets
// show that matching ignores them and that they are missing from the recorded path.
TEST_F(RouterTest, EveryRegistrationReachesItsHandlerWithItsFixedArguments) {
  using Call = RecordingHandlers::Call;
  struct Case {
    const char* method;
    const char* target;
    // For the gateway route the order matters too: the check must come before the messages call.
    std::vector<Call> calls;  // empty: answered by the router itself
    std::uint16_t status = 200;
  };
  // Covers the usual case of exactly one call; routes with two calls or none spell out their list.
  auto one = [](const char* handler, const char* method, const char* path, const char* args) {
    return std::vector<Call>{{handler, method, path, args}};
  };
  const std::vector<Case> cases = {
      {"GET", "/health", {}},
      {"GET", "/status", {}},
      {"POST", "/v1/messages", one("messages_for_app", "POST", "/v1/messages", "claude|Claude|")},
      {"POST", "/claude/v1/messages?beta=true",
       one("messages_for_app", "POST", "/claude/v1/messages", "claude|Claude|")},
      {"GET", "/claude-desktop/v1/models", one("claude_desktop_models", "GET", "/claude-desktop/v1/models", "")},
      {"POST",
       "/claude-desktop/v1/messages",
       {{"validate_claude_desktop_gateway_auth", "POST", "/claude-desktop/v1/messages", ""},
        {"messages_for_app", "POST", "/claude-desktop/v1/messages", "claude-desktop|Claude Desktop|/claude-desktop"}}},
      {"POST", "/chat/completions", one("chat_completions", "POST", "/chat/completions", "")},
      {"POST", "/v1/chat/completions", one("chat_completions", "POST", "/v1/chat/completions", "")},
      {"POST", "/v1/v1/chat/completions", one("chat_completions", "POST", "/v1/v1/chat/completions", "")},
      {"POST", "/codex/v1/chat/completions", one("chat_completions", "POST", "/codex/v1/chat/completions", "")},
      {"GET", "/models", one("models", "GET", "/models", "")},
      {"GET", "/v1/models?client_version=1", one("models", "GET", "/v1/models", "")},
      {"POST", "/responses", one("responses_for_app", "POST", "/responses", "codex|Codex|false")},
      {"POST", "/v1/responses", one("responses_for_app", "POST", "/v1/responses", "codex|Codex|false")},
      {"POST", "/v1/v1/responses", one("responses_for_app", "POST", "/v1/v1/responses", "codex|Codex|false")},
      {"POST", "/codex/v1/responses", one("responses_for_app", "POST", "/codex/v1/responses", "codex|Codex|false")},
      {"GET", "/responses", {}, 426},
      {"GET", "/v1/responses", {}, 426},
      {"GET", "/v1/v1/responses", {}, 426},
      {"GET", "/codex/v1/responses", {}, 426},
      {"POST", "/grokbuild/v1/responses",
       one("responses_for_app", "POST", "/grokbuild/v1/responses", "grokbuild|Grok Build|false")},
      {"POST", "/responses/compact", one("responses_for_app", "POST", "/responses/compact", "codex|Codex|true")},
      {"POST", "/v1/responses/compact", one("responses_for_app", "POST", "/v1/responses/compact", "codex|Codex|true")},
      {"POST", "/v1/v1/responses/compact",
       one("responses_for_app", "POST", "/v1/v1/responses/compact", "codex|Codex|true")},
      {"POST", "/codex/v1/responses/compact",
       one("responses_for_app", "POST", "/codex/v1/responses/compact", "codex|Codex|true")},
      {"POST", "/grokbuild/v1/responses/compact",
       one("responses_for_app", "POST", "/grokbuild/v1/responses/compact", "grokbuild|Grok Build|true")},
      {"POST", "/alpha/search", one("codex_standalone_passthrough", "POST", "/alpha/search", "/alpha/search")},
      {"POST", "/v1/alpha/search", one("codex_standalone_passthrough", "POST", "/v1/alpha/search", "/alpha/search")},
      {"POST", "/v1/v1/alpha/search",
       one("codex_standalone_passthrough", "POST", "/v1/v1/alpha/search", "/alpha/search")},
      {"POST", "/codex/v1/alpha/search",
       one("codex_standalone_passthrough", "POST", "/codex/v1/alpha/search", "/alpha/search")},
      {"POST", "/images/generations",
       one("codex_standalone_passthrough", "POST", "/images/generations", "/images/generations")},
      {"POST", "/v1/images/generations",
       one("codex_standalone_passthrough", "POST", "/v1/images/generations", "/images/generations")},
      {"POST", "/v1/v1/images/generations",
       one("codex_standalone_passthrough", "POST", "/v1/v1/images/generations", "/images/generations")},
      {"POST", "/codex/v1/images/generations",
       one("codex_standalone_passthrough", "POST", "/codex/v1/images/generations", "/images/generations")},
      {"POST", "/images/edits", one("codex_standalone_passthrough", "POST", "/images/edits", "/images/edits")},
      {"POST", "/v1/images/edits", one("codex_standalone_passthrough", "POST", "/v1/images/edits", "/images/edits")},
      {"POST", "/v1/v1/images/edits",
       one("codex_standalone_passthrough", "POST", "/v1/v1/images/edits", "/images/edits")},
      {"POST", "/codex/v1/images/edits",
       one("codex_standalone_passthrough", "POST", "/codex/v1/images/edits", "/images/edits")},
      {"POST", "/v1beta/models/gemini-pro:streamGenerateContent?alt=sse",
       one("gemini", "POST", "/v1beta/models/gemini-pro:streamGenerateContent", "")},
      {"GET", "/gemini/v1beta/models", one("gemini", "GET", "/gemini/v1beta/models", "")},
      {"DELETE", "/gemini/v1/models/x:generateContent", one("gemini", "DELETE", "/gemini/v1/models/x:generateContent", "")},
      {"HEAD", "/v1/models", one("models", "HEAD", "/v1/models", "")},
  };
  std::size_t rows_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Runs for router-made answers as well, where the empty list proves that no handler was
    // called.
    EXPECT_EQ(handlers_->take(), c.calls);
    ++rows_seen;
  }
  EXPECT_EQ(Router::table().size(), 41u);
  // A set drops duplicates: 41 rows minus the 4 Responses paths listed for both POST and GET
  // leaves 37.
  std::set<std::string_view> paths;
  for (const auto& row : Router::table()) paths.insert(row.path);
  EXPECT_EQ(paths.size(), 37u) << "37 path registrations";
}

TEST_F(RouterTest, PathsAndMethodsOutsideTheTable) {
  struct Case {
    const char* method;
    const char* target;
    std::uint16_t status;
    std::optional<std::string> allow;
  };
  // The near misses: a trailing slash or other letter case makes a different path, and a wildcard
  // prefix needs something after its slash. GET on the grokbuild path is 405, not 426, because
  // that path has only a POST row. PUT on "/v1/responses" collects the methods of both its rows in
  // table order.
  const Case cases[] = {
      {"PUT", "/v1/messages", 405, "POST"},
      {"GET", "/v1/messages", 405, "POST"},
      {"POST", "/v1/messages/", 404, std::nullopt},
      {"GET", "/grokbuild/v1/responses", 405, "POST"},
      {"POST", "/health", 405, "GET,HEAD"},
      {"PUT", "/v1/responses", 405, "POST,GET,HEAD"},
      {"GET", "/v1beta", 404, std::nullopt},
      {"GET", "/v1beta/", 404, std::nullopt},
      {"GET", "/gemini", 404, std::nullopt},
      {"GET", "/", 404, std::nullopt},
      {"GET", "/V1/MODELS", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    // With `nullopt` this also demands that a 404 carries no Allow header.
    EXPECT_EQ(r.headers.get("allow"), c.allow);
    EXPECT_FALSE(r.headers.contains("content-type"));
  }
  // Checked once after the loop, since no case here may reach a handler.
  EXPECT_TRUE(handlers_->take().empty());
}

// Covers both grounds for refusal, a web page's Origin and a foreign Host, then lifts the second
// one in two separate ways on the same router.
TEST_F(RouterTest, TheGuardComesFirst) {
  HeaderMap origin;
  origin.append("origin", "https://evil.example");
  EXPECT_EQ(send("POST", "/v1/messages", origin).status, 403);
  // Neither the path nor the method is in the table, so a router that matched first would answer
  // 404 here.
  EXPECT_EQ(send("PUT", "/nowhere", origin).status, 403) << "403, not 404";
  HeaderMap foreign;
  foreign.append("host", "evil.example");
  EXPECT_EQ(send("GET", "/health", foreign).status, 403);
  // The same request as above now passes, because its Host equals the client host setting.
  client_host_ = "evil.example";
  EXPECT_EQ(send("GET", "/health", foreign).status, 200) << "the setting is read for every request";
  // `state()` refers to the router's own state, so this replaces the config the guard reads. The
  // client host is cleared next, so that only the new listen address can explain the 200.
  router_.state().config->set(ProxyConfig{"0.0.0.0", 15721, true});
  client_host_.reset();
  EXPECT_EQ(send("GET", "/health", foreign).status, 200) << "the listen address is read for every request";
  // Stays empty even after the two accepted requests, because the router answers "/health" itself.
  EXPECT_TRUE(handlers_->take().empty());
}

TEST_F(RouterTest, HandlerFailuresAndTheGatewayCheckAnswerWithTheProxyError) {
  // "/v1beta/x" is a wildcard route that reaches `gemini`, where the body "fail" produces the
  // error.
  HttpResponse failed = send("POST", "/v1beta/x", {}, "fail");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"error":{"message":"无效的请求: bad","type":"proxy_error"}})");
  HeaderMap wrong;
  wrong.append("x-api-key", "wrong");
  HttpResponse refused = send("POST", "/claude-desktop/v1/messages", wrong);
  EXPECT_EQ(refused.status, 401);
  // Exactly one entry: the check records itself before refusing, and a second entry would mean the
  // messages handler ran in spite of the failure.
  EXPECT_EQ(handlers_->take(), (std::vector<RecordingHandlers::Call>{{"validate_claude_desktop_gateway_auth", "POST",
                                                                     "/claude-desktop/v1/messages", ""}}))
      << "the gateway check ran; the messages handler did not";
}

// Picks handlers of both return types, so the error is seen converted by the router and by the
// handler itself. For the gateway messages the answer comes from the failing check, with the same
// text.
TEST(RouterDefaults, HandlersNotServedYetNameTheRoute) {
  testing::IoRunner io(1);
  // The null pointer makes the constructor fall back to the base handlers; the lambda supplies an
  // unset client host, so the settings store is not consulted.
  Router router(ProxyState::create(ProxyConfig{}, nullptr, nullptr), nullptr, [] { return std::optional<std::string>(); });
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"POST", "/v1/messages"}, {"GET", "/v1/models"}, {"POST", "/claude-desktop/v1/messages"},
           {"GET", "/claude-desktop/v1/models"}, {"POST", "/gemini/v1/x?y=1"}}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    // Passes a copy, because `r.path()` is still needed for the expected text below.
    HttpResponse answer = io.run(router.handle(r));
    EXPECT_EQ(answer.status, 500);
    // Doubled braces are fmt's escape for single ones in the JSON; the two plain pairs take method
    // and path. For the last case the path is "/gemini/v1/x", without the query.
    EXPECT_EQ(answer.body, fmt::format(R"({{"error":{{"message":"内部错误: {} {} is not served yet","type":"proxy_error"}}}})",
                                       method, r.path()));
  }
}

TEST_F(RouterTest, HealthEchoesTheLoopbackProbe) {
  HeaderMap probe;
  // Added in mixed case and found by its lower-case name, so the lookup does not depend on the
  // case of header names.
  probe.append("X-Vevodaz-Loopback-Probe", "token-123");
  HttpResponse r = send("GET", "/health", probe);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("x-vevodaz-loopback-probe"), "token-123");
  // The timestamp is the manual clock's starting time, which makes an exact comparison possible.
  EXPECT_EQ(r.body, R"({"status":"healthy","timestamp":"2024-01-01T00:00:00+00:00"})");
  // Without a probe in the request, the answer must not carry the header at all.
  EXPECT_FALSE(send("GET", "/health").headers.contains("x-vevodaz-loopback-probe"));
}

TEST_F(RouterTest, StatusAndTheWebSocketRefusal) {
  // Changes the status inside the router's own state, so the request below must report these
  // values.
  router_.state().status->with([](ProxyStatus& s) {
    s.total_requests = 3;
    s.success_rate = 0.1f;
  });
  HttpResponse status = send("GET", "/status");
  EXPECT_EQ(status.headers.get("content-type"), "application/json");
  EXPECT_NE(status.body.find(R"("total_requests":3,)"), std::string::npos);
  // 0.1f widened to double would print as 0.10000000149011612; the test requires the short float
  // form. The comma in the pattern ensures that no further digits follow.
  EXPECT_NE(status.body.find(R"("success_rate":0.1,)"), std::string::npos);
  HttpResponse ws = send("GET", "/v1/responses");
  EXPECT_EQ(ws.status, 426);
  // Compares the whole body, so the order of the keys counts as well as their values.
  EXPECT_EQ(ws.body, R"({"error":{"type":"invalid_request_error","code":"websocket_not_supported",)"
                     R"("message":"Vevodaz local routing does not support Responses over WebSocket; use HTTP"}})");
}

}  // namespace
}  // namespace vevodaz::proxy
