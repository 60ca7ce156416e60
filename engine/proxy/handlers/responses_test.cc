// The Responses routes of Codex and Grok Build through the proxy server on loopback: native
// answers streamed and whole on the plain and compaction routes, the compaction turn, failures
// answered in the Codex envelope, stale stacked models, bad bodies, and the answers of Chat
// Completions and Anthropic upstreams converted by stand-in conversions (and refused by the
// interim ones).
#include "engine/proxy/handlers/responses.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "engine/proxy/providers/codex_adapter.h"
#include "engine/proxy/providers/codex_answer_services.h"
#include "engine/proxy/providers/codex_translation.h"
#include "engine/proxy/server/server.h"
#include "engine/proxy/upstream/compress_test_support.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/raw_http_client.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;
using testing::RawHttpClient;

// Sent where the client wants a whole answer: the key stream is missing, not false. The fake
// upstreams pick their answer by searching the forwarded body for the exact text "stream":true, so
// a space added around that colon would change which answer they give.
constexpr std::string_view kResponsesRouteRequest = R"({"model":"gpt-5","input":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kResponsesRouteStreamRequest =
    R"({"model":"gpt-5","stream":true,"input":[{"role":"user","content":"hi"}]})";

// The 12 and 3 are the counts the native tests expect in the usage row, and the streamed fixture
// carries the same pair, so one expectation serves both forms.
constexpr std::string_view kResponsesRouteWhole =
    R"({"id":"resp_1","object":"response","model":"gpt-5","status":"completed","output":[],)"
    R"("usage":{"input_tokens":12,"output_tokens":3}})";
// The usage stands only in the closing response.completed event, so a row with 12 and 3 shows that
// the stream was read to its last event.
constexpr std::string_view kResponsesRouteStream =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_2\"}}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_2\","
    "\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":12,\"output_tokens\":3}}}\n\n";

// The id c1 comes back to the client as resp_c1, and the prompt count of 11 differs from the
// native 12 and the Anthropic 21, so a usage row shows which body was counted.
constexpr std::string_view kResponsesRouteChatCompletion =
    R"({"id":"c1","object":"chat.completion","model":"glm-4.6","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5}})";
// The same answer as the whole completion above, cut into chunks: text, finish reason, then a
// chunk with empty choices that alone holds the usage. Id and counts match, so folding the chunks
// must give the same resp_c1 and 11 as the whole form.
constexpr std::string_view kResponsesRouteChatChunks =
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hello\"}}]}\n\n"
    "data: "
    "{\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,"
    "\"completion_tokens\":5}}\n\n"
    "data: [DONE]\n\n";
constexpr std::string_view kResponsesRouteAnthropicMessage =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi"}],)"
    R"("model":"claude-sonnet-4","stop_reason":"end_turn","usage":{"input_tokens":21,"output_tokens":4}})";

// Bad text is a non-fatal failure that prints the text, and the caller gets a JSON null. A
// following at() on that null throws, which ends the test there.
json::value responses_json(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// A missing header comes back as "<absent>", which tells it apart from a header sent with an empty
// value.
std::string responses_header(const RawHttpClient::Response& r, std::string_view name) {
  auto it = r.find(std::string(name));
  return it == r.end() ? std::string("<absent>") : std::string(it->value());
}

// The header names of an answer, less the two the server frames every answer with.
std::set<std::string> responses_own_header_names(const RawHttpClient::Response& r) {
  // A set, so order does not matter and a header sent twice counts once. The two framing names are
  // compared in lower case as the server writes them; another spelling would stay in the set and
  // fail the comparison.
  std::set<std::string> names;
  for (const auto& field : r) {
    std::string name(field.name_string());
    if (name != "date" && name != "transfer-encoding") names.insert(std::move(name));
  }
  return names;
}

// Sends its tag first, then what the stream it wraps sends.
class ResponsesTaggedStream final : public BodyStream {
 public:
  // Takes the tag text whole, blank line included, since nothing is added between it and the first
  // chunk of the inner stream.
  ResponsesTaggedStream(std::shared_ptr<BodyStream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  boost::asio::awaitable<BodyRead> next() override {
    // The exchange leaves prefix_ empty, so the tag goes out on the first call and later calls
    // reach the inner stream. As the tag is sent before the inner stream is touched, the outermost
    // wrapper shows first: a recorder around a chat converter gives ": recorded", then ": from
    // chat", then the upstream's bytes.
    if (!prefix_.empty()) co_return BodyRead(std::exchange(prefix_, std::string()));
    co_return co_await inner_->next();
  }

 private:
  std::shared_ptr<BodyStream> inner_;
  std::string prefix_;
};

// Reads a count by JSON pointer, such as "/usage/prompt_tokens". A missing path or a value that is
// no integer gives 0.
std::uint64_t responses_count_at(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const json::value* found = v.find_pointer(pointer, ec);
  if (found == nullptr) return 0;
  // Both integer kinds are needed: the Boost.JSON parser stores a number like 11 as int64 and uses
  // uint64 only for values too large for that, while values built in code from unsigned numbers
  // are uint64.
  if (found->is_uint64()) return found->get_uint64();
  return found->is_int64() ? static_cast<std::uint64_t>(found->get_int64()) : 0;
}

// Stand-in conversions: small Responses objects carrying the upstream's id and counts; streams
// tagged with a comment line per stage, so the body shows the stages and their order.
class StandInConversions final : public CodexResponseServices {
 public:
  // Mutable because record_response is const. The count is never reset, so a test that runs
  // several cases has to compare it before and after one exchange.
  mutable std::atomic<int> recorded_responses{0};

  // The tag marks that the compaction stage was chosen; the upstream's bytes follow unchanged, so
  // a test can compare the whole body.
  std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> s) const override {
    return std::make_shared<ResponsesTaggedStream>(std::move(s), ": compaction\n\n");
  }
  std::shared_ptr<BodyStream> create_late_arguments_repair_stream(std::shared_ptr<BodyStream> s) const override {
    return std::make_shared<ResponsesTaggedStream>(std::move(s), ": late\n\n");
  }
  boost::asio::awaitable<void> record_response(const ProxyState&, const std::optional<std::string>&,
                                               const json::value&) const override {
    // An asio awaitable starts only when awaited, so this counts recordings that were really run,
    // not calls whose result was dropped.
    ++recorded_responses;
    co_return;
  }
  std::shared_ptr<BodyStream> record_responses_sse_stream(std::shared_ptr<BodyStream> s, std::optional<std::string>,
                                                          const ProxyState&) const override {
    return std::make_shared<ResponsesTaggedStream>(std::move(s), ": recorded\n\n");
  }
  // Keeps just what the tests look at: id c1 becomes resp_c1, and prompt_tokens 11 and
  // completion_tokens 5 become input_tokens 11 and output_tokens 5. The id and model must be
  // present, since at() throws without them; missing counts turn into 0.
  std::expected<json::value, ProxyError> chat_completion_to_response_with_context(
      json::value chat, const CodexToolContext&) const override {
    return json::object{
        {"id", fmt::format("resp_{}", json::value_to<std::string>(chat.at("id")))},
        {"object", "response"},
        {"model", chat.at("model")},
        {"usage", json::object{{"input_tokens", responses_count_at(chat, "/usage/prompt_tokens")},
                               {"output_tokens", responses_count_at(chat, "/usage/completion_tokens")}}}};
  }
  // Only tags the stream. The chat chunks pass through as they came, so the expected client body
  // is the tags followed by the upstream's own text.
  ConvertedStream create_responses_sse_stream_from_chat_with_context(std::shared_ptr<BodyStream> s,
                                                                     CodexToolContext) const override {
    return std::make_shared<ResponsesTaggedStream>(std::move(s), ": from chat\n\n");
  }
  // As for chat, but Anthropic already names its counts input_tokens and output_tokens, so they
  // are copied under the same names. The id msg_1 becomes resp_msg_1.
  std::expected<json::value, ProxyError> anthropic_response_to_responses_with_context(
      const json::value& message, const CodexToolContext&) const override {
    return json::object{
        {"id", fmt::format("resp_{}", json::value_to<std::string>(message.at("id")))},
        {"object", "response"},
        {"model", message.at("model")},
        {"usage", json::object{{"input_tokens", responses_count_at(message, "/usage/input_tokens")},
                               {"output_tokens", responses_count_at(message, "/usage/output_tokens")}}}};
  }
  ConvertedStream create_responses_sse_stream_from_anthropic_with_context(std::shared_ptr<BodyStream> s,
                                                                          CodexToolContext) const override {
    return std::make_shared<ResponsesTaggedStream>(std::move(s), ": from anthropic\n\n");
  }
  // Used when a whole message has to be replayed to a client that wants a stream. Each string is
  // one complete event with its closing blank line; the second carries the counts, 21 and 4 for
  // the Anthropic fixture. Doubled braces in the format string come out as single ones.
  std::expected<std::vector<std::string>, ProxyError> responses_sse_events_from_anthropic_message(
      const json::value& message, const CodexToolContext&) const override {
    return std::vector<std::string>{
        "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
        fmt::format("event: response.completed\ndata: {{\"type\":\"response.completed\",\"response\":{{\"usage\":"
                    "{{\"input_tokens\":{},\"output_tokens\":{}}}}}}}\n\n",
                    responses_count_at(message, "/usage/input_tokens"),
                    responses_count_at(message, "/usage/output_tokens"))};
  }
};

// Translates the request for Chat Completions and Anthropic upstreams to a fixed small body.
class StandInRequestTranslation final : public forwarder::CodexTranslation {
 public:
  // The reasoning settings and the flag are ignored and the client's input is replaced by a fixed
  // message. The model is kept because one fake upstream chooses its answer by it.
  std::expected<json::value, ProxyError> responses_to_chat_completions(
      json::value body, const std::optional<CodexChatReasoningConfig>&, bool) const override {
    json::object chat{{"model", body.at("model")},
                      {"messages", json::array{json::object{{"role", "user"}, {"content", "hi"}}}}};
    // The stream key is copied only when the client sent it. The fake upstreams look for it in the
    // forwarded body, so dropping it would make them answer every request whole.
    if (const json::value* stream = body.as_object().if_contains("stream")) chat["stream"] = *stream;
    return chat;
  }
  // Like the chat form, with max_tokens passed on as given by the caller. Model and stream are
  // carried over; the rest of the client's body is dropped.
  std::expected<json::value, ProxyError> responses_request_to_anthropic(json::value body,
                                                                        std::uint32_t max_tokens) const override {
    json::object anthropic{{"model", body.at("model")},
                           {"max_tokens", max_tokens},
                           {"messages", json::array{json::object{{"role", "user"}, {"content", "hi"}}}}};
    if (const json::value* stream = body.as_object().if_contains("stream")) anthropic["stream"] = *stream;
    return anthropic;
  }
};

// Runs a real proxy server against fake upstreams. A test sets services_ and seams_ first, saves a
// provider, points the route at it and calls start(), which hands the seams, services and log to
// the server; changing those members afterwards does not reach a server already running. Requests
// then go through exchange(), and the rows are read from log_.
class ResponsesRouteTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    // Starts from the interim seams and swaps in the real Codex adapter and request translation.
    // The task group is the fixture's own, so TearDown can wait for the work of this test alone.
    seams_ = forwarder::ForwarderSeams::interim();
    seams_.codex_adapter = std::make_shared<const providers::CodexAdapter>();
    seams_.codex = std::make_shared<const providers::codex::CodexRequestTranslation>();
    seams_.tasks = std::make_shared<forwarder::DetachedTasks>();
  }
  // The order matters: the server goes first so that no new request starts work, then the detached
  // tasks run out, and only then does DaoTest take down what it set up for them.
  void TearDown() override {
    server_.reset();
    seams_.tasks->wait_idle();
    DaoTest::TearDown();
  }

  // A provider of `app` reached at `base_url` with its own key "sk-{id}"; `api_format` declares a
  // Chat Completions or Anthropic upstream.
  void add_provider(AppType app, std::string_view id, const std::string& base_url,
                    std::optional<std::string> api_format = std::nullopt,
                    std::optional<std::uint64_t> queue_position = std::nullopt) {
    Provider p;
    p.id = std::string(id);
    p.name = fmt::format("Provider {}", id);
    // The key contains the id, so the Authorization header seen by an upstream tells which
    // provider was used: "native" sends "Bearer sk-native".
    p.settings_config =
        json::object{{"auth", json::object{{"OPENAI_API_KEY", fmt::format("sk-{}", id)}}}, {"base_url", base_url}};
    p.meta.emplace();
    p.meta->api_format = std::move(api_format);
    // One argument sets both queue membership and position, so a provider given no position stays
    // out of the failover queue.
    p.in_failover_queue = queue_position.has_value();
    p.sort_index = queue_position;
    // Tests that loop over cases save the same id again with a new base URL or format, and rely on
    // the later save taking effect.
    auto saved = db().save_provider(app, p);
    // ASSERT leaves only this helper; the calling test goes on after the failure is recorded.
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  }
  // `stack` is raw JSON spliced in after the route, so it must be empty or start with a comma.
  // With "native" and no stack the file reads
  // {"apps":{"codex":{"mode":"proxy","proxy_route":"native"}}}. It may be rewritten while the
  // server runs: the bad-request test does so before each case.
  void route_to(AppType app, std::string_view id, std::string_view stack = "") {
    home_.write(".vantrel/vevodaz/live-state.json",
                fmt::format(R"({{"apps":{{"{}":{{"mode":"proxy","proxy_route":"{}"{}}}}}}})", as_str(app), id, stack));
  }

  // Port 0 lets the system pick a free port, and the port really bound is returned. A failed start
  // is recorded as a test failure and gives 0. Tests that pass false for `logging` do not look at
  // log rows.
  std::uint16_t start(bool logging = true) {
    ProxyServerOptions options;
    options.handlers = std::make_shared<ProxyRouteHandlers>(seams_, services_);
    options.client_host = [] { return std::optional<std::string>(); };
    options.request_log = log_;
    server_ = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, logging}, db_, nullptr, options);
    auto info = io_.run(server_->start());
    EXPECT_TRUE(info.has_value()) << info.error().to_string();
    return info ? info->port : 0;
  }
  // Only clears the way: the caller must still call start(). The server is dropped before its log
  // is replaced, and the new log makes the wait for a first write and the row count belong to the
  // next case alone.
  void restart() {
    server_.reset();
    log_ = std::make_shared<test::FakeRequestLog>();
  }

  // `extra` holds complete header lines, each with its own \r\n, placed before Content-Length. The
  // length is the byte size of the body, so compressed bytes and an empty body are framed
  // correctly. The bearer value is the client's own, which the proxy has to replace with the
  // provider's key.
  static std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer "
        "PROXY_MANAGED\r\n"
        "{}Content-Length: {}\r\n\r\n{}",
        path, extra, body.size(), body);
  }
  // Opens a connection of its own for each request, so no case depends on the connection left by
  // the one before.
  static RawHttpClient::Response exchange(std::uint16_t port, std::string_view path, std::string_view body,
                                          std::string_view extra = "") {
    RawHttpClient client(port);
    client.send(post(path, body, extra));
    return client.read_response();
  }
  // For tests that expect a row: the usage may be written after the client has its answer, so
  // reading the rows at once could find none. Tests that expect no row read log_ directly.
  std::vector<usage::UsageRow> usage_rows_after_write() {
    log_->first_write().wait();
    return log_->usage_rows();
  }

  forwarder::ForwarderSeams seams_;
  std::shared_ptr<const CodexResponseServices> services_;  // null: the installed (interim) ones
  std::shared_ptr<test::FakeRequestLog> log_ = std::make_shared<test::FakeRequestLog>();
  // Declared before server_, so that it is destroyed after it: members go in reverse order, and
  // the server's work runs on this runner.
  testing::IoRunner io_{3};
  std::unique_ptr<ProxyServer> server_;
};

// A native upstream answering Responses: streamed with its usage event, whole as JSON.
FakeHttpServer::Response native_responses_answer(const FakeHttpServer::Request& r) {
  // Decides by the forwarded body, so the stream flag has to survive the proxy for the streamed
  // answer to come back.
  if (r.body.find("\"stream\":true") != std::string::npos) {
    // Keep-Alive is a hop-by-hop header, put here so a test can see it removed, while X-Request-Id
    // should pass. The ids req-s and req-w tell the two forms apart.
    return {200,
            {{"Content-Type", "text/event-stream"}, {"X-Request-Id", "req-s"}, {"Keep-Alive", "timeout=5"}},
            std::string(kResponsesRouteStream)};
  }
  return {200, {{"Content-Type", "application/json"}, {"X-Request-Id", "req-w"}}, std::string(kResponsesRouteWhole)};
}

TEST_F(ResponsesRouteTest, CodexAndGrokBuildReachTheirNativeUpstreamOnPlainAndCompactRoutes) {
  FakeHttpServer upstream(native_responses_answer);
  struct Case {
    AppType app;
    std::string path;
    bool stream;
    std::string forwarded;  // what the upstream saw: base "/v1" + the endpoint
  };
  // The app prefix goes and the query stays: "/codex/v1/responses?x=1" is forwarded as
  // "/responses?x=1" after the provider's base "/v1". The doubled "/v1/v1" is accepted as well and
  // reaches the upstream with a single "/v1".
  const Case cases[] = {
      {AppType::Codex, "/codex/v1/responses?x=1", true, "/v1/responses?x=1"},
      {AppType::Codex, "/codex/v1/responses?x=1", false, "/v1/responses?x=1"},
      {AppType::Codex, "/v1/v1/responses/compact", false, "/v1/responses/compact"},
      {AppType::GrokBuild, "/grokbuild/v1/responses/compact", false, "/v1/responses/compact"},
      {AppType::GrokBuild, "/grokbuild/v1/responses", true, "/v1/responses"},
  };
  // services_ stays null here, so the installed services are used, and the streamed body is
  // expected to arrive without a byte changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.stream ? " streamed" : " whole"));
    add_provider(c.app, "native", upstream.base_url() + "/v1");
    route_to(c.app, "native");
    restart();
    const std::uint16_t port = start();
    // One upstream serves all the cases and keeps their requests, so each case counts from where
    // the last one ended.
    const std::size_t before = upstream.requests().size();

    auto answer = exchange(port, c.path, c.stream ? kResponsesRouteStreamRequest : kResponsesRouteRequest);
    EXPECT_EQ(answer.result_int(), 200);
    // Fatal, because back() below needs at least one request. Exactly one more also shows that
    // nothing was sent twice.
    ASSERT_EQ(upstream.requests().size(), before + 1);
    const FakeHttpServer::Request sent = upstream.requests().back();
    EXPECT_EQ(sent.target, c.forwarded);
    // The client sent "Bearer PROXY_MANAGED"; what arrives must be the provider's own key.
    EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sk-native");
    if (c.stream) {
      // The late-arguments path (a non-official provider): upstream headers less hop-by-hop and
      // entity headers.
      EXPECT_EQ(answer.body(), kResponsesRouteStream);
      EXPECT_EQ(responses_header(answer, "content-type"), "text/event-stream");
      EXPECT_EQ(responses_header(answer, "x-request-id"), "req-s");
      EXPECT_EQ(responses_header(answer, "keep-alive"), "<absent>");
      EXPECT_EQ(responses_header(answer, "content-length"), "<absent>");
    } else {
      EXPECT_EQ(answer.body(), kResponsesRouteWhole);
      EXPECT_EQ(responses_header(answer, "x-request-id"), "req-w");
    }
    auto rows = usage_rows_after_write();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].usage.input_tokens, 12u);
    EXPECT_EQ(rows[0].usage.output_tokens, 3u);
    EXPECT_EQ(rows[0].app_type, as_str(c.app));
    EXPECT_EQ(rows[0].is_streaming, c.stream);
  }
}

// A key provider that names a finished call with empty arguments and sends them only as deltas:
// with the installed answer services Codex receives the call with its arguments filled in, and
// the usage of the stream is still logged once.
TEST_F(ResponsesRouteTest, LateArgumentsOfANativeStreamReachCodexFilledIn) {
  // The call is finished between its two argument deltas. The first delta brings {"plan": and the
  // second brings []}, but the done event in between has empty arguments. Only after the second
  // delta can the arguments be put together as {"plan":[]}.
  constexpr std::string_view kLateStream =
      "event: response.function_call_arguments.delta\n"
      "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\"{\\\"plan\\\":\"}\n\n"
      "event: response.output_item.done\n"
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
      "\"call_id\":\"call_1\",\"name\":\"update_plan\",\"arguments\":\"\"}}\n\n"
      "event: response.function_call_arguments.delta\n"
      "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\"[]}\"}\n\n"
      "event: response.completed\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_2\",\"model\":\"gpt-5\","
      "\"usage\":{\"input_tokens\":12,\"output_tokens\":3}}}\n\n";
  FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, std::string(kLateStream)};
  });
  // Set on the fixture directly, so the result does not depend on which services are installed in
  // the process.
  services_ = std::make_shared<const providers::CodexAnswerServices>();
  add_provider(AppType::Codex, "native", upstream.base_url() + "/v1");
  route_to(AppType::Codex, "native");
  auto answer = exchange(start(), "/codex/v1/responses", kResponsesRouteStreamRequest);
  ASSERT_EQ(answer.result_int(), 200);
  const std::string body = answer.body();
  // The same event as the upstream's, with only the arguments filled in. It is searched for as
  // exact text, so the order of the keys has to be kept too.
  const std::string done =
      "event: response.output_item.done\n"
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
      "\"call_id\":\"call_1\",\"name\":\"update_plan\",\"arguments\":\"{\\\"plan\\\":[]}\"}}\n\n";
  const std::size_t at = body.find(done);
  ASSERT_NE(at, std::string::npos) << body;
  // The done event has to wait for the delta that completes it, so that delta now comes first. If
  // the delta were missing, find() would give npos and this check would fail as well.
  EXPECT_LT(body.find("\"delta\":\"[]}\""), at) << "the second delta overtakes the held call";
  EXPECT_GT(body.find("event: response.completed"), at);
  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 12u);
  EXPECT_TRUE(rows[0].is_streaming);
}

// The three exchanges change one thing at a time: trigger on the plain route, the same body on the
// compact route, then the plain route without the trigger. Only the first gets the compaction tag.
// Comparing whole bodies also shows that a single stage wrapped the stream, as a second one would
// add its tag.
TEST_F(ResponsesRouteTest, ACompactionTriggerMakesACompactionTurnOnlyOnThePlainRoute) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, std::string(kResponsesRouteStream)};
  });
  services_ = std::make_shared<StandInConversions>();
  add_provider(AppType::Codex, "native", upstream.base_url());
  route_to(AppType::Codex, "native");
  const std::uint16_t port = start(false);
  const std::string turn =
      R"({"model":"gpt-5","stream":true,"input":[{"role":"user","content":"hi"},{"type":"compaction_trigger"}]})";
  EXPECT_EQ(exchange(port, "/v1/responses", turn).body(), ": compaction\n\n" + std::string(kResponsesRouteStream));
  EXPECT_EQ(exchange(port, "/v1/responses/compact", turn).body(), ": late\n\n" + std::string(kResponsesRouteStream));
  EXPECT_EQ(exchange(port, "/v1/responses", kResponsesRouteStreamRequest).body(),
            ": late\n\n" + std::string(kResponsesRouteStream));
}

TEST_F(ResponsesRouteTest, WhenEveryProviderFailsTheEnvelopeNamesTheLastOneTried) {
  FakeHttpServer down([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{
        503, {{"Content-Type", "application/json"}}, R"({"error":{"message":"overloaded","type":"server_error"}})"};
  });
  // The queue positions fix the order a, b, c, which makes c the last one tried and the one the
  // envelope must name.
  add_provider(AppType::Codex, "a", down.base_url(), std::nullopt, 1);
  add_provider(AppType::Codex, "b", down.base_url(), std::nullopt, 2);
  add_provider(AppType::Codex, "c", down.base_url(), std::nullopt, 3);
  // Both proxy flags are switched on for Codex before the server starts; the three attempts
  // counted below depend on moving from one provider to the next.
  ASSERT_TRUE(db().set_proxy_flags_sync(AppType::Codex, true, true).has_value());
  route_to(AppType::Codex, "a");
  const std::uint16_t port = start();

  auto answer = exchange(port, "/v1/responses", kResponsesRouteRequest);
  EXPECT_EQ(answer.result_int(), 503);
  // Three requests for three providers: each was tried once, with no second round.
  EXPECT_EQ(down.requests().size(), 3u);
  const json::value error = responses_json(answer.body()).at("error");
  EXPECT_EQ(error.at("provider"), "Provider c");
  EXPECT_EQ(error.at("upstream_status"), 503);
  EXPECT_EQ(error.at("model"), "gpt-5");
  EXPECT_EQ(error.at("endpoint"), "/responses");
  // The failed-request row is written before the answer.
  auto rows = log_->error_rows();
  // Three failed attempts leave one row, under the last provider, and no usage row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_id, "c");
  EXPECT_EQ(rows[0].app_type, "codex");
  EXPECT_TRUE(log_->usage_rows().empty());
}

// Bad input: each answered without anything forwarded.
TEST_F(ResponsesRouteTest, BadRequestsAreRefusedBeforeAnythingIsForwarded) {
  FakeHttpServer upstream(native_responses_answer);
  add_provider(AppType::Codex, "native", upstream.base_url());
  // An empty `answer` means that the body is not compared, only the status and content type.
  // `stack` goes to route_to() as raw JSON.
  struct Case {
    const char* name;
    std::string stack;
    std::string body;
    std::string extra_headers;
    unsigned status;
    std::string answer;
  };
  const std::string stale_message =
      "聚合的模型 qrv-zp/glm-4.6 只能在聚合模式下使用，当前没有开启聚合模式，请在模型列表里重新选择 (Aggregated model "
      "qrv-zp/glm-4.6 only works in Stack mode, which is off; pick a model from the model list again)";
  // The column in the parse errors is the number of bytes read: {"model": is 9 bytes long and
  // gives column 9, the empty body column 0. The stale case names a stacked model while the stack
  // is disabled, and is answered with model_not_found though its key zp belongs to a known
  // provider.
  const Case cases[] = {
      {"not JSON", "", "{\"model\":", "", 500,
       R"({"error":{"message":"内部错误: Failed to parse request body: EOF while parsing a value at line 1 column 9","type":"proxy_error"}})"},
      {"empty body", "", "", "", 500,
       R"({"error":{"message":"内部错误: Failed to parse request body: EOF while parsing a value at line 1 column 0","type":"proxy_error"}})"},
      {"gzip that is not gzip", "", "not gzip", "Content-Encoding: gzip\r\n", 400, ""},
      {"stale stacked model", R"(,"stack":{"enabled":false,"members":["native"],"keys":{"zp":"native"}})",
       R"({"model":"qrv-zp/glm-4.6","input":[]})", "", 400,
       fmt::format(
           R"({{"error":{{"message":"{}","type":"invalid_request_error","param":"model","code":"model_not_found"}}}})",
           stale_message)},
  };
  // One server takes all the cases. The route file is rewritten in the loop, so the stack settings
  // of the last case must be picked up by a server already running.
  const std::uint16_t port = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route_to(AppType::Codex, "native", c.stack);
    auto answer = exchange(port, "/codex/v1/responses", c.body, c.extra_headers);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(responses_header(answer, "content-type"), "application/json");
    if (!c.answer.empty()) EXPECT_EQ(answer.body(), c.answer);
  }
  // Over 200 MiB: refused from the declared length.
  RawHttpClient client(port);
  // 200 MiB is 209715200 bytes and the header declares one more. Only a single byte of the body is
  // sent, so the 413 can come only if the server answers without waiting for the rest.
  client.send(
      "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 209715201\r\n\r\n{");
  EXPECT_EQ(client.read_response().result_int(), 413);

  // Checked once after all the refusals, the oversized one included, since they share one upstream
  // and one log.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(log_->usage_rows().empty());
  EXPECT_TRUE(log_->error_rows().empty());
}

TEST_F(ResponsesRouteTest, ACompressedBodyIsDecodedBeforeItIsForwarded) {
  FakeHttpServer upstream(native_responses_answer);
  add_provider(AppType::Codex, "native", upstream.base_url());
  route_to(AppType::Codex, "native");
  const std::uint16_t port = start(false);
  const std::string packed = proxy::test::gzip(kResponsesRouteRequest);
  // Content-Length is that of the packed bytes, as post() measures the body it is given.
  auto answer = exchange(port, "/v1/responses", packed, "Content-Encoding: gzip\r\n");
  EXPECT_EQ(answer.result_int(), 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(responses_json(upstream.requests()[0].body).at("model"), "gpt-5");
  // The body now goes out as plain JSON, so keeping the client's Content-Encoding would make the
  // upstream try to unpack it.
  EXPECT_FALSE(upstream.requests()[0].header("content-encoding").has_value());
}

// --- Chat Completions and Anthropic upstreams ---

class ConvertedAnswersTest : public ResponsesRouteTest {
 protected:
  // The base SetUp has to come first, because it assigns seams_.codex itself and would overwrite
  // the translation set here.
  void SetUp() override {
    ResponsesRouteTest::SetUp();
    seams_.codex = std::make_shared<const StandInRequestTranslation>();
    conversions_ = std::make_shared<StandInConversions>();
    services_ = conversions_;
  }
  // The same object as services_, kept under its own type because services_ points to the const
  // base class, which does not show the recording counter.
  std::shared_ptr<StandInConversions> conversions_;
};

// Codex retries a 429 only when told when to: the upstream's retry-after comes with the envelope,
// whatever the provider speaks.
TEST_F(ConvertedAnswersTest, UpstreamErrorStatusesComeBackWithTheirStatus) {
  // One fake serves all three formats: the status, the message and the type are read from the same
  // error body whichever way the request was translated.
  FakeHttpServer upstream([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{429,
                                    {{"Content-Type", "application/json"}, {"Retry-After", "1"}},
                                    R"({"error":{"message":"slow down","type":"rate_limit"}})"};
  });
  // No format at all stands for a native Responses provider, shown as "native" in the trace.
  for (const std::optional<std::string> format :
       {std::optional<std::string>("openai_chat"), std::optional<std::string>("anthropic"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(format.value_or("native"));
    add_provider(AppType::Codex, "up", upstream.base_url(), format);
    route_to(AppType::Codex, "up");
    restart();
    const std::uint16_t port = start();
    // The envelope is the same for each format. "slow down" becomes the cause, "rate_limit" the
    // type, and 429 appears in the text, in upstream_status and as the HTTP status. The endpoint
    // stays the client's /responses even where the upstream speaks another protocol.
    auto answer = exchange(port, "/v1/responses", kResponsesRouteRequest);
    EXPECT_EQ(answer.result_int(), 429);
    EXPECT_EQ(responses_header(answer, "content-type"), "application/json");
    EXPECT_EQ(responses_header(answer, "retry-after"), "1");
    // The forwarder takes the error status as the provider's failure: the Codex envelope.
    EXPECT_EQ(answer.body(),
              R"({"error":{"message":"Vevodaz local proxy failed while handling Codex endpoint /responses. Provider: )"
              R"(Provider up; model: gpt-5; upstream_status: HTTP 429; cause: slow down","type":"rate_limit",)"
              R"("code":"vevodaz_upstream_error","param":null,"provider":"Provider up","model":"gpt-5",)"
              R"("endpoint":"/responses","upstream_status":429}})");
    EXPECT_TRUE(log_->usage_rows().empty());
  }
}

TEST_F(ConvertedAnswersTest, StreamedAnswersCarryOnlyTheTwoStreamHeadersAndOneUsageRow) {
  struct Case {
    const char* format;
    std::string content_type;
    std::string upstream_body;
    std::string request;
    std::string body;  // what the client receives
    std::uint32_t input_tokens;
  };
  // What the upstream sends and what the client asked for are varied separately, and the tags in
  // the expected body show which path was taken. In the last case the upstream body is a Responses
  // stream, not an Anthropic one: the converter here only tags it, and its completed event gives
  // the 12 expected in the usage row.
  const Case cases[] = {
      // Chat: converted, then recorded (the recorder wraps the converter).
      {"openai_chat", "text/event-stream", std::string(kResponsesRouteChatChunks),
       std::string(kResponsesRouteStreamRequest),
       ": recorded\n\n: from chat\n\n" + std::string(kResponsesRouteChatChunks), 11},
      // Chat, an event stream to a client that asked for none: still a stream.
      {"openai_chat", "text/event-stream", std::string(kResponsesRouteChatChunks), std::string(kResponsesRouteRequest),
       ": recorded\n\n: from chat\n\n" + std::string(kResponsesRouteChatChunks), 11},
      // Anthropic JSON to a client that asked for a stream: the message replayed as events.
      {"anthropic", "application/json", std::string(kResponsesRouteAnthropicMessage),
       std::string(kResponsesRouteStreamRequest),
       "event: response.created\ndata: {\"type\":\"response.created\"}\n\nevent: response.completed\ndata: "
       "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":21,\"output_tokens\":4}}}\n\n",
       21},
      // Anthropic without a content type to a client that asked for a stream: the stream converter.
      {"anthropic", "", std::string(kResponsesRouteStream), std::string(kResponsesRouteStreamRequest),
       ": from anthropic\n\n" + std::string(kResponsesRouteStream), 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.format, c.content_type, c.request));
    // Built anew for each case, so the base URL changes and the provider "up" has to be saved
    // again before the route is used.
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      // X-Request-Id is sent so that its absence from the client's answer can be seen: unlike a
      // native stream, a converted one does not pass on the upstream's headers.
      FakeHttpServer::Response r{200, {{"X-Request-Id", "req-u"}}, c.upstream_body};
      // For the empty case the header is left out altogether, which is not the same as sending it
      // without a value.
      if (!c.content_type.empty()) r.headers.emplace_back("Content-Type", c.content_type);
      return r;
    });
    add_provider(AppType::Codex, "up", upstream.base_url(), c.format);
    route_to(AppType::Codex, "up");
    restart();
    const std::uint16_t port = start();
    auto answer = exchange(port, "/v1/responses", c.request);
    EXPECT_EQ(answer.result_int(), 200);
    // Compares the full set of names, so any further header passed on from the upstream would fail
    // here.
    EXPECT_EQ(responses_own_header_names(answer), (std::set<std::string>{"content-type", "cache-control"}));
    EXPECT_EQ(responses_header(answer, "content-type"), "text/event-stream");
    EXPECT_EQ(responses_header(answer, "cache-control"), "no-cache");
    EXPECT_EQ(answer.body(), c.body);
    auto rows = usage_rows_after_write();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].usage.input_tokens, c.input_tokens);
    // True in the second case as well, where the client asked for no stream: the row follows the
    // form of the answer, not the request.
    EXPECT_TRUE(rows[0].is_streaming);
    EXPECT_EQ(rows[0].provider_id, "up");
  }
}

TEST_F(ConvertedAnswersTest, WholeAnswersAreConvertedWithTheUpstreamStatusAndItsOwnHeaders) {
  struct Case {
    const char* format;
    std::string content_type;
    std::string upstream_body;
    std::string id;
    std::uint32_t input_tokens;
    bool folded;
  };
  // The folded case labels its body application/json though it holds event-stream chunks, so the
  // label alone would lead to a failed parse. Its id and count equal those of the plain chat case,
  // because both fixtures describe the same answer.
  const Case cases[] = {
      {"openai_chat", "application/json", std::string(kResponsesRouteChatCompletion), "resp_c1", 11, false},
      // An unmarked event stream to a non-stream request: folded into one chat completion.
      {"openai_chat", "application/json", std::string(kResponsesRouteChatChunks), "resp_c1", 11, true},
      {"anthropic", "application/json", std::string(kResponsesRouteAnthropicMessage), "resp_msg_1", 21, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} folded={}", c.format, c.folded));
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      // 201 rather than 200, so that the status seen by the client and in the log can only be the
      // upstream's own.
      return FakeHttpServer::Response{
          201,
          {{"Content-Type", c.content_type}, {"X-Request-Id", "req-1"}, {"Keep-Alive", "timeout=5"}},
          c.upstream_body};
    });
    add_provider(AppType::Codex, "up", upstream.base_url(), c.format);
    route_to(AppType::Codex, "up");
    restart();
    // The conversions object lives through all the cases, so the recordings of this case are the
    // difference taken after the exchange.
    const int recorded_before = conversions_->recorded_responses;
    const std::uint16_t port = start();
    // Made anew in each case before the request, so the warning counted below belongs to this
    // exchange.
    testing::LogCapture logs;
    auto answer = exchange(port, "/v1/responses", kResponsesRouteRequest);
    EXPECT_EQ(answer.result_int(), 201);
    EXPECT_EQ(responses_header(answer, "content-type"), "application/json");
    EXPECT_EQ(responses_header(answer, "x-request-id"), "req-1");
    EXPECT_EQ(responses_header(answer, "keep-alive"), "<absent>");
    const json::value response = responses_json(answer.body());
    EXPECT_EQ(response.at("id"), json::value(c.id));
    // The warning is expected once when the chunks were folded and not at all otherwise, which
    // shows that ordinary JSON answers do not take that path.
    EXPECT_EQ(logs.count("proxy::handlers", spdlog::level::warn,
                         "[Codex] 上游对非流请求返回未标记的 SSE 体，按 Chat SSE 聚合兜底"),
              c.folded ? 1 : 0);
    // Only Chat answers go into the history.
    EXPECT_EQ(conversions_->recorded_responses - recorded_before, std::string_view(c.format) == "openai_chat" ? 1 : 0);
    auto rows = usage_rows_after_write();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].usage.input_tokens, c.input_tokens);
    EXPECT_EQ(rows[0].status_code, 201);
    EXPECT_FALSE(rows[0].is_streaming);
  }
}

TEST_F(ConvertedAnswersTest, UnusableOrUsagelessAnswersLogNoUsage) {
  // An HTML page to a non-stream request: 422 describing what came back.
  FakeHttpServer html([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/html"}}, "<html>Bad Gateway</html>"};
  });
  add_provider(AppType::Codex, "html", html.base_url(), "openai_chat");
  route_to(AppType::Codex, "html");
  std::uint16_t port = start();
  auto refused = exchange(port, "/v1/responses", kResponsesRouteRequest);
  EXPECT_EQ(refused.result_int(), 422);
  EXPECT_EQ(responses_json(refused.body()).at("error").at("message"),
            "格式转换错误: Failed to parse upstream chat response: expected value at line 1 column 1 (content-type: "
            "text/html; content-encoding: <none>; body-bytes: 24; body-kind: html; content omitted)");

  // Zero usage, whole and streamed: no row; then one answer with usage is the only row.
  const std::string zero_whole =
      R"({"id":"c0","model":"glm-4.6","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0}})";
  const std::string zero_stream =
      "data: "
      "{\"id\":\"c0\",\"model\":\"glm-4.6\",\"choices\":[],\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}"
      "\n\n";
  // The stream check comes first, then the model name; whatever is left gets the whole answer with
  // zero usage. Both checks work on the translated body, which keeps the client's model and
  // stream.
  FakeHttpServer chat([&](const FakeHttpServer::Request& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, zero_stream};
    }
    if (r.body.find("\"model\":\"counted\"") != std::string::npos) {
      return FakeHttpServer::Response{
          200, {{"Content-Type", "application/json"}}, std::string(kResponsesRouteChatCompletion)};
    }
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, zero_whole};
  });
  add_provider(AppType::Codex, "chat", chat.base_url(), "openai_chat");
  route_to(AppType::Codex, "chat");
  // Gives the second half a fresh log, so the refused page cannot add to the rows counted at the
  // end.
  restart();
  port = start();
  EXPECT_EQ(exchange(port, "/v1/responses", kResponsesRouteRequest).result_int(), 200);
  EXPECT_EQ(exchange(port, "/v1/responses", kResponsesRouteStreamRequest).result_int(), 200);
  // Sent last, so there is a write to wait for; the absence of rows for the two earlier answers
  // could not be waited for. If either had written one, there would be more than one row or the
  // count would not be 11.
  EXPECT_EQ(exchange(port, "/v1/responses", R"({"model":"counted","input":[]})").result_int(), 200);
  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 11u);
}

TEST_F(ConvertedAnswersTest, TheBaseConversionsRefuseBeforeAnythingIsSent) {
  // The base services, whatever another test of this process installed.
  services_ = std::make_shared<const CodexResponseServices>();
  // The upstream would answer each request properly, so a 422 cannot have come from it.
  FakeHttpServer upstream([](const FakeHttpServer::Request& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      return FakeHttpServer::Response{
          200, {{"Content-Type", "text/event-stream"}}, std::string(kResponsesRouteChatChunks)};
    }
    return FakeHttpServer::Response{
        200, {{"Content-Type", "application/json"}}, std::string(kResponsesRouteChatCompletion)};
  });
  struct Case {
    const char* format;
    const char* request;
    std::string message;
  };
  // data() may stand for the whole text here because both constants view string literals, which
  // end in a null character.
  const Case cases[] = {
      {"openai_chat", kResponsesRouteStreamRequest.data(), "openai_chat response conversion is not available"},
      {"openai_chat", kResponsesRouteRequest.data(), "openai_chat response conversion is not available"},
      {"anthropic", kResponsesRouteStreamRequest.data(), "anthropic response conversion is not available"},
      {"anthropic", kResponsesRouteRequest.data(), "anthropic response conversion is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.request));
    add_provider(AppType::Codex, "up", upstream.base_url(), c.format);
    route_to(AppType::Codex, "up");
    restart();
    const std::uint16_t port = start();
    auto answer = exchange(port, "/v1/responses", c.request);
    EXPECT_EQ(answer.result_int(), 422);
    // Doubled braces are escapes for fmt and come out single. The body is the plain proxy error,
    // without the provider, model and endpoint that the Codex envelope carries.
    EXPECT_EQ(answer.body(),
              fmt::format(R"({{"error":{{"message":"格式转换错误: {}","type":"proxy_error"}}}})", c.message));
    // A refusal must also end the request's count as active; otherwise the status would show a
    // connection that is already answered.
    EXPECT_EQ(server_->get_status().active_connections, 0u);
    EXPECT_TRUE(log_->usage_rows().empty());
  }
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
