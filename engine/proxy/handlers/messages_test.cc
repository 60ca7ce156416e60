// Claude Code's Messages routes through the proxy server on loopback: an Anthropic provider's
// answer relayed, a Chat Completions provider's answer converted (whole, streamed, and an event
// stream sent to a non-stream request), the usage rows, and the bad inputs.
#include "engine/proxy/handlers/messages.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/config_generation.h"
#include "engine/core/work_counters.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/handlers/claude_transform.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "engine/proxy/providers/claude_adapter.h"
#include "engine/proxy/providers/claude_translation.h"
#include "engine/proxy/server/server.h"
#include "testing/fake_http_server.h"
#include "testing/golden.h"
#include "testing/io_runner.h"
#include "testing/raw_http_client.h"
#include "testing/streaming_upstream.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::RawHttpClient;

// Carries no "stream" member, so it stands for a whole-answer request. Its model name differs from
// the "glm-4.6" the Chat fakes report, which lets a usage row show the requested and the answering
// model apart.
constexpr std::string_view kRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
// The same request asking for a stream. The Anthropic fake looks for the exact bytes "stream":true
// without a space, so keep this spelling compact.
constexpr std::string_view kStreamRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Usage is 11 prompt and 5 completion tokens. Converted answers and usage rows must show them as
// 11 input and 5 output tokens.
constexpr std::string_view kChatWhole =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"glm-4.6","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5}})";

// The text is split as "Hel" and "lo", and the usage comes in a chunk with empty "choices" after
// the one with the finish reason. A converter that stopped reading at the finish reason would lose
// the 11 and 5 tokens.
constexpr std::string_view kChatStream =
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
    "\"content\":\"Hel\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"lo\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,"
    "\"completion_tokens\":5}}\n\n"
    "data: [DONE]\n\n";

// Uses 21 and 4 tokens, unlike the Chat fakes' 11 and 5, so a row filled from the wrong kind of
// answer shows up.
constexpr std::string_view kAnthropicWhole =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi!"}],)"
    R"("model":"claude-sonnet-4","stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":21,"output_tokens":4}})";

// The input count, 21, is given in message_start alone, while the output count is 1 there and 4 in
// message_delta. A row of 21 and 4 therefore needs both events, with the later output count
// winning.
constexpr std::string_view kAnthropicStream =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_2\",\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[],\"model\":\"claude-sonnet-4\",\"usage\":{\"input_tokens\":21,"
    "\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
    "\"text_delta\",\"text\":\"Hi!\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":4}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Text that does not parse records a failure without ending the test and yields a null value. A
// following at() on that null throws, so the test still stops there.
json::value js(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// Returns "<absent>" for a missing field, so a header that was dropped can be told from one sent
// with an empty value.
std::string header(const RawHttpClient::Response& r, std::string_view name) {
  auto it = r.find(std::string(name));
  return it == r.end() ? std::string("<absent>") : std::string(it->value());
}

// The text of every "text_delta" of an Anthropic event stream, joined.
std::string streamed_text(std::string_view stream) {
  // Collects across events: for kAnthropicStream the result is "Hi!", for the converted
  // kChatStream it is "Hel" followed by "lo".
  std::string out;
  std::size_t at = 0;
  while ((at = stream.find("data: ", at)) != std::string_view::npos) {
    // Steps over the six characters of "data: ". The position then lies past this match, so the
    // continue below cannot find the same event again.
    at += 6;
    // On a last line without a newline this is npos, and substr cuts the resulting length down to
    // what is left of the stream.
    const std::size_t end = stream.find('\n', at);
    auto v = formats::json::parse(stream.substr(at, end - at));
    // Data that is not a JSON object is passed over and not reported, so a malformed event shows
    // only as missing text.
    if (!v || !v->is_object()) continue;
    const json::object& o = v->get_object();
    // A message_delta event has a "delta" too, but with a stop reason and no "text", and
    // content_block_start keeps its text under "content_block". The check for "text" inside
    // "delta" leaves both out.
    if (o.contains("delta") && o.at("delta").is_object() && o.at("delta").get_object().contains("text")) {
      out += std::string(o.at("delta").at("text").get_string());
    }
  }
  return out;
}

// Runs a real proxy server on loopback against fake upstreams. The usual order is add_provider,
// route_to, start, then exchange, and last a look at the upstream's requests and at the rows in
// log_. To count rows from zero again, a test stops the server, puts a new log in log_ and calls
// start once more.
class MessagesRouteTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    // Begins with the interim seams and replaces the members these routes depend on. start copies
    // seams_ into the handlers, so a change made after start would not reach the running server.
    seams_ = forwarder::ForwarderSeams::interim();
    seams_.claude_adapter = std::make_shared<const providers::ClaudeAdapter>();
    seams_.claude = std::make_shared<const providers::claude::ClaudeRequestTranslation>();
    // Kept in the fixture as a shared pointer so that TearDown can wait on the same task set the
    // server's requests add to.
    seams_.tasks = std::make_shared<forwarder::DetachedTasks>();
  }
  // The forwarder's outcome tasks (health rows) finish on the io threads before they go.
  void TearDown() override {
    // The server goes first so that no request can add a task during the wait. The base class is
    // torn down last because the tasks still write their health rows to its database.
    server_.reset();
    seams_.tasks->wait_idle();
    DaoTest::TearDown();
  }

  // A Claude provider reached at `base_url` with its own key "sk-{id}", the `models` entries in
  // its "env", and a place in the failover queue when `queue_position` is given.
  void add_provider(std::string_view id, const std::string& base_url, std::optional<std::string> api_format,
                    const json::object& models = {}, std::optional<std::uint64_t> queue_position = std::nullopt) {
    // With no `api_format` the provider speaks Anthropic's own format and its answers are relayed.
    // The other values used here, such as "openai_chat", select a conversion.
    Provider p;
    p.id = std::string(id);
    p.name = fmt::format("Provider {}", id);
    json::object env{{"ANTHROPIC_BASE_URL", base_url}, {"ANTHROPIC_AUTH_TOKEN", fmt::format("sk-{}", id)}};
    // Written after the URL and the token, so a `models` entry with one of those two names would
    // replace it.
    for (const auto& member : models) env[member.key()] = member.value();
    p.settings_config = json::object{{"env", std::move(env)}};
    // The optional has to hold a value before the next line writes a member through it.
    p.meta.emplace();
    p.meta->api_format = std::move(api_format);
    // One argument sets both fields, so a provider without a position is outside the queue and has
    // no sort index either.
    p.in_failover_queue = queue_position.has_value();
    p.sort_index = queue_position;
    // Tests that loop save the same id again with a new base URL and count on the later save
    // taking effect. A failed assertion here ends this helper alone; the calling test goes on.
    auto saved = db().save_provider(AppType::Claude, p);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  }
  // Claude Code in proxy mode, routed to `id`; `stack` is the tool's stack member (or none). The
  // write is announced as the mode controller announces its writes.
  void route_to(std::string_view id, std::string_view stack = "") {
    // `stack` is pasted straight after the closing quote of the route, so a non-empty value must
    // begin with its own comma. The doubled braces are literal braces to fmt.
    home_.write(".vantrel/vevodaz/live-state.json",
                fmt::format(R"({{"apps":{{"claude":{{"mode":"proxy","proxy_route":"{}"{}}}}}}})", id, stack));
    // Moves on after the file is written. In the other order a request could see the new
    // generation, read the old file and keep that answer in memory.
    config_generation::advance();
  }

  // Starts a server with the seams and the log as they are now and returns its port. A failed
  // start is recorded as a test failure and gives port 0.
  std::uint16_t start(bool logging = true) {
    ProxyServerOptions options;
    options.handlers = std::make_shared<ProxyRouteHandlers>(seams_);
    options.client_host = [] { return std::optional<std::string>(); };
    options.request_log = log_;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port chosen comes back in `info`.
    server_ = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, logging}, db_, nullptr, options);
    auto info = io_.run(server_->start());
    EXPECT_TRUE(info.has_value()) << info.error().to_string();
    return info ? info->port : 0;
  }

  // Builds the raw bytes of one request. Header lines in `extra` must each end with their own
  // CRLF, as they are pasted before Content-Length. The x-api-key is a placeholder, so an upstream
  // that receives "sk-{id}" got its provider's key from the proxy and not from the client.
  static std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-api-key: PROXY_MANAGED\r\n"
        "anthropic-version: 2023-06-01\r\n{}Content-Length: {}\r\n\r\n{}",
        path, extra, body.size(), body);
  }
  // Opens a new connection for every request, so nothing a test observes across two calls depends
  // on a kept-alive connection.
  RawHttpClient::Response exchange(std::uint16_t port, std::string_view path, std::string_view body) {
    RawHttpClient client(port);
    client.send(post(path, body));
    return client.read_response();
  }
  // The rows written by detached tasks: waits for the first write (a test that expects none
  // must not call this).
  std::vector<usage::UsageRow> usage_rows_after_write() {
    // Waits for the first write to the current log and no later one. A test that expects a second
    // row in the same log has to wait for it itself, as the stacked model test does.
    log_->first_write().wait();
    return log_->usage_rows();
  }

  forwarder::ForwarderSeams seams_;
  // The server is given this pointer at start. Replacing it later affects the next server, while
  // the running one goes on writing to the old log.
  std::shared_ptr<test::FakeRequestLog> log_ = std::make_shared<test::FakeRequestLog>();
  testing::IoRunner io_{3};
  // Declared after io_ and log_, so it is destroyed before them even when it is still set.
  std::unique_ptr<ProxyServer> server_;
};

// Relaying is checked byte for byte: both bodies must equal what the fake sent, while the usage is
// still read out of them for the row. The second half uses a new server and a new log, so its row
// count starts at zero.
TEST_F(MessagesRouteTest, AnAnthropicProvidersAnswerIsRelayedUnchangedWholeAndStreamed) {
  FakeHttpServer upstream([](const FakeHttpServer::Request& r) {
    // Decides from the body the proxy forwarded, not from what the client sent, so the "stream"
    // member must have survived forwarding in compact form.
    const bool stream = r.body.find("\"stream\":true") != std::string::npos;
    if (stream) return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, std::string(kAnthropicStream)};
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}, {"request-id", "req-a"}},
                                    std::string(kAnthropicWhole)};
  });
  add_provider("anth", upstream.base_url(), std::nullopt);
  route_to("anth");

  // The query is not forwarded; the route's path is.
  std::uint16_t port = start();
  auto whole = exchange(port, "/claude/v1/messages?beta=true", kRequest);
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(whole.body(), kAnthropicWhole);
  EXPECT_EQ(header(whole, "request-id"), "req-a");
  // A fatal assertion, because the lines below index the first request and would read past the end
  // of an empty list.
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/claude/v1/messages");
  EXPECT_EQ(upstream.requests()[0].header("authorization").value_or(""), "Bearer sk-anth");
  // A detached task writes the row, possibly after the client has its answer, so the rows cannot
  // be read without waiting.
  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 21u);
  EXPECT_EQ(rows[0].usage.output_tokens, 4u);
  EXPECT_EQ(rows[0].provider_id, "anth");
  EXPECT_FALSE(rows[0].is_streaming);

  // The old server is stopped before the log is swapped, so the row of the first half cannot end
  // up in the count of the second.
  server_.reset();
  log_ = std::make_shared<test::FakeRequestLog>();
  port = start();
  auto streamed = exchange(port, "/v1/messages", kStreamRequest);
  EXPECT_EQ(streamed.result_int(), 200);
  EXPECT_EQ(streamed.body(), kAnthropicStream);
  // The same upstream serves both halves, which makes the streamed request the second one in its
  // list. The path without "/claude" is forwarded as it came.
  EXPECT_EQ(upstream.requests().at(1).target, "/v1/messages");
  rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  // 21 comes from message_start and 4 from message_delta. The first event's provisional output
  // count of 1 must not remain.
  EXPECT_EQ(rows[0].usage.input_tokens, 21u);
  EXPECT_EQ(rows[0].usage.output_tokens, 4u);
  EXPECT_TRUE(rows[0].is_streaming);
}

// The answer is rebuilt, so headers fall into three groups: content-type is set anew, connection
// headers are dropped, and the upstream's other ones, such as its request id and cookies, pass
// through.
TEST_F(MessagesRouteTest, AChatProvidersWholeAnswerIsConvertedWithTheUpstreamStatusAndItsOwnHeaders) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    // A status of 201 and not 200, because a converter that answered with a fixed 200 would
    // otherwise go unnoticed.
    return FakeHttpServer::Response{201,
                                    {{"Content-Type", "application/json; charset=utf-8"},
                                     {"X-Request-Id", "req-1"},
                                     {"Set-Cookie", "a=1"},
                                     {"Set-Cookie", "b=2"},
                                     {"Keep-Alive", "timeout=5"}},
                                    std::string(kChatWhole)};
  });
  add_provider("chat", upstream.base_url(), "openai_chat");
  route_to("chat");
  const std::uint16_t port = start();

  auto answer = exchange(port, "/v1/messages", kRequest);
  EXPECT_EQ(answer.result_int(), 201);
  // The upstream's "; charset=utf-8" is gone: the type describes the newly written body, not the
  // one received.
  EXPECT_EQ(header(answer, "content-type"), "application/json");
  EXPECT_EQ(header(answer, "x-request-id"), "req-1");
  // Keep-Alive concerns the connection between proxy and upstream, so it has no meaning for the
  // client's connection.
  EXPECT_EQ(header(answer, "keep-alive"), "<absent>");
  std::vector<std::string> cookies;
  for (const auto& field : answer) {
    // Two Set-Cookie fields must stay two fields in their order, because cookies cannot be joined
    // with a comma as other headers can. The comparison is case-sensitive, so it also expects the
    // name in lower case.
    if (field.name_string() == "set-cookie") cookies.emplace_back(field.value());
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  const json::value message = js(answer.body());
  EXPECT_EQ(message.at("type"), "message");
  EXPECT_EQ(message.at("role"), "assistant");
  EXPECT_EQ(message.at("content").at(0).at("text"), "Hello there");
  // The Chat finish reason "stop" becomes Anthropic's "end_turn", and prompt and completion tokens
  // become input and output tokens.
  EXPECT_EQ(message.at("stop_reason"), "end_turn");
  EXPECT_EQ(message.at("usage").at("input_tokens"), 11);
  EXPECT_EQ(message.at("usage").at("output_tokens"), 5);

  // What went upstream: one Chat Completions request with the provider's key.
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sk-chat");
  const json::value chat = js(sent.body);
  EXPECT_EQ(chat.at("messages").at(0).at("content"), "hi");

  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 11u);
  EXPECT_EQ(rows[0].usage.output_tokens, 5u);
  // The model comes from the upstream's answer and the request model from the client, so the two
  // differ here.
  EXPECT_EQ(rows[0].model, "glm-4.6");
  EXPECT_EQ(rows[0].request_model, "claude-sonnet-4");
  EXPECT_EQ(rows[0].provider_id, "chat");
  EXPECT_EQ(rows[0].app_type, "claude");
  // The row keeps the upstream's 201, the same status the client received.
  EXPECT_EQ(rows[0].status_code, 201);
  EXPECT_FALSE(rows[0].is_streaming);
}

// A converted stream gets its own small set of headers. The upstream's X-Request-Id, which a whole
// answer passes on, is left out here.
TEST_F(MessagesRouteTest, AChatProvidersStreamIsConvertedWithOnlyTheStreamHeadersAndItsUsageRow) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}, {"X-Request-Id", "req-s"}},
                                    std::string(kChatStream)};
  });
  add_provider("chat", upstream.base_url(), "openai_chat");
  route_to("chat");
  const std::uint16_t port = start();

  auto answer = exchange(port, "/v1/messages", kStreamRequest);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(header(answer, "content-type"), "text/event-stream");
  EXPECT_EQ(header(answer, "cache-control"), "no-cache");
  EXPECT_EQ(header(answer, "x-request-id"), "<absent>");
  const std::string& body = answer.body();
  // The Chat stream has no opening or closing events of this kind, so message_start and
  // message_stop must be made by the converter, and "[DONE]" must not show at the end.
  EXPECT_TRUE(body.starts_with("event: message_start\n")) << body;
  EXPECT_TRUE(body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << body;
  EXPECT_EQ(streamed_text(body), "Hello");
  EXPECT_NE(body.find("\"stop_reason\":\"end_turn\""), std::string::npos) << body;
  // These counts stand in the chunk after the finish reason, so finding them shows that the
  // converter read on to the end of the upstream's stream.
  EXPECT_NE(body.find("\"input_tokens\":11"), std::string::npos) << body;
  EXPECT_NE(body.find("\"output_tokens\":5"), std::string::npos) << body;
  // The upstream was asked for a stream with usage.
  const json::value chat = js(upstream.requests().at(0).body);
  EXPECT_EQ(chat.at("stream"), true);

  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 11u);
  EXPECT_EQ(rows[0].usage.output_tokens, 5u);
  EXPECT_EQ(rows[0].model, "glm-4.6");
  EXPECT_EQ(rows[0].status_code, 200);
  EXPECT_TRUE(rows[0].is_streaming);
  // The time to the first token is recorded for this stream. Its value depends on the machine, so
  // the check is for its presence alone.
  EXPECT_TRUE(rows[0].first_token_ms.has_value());
}

// The client asked for a whole answer and the upstream streamed anyway. The chunks are joined into
// one message: "Hel" and "lo" give "Hello", and the usage comes from the last JSON chunk.
TEST_F(MessagesRouteTest, AnEventStreamToANonStreamRequestIsFoldedIntoOneAnswer) {
  // Whatever the content type says: the body is an event stream.
  for (const char* content_type : {"application/json", "text/event-stream"}) {
    SCOPED_TRACE(content_type);
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", content_type}}, std::string(kChatStream)};
    });
    // Saves "chat" again in the second round, now with the address of that round's upstream.
    add_provider("chat", upstream.base_url(), "openai_chat");
    route_to("chat");
    // A new log for each round, set before start, so that the wait for a first write is not
    // satisfied by the round before.
    log_ = std::make_shared<test::FakeRequestLog>();
    const std::uint16_t port = start();

    auto answer = exchange(port, "/v1/messages", kRequest);
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(header(answer, "content-type"), "application/json");
    const json::value message = js(answer.body());
    EXPECT_EQ(message.at("type"), "message");
    EXPECT_EQ(message.at("content").at(0).at("text"), "Hello");
    EXPECT_EQ(message.at("stop_reason"), "end_turn");
    EXPECT_EQ(message.at("usage").at("input_tokens"), 11);
    auto rows = usage_rows_after_write();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].usage.output_tokens, 5u);
    // The row follows what the client was given: the upstream streamed, yet the answer went out
    // whole.
    EXPECT_FALSE(rows[0].is_streaming);
    // Stops the server inside the loop because the upstream it talks to is a local of this round
    // and is destroyed at its end.
    server_.reset();
  }
}

// The id "qrv-claude-zhipu--glm-4.6" names the key "zhipu" and, after the double dash, the model
// "glm-4.6". The key leads through "keys" to the provider "zp", which must also be listed in
// "members". The provider on the route is passed by.
TEST_F(MessagesRouteTest, AStackedModelGoesToItsMemberWithTheUpstreamModel) {
  FakeHttpServer routed([](const FakeHttpServer::Request&) {
    // Answers with an error so that a request sent to the wrong provider fails the status check as
    // well as the check for an empty request list.
    return FakeHttpServer::Response{500, {}, "the routed provider must not be asked"};
  });
  FakeHttpServer member([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kChatWhole)};
  });
  add_provider("route", routed.base_url(), std::nullopt);
  // The member's own model entries never replace the model the stacked id names.
  add_provider("zp", member.base_url(), "openai_chat", {{"ANTHROPIC_MODEL", "glm-other"}});
  // "zhipu" is the key used in model ids and "zp" is the provider's id. Keeping them different
  // shows that the key is looked up and not taken for the id.
  route_to("route", R"(,"stack":{"enabled":true,"members":["route","zp"],"keys":{"zhipu":"zp"}})");
  const std::uint16_t port = start();

  const std::string_view request =
      R"({"model":"qrv-claude-zhipu--glm-4.6","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  auto answer = exchange(port, "/v1/messages", request);
  EXPECT_EQ(answer.result_int(), 200) << answer.body();
  EXPECT_TRUE(routed.requests().empty());
  ASSERT_EQ(member.requests().size(), 1u);
  // The member receives the plain model name. The stacked name would mean nothing to it.
  EXPECT_EQ(js(member.requests()[0].body).at("model"), "glm-4.6");
  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_id, "zp");
  // The row keeps the stacked name the client asked for, next to the id of the provider that
  // served it.
  EXPECT_EQ(rows[0].request_model, "qrv-claude-zhipu--glm-4.6");

  // The name is answered from memory while nothing it was read from changes. (This fixture's
  // request log writes each row on the blocking pool beside the request: its writes are waited
  // for, and the one of the measured request is its only trip.)
  EXPECT_EQ(exchange(port, "/v1/messages", request).result_int(), 200);
  while (log_->usage_rows().size() < 2) std::this_thread::yield();
  // Taken once the second row is there, so the write of the request before it is not counted in
  // the measurement.
  const auto before = work_counters::snapshot();
  EXPECT_EQ(exchange(port, "/v1/messages", request).result_int(), 200);
  while (log_->usage_rows().size() < 3) std::this_thread::yield();
  // Taken after the third row has arrived, so the measured request's own write is inside the
  // window. Without that wait the count of trips could be 0 or 1 depending on timing.
  const auto spent = work_counters::snapshot() - before;
  EXPECT_EQ(spent.blocking_trips, 1u);
  // No database step at all: both the stacked name and the member's settings came from memory.
  EXPECT_EQ(spent.sqlite_steps, 0u);
  EXPECT_EQ(member.requests().size(), 3u);
  // ...and read again once the stack changes: the member taken out of it is refused.
  route_to("route", R"(,"stack":{"enabled":true,"members":["route"],"keys":{"zhipu":"zp"}})");
  // "keys" still maps "zhipu" to "zp", but "zp" is no longer in "members". The id is therefore
  // known but removed, not unknown, and the message says so.
  auto refused = exchange(port, "/v1/messages", request);
  EXPECT_EQ(refused.result_int(), 400) << refused.body();
  EXPECT_NE(refused.body().find("was removed from Vevodaz"), std::string::npos) << refused.body();
  // Still the three requests from before, so the refusal was made without asking the removed
  // member.
  EXPECT_EQ(member.requests().size(), 3u);
}

// Claude Code asks for its own model ids; each upstream receives the model its provider names for
// that family (or its default), and never the local "[1m]" marker.
TEST_F(MessagesRouteTest, EachUpstreamReceivesTheModelItsProviderNames) {
  FakeHttpServer chat([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kChatWhole)};
  });
  FakeHttpServer relay([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kAnthropicWhole)};
  });
  add_provider("chat", chat.base_url(), "openai_chat",
               {{"ANTHROPIC_MODEL", "glm-4.6"}, {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "glm-4.6-air"}});
  add_provider("relay", relay.base_url(), std::nullopt,
               {{"ANTHROPIC_DEFAULT_HAIKU_MODEL", "relay-small"},
                {"ANTHROPIC_DEFAULT_SONNET_MODEL", "relay-mid"},
                {"ANTHROPIC_DEFAULT_OPUS_MODEL", "relay-large"}});
  // Started once, before any route is set. Each case changes the route under the running server,
  // so the route must be read again after every route_to.
  const std::uint16_t port = start(false);
  struct Case {
    std::string provider;
    std::string requested;
    std::string sent;
  };
  // "chat" names a model for haiku and a default, so sonnet, opus and fable ids fall to "glm-4.6".
  // "relay" has no default: its fable id takes the opus model, and "relay-custom", which belongs
  // to no family, keeps its name. The "[1m]" marker is cut in either letter case.
  const std::vector<Case> cases = {
      {"chat", "claude-haiku-5-5", "glm-4.6-air"},  {"chat", "claude-sonnet-5", "glm-4.6"},
      {"chat", "claude-opus-5[1m]", "glm-4.6"},     {"chat", "claude-fable-5", "glm-4.6"},
      {"relay", "claude-haiku-5-5", "relay-small"}, {"relay", "claude-sonnet-5[1m]", "relay-mid"},
      {"relay", "claude-opus-5", "relay-large"},    {"relay", "claude-fable-5", "relay-large"},
      {"relay", "relay-custom[1M]", "relay-custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.requested);
    route_to(c.provider);
    FakeHttpServer& upstream = c.provider == "chat" ? chat : relay;
    // Both fakes live through all the cases and their lists grow, so the check is for one more
    // request than before and then looks at the last one.
    const std::size_t before = upstream.requests().size();
    const json::value request = json::object{
        {"model", c.requested}, {"max_tokens", 8}, {"messages", json::array{json::object{{"role", "user"}, {"content", "hi"}}}}};
    auto answer = exchange(port, "/v1/messages", json::serialize(request));
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    ASSERT_EQ(upstream.requests().size(), before + 1);
    EXPECT_EQ(js(upstream.requests().back().body).at("model"), json::value(c.sent));
  }
}

// With failover on, the next provider in the queue gets the request under its own model, not the
// one the provider before it was sent.
TEST_F(MessagesRouteTest, AFailoverSendsEachProviderItsOwnModel) {
  // The 503 makes this provider fail in a way that lets the next one be tried.
  FakeHttpServer down([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}}, R"({"error":{"message":"busy"}})"};
  });
  FakeHttpServer up([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kChatWhole)};
  });
  // Positions 1 and 2 put "down" ahead of "up". The two also differ in format, so the second
  // attempt has to redo the conversion as well as the choice of model.
  add_provider("down", down.base_url(), std::nullopt, {{"ANTHROPIC_DEFAULT_SONNET_MODEL", "down-sonnet"}}, 1);
  add_provider("up", up.base_url(), "openai_chat", {{"ANTHROPIC_MODEL", "glm-4.6"}}, 2);
  // The queue positions alone do not turn failover on; the flags are set in the database before
  // the server starts.
  ASSERT_TRUE(db().set_proxy_flags_sync(AppType::Claude, true, true).has_value());
  route_to("down");
  const std::uint16_t port = start(false);

  auto answer = exchange(port, "/v1/messages", kRequest);
  EXPECT_EQ(answer.result_int(), 200) << answer.body();
  // Exactly one request each: the failing provider is not asked again before the queue moves on.
  ASSERT_EQ(down.requests().size(), 1u);
  EXPECT_EQ(js(down.requests()[0].body).at("model"), json::value("down-sonnet"));
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(js(up.requests()[0].body).at("model"), json::value("glm-4.6"));
}

// Bad input: each answered without anything forwarded, or with the error its step gives.
TEST_F(MessagesRouteTest, BadRequestsAreRefusedBeforeAnythingIsForwarded) {
  // The fake would answer successfully, so a bad request that slipped through would show as a 200
  // and as an entry in the request list.
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kChatWhole)};
  });
  add_provider("chat", upstream.base_url(), "openai_chat");
  // Stored in the database, though the stack `on` does not list it. The "removed" refusal
  // therefore comes from the member list, not from a missing provider.
  add_provider("gone", upstream.base_url(), "openai_chat");
  const std::string unknown_message =
      "聚合的模型 qrv-claude-nokey--m 在 Vevodaz 里不存在，请在模型列表里重新选择 (Aggregated model qrv-claude-nokey--m "
      "is unknown to Vevodaz; pick a model from the model list again)";
  const std::string off_message =
      "聚合的模型 qrv-claude-zhipu--m 只能在聚合模式下使用，当前没有开启聚合模式，请在模型列表里重新选择 (Aggregated model "
      "qrv-claude-zhipu--m only works in Stack mode, which is off; pick a model from the model list again)";
  const std::string removed_message =
      "聚合的模型 qrv-claude-zhipu--m 已从 Vevodaz 移除，请在模型列表里重新选择 (Aggregated model qrv-claude-zhipu--m "
      "was removed from Vevodaz; pick a model from the model list again)";
  struct Case {
    const char* name;
    std::string stack;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // With this stack "zhipu" leads to "gone", which is not a member, while "nokey" has no entry in
  // "keys". That gives the two different refusals, removed and unknown.
  const std::string on = R"(,"stack":{"enabled":true,"members":["chat"],"keys":{"zhipu":"gone"}})";
  // Here "gone" is a member and its key resolves, so the disabled switch is the one thing left to
  // refuse the id for.
  const std::string off = R"(,"stack":{"enabled":false,"members":["chat","gone"],"keys":{"zhipu":"gone"}})";
  // The column in a parse error is where the input ended: the text {"model": has 9 characters, and
  // the empty body gives 0. Both are answered with 500 in the proxy's own error shape, whereas the
  // stack refusals are 400 in Anthropic's shape.
  const Case cases[] = {
      {"not JSON", "", "{\"model\":", 500,
       R"({"error":{"message":"内部错误: Failed to parse request body: EOF while parsing a value at line 1 column 9","type":"proxy_error"}})"},
      {"empty body", "", "", 500,
       R"({"error":{"message":"内部错误: Failed to parse request body: EOF while parsing a value at line 1 column 0","type":"proxy_error"}})"},
      {"unknown stacked model", on, R"({"model":"qrv-claude-nokey--m","messages":[]})", 400,
       fmt::format(R"({{"type":"error","error":{{"type":"invalid_request_error","message":"{}"}}}})", unknown_message)},
      {"stack off", off, R"({"model":"qrv-claude-zhipu--m","messages":[]})", 400,
       fmt::format(R"({{"type":"error","error":{{"type":"invalid_request_error","message":"{}"}}}})", off_message)},
      {"member removed", on, R"({"model":"qrv-claude-zhipu--m","messages":[]})", 400,
       fmt::format(R"({{"type":"error","error":{{"type":"invalid_request_error","message":"{}"}}}})", removed_message)},
  };
  const std::uint16_t port = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route_to("chat", c.stack);
    auto answer = exchange(port, "/v1/messages", c.body);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(header(answer, "content-type"), "application/json");
    EXPECT_EQ(answer.body(), c.answer);
  }
  // Over 200 MiB: refused from the declared length, nothing read.
  RawHttpClient client(port);
  client.send(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 209715201\r\n\r\n{");
  auto too_large = client.read_response();
  EXPECT_EQ(too_large.result_int(), 413);

  // Checked once at the end, so it covers the looped cases and the oversized request together.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(log_->usage_rows().empty());
  EXPECT_TRUE(log_->error_rows().empty());
}

// A Responses provider gets Claude Code's request translated, with the provider's own key as a
// bearer token, as the forwarder finishes it (keys sorted); a web-search tool the translation
// cannot carry is refused with 400 before anything is sent.
TEST_F(MessagesRouteTest, AResponsesProviderGetsTheTranslatedRequest) {
  // The fake refuses because the matter here is the request it recorded. The client's 400 below is
  // this refusal passed back.
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{400, {{"Content-Type", "application/json"}},
                                    R"({"error":{"message":"recorded","type":"invalid_request_error"}})"};
  });
  add_provider("resp", upstream.base_url(), "openai_responses");
  route_to("resp");
  const std::uint16_t port = start(false);

  // The path is relative, so the test must run from the directory that holds "claude_responses".
  // Binary mode keeps the recorded bytes as they are.
  std::ifstream in("claude_responses/testdata/claude_responses/claude_code.request.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto answer = exchange(port, "/v1/messages?beta=true", request);
  EXPECT_EQ(answer.result_int(), 400);

  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer sk-resp");
  // The client's placeholder key must not go upstream beside the provider's bearer token.
  EXPECT_EQ(requests[0].header("x-api-key"), std::nullopt);
  // Compared after parsing and pretty-printing, so the golden file is readable and spacing in the
  // sent body does not matter.
  EXPECT_GOLDEN_TEXT(formats::json::write_pretty(js(requests[0].body)).value() + "\n",
                     "claude_responses/testdata/claude_responses/claude_code.forwarded.json");

  // A max_uses of 0 is not a positive integer. The count of one request below shows that the
  // refusal came before forwarding.
  auto refused = exchange(port, "/v1/messages",
                          R"({"model":"gpt-5.1","max_tokens":64,"messages":[{"role":"user","content":"hi"}],)"
                          R"("tools":[{"type":"web_search_20250305","name":"web_search","max_uses":0}]})");
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_NE(refused.body().find("无效的请求: Anthropic WebSearch max_uses must be a positive integer"), std::string::npos)
      << refused.body();
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// All three upstreams answer 200 with a body that cannot be converted, and the client gets 422.
// The error describes the body by type, encoding, length and kind and leaves its content out.
TEST_F(MessagesRouteTest, UnusableUpstreamAnswersFailWithWhatCameBackDescribed) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string message;
    std::size_t rows;  // written before the answer
  };
  // The numbers can be checked by hand. "Bad Gateway" is 11 bytes. The broken event is 6 bytes of
  // "data: ", 11 of JSON and 2 newlines, 19 in all, and its JSON ends at column 11.
  const Case cases[] = {
      {"not JSON", "text/plain", "Bad Gateway",
       "Failed to parse upstream response: expected value at line 1 column 1 (content-type: text/plain; "
       "content-encoding: <none>; body-bytes: 11; body-kind: text; content omitted)",
       0},
      {"an event stream that cannot be folded", "text/event-stream", "data: {\"choices\":\n\n",
       "Failed to parse upstream SSE chunk: EOF while parsing a value at line 1 column 11 (content-type: "
       "text/event-stream; content-encoding: <none>; body-bytes: 19; body-kind: sse; content omitted)",
       0},
      {"no choices, usage recorded first", "application/json",
       R"({"id":"c9","model":"glm-4.6","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
       "Empty choices array", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", c.content_type}}, c.body};
    });
    add_provider("chat", upstream.base_url(), "openai_chat");
    route_to("chat");
    // Set anew for each case, since the third case expects one row and the first two expect none.
    log_ = std::make_shared<test::FakeRequestLog>();
    const std::uint16_t port = start();

    auto answer = exchange(port, "/v1/messages", kRequest);
    EXPECT_EQ(answer.result_int(), 422);
    const json::value error = js(answer.body());
    EXPECT_EQ(error.at("error").at("type"), "proxy_error");
    const std::string message(error.at("error").at("message").as_string());
    EXPECT_EQ(message, fmt::format("格式转换错误: {}", c.message));
    // The fallback row is written before the error reaches the client.
    auto rows = log_->usage_rows();
    // The empty cases cannot wait for a write that never comes, so this relies on the row being
    // written before the answer.
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 1) {
      EXPECT_EQ(rows[0].usage.input_tokens, 7u);
      EXPECT_EQ(rows[0].usage.output_tokens, 3u);
      EXPECT_EQ(rows[0].model, "glm-4.6");
      // The row holds the upstream's 200, not the 422 the client got: the upstream did the work
      // and counted 7 and 3 tokens for it.
      EXPECT_EQ(rows[0].status_code, 200);
    }
    // The fake upstream and the case it captures by reference belong to this loop, so the server
    // must be gone before they are.
    server_.reset();
  }
}

// The upstream is driven by hand, step by step, so the connection can break at a known point after
// one piece of text.
TEST_F(MessagesRouteTest, AnUpstreamReadErrorEndsTheConvertedStreamWithAStreamErrorEvent) {
  testing::StreamingUpstream upstream;
  add_provider("chat", upstream.base_url(), "openai_chat");
  route_to("chat");
  const std::uint16_t port = start();

  RawHttpClient client(port);
  // The request has to be sent before next_exchange, which hands over the upstream's side of it.
  client.send(post("/v1/messages", kStreamRequest));
  auto exchange = upstream.next_exchange();
  exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
  exchange->write_chunk(
      "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n");
  // Breaks the connection in the middle of the body. The client already has its 200 by then or
  // will get it, so the error can be told only as an event inside the stream.
  exchange->reset();

  auto answer = client.read_response();
  EXPECT_EQ(answer.result_int(), 200);
  const std::string& body = answer.body();
  // Text that arrived before the break still reaches the client.
  EXPECT_EQ(streamed_text(body), "Hel");
  const std::size_t error_at = body.rfind("event: error\n");
  ASSERT_NE(error_at, std::string::npos) << body;
  // Searches from the position of the error event, so the type must belong to that event and not
  // to something earlier.
  EXPECT_NE(body.find("\"type\":\"stream_error\"", error_at), std::string::npos) << body;
  // Without message_stop the client cannot take the cut-off answer for a finished one.
  EXPECT_EQ(body.find("message_stop"), std::string::npos) << body;
  // The stream ended (its usage collector with it) before its last chunk went out: no usage, no row.
  EXPECT_TRUE(log_->usage_rows().empty());
}

TEST_F(MessagesRouteTest, StackLookupAnswersInTheToolsWireFormatAndLeavesOtherModelsAlone) {
  // The lookup is called directly with a state of its own; no server runs in this test.
  const ProxyState state = ProxyState::create(ProxyConfig{}, db_, nullptr);
  home_.write(".vantrel/vevodaz/live-state.json",
              R"({"apps":{"codex":{"mode":"proxy","stack":{"enabled":false,"members":["c"],"keys":{"zp":"c"}}}}})");
  // Not stacked, or no string model: no lookup, body untouched.
  for (std::string_view text : {R"({"model":"gpt-5"})", R"({"model":7})", R"({"messages":[]})", "[1]"}) {
    // The lookup takes the body by reference and may change it, so a copy is kept to prove that
    // these bodies come back untouched.
    json::value body = js(text);
    const json::value before = body;
    // An empty outcome means that the model is not a stacked one and the request goes on along the
    // normal route. The array "[1]" shows that a body which is no object is accepted as well.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(resolve_stack_target(state, AppType::Codex, body))) << text;
    EXPECT_EQ(body, before);
  }
  // Codex: the OpenAI-shaped error with "param" and "code".
  json::value body = js(R"({"model":"qrv-zp/glm-4.6","input":[]})");
  // Codex ids have the form "qrv-zp/glm-4.6", with a slash and no tool name. The key resolves, but
  // the stack is disabled, which gives the refusal below.
  auto outcome = resolve_stack_target(state, AppType::Codex, body);
  auto* answer = std::get_if<HttpResponse>(&outcome);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->headers.get("content-type"), "application/json");
  // The raw strings use the delimiter x because the message contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(answer->body,
            R"x({"error":{"message":"聚合的模型 qrv-zp/glm-4.6 只能在聚合模式下使用，当前没有开启聚合模式，请在模型列表里重新选择 )x"
            R"x((Aggregated model qrv-zp/glm-4.6 only works in Stack mode, which is off; pick a model from the model )x"
            R"x(list again)","type":"invalid_request_error","param":"model","code":"model_not_found"}})x");
  // A refused lookup leaves the stacked name in the body and does not put the upstream model
  // there.
  EXPECT_EQ(body.at("model"), "qrv-zp/glm-4.6");
  // A Claude Desktop identifier with five digits is unknown.
  json::value desktop = js(R"({"model":"claude-fable-qrv-12345"})");
  auto five = resolve_stack_target(state, AppType::ClaudeDesktop, desktop);
  auto* refused = std::get_if<HttpResponse>(&five);
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->body.find("is unknown to Vevodaz"), std::string::npos) << refused->body;
  // A lookup that fails in the database is a DatabaseError answer.
  home_.write(".vantrel/vevodaz/live-state.json",
              R"({"apps":{"claude":{"mode":"proxy","stack":{"enabled":true,"members":["c"],"keys":{"zp":"c"}}}}})");
  // The stack is on and the key leads to a listed member, so the lookup gets as far as reading the
  // provider, and the missing table makes that read fail.
  sql("DROP TABLE providers");
  json::value broken = js(R"({"model":"qrv-claude-zp--m"})");
  auto failed = resolve_stack_target(state, AppType::Claude, broken);
  auto* error = std::get_if<HttpResponse>(&failed);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->status, 500);
  // Compares the beginning only, since what follows is the database's own wording.
  EXPECT_TRUE(error->body.starts_with("{\"error\":{\"message\":\"数据库错误: ")) << error->body;
  EXPECT_EQ(broken.at("model"), "qrv-claude-zp--m");
}

// The Chat upstream's refusal reaches Claude Code in Anthropic's shape, with the upstream's status
// and what tells the client when to try again.
TEST_F(MessagesRouteTest, AFailedForwardIsRecordedWithTheProviderTriedAndAnsweredWithItsError) {
  // Mixes headers that tell a client when to try again with a cookie, so the checks below show
  // which kind passes on a refusal.
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{503,
                                    {{"Content-Type", "application/json"},
                                     {"Retry-After", "30"},
                                     {"X-RateLimit-Remaining-Requests", "0"},
                                     {"Set-Cookie", "a=1"}},
                                    R"({"error":{"message":"overloaded","type":"server_error"}})"};
  });
  add_provider("chat", upstream.base_url(), "openai_chat");
  route_to("chat");
  const std::uint16_t port = start();

  auto answer = exchange(port, "/v1/messages", kStreamRequest);
  EXPECT_EQ(answer.result_int(), 503);
  // A stream was requested, but the failure came before one began, so the answer is one JSON body.
  // The upstream's type "server_error" becomes "api_error" and the message is kept.
  EXPECT_EQ(answer.body(), R"({"type":"error","error":{"type":"api_error","message":"overloaded"}})");
  EXPECT_EQ(header(answer, "retry-after"), "30");
  EXPECT_EQ(header(answer, "x-ratelimit-remaining-requests"), "0");
  // Cookies pass on a converted success but not on a refusal.
  EXPECT_EQ(header(answer, "set-cookie"), "<absent>");
  // Written before the answer: no wait needed.
  auto rows = log_->error_rows();
  // A failed forward goes to the error rows and leaves the usage rows empty, as the last check
  // confirms.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_id, "chat");
  EXPECT_EQ(rows[0].status_code, 503);
  EXPECT_EQ(rows[0].app_type, "claude");
  EXPECT_EQ(rows[0].request_model, "claude-sonnet-4");
  // Taken from what the client asked for, as no stream was ever opened.
  EXPECT_TRUE(rows[0].is_streaming);
  EXPECT_TRUE(log_->usage_rows().empty());
}

// Sends the same answer that writes one row when logging is on, so the switch alone accounts for
// the empty log here.
TEST_F(MessagesRouteTest, WithUsageLoggingOffAFailedConversionWritesNoRow) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{
        200, {{"Content-Type", "application/json"}},
        R"({"id":"c9","model":"glm-4.6","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})"};
  });
  add_provider("chat", upstream.base_url(), "openai_chat");
  route_to("chat");
  const std::uint16_t port = start(/*logging=*/false);
  auto answer = exchange(port, "/v1/messages", kRequest);
  EXPECT_EQ(answer.result_int(), 422);
  // Can be read at once: the row of a failed conversion would have been written before the client
  // got its 422.
  EXPECT_TRUE(log_->usage_rows().empty());
}

// ---- Gemini providers.

constexpr std::string_view kGeminiWhole =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello from Gemini"}]},"finishReason":"STOP"}],)"
    R"("responseId":"g-1","modelVersion":"gemini-2.5-pro",)"
    R"("usageMetadata":{"promptTokenCount":12,"cachedContentTokenCount":2,"totalTokenCount":19}})";

// The response id and the model version come in the first event, the finish reason and the usage
// in the second, so the converter has to combine both.
constexpr std::string_view kGeminiStream =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hel\"}]}}],\"responseId\":\"g-2\","
    "\"modelVersion\":\"gemini-2.5-pro\"}\n\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lo\"}]},\"finishReason\":\"STOP\"}],"
    "\"usageMetadata\":{\"promptTokenCount\":12,\"cachedContentTokenCount\":2,\"totalTokenCount\":19}}\n\n";

// The fake's usage as every message_delta must carry it.
constexpr std::string_view kGeminiUsage = R"("usage":{"input_tokens":10,"output_tokens":7,"cache_read_input_tokens":2})";

// The same provider and upstream serve a whole and a streamed request, each on its own server with
// its own log, so "one row each" can be counted.
TEST_F(MessagesRouteTest, AGeminiProvidersAnswerIsConvertedWholeAndStreamedWithOneUsageRowEach) {
  FakeHttpServer upstream([](const FakeHttpServer::Request& r) {
    // Gemini tells the two kinds apart by the method in the URL, so the fake looks at the target
    // and not at the body.
    if (r.target.find(":streamGenerateContent") != std::string::npos) {
      return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}, {"X-Request-Id", "req-s"}},
                                      std::string(kGeminiStream)};
    }
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}, {"X-Request-Id", "req-w"}},
                                    std::string(kGeminiWhole)};
  });
  // The base URL already has the version and a trailing slash. The target checked below must
  // contain "/v1beta/" once, with no doubled slash.
  add_provider("gem", upstream.base_url() + "/v1beta/", "gemini_native");
  route_to("gem");
  std::uint16_t port = start();

  auto whole = exchange(port, "/v1/messages", kRequest);
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(header(whole, "content-type"), "application/json");
  EXPECT_EQ(header(whole, "x-request-id"), "req-w");
  EXPECT_EQ(whole.body(),
            R"({"id":"g-1","type":"message","role":"assistant","content":[{"type":"text","text":"Hello from Gemini"}],)"
            R"("model":"gemini-2.5-pro","stop_reason":"end_turn","stop_sequence":null,)" +
                std::string(kGeminiUsage) + "}");
  ASSERT_EQ(upstream.requests().size(), 1u);
  // The model goes into the path. It is the client's own name because this provider has no model
  // entries.
  EXPECT_EQ(upstream.requests()[0].target, "/v1beta/models/claude-sonnet-4:generateContent");
  EXPECT_EQ(upstream.requests()[0].header("x-goog-api-key").value_or(""), "sk-gem");
  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  // 12 prompt tokens include 2 cached ones, which leaves 10 as input. The fake gives no output
  // count, so 7 comes from the total of 19 less the 12 prompt tokens.
  EXPECT_EQ(rows[0].usage.input_tokens, 10u);
  EXPECT_EQ(rows[0].usage.output_tokens, 7u);
  EXPECT_EQ(rows[0].provider_id, "gem");
  EXPECT_FALSE(rows[0].is_streaming);

  server_.reset();
  log_ = std::make_shared<test::FakeRequestLog>();
  port = start();
  auto streamed = exchange(port, "/v1/messages", kStreamRequest);
  EXPECT_EQ(streamed.result_int(), 200);
  EXPECT_EQ(header(streamed, "content-type"), "text/event-stream");
  EXPECT_EQ(header(streamed, "cache-control"), "no-cache");
  // As with a Chat provider, the request id passes on a whole answer and is left out of a stream.
  EXPECT_EQ(header(streamed, "x-request-id"), "<absent>");
  const std::string& body = streamed.body();
  EXPECT_EQ(streamed_text(body), "Hello");
  // The stop reason and the full usage must stand in the same event, which is why the searched
  // text spans both.
  EXPECT_NE(body.find(R"("stop_reason":"end_turn","stop_sequence":null},)" + std::string(kGeminiUsage)), std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << body;
  // The query alt=sse asks Gemini for server-sent events; without it the method streams in another
  // form.
  EXPECT_EQ(upstream.requests().at(1).target, "/v1beta/models/claude-sonnet-4:streamGenerateContent?alt=sse");
  rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 10u);
  EXPECT_EQ(rows[0].usage.output_tokens, 7u);
  EXPECT_TRUE(rows[0].is_streaming);
}

// Gemini answers never get folded: an event stream to a whole request is answered as a stream,
// and a body that is neither JSON nor that stream is a parse error.
TEST_F(MessagesRouteTest, AGeminiEventStreamToAWholeRequestIsAnsweredAsAStream) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, std::string(kGeminiStream)};
  });
  add_provider("gem", upstream.base_url(), "gemini_native");
  route_to("gem");
  const std::uint16_t port = start();
  // Sent without "stream", yet the client gets an event stream. This is where Gemini providers
  // differ from Chat ones, whose stream would be folded into one message.
  auto answer = exchange(port, "/v1/messages", kRequest);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(header(answer, "content-type"), "text/event-stream");
  EXPECT_EQ(streamed_text(answer.body()), "Hello");
  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.output_tokens, 7u);
}

// A status of 0 in a case means that the exact code is left open and any error code from 400 up
// will do.
TEST_F(MessagesRouteTest, GeminiAnswersWithoutCandidatesOrNotJsonFail) {
  struct Case {
    const char* content_type;
    const char* body;
    int status;
    const char* message;
  };
  // The second body looks like an event stream but is labelled as JSON. For Gemini the body is not
  // examined for that, so it fails as unparsable JSON.
  for (const Case& c : {Case{"application/json", R"({"candidates":[]})", 422, "No candidates in Gemini response"},
                        Case{"application/json", "data: {}\n\n", 0, "Failed to parse upstream response"}}) {
    SCOPED_TRACE(c.body);
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", c.content_type}}, c.body};
    });
    add_provider("gem", upstream.base_url(), "gemini_native");
    route_to("gem");
    log_ = std::make_shared<test::FakeRequestLog>();
    const std::uint16_t port = start();
    auto answer = exchange(port, "/v1/messages", kRequest);
    if (c.status != 0) EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_GE(answer.result_int(), 400);
    EXPECT_NE(answer.body().find(c.message), std::string::npos) << answer.body();
    server_.reset();
  }
}

// A tool round trip of one client session: the call Gemini sent without an id comes back in the
// next request as Gemini's own part, its thought signature kept, and the result names the tool.
TEST_F(MessagesRouteTest, TheNextRequestOfAGeminiToolRoundTripReplaysTheRecordedCall) {
  // The first request has no tool result and gets the streamed call; the second one carries it and
  // gets the plain answer.
  FakeHttpServer upstream([](const FakeHttpServer::Request& r) {
    if (r.body.find("functionResponse") == std::string::npos) {
      return FakeHttpServer::Response{
          200, {{"Content-Type", "text/event-stream"}},
          "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"Read\",\"args\":"
          "{\"file_path\":\"/tmp/a.txt\"}},\"thoughtSignature\":\"sig-1\"}]},\"finishReason\":\"STOP\"}]}\n\n"};
    }
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kGeminiWhole)};
  });
  add_provider("gem", upstream.base_url(), "gemini_native");
  route_to("gem");
  const std::uint16_t port = start();
  // Both requests carry this id, which ties the second to the call recorded in the first. The CRLF
  // at the end is needed because post pastes the line in as it is.
  constexpr std::string_view kSession = "x-claude-code-session-id: conv-1\r\n";
  const std::string tools =
      R"("tools":[{"name":"Read","input_schema":{"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"]}}])";

  RawHttpClient first_client(port);
  first_client.send(post("/v1/messages",
                         R"({"model":"gemini-2.5-pro","max_tokens":64,"stream":true,)" + tools +
                             R"(,"messages":[{"role":"user","content":"read it"}]})",
                         kSession));
  auto first = first_client.read_response();
  ASSERT_EQ(first.result_int(), 200);
  // Gemini gave the call no id, so the proxy makes one up with this prefix for the client to refer
  // to.
  const std::size_t at = first.body().find("\"id\":\"gemini_synth_");
  ASSERT_NE(at, std::string::npos) << first.body();
  // The offset 6 skips the characters "id":" including their quotes. The id is 45 long: 13 for
  // "gemini_synth_" and 32 after it.
  const std::string id = first.body().substr(at + 6, 45);
  EXPECT_NE(first.body().find("\"stop_reason\":\"tool_use\""), std::string::npos) << first.body();

  // A second connection, so the recorded call must be found by the session id and not by the
  // socket.
  RawHttpClient second_client(port);
  second_client.send(post(
      "/v1/messages",
      R"({"model":"gemini-2.5-pro","max_tokens":64,)" + tools +
          R"(,"messages":[{"role":"user","content":"read it"},{"role":"assistant","content":[{"type":"tool_use","id":")" +
          id + R"(","name":"Read","input":{"file_path":"/tmp/a.txt"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
          id + R"(","content":"contents"}]}]})",
      kSession));
  auto second = second_client.read_response();
  EXPECT_EQ(second.result_int(), 200);
  ASSERT_EQ(upstream.requests().size(), 2u);
  const json::value sent = js(upstream.requests()[1].body);
  const json::array& contents = sent.at("contents").as_array();
  // The user's question, the model's call and the tool's result, in that order.
  ASSERT_EQ(contents.size(), 3u) << upstream.requests()[1].body;
  // The second request never mentions "sig-1", so the signature can only come from what the proxy
  // recorded in the first round.
  EXPECT_EQ(formats::json::write_compact(contents[1]).value(),
            R"({"parts":[{"functionCall":{"args":{"file_path":"/tmp/a.txt"},"name":"Read"},"thoughtSignature":"sig-1"}],"role":"model"})");
  // The client's tool result names the call by id alone; the tool's name has to be looked up from
  // the call it answers.
  EXPECT_EQ(contents[2].at("parts").at(0).at("functionResponse").at("name"), "Read");
}

// The provider's base URL, however written, reaches the model's method URL; a full Vertex URL
// (the provider's full-URL option) is used as it is, with the stream's query added.
TEST_F(MessagesRouteTest, GeminiBaseUrlsReachTheMethodUrl) {
  // Answers with plain JSON even to the stream method. That is enough here, as only the status and
  // the target are checked.
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kGeminiWhole)};
  });
  const std::string vertex = "/v1/projects/P/locations/us-central1/publishers/google/models/gemini-2.5-pro:streamGenerateContent";
  struct Case {
    std::string base;
    bool full;
    std::string target;
  };
  // The first two cases differ in whether the base URL brings "/v1beta/" itself and must give the
  // same target. In the third the model in the URL, gemini-2.5-pro, stays and the requested one
  // does not replace it.
  for (const Case& c : {Case{upstream.base_url(), false, "/v1beta/models/claude-sonnet-4:streamGenerateContent?alt=sse"},
                        Case{upstream.base_url() + "/v1beta/", false,
                             "/v1beta/models/claude-sonnet-4:streamGenerateContent?alt=sse"},
                        Case{upstream.base_url() + vertex, true, vertex + "?alt=sse"}}) {
    SCOPED_TRACE(c.base);
    add_provider("gem", c.base, "gemini_native");
    if (c.full) {
      // add_provider has no argument for the full-URL option, so the stored provider is read back,
      // changed and saved again.
      auto stored = db().get_provider_by_id("gem", AppType::Claude);
      // Two levels to check: whether the read worked, and whether it found a provider with that
      // id.
      ASSERT_TRUE(stored.has_value() && stored->has_value());
      Provider p = **stored;
      p.meta->is_full_url = true;
      ASSERT_TRUE(db().save_provider(AppType::Claude, p).has_value());
    }
    route_to("gem");
    const std::uint16_t port = start(/*logging=*/false);
    // The upstream is shared by all cases, so the count before the request shows that this case
    // added exactly one.
    const std::size_t before = upstream.requests().size();
    auto answer = exchange(port, "/v1/messages", kStreamRequest);
    EXPECT_EQ(answer.result_int(), 200);
    ASSERT_EQ(upstream.requests().size(), before + 1);
    EXPECT_EQ(upstream.requests().back().target, c.target);
    server_.reset();
  }
}

// The query is cut at "?" and the prefix is removed only when the caller gives one, so "/claude"
// stays in the second case. When nothing is left, as for "?q" or the empty target, the result is
// "/" and never an empty path.
TEST(MessagesEndpointTest, DropsTheQueryAndTheRoutePrefixOnly) {
  EXPECT_EQ(messages_endpoint("/v1/messages?beta=true", ""), "/v1/messages");
  EXPECT_EQ(messages_endpoint("/claude/v1/messages?x", ""), "/claude/v1/messages");
  EXPECT_EQ(messages_endpoint("/claude-desktop/v1/messages", "/claude-desktop"), "/v1/messages");
  EXPECT_EQ(messages_endpoint("?q", ""), "/");
  EXPECT_EQ(messages_endpoint("", ""), "/");
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
