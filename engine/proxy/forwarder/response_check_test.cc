/*
 * Tests the check of a 2xx answer at two levels: whole checks run as coroutines over upstream
 * bodies that the test controls, and the functions that judge a single block or document are
 * called directly with text. For a whole check the test thread queues chunks, an end or a read
 * error, starts the coroutine on the io runner, then either takes the result or waits until the
 * check is blocked and moves a manual clock. Relayed bodies are compared with the bytes that were
 * queued. A last kind of test counts how many bytes are looked at when a stream start comes in
 * small reads.
 */
#include "engine/proxy/forwarder/response_check.h"

#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/proxy/scan_count_test_support.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_timer.h"

namespace vevodaz::proxy {
// GoogleTest finds a PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// ProxyError; inside the tests' unnamed namespace it would not be found, and a failed comparison
// would not show the error's kind and text.
[[maybe_unused]] static void PrintTo(const ProxyError& e, std::ostream* os) {
  *os << kind_name(e.kind()) << ": " << e.to_string();
}
}  // namespace vevodaz::proxy

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Result = std::expected<ProxyResponse, ProxyError>;

// An upstream body whose items the test hands over one by one; a read waits until the next item
// is there. `dropped` is set when a pending read is cancelled (the check let go of the upstream);
// `wait_starved` blocks the test until a read waits with nothing left to take.
class ScriptedStream final : public BodyStream {
 public:
  // The channel holds up to 256 items that no read has taken. A script must stay below that,
  // because push uses try_send, which does not wait for room.
  explicit ScriptedStream(asio::any_io_executor ex) : channel_(ex, 256) {}
  void chunk(std::string text) { push(BodyRead(std::move(text))); }
  void end() { push(BodyRead(std::nullopt)); }
  void fail(std::string text) { push(BodyRead(std::unexpected(std::move(text)))); }

  // Marks the read as waiting, takes one item from the channel, and lets the guard settle the
  // counters on the way out. Items queued before the check starts are taken without a wait, so a
  // test may script the whole body first and start the check afterwards.
  asio::awaitable<BodyRead> next() override {
    // The guard's destructor runs on both ways out of a read: after an item was received, and when
    // the waiting coroutine is cancelled or its frame destroyed. Only the first way sets `done`,
    // so the destructor can tell a taken item from an abandoned read.
    struct Guard {
      ScriptedStream* self;
      bool done = false;
      ~Guard() {
        {
          // Both fields change under one lock. If `taken_` rose while `reading_` was still true,
          // wait_starved could see equal counts and take a read that has just been served for one
          // that is waiting.
          std::lock_guard lock(self->mutex_);
          self->reading_ = false;
          if (done) ++self->taken_;
        }
        // A promise can be set once only, so a stream must not see more than one abandoned read.
        // It is set outside the lock.
        if (!done) self->dropped_.set_value();
      }
    } guard{this};
    {
      std::lock_guard lock(mutex_);
      reading_ = true;
    }
    // One notification at the start of a read is enough for wait_starved: `taken_` rises only
    // together with `reading_` turning false, so its condition can become true only when the next
    // read begins.
    changed_.notify_all();
    auto item = co_await channel_.async_receive(asio::use_awaitable);
    // Reached only when the receive delivered an item; a cancelled receive leaves the coroutine
    // before this line.
    guard.done = true;
    co_return std::move(*item);
  }
  // May be called once per stream, as a promise hands out a single future. The future keeps its
  // own shared state, so it can still be waited on after the test has let go of the stream.
  std::future<void> dropped() { return dropped_.get_future(); }
  void wait_starved() {
    std::unique_lock lock(mutex_);
    // `reading_` alone is not enough: a read that has begun while an item is still queued will be
    // served at once. Equal counts add that nothing is left to take.
    changed_.wait(lock, [&] { return reading_ && taken_ == pushed_; });
  }

 private:
  void push(BodyRead item) {
    {
      std::lock_guard lock(mutex_);
      // Counted before the item is sent, so `taken_` never runs ahead of `pushed_`.
      ++pushed_;
    }
    channel_.try_send(boost::system::error_code(), std::make_shared<BodyRead>(std::move(item)));
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<BodyRead>)> channel_;
  std::promise<void> dropped_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  std::size_t pushed_ = 0;
  std::size_t taken_ = 0;
};

// An empty argument leaves its header out altogether instead of adding it with an empty value, so
// by default an answer has no content-encoding.
HeaderMap headers_of(std::string_view content_type, std::string_view encoding = {}) {
  HeaderMap h;
  if (!content_type.empty()) h.append("content-type", std::string(content_type));
  if (!encoding.empty()) h.append("content-encoding", std::string(encoding));
  return h;
}

constexpr std::string_view kSse = "text/event-stream";
constexpr std::string_view kJson = "application/json";

// Ends the block with the blank line that closes an event. `data` must be a single line, since
// only its first line gets the "data: " prefix.
std::string event(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// Opaque-state rejections as the rectifiers would see them: a payload whose "code" is
// "invalid_encrypted_content".
class RecognisingHooks final : public RectifierHooks {
 public:
  // The payload is the error object itself, not the envelope around it: for
  // {"code":"invalid_encrypted_content","message":"bad"} the result is a 400 whose body is
  // {"error":{"code":"invalid_encrypted_content","message":"bad"}}. A payload that is no object,
  // or whose code is missing or not a string, is not recognised.
  std::optional<ProxyError> in_stream_rejection(const bj::value& payload, const bj::value* body) const override {
    const auto* obj = payload.if_object();
    const bj::value* code = obj ? obj->if_contains("code") : nullptr;
    if (!code || !code->is_string() || code->get_string() != "invalid_encrypted_content") return std::nullopt;
    // Written only on a recognised rejection, so false means either that nothing was recognised or
    // that the last recognised one came without a request body. The member is mutable because the
    // hook is const.
    seen_body = body != nullptr;
    return ProxyError::upstream(400, R"({"error":)" + formats::json::value_to_compact_text(payload) + "}");
  }
  mutable bool seen_body = false;
};

class ResponseCheckTest : public ::testing::Test {
 protected:
  // Every check started through the fixture takes its deadlines from the manual timer; with the
  // system timer left in place, `blocked` and `advance` would have no hold on them.
  ResponseCheckTest() { settings.timer = &timer; }

  std::shared_ptr<ScriptedStream> stream() { return std::make_shared<ScriptedStream>(io.executor()); }

  // A check under way; `get` waits for its result.
  struct Pending {
    std::future<std::optional<Result>> future;
    // Waits for the coroutine and moves its result out, so it can be called once. An exception
    // thrown inside the check comes out here.
    Result get() { return std::move(*future.get()); }
  };

  // The optional gives the result an empty state, which co_spawn can complete with when the
  // coroutine throws. `settings` is taken by reference and `opaque` as a pointer, so both must
  // live until the check has ended.
  static asio::awaitable<std::optional<Result>> check(ProxyResponse response, const SuccessCheckSettings& settings,
                                                      std::optional<std::string_view> api_format,
                                                      const bj::value* opaque, bool is_streaming,
                                                      bool codex_to_anthropic) {
    co_return co_await validate_success_response(std::move(response), settings, api_format, opaque, is_streaming,
                                                 codex_to_anthropic);
  }

  // Starts the check; the test then feeds the stream and moves time.
  Pending start(ProxyResponse response, std::optional<std::string_view> api_format, bool is_streaming,
                bool codex_to_anthropic = false, const bj::value* opaque = nullptr) {
    // The caller gets control back while the check runs on the io context. Settings must therefore
    // be complete before this call, whereas the stream can still be fed after it.
    return {asio::co_spawn(io.context(), check(std::move(response), settings, api_format, opaque, is_streaming,
                                               codex_to_anthropic),
                           asio::use_future)};
  }

  // Returns once the check is blocked: its upstream read waits with nothing to take and its
  // deadline is pending. Earlier waits have ended by then (a race ends only when both sides have).
  void blocked(ScriptedStream& s) {
    // Both waits are needed before the clock is moved: the first shows that the queued chunks were
    // consumed, the second that a deadline exists. Time moved earlier might not count towards a
    // deadline that is not set yet, and the test would then wait for a result that does not come.
    s.wait_starved();
    timer.wait_for_pending();
  }

  std::string body_of(ProxyResponse response) {
    // Reads to the end of the body, so a test that feeds a live stream must call end() first. A
    // read error makes value() throw, which fails the test.
    return io.run(std::move(response).bytes_with_limit(hyper_client::kMaxUpstreamBody)).value();
  }

  static ProxyResponse live(std::shared_ptr<ScriptedStream> s, std::string_view content_type = kSse,
                            std::string_view encoding = {}) {
    // Callers pass a copy of their shared pointer and keep their own, which lets them push further
    // chunks while the answer, or the check, owns the same stream.
    return ProxyResponse::pooled(200, headers_of(content_type, encoding), std::move(s));
  }

  testing::IoRunner io{2};
  testing::ManualTimer timer;
  SuccessCheckSettings settings;
};

// Uses no API format and no opaque request body, so the wait for the first chunk is the only check
// at work.
TEST_F(ResponseCheckTest, FirstChunkOfAStream) {
  settings.streaming_first_byte_timeout = 30s;
  {
    SCOPED_TRACE("no chunk within the timeout: the upstream is dropped");
    auto s = stream();
    auto dropped = s->dropped();
    auto result = start(live(s), std::nullopt, true);
    blocked(*s);
    // Stops one second short to show that the deadline is still pending at 29s; the next second
    // brings it to exactly 30s, where it must fire.
    timer.advance(29s);
    EXPECT_EQ(timer.pending(), 1u);
    timer.advance(1s);
    EXPECT_EQ(result.get().error(),
              ProxyError::timeout("流式响应首包超时: 30s（上游已返回响应头但未返回数据）"));
    // Gives up the test's own handle, so that only the check's side could keep the stream alive.
    // The get() after it returns once the pending read has been abandoned; a check that kept
    // reading would leave it waiting.
    s.reset();
    dropped.get();
  }
  {
    SCOPED_TRACE("read error");
    auto s = stream();
    s->fail("connection reset: by peer");
    EXPECT_EQ(start(live(s), std::nullopt, true).get().error(),
              ProxyError::forward_failed("读取流式响应首包失败: connection reset: by peer"));
  }
  {
    SCOPED_TRACE("end before the first chunk");
    auto s = stream();
    s->end();
    EXPECT_EQ(start(live(s), std::nullopt, true).get().error(), ProxyError::forward_failed("流式响应在首包到达前结束"));
  }
  {
    SCOPED_TRACE("first chunk: returned at once, everything relayed in order");
    auto s = stream();
    s->chunk("data: a\n\n");
    auto checked = start(live(s), std::nullopt, true).get();
    ASSERT_TRUE(checked.has_value());
    // Pushed only after the check has returned, which shows that the first chunk alone was enough
    // for the release and that later chunks still reach the relay.
    s->chunk("data: b\n\n");
    s->end();
    EXPECT_EQ(body_of(std::move(*checked)), "data: a\n\ndata: b\n\n");
  }
}

// Nothing is ever pushed to either stream, so a check that waited for a chunk or for the body
// would not return. The form stays Pooled, meaning the body was not collected, and no deadline is
// left behind.
TEST_F(ResponseCheckTest, ZeroTimeoutsPassTheAnswerThrough) {
  auto s = stream();
  auto checked = start(live(s), std::nullopt, true).get();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->form(), ProxyResponse::Form::Pooled);
  auto whole = start(live(stream(), kJson), std::nullopt, false).get();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->form(), ProxyResponse::Form::Pooled);
  EXPECT_EQ(timer.pending(), 0u);
}

TEST_F(ResponseCheckTest, WholeBodyUnderTheTimeout) {
  settings.non_streaming_timeout = 60s;
  {
    SCOPED_TRACE("head, then no body");
    auto s = stream();
    // The body starts and then stalls. `blocked` returns once this chunk has been taken and the
    // next read waits, so the timeout is shown to cover the body up to its end and not just its
    // first bytes.
    s->chunk("{\"par");
    auto result = start(live(s, kJson), std::nullopt, false);
    blocked(*s);
    timer.advance(60s);
    EXPECT_EQ(result.get().error(),
              ProxyError::timeout("响应体读取超时: 60s（上游发完响应头后 body 未到达）"));
  }
  {
    SCOPED_TRACE("whole body in time: buffered as read");
    auto s = stream();
    s->chunk("{\"a\":");
    s->chunk("1}");
    s->end();
    auto checked = start(live(s, kJson), std::nullopt, false).get();
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->form(), ProxyResponse::Form::Buffered);
    EXPECT_EQ(body_of(std::move(*checked)), "{\"a\":1}");
  }
  {
    SCOPED_TRACE("a read error is the body reader's own, and never a whole body");
    auto s = stream();
    s->chunk("{\"a\":");
    s->fail("connection reset");
    auto failed = start(live(s, kJson), std::nullopt, false).get();
    ASSERT_FALSE(failed.has_value());
    // The wording belongs to the body reader, so only the kind and the upstream's own text within
    // it are compared.
    EXPECT_EQ(failed.error().kind(), ProxyError::Kind::ForwardFailed);
    EXPECT_NE(failed.error().text().find("connection reset"), std::string::npos);
  }
}

TEST_F(ResponseCheckTest, ResponsesStreamReleasedAtTheFirstOutputEvent) {
  settings.streaming_first_byte_timeout = 30s;
  const std::string created = event("response.created", R"({"type":"response.created","response":{"status":"in_progress"}})");
  const std::string delta = event("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"Hi"})");
  const std::string done = event("response.completed", R"({"type":"response.completed"})");
  auto s = stream();
  // The second event arrives split across chunks.
  s->chunk(created + delta.substr(0, 10));
  s->chunk(delta.substr(10));
  auto checked = start(live(s), "openai_responses", true).get();
  ASSERT_TRUE(checked.has_value());
  // Sent after the release, so the terminal event cannot have been what let the stream through.
  s->chunk(done);
  s->end();
  EXPECT_EQ(body_of(std::move(*checked)), created + delta + done);
}

TEST_F(ResponseCheckTest, ResponsesStreamFailures) {
  settings.streaming_first_byte_timeout = 30s;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    ProxyError expected;
  };
  // The expected texts pin down where the code before the colon comes from. A "type" goes before a
  // "code" ("error: slow down", not "rate_limit: slow down"); with no error member and neither of
  // them, "upstream_error" and a fixed message stand in. The JSON document has an error without a
  // code, so its status supplies one: "failed: quota". The document is also cut in two, so neither
  // chunk parses alone.
  const Case cases[] = {
      {"created whose response failed",
       {event("response.created", R"({"response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})")},
       ProxyError::transform("Responses upstream server_error: boom")},
      {"error event: type before code",
       {event("response.created", "{}"), "data: {\"type\":\"error\",\"code\":\"rate_limit\",\"message\":\"slow down\"}\n\n"},
       ProxyError::transform("Responses upstream error: slow down")},
      {"response.failed with status and error",
       {event("response.failed",
              R"({"type":"response.failed","response":{"status":"failed","error":{"code":"c1","message":"m1"}}})")},
       ProxyError::transform("Responses upstream c1: m1")},
      {"error event without message", {event("error", R"({"detail":1})")},
       ProxyError::transform("Responses upstream upstream_error: Responses upstream emitted an error before output")},
      {"a JSON document that failed, under an event-stream type",
       {R"({"status":"failed",)", R"("error":{"message":"quota"}})"},
       ProxyError::transform("Responses upstream returned a 2xx failure: failed: quota")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stream();
    for (const auto& chunk : c.chunks) s->chunk(chunk);
    // The streams are never ended and the clock is not moved: the verdict has to come from the
    // queued chunks alone, and a failure that went unnoticed would leave get() waiting.
    EXPECT_EQ(start(live(s), "openai_responses", true).get().error(), c.expected);
  }
}

// A JSON document under an event-stream type is judged when its last bracket arrives, wherever the
// reads cut it: brackets and escaped quotes inside its strings do not close it, and one that follows
// an event is judged from where the event ended. The stream goes on with an output event the check
// would let through had it missed the document.
TEST_F(ResponseCheckTest, ResponsesJsonDocumentJudgedAsItArrives) {
  // Begins with a blank line, which closes whatever text is pending as a block. A check that
  // missed the document would pass over that block and release the stream at the delta.
  const std::string output = "\n\n" + event("response.output_text.delta", R"({"delta":"x"})");
  // Starts with an ideographic space of three bytes, a space and a line feed, and ends in white
  // space, so trimming has to cope with wide characters. The string under "t" ends in an escaped
  // backslash followed by its real closing quote; a scanner that took that quote as escaped would
  // lose track of the brackets after it.
  const std::string document =
      "\xE3\x80\x80 \n" R"({"status":"failed","output":[{"t":"} ] \" \\"}],"error":{"code":"c","message":"a \"}]\" b"}})" " \n";
  const ProxyError failure = ProxyError::transform(R"(Responses upstream returned a 2xx failure: c: a "}]" b)");
  // Runs from 1 to size - 1, so both pieces have at least one byte. The cuts at 1 and 2 fall
  // inside the three-byte space, and the last ones after the closing bracket, where the first
  // chunk already holds the whole document.
  for (std::size_t cut = 1; cut < document.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto s = stream();
    s->chunk(document.substr(0, cut));
    s->chunk(document.substr(cut));
    s->chunk(output);
    Result checked = start(live(s), "openai_responses", true).get();
    // Must stop the test here when the check passed: error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(checked.has_value()) << "let through";
    EXPECT_EQ(checked.error(), failure);
  }
  {
    SCOPED_TRACE("after an event");
    auto s = stream();
    // The document's first half shares a chunk with the event before it, so its start is not the
    // start of any read.
    s->chunk(event("response.created", "{}") + R"({"status":"failed",)");
    s->chunk(R"("error":{"message":"quota"}})");
    s->chunk(output);
    Result checked = start(live(s), "openai_responses", true).get();
    ASSERT_FALSE(checked.has_value()) << "let through";
    EXPECT_EQ(checked.error(), ProxyError::transform("Responses upstream returned a 2xx failure: failed: quota"));
  }
}

TEST_F(ResponseCheckTest, ResponsesStreamThatEndsEarly) {
  const std::string created = event("response.created", "{}");
  const std::string progress = event("response.in_progress", "{}");
  {
    SCOPED_TRACE("only prelude events");
    auto s = stream();
    // Both events are prelude, so the end of the stream arrives with no decision made, and that is
    // a failure even though bytes were received.
    s->chunk(created + progress);
    s->end();
    EXPECT_EQ(start(live(s), "openai_responses", true).get().error(),
              ProxyError::forward_failed("Responses stream ended before producing output or a terminal event"));
  }
  {
    SCOPED_TRACE("a last completed event without its blank line");
    auto s = stream();
    // The final block has only its line end and no blank line. What is left at the end of the
    // stream is still judged as an event, and the completed event in it lets the stream through.
    s->chunk(created + "event: response.completed\ndata: {}\n");
    s->end();
    auto checked = start(live(s), "openai_responses", true).get();
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(body_of(std::move(*checked)), created + "event: response.completed\ndata: {}\n");
  }
  {
    SCOPED_TRACE("a clean JSON document");
    auto s = stream();
    // No event ever occurs in this stream. A whole document without a failure counts as an answer
    // by itself, unlike a stream of prelude events only.
    s->chunk(R"({"status":"completed","output":[]})");
    s->end();
    EXPECT_TRUE(start(live(s), "openai_responses", true).get().has_value());
  }
  {
    SCOPED_TRACE("a read error while priming");
    auto s = stream();
    s->chunk(created);
    // The first chunk was read without trouble, so the error carries the text of the wait for
    // output and not that of the first chunk.
    s->fail("reset");
    EXPECT_EQ(start(live(s), "openai_responses", true).get().error(),
              ProxyError::forward_failed("Failed while validating Responses stream start: reset"));
  }
}

TEST_F(ResponseCheckTest, ResponsesStreamSilentAfterItsPrelude) {
  settings.streaming_first_byte_timeout = 30s;
  auto s = stream();
  s->chunk(event("response.created", "{}"));
  auto result = start(live(s), "openai_responses", true);
  // Each wait has its own timer: the first chunk came at once, then nothing.
  blocked(*s);
  timer.advance(30s);
  EXPECT_EQ(result.get().error(),
            ProxyError::timeout("Responses stream produced no semantic output within 30s"));
}

TEST_F(ResponseCheckTest, ResponsesPrimingCap) {
  // Prelude events of exactly the given total, then the end of the stream.
  auto prelude_of = [](std::size_t total) {
    std::string head = "event: response.in_progress\ndata: {\"pad\":\"";
    std::string tail = "\"}\n\n";
    // The fixed parts take 42 and 4 bytes, so a total of 262,143 gets 262,097 bytes of padding. A
    // total below 46 would wrap the unsigned subtraction.
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::size_t total;
    bool released;
  };
  // The cap counts as reached at exactly 262,144 bytes. One byte less leaves the check reading on;
  // it then meets the end of the stream after nothing but prelude and fails.
  for (const Case c : {Case{262'143, false}, Case{262'144, true}, Case{300'000, true}}) {
    SCOPED_TRACE(c.total);
    // Created anew for each case and before the check starts, so the count holds this case's
    // warning only.
    testing::LogCapture logs;
    auto s = stream();
    std::string prelude = prelude_of(c.total);
    s->chunk(prelude);
    s->end();
    auto result = start(live(s), "openai_responses", true).get();
    EXPECT_EQ(result.has_value(), c.released);
    EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::warn,
                         "[Claude/Responses] semantic stream priming exceeded 262144 bytes; committing buffered stream"),
              c.released ? 1 : 0);
    if (result) EXPECT_EQ(body_of(std::move(*result)), prelude);
  }
}

TEST_F(ResponseCheckTest, WholeResponsesAndAnthropicEnvelopes) {
  struct Case {
    const char* name;
    std::string body;
    std::string_view content_type;
    bool is_streaming;
    bool codex_to_anthropic;
    std::optional<ProxyError> expected;
  };
  // The null error is the point where the two envelope rules differ: an Anthropic body fails as
  // soon as it has an "error" member, even null, while a Responses body needs one that is not null
  // or a failing status. The streamed request with a JSON answer shows that the content type moves
  // it to the whole-body check.
  const Case cases[] = {
      {"Responses body cancelled", R"({"status":"cancelled"})", kJson, false, false,
       ProxyError::transform("Responses upstream returned a 2xx failure: cancelled: response generation was cancelled")},
      {"streamed request, JSON answer: whole-body check", R"({"status":"failed","error":{"message":"quota"}})", kJson,
       true, false, ProxyError::transform("Responses upstream returned a 2xx failure: failed: quota")},
      {"clean Responses body", R"({"status":"completed"})", kJson, false, false, std::nullopt},
      {"Anthropic error envelope", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", kJson,
       false, true, ProxyError::transform("Anthropic upstream returned a 2xx error envelope: overloaded_error: busy")},
      {"Anthropic error null", R"({"type":"message","error":null})", kJson, false, true,
       ProxyError::transform("Anthropic upstream returned a 2xx error envelope: error: null")},
      {"Anthropic message", R"({"type":"message","content":[]})", kJson, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stream();
    s->chunk(c.body);
    s->end();
    auto result = start(live(s, c.content_type), c.codex_to_anthropic ? std::nullopt : std::optional<std::string_view>("openai_responses"),
                        c.is_streaming, c.codex_to_anthropic)
                      .get();
    if (c.expected) {
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      ASSERT_TRUE(result.has_value());
      // The timeouts are zero here, yet the body was collected: looking for an envelope needs all
      // of it. Without such a check the same settings leave the answer Pooled.
      EXPECT_EQ(result->form(), ProxyResponse::Form::Buffered);
      EXPECT_EQ(body_of(std::move(*result)), c.body);
    }
  }
}

// Compresses in a single call. The output is given the bound zlib computes plus 32 bytes, so
// Z_FINISH has room to complete at once, and is then cut to the bytes really written.
std::string gzip(std::string_view text) {
  z_stream zs{};
  // Window bits of 31 are 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer instead of its own format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(ResponseCheckTest, EnvelopesInCompressedBodies) {
  {
    SCOPED_TRACE("a gzip body is inspected decoded and kept encoded");
    auto s = stream();
    s->chunk(gzip(R"({"type":"error","error":{"type":"api_error","message":"down"}})"));
    s->end();
    EXPECT_EQ(start(live(s, kJson, "gzip"), std::nullopt, false, true).get().error(),
              ProxyError::transform("Anthropic upstream returned a 2xx error envelope: api_error: down"));
    auto clean = stream();
    const std::string packed = gzip(R"({"status":"completed"})");
    clean->chunk(packed);
    clean->end();
    auto result = start(live(clean, kJson, "gzip"), "openai_responses", false).get();
    ASSERT_TRUE(result.has_value());
    // Header and bytes must stay as a pair: decoded bytes under a header that still says gzip
    // would be unreadable to the client.
    EXPECT_EQ(result->headers().get("content-encoding"), "gzip");
    EXPECT_EQ(body_of(std::move(*result)), packed);
  }
  {
    SCOPED_TRACE("a body that claims gzip but is not: inspected raw, returned unchanged");
    auto s = stream();
    // Plain JSON under a gzip header cannot be decoded, so the text is judged as it came. That is
    // not an error in itself, and the answer passes with its header untouched.
    s->chunk(R"({"type":"message"})");
    s->end();
    auto result = start(live(s, kJson, "gzip"), std::nullopt, false, true).get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->headers().get("content-encoding"), "gzip");
    EXPECT_EQ(body_of(std::move(*result)), R"({"type":"message"})");
  }
}

TEST_F(ResponseCheckTest, OpaqueStateHold) {
  settings.streaming_first_byte_timeout = 30s;
  RecognisingHooks hooks;
  // The hooks are borrowed, not copied. `hooks` and `body` are locals of the test, and each check
  // below is finished through get() before they go out of scope.
  settings.hooks = &hooks;
  const bj::value body = formats::json::parse(R"({"input":[{"type":"reasoning","encrypted_content":"x"}]})").value();
  const std::string created = event("response.created", R"({"type":"response.created"})");
  const std::string rejected =
      event("error", R"({"type":"error","error":{"code":"invalid_encrypted_content","message":"bad"}})");
  {
    SCOPED_TRACE("rejected after the prelude");
    auto s = stream();
    s->chunk(created);
    s->chunk(rejected);
    // No API format is given, so the Responses start check is not in play and the rejection can
    // only come from the hold.
    auto result = start(live(s), std::nullopt, true, false, &body).get();
    EXPECT_EQ(result.error(),
              ProxyError::upstream(400, R"({"error":{"code":"invalid_encrypted_content","message":"bad"}})"));
    // Shows that the outbound request body travels through the check to the hooks along with the
    // payload.
    EXPECT_TRUE(hooks.seen_body);
  }
  struct Released {
    const char* name;
    std::string first;
  };
  for (const auto& c : {Released{"output item: released at once", event("response.output_item.added", "{}")},
                        Released{"an error the rules do not recognise: relayed",
                                 event("error", R"({"error":{"code":"other","message":"x"}})")}}) {
    SCOPED_TRACE(c.name);
    auto s = stream();
    s->chunk(c.first);
    auto result = start(live(s), std::nullopt, true, false, &body).get();
    ASSERT_TRUE(result.has_value());
    // Pushed after the release, so the first event alone must have ended the hold, with no clock
    // movement to help it.
    s->chunk("data: more\n\n");
    s->end();
    EXPECT_EQ(body_of(std::move(*result)), c.first + "data: more\n\n");
  }
  {
    SCOPED_TRACE("a read error while holding");
    auto s = stream();
    s->chunk(created);
    s->fail("reset");
    EXPECT_EQ(start(live(s), std::nullopt, true, false, &body).get().error(),
              ProxyError::forward_failed("读取流式响应失败: reset"));
  }
}

TEST_F(ResponseCheckTest, OpaqueHoldEndsAfterTenSecondsEvenWithoutATimeout) {
  const bj::value body = formats::json::parse(R"({"input":[]})").value();
  struct Case {
    std::chrono::seconds first_byte;
    std::chrono::seconds hold;
  };
  // The hold lasts the smaller of 10s and the first-byte timeout, with zero meaning no timeout: 0s
  // and 60s both give 10s, 4s gives 4s.
  for (const Case c : {Case{0s, 10s}, Case{60s, 10s}, Case{4s, 4s}}) {
    SCOPED_TRACE(c.first_byte.count());
    settings.streaming_first_byte_timeout = c.first_byte;
    auto s = stream();
    const std::string created = event("response.created", "{}");
    s->chunk(created);
    auto result = start(live(s), std::nullopt, true, false, &body);
    blocked(*s);
    timer.advance(c.hold - 1s);
    EXPECT_EQ(timer.pending(), 1u);
    timer.advance(1s);
    // Running out of time ends the hold with a release, not with an error, in contrast to the wait
    // for output of a Responses stream.
    auto released = result.get();
    ASSERT_TRUE(released.has_value());
    // The read that lost against the deadline is not lost: its chunk comes next.
    s->chunk(event("response.output_text.delta", "{}"));
    s->end();
    EXPECT_EQ(body_of(std::move(*released)), created + event("response.output_text.delta", "{}"));
  }
}

TEST(ResponseCheckFunctions, StartEvents) {
  using K = StartEventVerdict::Kind;
  struct Case {
    const char* name;
    std::string block;
    K kind;
    std::string text;  // Failed
  };
  // Blocks are passed without the blank line that ends them. Data that does not parse is prelude
  // even under an output event's name. Of two event names the later one counts, with its spaces
  // trimmed, and it goes before the type in the data: "response.created" yields Prelude although
  // the data says delta. Two data lines become {"a":, a line feed and 1}, which parses. In the
  // last case the error member exists but is null, so the "c" beside it is not used and the code
  // falls back to "upstream_error".
  const Case cases[] = {
      {"no data", "event: response.output_text.delta", K::Prelude, ""},
      {"data not JSON", "event: response.output_text.delta\ndata: {", K::Prelude, ""},
      {"prelude by event name", "event: response.queued\ndata: {}", K::Prelude, ""},
      {"prelude by data type", "data: {\"type\":\"response.in_progress\"}", K::Prelude, ""},
      {"no type at all", "data: {\"x\":1}", K::Prelude, ""},
      {"output", "event: response.output_text.delta\r\ndata: {}", K::Output, ""},
      {"terminal event is output", "data:{\"type\":\"response.completed\"}", K::Output, ""},
      {"event name wins over data type, later name wins", "event: x\nevent:  response.created \ndata: {\"type\":\"response.output_text.delta\"}",
       K::Prelude, ""},
      {"data lines joined with LF", "event: response.output_text.delta\ndata: {\"a\":\ndata: 1}", K::Output, ""},
      {"cancelled without error", "event: response.created\ndata: {\"response\":{\"status\":\"cancelled\"}}", K::Failed,
       "Responses upstream cancelled: Responses upstream failed before output"},
      {"error that is a string", "data: {\"error\":\"plain\"}", K::Failed,
       "Responses upstream upstream_error: plain"},
      {"null error is no error", "event: response.created\ndata: {\"error\":null}", K::Prelude, ""},
      {"error event: code of its error member", "event: error\ndata: {\"error\":null,\"code\":\"c\"}", K::Failed,
       "Responses upstream upstream_error: Responses upstream emitted an error before output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = inspect_responses_start_event(c.block, RectifierHooks::none());
    EXPECT_EQ(verdict.kind, c.kind);
    if (c.kind == K::Failed) {
      ASSERT_TRUE(verdict.error.has_value());
      EXPECT_EQ(*verdict.error, ProxyError::transform(c.text));
    }
  }
}

TEST(ResponseCheckFunctions, Envelopes) {
  struct Case {
    std::string body;
    std::optional<std::string> responses;
    std::optional<std::string> anthropic;
  };
  // Each body goes through both readers. A message of two spaces counts as missing for Responses,
  // which puts in its default text, while the Anthropic reader keeps it as it is. With both
  // present, "type" is chosen over "code", and " m " is not trimmed, hence the double space in "t:
  // m ". A null error leaves the Responses verdict to the status. A "type" of "error" without an
  // error member is an envelope for Anthropic only.
  const Case cases[] = {
      {"not json", std::nullopt, std::nullopt},
      {R"({"status":"completed"})", std::nullopt, std::nullopt},
      {R"({"status":"failed"})", "failed: response generation failed", std::nullopt},
      {R"({"error":{"code":"c","message":"  "}})", "c: response generation failed", "error:   "},
      {R"({"error":{"type":"t","code":"c","message":" m "}})", "t:  m ", "t:  m "},
      {R"({"error":"text"})", "error: text", "error: text"},
      {R"({"error":null,"status":"cancelled"})", "cancelled: response generation was cancelled", "error: null"},
      {R"({"type":"error","message":"top"})", std::nullopt, "error: top"},
      {R"([1])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(responses_error_envelope_message(c.body), c.responses);
    EXPECT_EQ(codex_anthropic_error_envelope_message(c.body), c.anthropic);
  }
}

// An upstream body that gives `text` in reads of `read` bytes, then its end.
class SlicedStream final : public BodyStream {
 public:
  // `read` must be at least 1; with 0 the position would never advance and the end would never
  // come.
  SlicedStream(std::string text, std::size_t read) : text_(std::move(text)), read_(read) {}
  // Never suspends, so a check over this stream runs without waits for the upstream. The last
  // piece is whatever is left, and a read after the end reports the end again.
  asio::awaitable<BodyRead> next() override {
    if (at_ >= text_.size()) co_return BodyRead(std::nullopt);
    std::string piece = text_.substr(at_, read_);
    at_ += piece.size();
    co_return BodyRead(std::move(piece));
  }

 private:
  std::string text_;
  std::size_t read_;
  std::size_t at_ = 0;
};

// The answer to a streamed Responses request whose body is `text` in reads of `read` bytes: the whole
// body relayed once the check let it through, or the check's failure.
asio::awaitable<std::expected<std::string, ProxyError>> checked_stream_start(std::string text, std::size_t read) {
  // Lives in this coroutine's frame, which outlasts the awaited check that borrows it.
  const SuccessCheckSettings settings;  // no timeouts: no deadline is set
  auto answer = ProxyResponse::pooled(200, headers_of(kSse), std::make_shared<SlicedStream>(std::move(text), read));
  auto checked = co_await validate_success_response(std::move(answer), settings, "openai_responses", nullptr, true, false);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  co_return co_await std::move(*checked).bytes_with_limit(hyper_client::kMaxUpstreamBody);
}

// The start of a Responses stream costs what its bytes cost, however small the reads: a start of
// close to the check's cap fed in small reads is let through or refused on its text, and the
// white-space trims and JSON reads look at each byte a bounded number of times, not once
// for every read that came before. They are counted, not timed (scan_count_test_support.h), on a
// context run on this thread, where the meter counts.
TEST(ResponseCheckCost, AStreamStartInSmallReads) {
  constexpr std::size_t kStart = 250'000;  // under the cap of 262,144: the check decides on the text
  // A start of 250,000 bytes takes 8,065 reads, the last of 16 bytes, so any work repeated over
  // the pending text after each read multiplies quickly.
  constexpr std::size_t kRead = 31;
  // White space without a blank line in it (no event ends there), a wide character cut by the reads.
  auto blank = [](std::size_t size) {
    // The unit is 8 bytes long and a read 31, so the cuts move through all offsets of the unit,
    // those inside the three-byte character included. Each line holds at least one character
    // besides its line end, so no blank line appears.
    const std::string unit = " \t\n\xE3\x80\x80\r\n";
    std::string all;
    while (all.size() + unit.size() <= size) all += unit;
    return all;
  };
  // A Responses document of `size` bytes whose "pad" member fills it out.
  auto document = [](std::string_view head, std::size_t size) {
    // `head` comes without its closing brace. `close` ends the padding string, the "metadata"
    // object and then the document, so the document is complete only with its very last byte and
    // cannot be judged earlier.
    const std::string open = std::string(head) + R"(,"metadata":{"pad":")";
    const std::string close = R"("}})";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
  };
  const std::string clean = document(R"({"id":"resp_1","status":"completed","output":[])", kStart);
  const std::string failed = document(R"({"status":"failed","error":{"code":"quota","message":"over"})", kStart);
  const std::string blank_then_clean =
      blank(kStart / 2) + document(R"({"id":"resp_1","status":"completed","output":[])", kStart / 2);
  const std::string only_blank = blank(kStart);
  struct Case {
    const char* name;
    const std::string& start;
    std::expected<std::string, ProxyError> answer;
  };
  const Case cases[] = {
      {"a clean JSON document", clean, clean},
      {"a failed JSON document", failed,
       std::unexpected(ProxyError::transform("Responses upstream returned a 2xx failure: quota: over"))},
      {"white space, then a clean JSON document", blank_then_clean, blank_then_clean},
      {"white space only, then the end", only_blank,
       std::unexpected(ProxyError::forward_failed("Responses stream ended before producing output or a terminal event"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure the filler came close to the wanted size, and the next line that the cap is out
    // of reach; beyond it the check would release the stream without judging its text.
    ASSERT_GT(c.start.size(), kStart - 16);
    ASSERT_LT(c.start.size(), kStreamCheckByteCap);
    // A few looks at each byte: a document is read once for its verdict and again for its failure's
    // text, the white space trimmed once as it arrives and again at the end.
    const std::uint64_t budget = 4 * c.start.size() + 4096;
    asio::io_context context;
    std::optional<std::expected<std::string, ProxyError>> answer;
    bool over_budget = false;
    std::uint64_t looked_at = 0;
    {
      // The meter has to exist while the context runs on this same thread, and its count is read
      // before it goes out of scope.
      scan_count::Meter meter({scan_count::Seam::kTrimStart, scan_count::Seam::kTrim, scan_count::Seam::kParse},
                              budget);
      asio::co_spawn(context, checked_stream_start(c.start, kRead),
                     [&](std::exception_ptr failure, std::expected<std::string, ProxyError> result) {
                       // Going over the budget surfaces as an exception that leaves the coroutine
                       // and arrives here as `failure`. Only that kind is turned into a flag;
                       // another exception passes on through context.run() and fails the test.
                       if (!failure) {
                         answer = std::move(result);
                         return;
                       }
                       try {
                         std::rethrow_exception(failure);
                       } catch (const scan_count::BudgetExceeded&) {
                         over_budget = true;
                       }
                     });
      context.run();
      looked_at = meter.bytes();
    }
    EXPECT_FALSE(over_budget) << "the trims and JSON reads looked at more than " << budget << " bytes of a start of "
                              << c.start.size() << " in reads of " << kRead
                              << ": the pending text is looked at again after each read";
    // No answer was stored in that case, so the assertions after it would only repeat the failure.
    if (over_budget) continue;
    ASSERT_TRUE(answer.has_value());
    if (c.answer) {
      ASSERT_TRUE(answer->has_value()) << answer->error().to_string();
      // Compared as a bool, so a mismatch reports a size and does not print two texts of 250,000
      // bytes.
      EXPECT_TRUE(**answer == *c.answer) << "the body relayed is not the start: " << (*answer)->size() << " bytes";
    } else {
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error(), c.answer.error());
    }
    // The seams see the work: every byte is looked at once at least.
    EXPECT_GE(looked_at, c.start.size()) << "the counting wrappers saw less than the start";
  }
}

TEST(ResponseCheckFunctions, JsonDocuments) {
  using K = DocumentVerdict::Kind;
  RecognisingHooks hooks;
  EXPECT_EQ(inspect_responses_json_document("event: x\ndata: {}", hooks).kind, K::NotJson);
  EXPECT_EQ(inspect_responses_json_document("  {\"status\":", hooks).kind, K::NotJson);
  // Valid JSON, but a bare string does not begin with a bracket, so it is not taken for a
  // document.
  EXPECT_EQ(inspect_responses_json_document("\"text\"", hooks).kind, K::NotJson);
  EXPECT_EQ(inspect_responses_json_document(" [] ", hooks).kind, K::Clean);
  auto failed = inspect_responses_json_document(R"({"error":{"code":"x","message":"m"}})", hooks);
  EXPECT_EQ(failed.kind, K::Failed);
  EXPECT_EQ(*failed.error, ProxyError::transform("Responses upstream returned a 2xx failure: x: m"));
  // The error is recognised by the hooks, and that goes before the general text of a 2xx failure:
  // the kind is UpstreamError, not TransformError.
  auto rejected = inspect_responses_json_document(R"({"error":{"code":"invalid_encrypted_content"}})", hooks);
  EXPECT_EQ(rejected.kind, K::Failed);
  EXPECT_EQ(rejected.error->kind(), ProxyError::Kind::UpstreamError);
  // A document is judged without the request body, so the hooks were called with a null pointer
  // here.
  EXPECT_FALSE(hooks.seen_body);
  // Without rules nothing is a rejection.
  EXPECT_EQ(responses_envelope_opaque_rejection(R"({"error":{"code":"invalid_encrypted_content"}})",
                                                RectifierHooks::none()),
            std::nullopt);
}

TEST(ResponseCheckFunctions, OpaqueStartBlocks) {
  using K = OpaqueStartVerdict::Kind;
  RecognisingHooks hooks;
  const bj::value body = bj::object{};
  struct Case {
    const char* name;
    std::string block;
    K kind;
  };
  // A block without data, or with data that does not parse, keeps the hold even when its event is
  // named "error". Parsed data with no type at all ends it, whereas the Responses start check
  // reads on in that case. An error the hooks do not know is Clear, so it reaches the client as
  // sent. The last case finds the error one level down, inside "response".
  const Case cases[] = {
      {"no data", "event: error", K::Holding},
      {"not JSON", "data: nope", K::Holding},
      {"no type", "data: {}", K::Clear},
      {"prelude", "data: {\"type\":\"response.created\"}", K::Holding},
      {"output", "event: response.output_item.added\ndata: {}", K::Clear},
      {"unrecognised error", "event: error\ndata: {\"error\":{\"code\":\"x\"}}", K::Clear},
      {"recognised error", "event: error\ndata: {\"error\":{\"code\":\"invalid_encrypted_content\"}}", K::Rejected},
      {"recognised failure inside response",
       "event: response.failed\ndata: {\"response\":{\"error\":{\"code\":\"invalid_encrypted_content\"}}}", K::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opaque_state_stream_start(c.block, &body, hooks).kind, c.kind);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
