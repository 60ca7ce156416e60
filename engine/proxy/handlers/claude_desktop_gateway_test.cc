// The Claude Desktop gateway check and model list, and Claude model discovery: the check's
// credential rules, the discovery test, how the lists are put together, and the routes through
// the proxy server on loopback (a fake Anthropic upstream, the real router and database).
#include "engine/proxy/handlers/claude_desktop_gateway.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/unicode_text.h"
#include "engine/core/work_counters.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/database/sqlite.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/stack.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/proxy/providers/claude_adapter.h"
#include "engine/proxy/providers/claude_translation.h"
#include "engine/proxy/server/server.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/tool_catalogs.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/raw_http_client.h"

namespace vevodaz::proxy::handlers {
namespace claude_desktop_gateway_test {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::RawHttpClient;

// Compared byte for byte, so a change to the error's wording or to the shape of the error body
// shows up here.
constexpr std::string_view kRefusedBody =
    R"({"error":{"message":"认证失败: Claude Desktop gateway authentication failed","type":"proxy_error"}})";

// What the fake upstream sends for each request. The message test expects the same bytes back from
// the proxy, the upstream's model name included.
constexpr std::string_view kAnthropicAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi!"}],)"
    R"("model":"glm-up","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":2}})";

// Bad JSON records a failure but doesn't end the test; the caller goes on with a null value.
json::value js(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

HeaderMap headers_of(std::initializer_list<std::pair<std::string_view, std::string>> entries) {
  HeaderMap headers;
  for (const auto& [name, value] : entries) headers.append(name, value);
  return headers;
}

// Runs the real handlers and server on the test database and home directory of DaoTest. A test
// saves its providers and live state, calls start() for a port, and then talks to it over raw
// HTTP. Tests that need no server use the database and token() alone.
class GatewayTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    tools::install_standard_tool_catalogs();
    // Starts from the interim seams and puts in the real Claude adapter and translation, so that
    // requests are truly converted and forwarded.
    seams_ = forwarder::ForwarderSeams::interim();
    seams_.claude_adapter = std::make_shared<const providers::ClaudeAdapter>();
    seams_.claude = std::make_shared<const providers::claude::ClaudeRequestTranslation>();
    seams_.tasks = std::make_shared<forwarder::DetachedTasks>();
  }
  void TearDown() override {
    // The server goes first so that no request can start another detached task. The handlers hold
    // a copy of the seams with the same `tasks` pointer, so waiting on it here covers the work
    // they started. The database is torn down last, since that work may still use it.
    server_.reset();
    seams_.tasks->wait_idle();
    DaoTest::TearDown();
  }

  // The first call in a test creates the token in the database; later calls return the stored one,
  // which the server sharing this database checks against.
  std::string token() { return claude_desktop_config::get_or_create_gateway_token(db()).value(); }

  // A provider of `app` on an Anthropic endpoint at `base_url` with the key "sk-{id}"; `meta` is
  // its meta JSON (Claude Desktop's model routes), `env` more "env" entries.
  void add_provider(AppType app, std::string_view id, std::string_view name, const std::string& base_url,
                    std::string_view meta = "{}", const json::object& env_extra = {}) {
    Provider p;
    p.id = std::string(id);
    p.name = std::string(name);
    json::object env{{"ANTHROPIC_BASE_URL", base_url}, {"ANTHROPIC_AUTH_TOKEN", fmt::format("sk-{}", id)}};
    // Runs after the two standard entries are set, so an extra entry of the same name replaces the
    // standard one.
    for (const auto& member : env_extra) env[member.key()] = member.value();
    p.settings_config = json::object{{"env", std::move(env)}};
    p.meta = ProviderMeta::from_json_text(meta).value();
    auto saved = db().save_provider(app, p);
    // A failed assertion leaves this helper only; the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  }
  // Replaces the state file in the test's home directory. It may be called while the server runs,
  // and the next request then sees the new route.
  void live_state(std::string_view text) { home_.write(".vantrel/vevodaz/live-state.json", std::string(text)); }

  std::uint16_t start() {
    ProxyServerOptions options;
    options.handlers = std::make_shared<ProxyRouteHandlers>(seams_);
    options.client_host = [] { return std::optional<std::string>(); };
    // Port 0 lets the system choose a free port; the one actually bound comes back from start().
    server_ = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, false}, db_, nullptr, options);
    auto info = io_.run(server_->start());
    EXPECT_TRUE(info.has_value()) << info.error().to_string();
    // After a failed start the port is 0, and the exchanges that follow fail too.
    return info ? info->port : 0;
  }
  // Opens a new connection for each request, so no connection state is carried from one case to
  // the next.
  static RawHttpClient::Response exchange(std::uint16_t port, const std::string& request) {
    RawHttpClient client(port);
    client.send(request);
    return client.read_response();
  }
  // Each line in `extra` must bring its own "\r\n", because the format adds just the blank line
  // that ends the headers.
  static std::string get(std::string_view target, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra);
  }
  // Sends "anthropic-version" with every request, so callers add credentials and other headers
  // through `extra`. The length is the body's size in bytes, as HTTP wants it.
  static std::string post(std::string_view target, std::string_view body, std::string_view extra) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nanthropic-version: 2023-06-01\r\n{}"
        "Content-Length: {}\r\n\r\n{}",
        target, extra, body.size(), body);
  }

  forwarder::ForwarderSeams seams_;
  testing::IoRunner io_{3};
  std::unique_ptr<ProxyServer> server_;
};

// ---- The check ----

TEST_F(GatewayTest, TheCredentialRulesOfTheGatewayCheck) {
  const ProxyState state = ProxyState::create(ProxyConfig{}, db_, nullptr);
  const std::string t = token();
  std::string last_differs = t;
  // Changes the last character but keeps the length, so these cases get past the length test and
  // are decided by the byte comparison.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    HeaderMap headers;
    bool accepted;
  };
  // The "BEARER" case fails on length: the prefix isn't removed, so the candidate is seven
  // characters too long. The cases with a second header show when "authorization" decides alone,
  // which it does even when empty, and when a byte outside the allowed range hands the decision to
  // "x-api-key".
  const Case cases[] = {
      {"Bearer", headers_of({{"authorization", "Bearer " + t}}), true},
      {"bearer", headers_of({{"authorization", "bearer " + t}}), true},
      {"BEARER is compared whole", headers_of({{"authorization", "BEARER " + t}}), false},
      {"the token alone", headers_of({{"authorization", t}}), true},
      {"x-api-key", headers_of({{"x-api-key", t}}), true},
      {"wrong authorization decides over a right x-api-key",
       headers_of({{"authorization", "Bearer " + last_differs}, {"x-api-key", t}}), false},
      {"empty authorization decides too", headers_of({{"authorization", ""}, {"x-api-key", t}}), false},
      {"spaces and tabs around", headers_of({{"authorization", "Bearer  \t" + t + " \t"}}), true},
      {"spaces around x-api-key", headers_of({{"x-api-key", "  " + t + " "}}), true},
      {"empty x-api-key", headers_of({{"x-api-key", ""}}), false},
      {"one short", headers_of({{"authorization", "Bearer " + t.substr(0, t.size() - 1)}}), false},
      {"one longer", headers_of({{"x-api-key", t + "0"}}), false},
      {"last character differs", headers_of({{"x-api-key", last_differs}}), false},
      {"a byte outside visible ASCII falls back to x-api-key",
       headers_of({{"authorization", "Bearer " + t + "\x7f"}, {"x-api-key", t}}), true},
      {"non-ASCII authorization falls back to x-api-key",
       headers_of({{"authorization", "Bearer é"}, {"x-api-key", t}}), true},
      {"non-ASCII authorization and no x-api-key", headers_of({{"authorization", "Bearer " + t + "\x01"}}), false},
      {"neither header", headers_of({{"x-other", t}}), false},
  };
  for (const Case& c : cases) {
    auto result = validate_claude_desktop_gateway_auth(state, c.headers);
    // The case name is printed with each failure, as all the cases share these assertions.
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().kind(), ProxyError::Kind::AuthError) << c.name;
      EXPECT_EQ(result.error().to_string(), "认证失败: Claude Desktop gateway authentication failed") << c.name;
    }
  }
  // The token the check compares with is the one stored for Claude Desktop's profile.
  EXPECT_EQ(db().get_setting(claude_desktop_config::kGatewayTokenKey).value(), std::optional<std::string>(t));
}

TEST_F(GatewayTest, WithoutADatabaseTheCheckRefuses) {
  const ProxyState state = ProxyState::create(ProxyConfig{}, nullptr, nullptr);
  // The refusal comes before the headers are read, so the value sent has no influence. Its text
  // differs from that of a wrong token, and just the kind is checked.
  auto result = validate_claude_desktop_gateway_auth(state, headers_of({{"x-api-key", "anything"}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ProxyError::Kind::AuthError);
}

// ---- Discovery test ----

TEST(ClaudeModelDiscoveryTest, TellsClaudeCodeFromCodex) {
  const HeaderMap none;
  // The value is left empty on purpose of the rule tested: the presence of the header is enough.
  const HeaderMap anthropic = headers_of({{"anthropic-version", ""}});
  struct Case {
    std::string_view target;
    const HeaderMap* headers;
    bool claude;
  };
  // "%6Cimit" would decode to "limit" but is compared as raw text, and "x=limit" has the word as a
  // value, not a key. "client_version" overrules "limit" on either side of it, while the header in
  // the last two cases overrules the query altogether.
  const Case cases[] = {
      {"/v1/models?limit=20", &none, true},
      {"/models?after_id=x&limit=1000", &none, true},
      {"/v1/models?limit", &none, true},
      {"/v1/models?limit=20&client_version=0.50.0", &none, false},
      {"/v1/models?client_version&limit=20", &none, false},
      {"/v1/models?limitx=1", &none, false},
      {"/v1/models?Limit=1", &none, false},
      {"/v1/models?%6Cimit=1", &none, false},
      {"/v1/models?x=limit", &none, false},
      {"/v1/models?", &none, false},
      {"/v1/models", &none, false},
      {"/v1/models", &anthropic, true},
      {"/v1/models?client_version=0.50.0", &anthropic, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_claude_model_discovery(c.target, *c.headers), c.claude) << c.target;
  }
}

// ---- Putting the lists together ----

constexpr std::string_view kRouted =
    R"({"data":[{"type":"model","id":"claude-sonnet-5","created_at":"2024-01-01T00:00:00Z","description":"R · glm-5"}],)"
    R"("has_more":false,"first_id":"claude-sonnet-5","last_id":"claude-sonnet-5"})";

TEST(ClaudeDesktopModelListTest, PublishedModelsFollowTheRoutedOnes) {
  // A name and model of 113 characters in all, the last 20 of three bytes each.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "模型";
  const std::string long_name(60, 'N');
  const std::string long_model = std::string(30, 'm') + wide;
  // The blanks around the first provider name are there to be trimmed: the description expected
  // below starts with "Relay". The second model isn't a 1M one, so its entry must lack
  // "supports1m" altogether.
  const std::vector<mode::stack::DesktopStackModel> published = {
      {"claude-fable-qrv-000001", "kimi-k2", "Relay / Kimi", " Relay ", true},
      {"claude-fable-qrv-000002", long_model, "Long / model", long_name, false},
  };

  json::value body = js(kRouted);
  append_published_desktop_models(body, published);
  // The uncut text has 60 + 3 + 30 + 20 = 113 characters. The first three parts take 93 of the 100
  // allowed, which leaves seven of the wide characters.
  const std::string cut = long_name + " · " + std::string(30, 'm') + "模型模型模型模";
  EXPECT_EQ(compact(body),
            R"({"data":[{"type":"model","id":"claude-sonnet-5","created_at":"2024-01-01T00:00:00Z","description":"R · glm-5"},)"
            R"({"type":"model","id":"claude-fable-qrv-000001","display_name":"Relay / Kimi","created_at":"2024-01-01T00:00:00Z",)"
            R"("supports1m":true,"description":"Relay · kimi-k2 · 1M"},)"
            R"({"type":"model","id":"claude-fable-qrv-000002","display_name":"Long / model","created_at":"2024-01-01T00:00:00Z",)"
            R"("description":")" + cut + R"("}],)"
            R"("has_more":false,"first_id":"claude-sonnet-5","last_id":"claude-fable-qrv-000002"})");
  // Checks the expected string itself. It has 100 characters but 115 bytes, so a cut made by bytes
  // would give a different result.
  EXPECT_EQ(scalar_count(cut), 100u);

  // Nothing published: the routed list as it came.
  json::value alone = js(kRouted);
  // Here "last_id" is written again from the routed entry, with the same id, so the text has to
  // come out unchanged.
  append_published_desktop_models(alone, {});
  EXPECT_EQ(compact(alone), kRouted);

  // No routed models: the ids come from the published ones alone ("first_id" stays null).
  json::value empty = js(R"({"data":[],"has_more":false,"first_id":null,"last_id":null})");
  // Passes the first model alone, so "last_id" has to be that model's id and not the second's.
  append_published_desktop_models(empty, std::span(published).first(1));
  EXPECT_EQ(empty.at("first_id"), nullptr);
  EXPECT_EQ(empty.at("last_id"), "claude-fable-qrv-000001");

  // A body without a "data" array is left alone.
  json::value odd = js(R"({"data":{},"last_id":"x"})");
  // Models are offered, yet "data" is an object: neither it nor "last_id" may change.
  append_published_desktop_models(odd, published);
  EXPECT_EQ(compact(odd), R"({"data":{},"last_id":"x"})");
}

// The model's other fields are filled in as well, so the exact comparison fails if one of them
// gets into the entry.
TEST(ClaudeDiscoveryBodyTest, EntriesCarryOnlyTheirFourMembers) {
  EXPECT_EQ(compact(claude_discovery_body({})), R"({"data":[],"has_more":false})");
  mode::stack::StackModel model;
  model.id = "qrv-claude-a--ma";
  model.model = "ma";
  model.label = "ma";
  model.display_name = "ma（A）";
  model.description = "A · ma · 200K";
  model.context_window = 200000;
  const std::vector<mode::stack::StackModel> published = {model};
  EXPECT_EQ(compact(claude_discovery_body(published)),
            R"({"data":[{"type":"model","id":"qrv-claude-a--ma","display_name":"ma（A）","description":"A · ma · 200K"}],)"
            R"("has_more":false})");
}

TEST_F(GatewayTest, DiscoveryWithNothingPublishedOrAnUnreadableStateIsEmpty) {
  const ProxyState state = ProxyState::create(ProxyConfig{}, db_, nullptr);
  EXPECT_EQ(compact(claude_model_discovery(state)), R"({"data":[],"has_more":false})");
  // A directory where the state file belongs makes reading it fail, unlike the call above, where
  // the file doesn't exist.
  std::filesystem::create_directories(home_.path() / ".vantrel/vevodaz/live-state.json");
  // Capture starts after the first call, so the single warning counted below belongs to the
  // unreadable state.
  testing::LogCapture logs;
  EXPECT_EQ(compact(claude_model_discovery(state)), R"({"data":[],"has_more":false})");
  int warnings = 0;
  for (const auto& record : logs.records()) {
    // Adds 1 for a record that has both the warning level and the expected opening; the error text
    // after it is left open.
    warnings += record.level == spdlog::level::warn && record.message.starts_with("[Claude] 读取 Stack 模型失败，返回空列表: ");
  }
  EXPECT_EQ(warnings, 1);
}

// ---- Through the server ----

class GatewayRouteTest : public GatewayTest {
 protected:
  // Adds an upstream and the provider "desk", whose one route sends "claude-sonnet-5" to the
  // upstream model "glm-up". The upstream has to exist first, as its address goes into the
  // provider.
  void SetUp() override {
    GatewayTest::SetUp();
    upstream_ = std::make_unique<FakeHttpServer>([](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kAnthropicAnswer)};
    });
    add_provider(AppType::ClaudeDesktop, "desk", "Desk", upstream_->base_url(),
                 R"({"claudeDesktopModelRoutes":{"claude-sonnet-5":{"model":"glm-up"}}})");
  }
  // The base class stops the server and waits for detached work before the upstream goes away, so
  // a forward still under way keeps its peer.
  void TearDown() override {
    GatewayTest::TearDown();
    upstream_.reset();
  }
  std::unique_ptr<FakeHttpServer> upstream_;
};

// Names the key of the route in "desk", not the upstream's model, so a forwarded copy shows
// whether the mapping was applied.
constexpr std::string_view kDesktopRequest =
    R"({"model":"claude-sonnet-5","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

TEST_F(GatewayRouteTest, ClaudeDesktopMessagesWithTheTokenInEitherHeaderReachTheUpstream) {
  live_state(R"({"apps":{"claude-desktop":{"mode":"proxy","proxy_route":"desk"}}})");
  const std::uint16_t port = start();
  const std::string t = token();
  const std::string by_header[] = {fmt::format("Authorization: Bearer {}\r\n", t), fmt::format("X-Api-Key: {}\r\n", t)};
  work_counters::Counts second{};
  for (const std::string& credential : by_header) {
    const auto before = work_counters::snapshot();
    auto answer = exchange(port, post("/claude-desktop/v1/messages", kDesktopRequest, credential));
    // Overwritten on each pass, so what remains is the cost of the second request. The first one
    // fills the memory that the second is expected to use.
    second = work_counters::snapshot() - before;
    EXPECT_EQ(answer.result_int(), 200) << credential << answer.body();
    EXPECT_EQ(answer.body(), kAnthropicAnswer);
  }
  // Once the token and the tool's configuration are in memory, a request reads nothing from the
  // database: one trip to the blocking pool asks whether another program committed to it (one
  // statement, answered from memory), and that is all.
  EXPECT_EQ(second.blocking_trips, 1u);
  EXPECT_EQ(second.sqlite_steps, 1u);
  const auto requests = upstream_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // The "/claude-desktop" prefix is gone, the credential is the provider's own key in place of
    // the gateway token, and the model is the mapped one.
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("authorization").value_or("<absent>"), "Bearer sk-desk");
    EXPECT_EQ(js(r.body).at("model"), "glm-up");
    // The gateway token never leaves the machine's own route.
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(t), std::string::npos) << name;
  }
}

TEST_F(GatewayRouteTest, AMissingOrWrongTokenIsRefusedAndNothingIsForwarded) {
  live_state(R"({"apps":{"claude-desktop":{"mode":"proxy","proxy_route":"desk"}}})");
  const std::uint16_t port = start();
  std::string wrong = token();
  // Same length as the real token, so the refusal can't come from the length test.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // Covers no credential, a wrong token in each header, and a browser request carrying a
  // placeholder key.
  const std::string cases[] = {
      "",
      fmt::format("Authorization: Bearer {}\r\n", wrong),
      fmt::format("X-Api-Key: {}\r\n", wrong),
      // A web page passes the browser guard on these paths; the token still stops it.
      "Origin: https://example.com\r\nx-api-key: PROXY_MANAGED\r\n",
  };
  for (const std::string& extra : cases) {
    auto answer = exchange(port, post("/claude-desktop/v1/messages", kDesktopRequest, extra));
    EXPECT_EQ(answer.result_int(), 401) << extra;
    EXPECT_EQ(answer.body(), kRefusedBody) << extra;
    // The model list has to give the same refusal as the message route for the same headers.
    auto models = exchange(port, get("/claude-desktop/v1/models", extra));
    EXPECT_EQ(models.result_int(), 401) << extra;
    EXPECT_EQ(models.body(), kRefusedBody) << extra;
  }
  // Four cases with two requests each were sent, and none of the eight may have reached the
  // upstream.
  EXPECT_TRUE(upstream_->requests().empty());
}

// A token replaced in the database takes effect on the next request, the old one refused at
// once: whether this process wrote it (the configuration generation moves) or another program
// did (the database's outside-commit mark moves).
TEST_F(GatewayRouteTest, AReplacedTokenTakesEffectOnTheNextRequest) {
  live_state(R"({"apps":{"claude-desktop":{"mode":"proxy","proxy_route":"desk"}}})");
  const std::uint16_t port = start();
  // Both helpers return just the status, as this test asks whether a token is accepted and not
  // what is answered. One uses "x-api-key" on the message route, the other "authorization" on the
  // model list.
  auto status_with = [&](const std::string& t) {
    return exchange(port, post("/claude-desktop/v1/messages", kDesktopRequest, fmt::format("x-api-key: {}\r\n", t)))
        .result_int();
  };
  auto models_with = [&](const std::string& t) {
    return exchange(port, get("/claude-desktop/v1/models", fmt::format("Authorization: Bearer {}\r\n", t)))
        .result_int();
  };
  const std::string first = token();
  EXPECT_EQ(status_with(first), 200);
  EXPECT_EQ(status_with(first), 200);  // now answered from memory

  const std::string second = "qrv-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(db().set_setting(claude_desktop_config::kGatewayTokenKey, second).has_value());
  EXPECT_EQ(status_with(first), 401);
  EXPECT_EQ(models_with(first), 401);
  EXPECT_EQ(status_with(second), 200);
  EXPECT_EQ(models_with(second), 200);
  // Repeated so that the second token is held in memory when the other connection replaces it
  // below.
  EXPECT_EQ(status_with(second), 200);

  // Another program's write, on a connection of its own: no generation moves in this process. The
  // old token, held in memory and tried first, is refused at once. The proxy's own writer may hold
  // the file's write lock for the rows of the requests above: the other program waits for it.
  const std::string third = "qrv-fedcba9876543210fedcba9876543210";
  {
    auto other = database::Connection::open(db().path());
    ASSERT_TRUE(other.has_value()) << other.error().message;
    ASSERT_TRUE(other->execute_batch("PRAGMA busy_timeout = 60000").has_value());
    // Reports the number of rows changed; the expected 1 proves that the token's row was there and
    // was updated. The connection closes at the end of the block, before the next request.
    auto updated = other->execute("UPDATE settings SET value = ?1 WHERE key = ?2", third,
                                  claude_desktop_config::kGatewayTokenKey);
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
    EXPECT_EQ(*updated, 1);
  }
  EXPECT_EQ(status_with(second), 401);
  EXPECT_EQ(models_with(second), 401);
  EXPECT_EQ(status_with(third), 200);
  EXPECT_EQ(status_with(third), 200);
  // Two accepted messages for each of the three tokens make six. The refused ones and the model
  // lists add nothing.
  EXPECT_EQ(upstream_->requests().size(), 6u);  // the model lists are answered here
}

TEST_F(GatewayRouteTest, TheModelListEndsWithThePublishedStackModels) {
  // Nothing is sent to this provider's address: the list is built from the stored configuration of
  // both providers.
  add_provider(AppType::ClaudeDesktop, "kimi", "Kimi", "https://kimi.example",
               R"({"claudeDesktopModelRoutes":{"claude-opus-5":{"model":"kimi-k2","supports1m":true}}})");
  live_state(R"({"apps":{"claude-desktop":{"mode":"proxy","proxy_route":"desk",)"
             R"("stack":{"enabled":true,"members":["desk","kimi"],"keys":{"desk":"desk","kimi":"kimi"}}}}})");
  const std::uint16_t port = start();
  // The id is computed with the engine's own encoder, so this test checks where it appears and not
  // how it is formed.
  const std::string published_id = mode::stack::encode(AppType::ClaudeDesktop, "kimi", "kimi-k2", false);

  auto answer = exchange(port, get("/claude-desktop/v1/models", fmt::format("x-api-key: {}\r\n", token())));
  EXPECT_EQ(answer.result_int(), 200) << answer.body();
  // "desk" is a stack member too, yet its model appears once, as the routed entry. The published
  // model of "kimi" follows it and supplies "last_id", while "first_id" stays with the routed one.
  EXPECT_EQ(answer.body(),
            R"({"data":[{"type":"model","id":"claude-sonnet-5","created_at":"2024-01-01T00:00:00Z","description":"Desk · glm-up"},)"
            R"({"type":"model","id":")" + published_id + R"(","display_name":"Kimi / kimi-k2","created_at":"2024-01-01T00:00:00Z",)"
            R"("supports1m":true,"description":"Kimi · kimi-k2 · 1M"}],)"
            R"("has_more":false,"first_id":"claude-sonnet-5","last_id":")" + published_id + R"("})");
}

TEST_F(GatewayRouteTest, AModelListWithoutAUsableRouteAnswersTheErrorOfTheStepThatFailed) {
  // A valid token, so that each case gets past the gateway check and fails at a later step.
  const std::string credential = fmt::format("x-api-key: {}\r\n", token());
  // In proxy mode but without a model route, so the chain can hold this provider while its model
  // list can't be built.
  add_provider(AppType::ClaudeDesktop, "bare", "Bare", "https://bare.example", R"({"claudeDesktopMode":"proxy"})");
  const std::uint16_t port = start();
  struct Case {
    std::string state;
    int status;
    std::string kind_text;
  };
  // The first state names no provider, so choosing the chain fails with a 500. The second routes
  // to "bare", where the chain succeeds and building the list fails with a 400.
  const Case cases[] = {
      {R"({"apps":{}})", 500, "数据库错误: 未配置供应商"},
      {R"({"apps":{"claude-desktop":{"mode":"proxy","proxy_route":"bare"}}})", 400,
       "配置错误: Claude Desktop 本地路由模式至少需要一个模型路由映射 (Claude Desktop proxy mode requires at least one "
       "model route mapping)"},
  };
  for (const Case& c : cases) {
    // The state changes under the running server, so the second case also relies on the route
    // being read anew for each request.
    live_state(c.state);
    auto answer = exchange(port, get("/claude-desktop/v1/models", credential));
    EXPECT_EQ(answer.result_int(), c.status) << c.state;
    EXPECT_EQ(answer.body(), fmt::format(R"({{"error":{{"message":"{}","type":"proxy_error"}}}})", c.kind_text));
  }
}

TEST_F(GatewayRouteTest, ClaudeDiscoveryListsThePublishedClaudeModelsAndCodexKeepsItsAnswer) {
  // Just this provider names a model in its environment. Both are stack members, but the expected
  // list holds the one model "ma".
  add_provider(AppType::Claude, "a", "Provider A", "https://a.example", "{}", {{"ANTHROPIC_MODEL", "ma"}});
  add_provider(AppType::Claude, "r", "Provider R", "https://r.example");
  live_state(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"r",)"
             R"("stack":{"enabled":true,"members":["a","r"],"keys":{"a":"a","r":"r"}}}}})");
  const std::uint16_t port = start();
  const std::string discovered =
      R"({"data":[{"type":"model","id":"qrv-claude-a--ma","display_name":"ma（Provider A）",)"
      R"("description":"Provider A · ma · 200K"}],"has_more":false})";
  // Two ways to be taken for Claude Code: a "limit" key without the version header, and the header
  // on a path without a query. Both paths must give the same body.
  for (const std::string& request :
       {get("/v1/models?limit=20"), get("/models", "anthropic-version: 2023-06-01\r\n")}) {
    auto answer = exchange(port, request);
    EXPECT_EQ(answer.result_int(), 200) << request;
    EXPECT_EQ(answer.body(), discovered) << request;
  }
  // Codex's own list request is the Codex half's: no catalog and no official login, the empty list.
  auto codex = exchange(port, get("/v1/models?client_version=0.50.0&limit=20"));
  EXPECT_EQ(codex.result_int(), 200);
  EXPECT_EQ(codex.body(), R"({"models":[]})");
}

}  // namespace
}  // namespace claude_desktop_gateway_test
}  // namespace vevodaz::proxy::handlers
