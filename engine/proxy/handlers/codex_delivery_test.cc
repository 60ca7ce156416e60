// The Codex-side delivery of native Responses answers: which path each answer takes (seen through
// stream rewrites that tag the stream they wrap), the headers a rewritten stream keeps, and the
// whole-body xAI rewrite with its usage row.
#include "engine/proxy/handlers/codex_delivery.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "testing/io_runner.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using forwarder::CodexRoute;

constexpr std::string_view kDeliveryEvents =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
    "\"usage\":{\"input_tokens\":3,\"output_tokens\":2}}}\n\n";

// Sends its tag, then whatever the stream it wraps sends.
class DeliveryTagStream final : public BodyStream {
 public:
  DeliveryTagStream(std::shared_ptr<BodyStream> inner, std::string tag)
      : inner_(std::move(inner)), tag_(std::move(tag)) {}
  boost::asio::awaitable<BodyRead> next() override {
    if (!tag_.empty()) co_return BodyRead(std::exchange(tag_, std::string()));
    co_return co_await inner_->next();
  }

 private:
  std::shared_ptr<BodyStream> inner_;
  std::string tag_;
};

// Stream rewrites that tag the stream, so the body shows which ran and in which wrapping order
// (the outermost tag comes first); whole-body rewrites that mark the value.
class TaggingDeliveryServices final : public CodexResponseServices {
 public:
  std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> s) const override {
    return std::make_shared<DeliveryTagStream>(std::move(s), "compaction|");
  }
  std::shared_ptr<BodyStream> create_stable_item_id_stream(std::shared_ptr<BodyStream> s) const override {
    return std::make_shared<DeliveryTagStream>(std::move(s), "stable|");
  }
  std::shared_ptr<BodyStream> create_late_arguments_repair_stream(std::shared_ptr<BodyStream> s) const override {
    return std::make_shared<DeliveryTagStream>(std::move(s), "late|");
  }
  std::shared_ptr<BodyStream> create_xai_native_responses_sse_stream(std::shared_ptr<BodyStream> s,
                                                                     NamespaceRestoreMap map) const override {
    return std::make_shared<DeliveryTagStream>(std::move(s), "xai(" + std::to_string(map.size()) + ")|");
  }
  bool restore_value(json::value& value, const NamespaceRestoreMap& map) const override {
    value.as_object()["restored"] = static_cast<std::uint64_t>(map.size());
    return true;
  }
  void normalize_xai_function_call_integer_arguments_value(json::value& value) const override {
    value.as_object()["normalized"] = true;
  }
};

boost::asio::awaitable<std::string> drain_delivery_body(std::shared_ptr<BodyStream> stream) {
  std::string out;
  for (;;) {
    BodyRead read = co_await stream->next();
    if (!read) co_return out + "<failed: " + read.error() + ">";
    if (!read->has_value()) co_return out;
    out += **read;
  }
}

Provider delivery_provider(std::string id, std::optional<std::string> type, std::optional<std::string> category = {}) {
  Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.category = std::move(category);
  p.settings_config =
      json::object{{"auth", json::object{{"OPENAI_API_KEY", "sk-" + id}}}, {"base_url", "https://api.example.com/v1"}};
  if (id == "codex-official") p.settings_config = json::object{{"auth", json::object{}}};
  if (type) {
    p.meta.emplace();
    p.meta->provider_type = std::move(type);
  }
  return p;
}

class CodexDeliveryTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    state_ = ProxyState::create(ProxyConfig{"127.0.0.1", 0, true}, db_, nullptr);
    state_.request_log = log_;
  }

  struct Outcome {
    HandlerResult result;
    std::string body;  // the whole body, or the streamed body drained
    bool streamed = false;
  };
  Outcome deliver(ProxyResponse upstream, AppType app, const Provider& p, std::optional<std::string> model,
                  bool compaction, bool stream, const NamespaceRestoreMap& names = {},
                  CodexRoute route = CodexRoute::NativeResponses) {
    RequestContext context;
    context.provider = p;
    context.app_type = app;
    context.app_name = as_str(app);
    context.label = app == AppType::Codex ? "Codex" : "Grok Build";
    context.request_model = "client-model";
    context.upstream_model = std::move(model);
    context.start_time = state_.clock->steady_now();
    const CodexToolContext tools;
    const CodexDeliveryInputs inputs{.context = &context,
                                     .state = &state_,
                                     .tools = &tools,
                                     .names = &names,
                                     .services = &services_,
                                     .route = route,
                                     .is_stream = stream,
                                     .native_compaction = compaction};
    return io_.run([&]() -> boost::asio::awaitable<Outcome> {
      std::optional<ActiveConnectionGuard> guard = ActiveConnectionGuard::begin(state_.status, "now");
      HandlerResult result = co_await deliver_codex_response(std::move(upstream), std::move(guard), inputs);
      Outcome out;
      out.result = std::move(result);
      if (out.result && out.result->stream) {
        out.streamed = true;
        out.body = co_await drain_delivery_body(out.result->stream);
      } else if (out.result) {
        out.body = out.result->body;
      }
      co_return out;
    }());
  }

  static ProxyResponse sse(std::uint16_t status = 200) {
    HeaderMap h;
    h.append("content-type", "text/event-stream");
    return ProxyResponse::streamed(status, h, {std::string(kDeliveryEvents)});
  }

  ProxyState state_;
  std::shared_ptr<test::FakeRequestLog> log_ = std::make_shared<test::FakeRequestLog>();
  TaggingDeliveryServices services_;
  testing::IoRunner io_{2};
};

TEST_F(CodexDeliveryTest, EachNativeAnswerTakesTheFirstMatchingPathWithItsRewritesInOrder) {
  const Provider official = delivery_provider("codex-official", std::nullopt, "official");
  const Provider native = delivery_provider("native", std::nullopt);
  const Provider xai = delivery_provider("xai", "xai_oauth");
  const Provider copilot = delivery_provider("copilot", "github_copilot");
  HeaderMap json_headers;
  json_headers.append("content-type", "application/json");
  const std::string error_body = R"({"error":{"message":"bad"}})";
  struct Case {
    const char* name;
    AppType app;
    const Provider* provider;
    std::optional<std::string> model;
    bool compaction;
    bool stream;
    std::uint16_t status;
    bool sse;                // else a JSON body (an error) or no content type
    std::string tags;        // before the upstream body, "" for a relay
    bool answered_streamed;  // the answer came as a stream
  };
  const Case cases[] = {
      {"official, compaction turn: relayed", AppType::Codex, &official, "gpt-5", true, true, 200, true, "", true},
      {"non-official: late arguments", AppType::Codex, &native, "gpt-5", false, true, 200, true, "late|", true},
      {"non-official compaction turn", AppType::Codex, &native, "gpt-5", true, true, 200, true, "compaction|", true},
      {"non-official compaction turn refused: relayed", AppType::Codex, &native, "gpt-5", true, true, 400, false, "",
       false},
      {"Grok Build compaction turn to xAI: xAI rewrite", AppType::GrokBuild, &xai, "grok-4", true, true, 200, true,
       "xai(1)|", true},
      {"Codex compaction turn to xAI: compaction wins", AppType::Codex, &xai, "grok-4", true, true, 200, true,
       "compaction|", true},
      {"Codex on Copilot with a grok model: stable ids, late arguments, xAI", AppType::Codex, &copilot, "grok-4", false,
       true, 200, true, "xai(1)|late|stable|", true},
      {"Grok Build on Copilot with a grok model: xAI only", AppType::GrokBuild, &copilot, "grok-4", false, true, 200,
       true, "xai(1)|", true},
      {"Codex on Copilot with another model: stable ids, late arguments", AppType::Codex, &copilot, "gpt-5", false,
       true, 200, true, "late|stable|", true},
      {"Copilot without an upstream model is not xAI-style", AppType::Codex, &copilot, std::nullopt, false, true, 200,
       true, "late|stable|", true},
      {"xAI error status: relayed", AppType::Codex, &xai, "grok-4", false, true, 500, false, "", false},
  };
  const NamespaceRestoreMap names{{"ns__tool", {"ns", "tool"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyResponse upstream = c.sse ? sse(c.status) : ProxyResponse::buffered(c.status, json_headers, error_body);
    Outcome out = deliver(std::move(upstream), c.app, *c.provider, c.model, c.compaction, c.stream, names);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
    EXPECT_EQ(out.result->status, c.status);
    EXPECT_EQ(out.streamed, c.answered_streamed);
    EXPECT_EQ(out.body, c.tags + (c.sse ? std::string(kDeliveryEvents) : error_body));
    EXPECT_EQ(state_.status->get().active_connections, 0u);
  }
}

// A 2xx answer without a content type: the relay streams it only when asked for a stream, and the
// compaction path never is.
TEST_F(CodexDeliveryTest, AnswersThatAreNotEventStreamsAreRelayedWithTheStreamFlagOfTheirPath) {
  const Provider native = delivery_provider("native", std::nullopt);
  struct Case {
    const char* name;
    bool compaction;
    bool stream;
    bool answered_streamed;
  };
  const Case cases[] = {
      {"late-arguments path, stream asked", false, true, true},
      {"late-arguments path, no stream asked", false, false, false},
      {"compaction path, stream asked", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = deliver(ProxyResponse::buffered(200, HeaderMap{}, "raw"), AppType::Codex, native, "gpt-5",
                          c.compaction, c.stream);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
    EXPECT_EQ(out.streamed, c.answered_streamed);
    EXPECT_EQ(out.body, "raw");
  }
}

TEST_F(CodexDeliveryTest, ARewrittenStreamKeepsTheUpstreamStatusAndHeadersLessEntityAndHopByHopOnes) {
  HeaderMap h;
  h.append("content-type", "text/event-stream");
  h.append("content-length", "99");
  h.append("content-encoding", "identity");
  h.append("connection", "keep-alive, x-hop");
  h.append("x-hop", "1");
  h.append("keep-alive", "timeout=5");
  h.append("x-request-id", "req-1");
  h.append("set-cookie", "a=1");
  h.append("set-cookie", "b=2");
  Outcome out = deliver(ProxyResponse::streamed(201, h, {std::string(kDeliveryEvents)}), AppType::Codex,
                        delivery_provider("native", std::nullopt), "gpt-5", false, true);
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->status, 201);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& e : out.result->headers.entries()) headers.emplace_back(e.name, e.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/event-stream"},
                                                                       {"x-request-id", "req-1"},
                                                                       {"set-cookie", "a=1"},
                                                                       {"set-cookie", "b=2"}}));
  // The stream's usage reaches the request log once the body has ended.
  log_->first_write().wait();
  auto rows = log_->usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 3u);
  EXPECT_TRUE(rows[0].is_streaming);
}

TEST_F(CodexDeliveryTest, AnXaiWholeBodyIsRewrittenAndSentAsJsonWithItsUsageRow) {
  HeaderMap h;
  h.append("content-type", "application/json; charset=utf-8");
  h.append("content-length", "999");
  h.append("transfer-encoding", "chunked");
  h.append("x-request-id", "req-x");
  const std::string body =
      R"({"id":"resp_9","model":"grok-4-0709","output":[],"usage":{"input_tokens":7,"output_tokens":2}})";
  const NamespaceRestoreMap names{{"ns__tool", {"ns", "tool"}}, {"ns__other", {"ns", "other"}}};
  Outcome out = deliver(ProxyResponse::buffered(200, h, body), AppType::Codex, delivery_provider("xai", "xai_oauth"),
                        "grok-4", false, false, names);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
  EXPECT_FALSE(out.streamed);
  EXPECT_EQ(out.result->status, 200);
  EXPECT_EQ(out.result->headers.get("content-type"), "application/json");
  EXPECT_FALSE(out.result->headers.contains("content-length"));
  EXPECT_FALSE(out.result->headers.contains("transfer-encoding"));
  EXPECT_EQ(out.result->headers.get("x-request-id"), "req-x");
  auto sent = formats::json::parse(out.body);
  ASSERT_TRUE(sent.has_value()) << out.body;
  EXPECT_EQ(sent->at("restored"), 2);
  EXPECT_EQ(sent->at("normalized"), true);
  EXPECT_EQ(state_.status->get().active_connections, 0u);

  log_->first_write().wait();
  auto rows = log_->usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 7u);
  EXPECT_EQ(rows[0].model, "grok-4-0709");
  EXPECT_EQ(rows[0].request_model, "client-model");
  EXPECT_EQ(rows[0].provider_id, "xai");
  EXPECT_EQ(rows[0].app_type, "codex");
  EXPECT_FALSE(rows[0].is_streaming);
}

TEST_F(CodexDeliveryTest, AnXaiWholeBodyWithoutNamesOrJsonOrUsageIsSentWithoutThem) {
  const Provider xai = delivery_provider("xai", "xai_oauth");
  HeaderMap h;
  h.append("content-type", "text/plain");
  // Not JSON: the bytes as received, labelled JSON, with the upstream status.
  Outcome raw = deliver(ProxyResponse::buffered(203, h, "not json"), AppType::Codex, xai, "grok-4", false, false);
  ASSERT_TRUE(raw.result.has_value());
  EXPECT_EQ(raw.result->status, 203);
  EXPECT_EQ(raw.body, "not json");
  EXPECT_EQ(raw.result->headers.get_all("content-type"), (std::vector<std::string_view>{"application/json"}));
  // No names: nothing restored, still normalised; all-zero usage: no row.
  Outcome zero = deliver(ProxyResponse::buffered(200, h, R"({"usage":{"input_tokens":0,"output_tokens":0}})"),
                         AppType::Codex, xai, "grok-4", false, false);
  ASSERT_TRUE(zero.result.has_value());
  EXPECT_EQ(zero.body, R"({"usage":{"input_tokens":0,"output_tokens":0},"normalized":true})");
  // A later answer with usage is the first and only row.
  Outcome counted = deliver(ProxyResponse::buffered(200, h, R"({"usage":{"input_tokens":4,"output_tokens":1}})"),
                            AppType::Codex, xai, "grok-4", false, false);
  ASSERT_TRUE(counted.result.has_value());
  log_->first_write().wait();
  auto rows = log_->usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 4u);
  EXPECT_EQ(rows[0].model, "grok-4");  // no "model" in the answer: the upstream model
}

// A Chat or Anthropic upstream's error status handed to the delivery: the Responses-style error
// with that status and the upstream's own headers, not the proxy's envelope; no usage row.
TEST_F(CodexDeliveryTest, ErrorStatusesOfConvertedFormatsAnswerTheResponsesStyleError) {
  HeaderMap h;
  h.append("content-type", "application/json");
  h.append("content-length", "53");
  h.append("retry-after", "7");
  for (CodexRoute route : {CodexRoute::ChatCompletions, CodexRoute::AnthropicMessages}) {
    SCOPED_TRACE(static_cast<int>(route));
    Outcome out = deliver(ProxyResponse::buffered(429, h, R"({"error":{"message":"slow down","type":"rate_limit"}})"),
                          AppType::Codex, delivery_provider("up", std::nullopt), "glm-4.6", false, true, {}, route);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().to_string();
    EXPECT_EQ(out.result->status, 429);
    EXPECT_FALSE(out.streamed);
    EXPECT_EQ(out.body, R"({"error":{"message":"slow down","type":"rate_limit","code":null,"param":null}})");
    EXPECT_EQ(out.result->headers.get("retry-after"), "7");
    EXPECT_FALSE(out.result->headers.contains("content-length"));
    EXPECT_EQ(state_.status->get().active_connections, 0u);
  }
  EXPECT_TRUE(log_->usage_rows().empty());
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
