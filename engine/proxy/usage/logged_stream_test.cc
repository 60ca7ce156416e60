/*
 * Drives the SSE usage collector and the logged passthrough stream, and checks both what the
 * client receives and what is kept for usage accounting. A test wraps a body, scripted in memory
 * or fetched from a stalling local upstream, reads it through the wrapper, then looks at the
 * chunks, the error text, the log lines and the events given to the finish callback. Time comes
 * from a manual clock and timer, so deadlines and latencies are exact numbers. The last tests
 * replace the bare callback with the request's own collector and follow a stream to its
 * request-log row.
 */
#include "engine/proxy/usage/logged_stream.h"

#include <functional>
#include <future>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/async_deliver.h"
#include "engine/core/async_mutex.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/upstream/raw_client.h"
#include "engine/proxy/usage/deaf_stream_test_support.h"
#include "testing/fault_upstream.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/manual_timer.h"

namespace vevodaz::proxy::logged_stream {
namespace {

using namespace std::chrono_literals;
using handler_config::CLAUDE_PARSER_CONFIG;
using testing::FaultUpstream;
using usage::TokenUsage;

// A parse failure is recorded as a non-fatal expectation with the text, and a JSON null is
// returned so that the caller can carry on.
boost::json::value js(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Items handed out in order, then the end.
class ScriptedStream final : public BodyStream {
 public:
  // An item may also hold an error. It is handed out once like the others, and the following read
  // moves on to the next item or the end.
  explicit ScriptedStream(std::vector<BodyRead> items) : items_(std::move(items)) {}
  boost::asio::awaitable<BodyRead> next() override {
    // The position stays at the size once the items run out, so reading again after the end gives
    // the end again.
    if (at_ == items_.size()) co_return BodyRead(std::nullopt);
    co_return items_[at_++];
  }

 private:
  std::vector<BodyRead> items_;
  std::size_t at_ = 0;
};

// The optional error goes after the last chunk, so a reader sees all the data before the failure.
std::shared_ptr<BodyStream> scripted(const std::vector<std::string>& chunks, std::optional<std::string> error = {}) {
  std::vector<BodyRead> items;
  for (const auto& c : chunks) items.emplace_back(c);
  if (error) items.emplace_back(std::unexpected(*error));
  return std::make_shared<ScriptedStream>(std::move(items));
}

// Every item of a stream up to its end or failure.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
};

// The stream is taken by value, so the coroutine frame keeps it alive even when the caller passes
// a temporary.
boost::asio::awaitable<Drained> drain(std::shared_ptr<BodyStream> stream) {
  Drained out;
  for (;;) {
    BodyRead r = co_await stream->next();
    // A read has three outcomes, tested in this order: an error, an empty optional for the normal
    // end, or a chunk. Dereferencing the inner optional is valid only after both checks.
    if (!r) {
      out.error = r.error();
      break;
    }
    if (!*r) break;
    out.chunks.push_back(std::move(**r));
  }
  co_return out;
}

// What a collector's finish handed over, and how often it ran.
struct Finished {
  // Guards the callback's writes, which can run on another thread than the test's. Tests that read
  // the fields directly do so after the read or drop that triggers the finish has returned.
  std::mutex mutex;
  int calls = 0;
  std::vector<boost::json::value> events;
  std::optional<std::uint64_t> first_token_ms;

  // The callback captures this object by pointer, so a Finished must outlive the collector and any
  // stream that holds it. The tests declare it before the stream for that reason.
  SseFinishCallback callback() {
    return [this](std::vector<boost::json::value> e, std::optional<std::uint64_t> ms) {
      std::lock_guard lock(mutex);
      ++calls;
      events = std::move(e);
      first_token_ms = ms;
    };
  }
  // Serialized text makes the comparison depend on key order as well as values, so expected
  // strings must list keys in the order of the input.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(boost::json::serialize(e));
    return out;
  }
};

// Of 1000 events the first 32 and the last 256 survive, which leaves 1000 - 32 - 256 = 712 dropped
// from the middle.
TEST(CollectedSseEventsTest, KeepsTheFirst32AndTheLast256OfAThousandAndStillFindsTheUsage) {
  testing::ManualClock clock;
  Finished finished;
  auto collector = SseUsageCollector::create(clock.steady_now(), nullptr, finished.callback(), &clock);
  collector.push(js(R"({"type":"message_start","message":{"id":"m1","model":"claude-x","usage":{"input_tokens":42}}})"));
  // Counting starts at 2 because message_start was event 1, so n equals the event's position in
  // the stream.
  for (int i = 2; i <= 1000; ++i) {
    collector.push(js(fmt::format(R"({{"type":"message_delta","n":{},"usage":{{"output_tokens":{}}}}})", i, i)));
  }
  testing::LogCapture logs;
  // The second finish must be a no-op: the callback count is checked to be 1 after both calls.
  collector.finish();
  collector.finish();
  ASSERT_EQ(finished.calls, 1);
  ASSERT_EQ(finished.events.size(), 32u + 256u);
  // Index 31 is the last head event, number 32. Index 32 is the first tail event, number 1000 -
  // 256 + 1 = 745.
  EXPECT_EQ(finished.events[31].at("n").to_number<std::int64_t>(), 32);
  EXPECT_EQ(finished.events[32].at("n").to_number<std::int64_t>(), 745);
  EXPECT_EQ(finished.events.back().at("n").to_number<std::int64_t>(), 1000);
  EXPECT_EQ(logs.count("proxy::logged_stream", spdlog::level::debug,
                       "SSE usage collector retained 32 head + 256 tail events (dropped 712 middle events)"),
            1);
  // The two counts come from opposite ends: input 42 from message_start in the head, output 1000
  // from the final delta in the tail. Dropping either end would lose one of them.
  auto usage = TokenUsage::from_claude_stream_events(finished.events);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->input_tokens, 42u);
  EXPECT_EQ(usage->output_tokens, 1000u);
  // After finishing, pushes are ignored.
  collector.push(js("{}"));
  EXPECT_TRUE(collector.finished());
}

// The clock moves 10 ms before each observation, so the expected time is ten times the position of
// the first observation that counts: 30 means the third one, and no value means that none did.
TEST(SseUsageCollectorTest, TheFirstEventIsTheFirstThatSaysSomethingOfTheAnswer) {
  struct Obs {
    std::optional<std::string> event;
    std::string data;
  };
  struct Case {
    const char* name;
    std::vector<Obs> observed;  // 10 ms pass before each
    std::optional<std::uint64_t> first_token_ms;
  };
  const Case cases[] = {
      {"responses prelude is skipped",
       {{std::nullopt, R"({"type":"response.created"})"},
        {std::nullopt, R"({"type":"response.in_progress"})"},
        {std::nullopt, R"({"type":"response.output_text.delta"})"}},
       30},
      {"ping by event name never counts, whatever the data",
       {{"ping", R"({"type":"content_block_delta"})"}, {"message_start", "{}"}},
       20},
      {"the event name decides over the data's type",
       {{" keepalive ", "x"}, {"content_block_delta", R"({"type":"ping"})"}},
       20},
      {"a blank event name leaves it to the data",
       {{"  ", R"({"type":"ping"})"}, {"", R"({"type":"x"})"}},
       20},
      {"data that is not JSON counts", {{std::nullopt, "hello"}}, 10},
      {"blank data and [DONE] never count", {{std::nullopt, "  "}, {std::nullopt, " [DONE] "}}, std::nullopt},
      {"only the first counts", {{std::nullopt, "{}"}, {std::nullopt, "{}"}}, 10},
  };
  for (const Case& c : cases) {
    // A fresh clock and collector per case make the times count from zero again.
    testing::ManualClock clock;
    Finished finished;
    auto collector = SseUsageCollector::create(clock.steady_now(), nullptr, finished.callback(), &clock);
    for (const Obs& o : c.observed) {
      clock.advance(10ms);
      // An absent event name is passed as an empty optional, which is a different input from the
      // blank names that some cases use.
      std::optional<std::string_view> name;
      if (o.event) name = *o.event;
      collector.observe_data(name, o.data);
    }
    collector.finish();
    EXPECT_EQ(finished.first_token_ms, c.first_token_ms) << c.name;
  }
}

// A small Claude stream in the ways a relay meets it: events with names, two data lines in one
// block, CR LF endings, a ping, non-JSON data and [DONE].
const std::string kClaudeStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-x\",\"usage\":{\"input_tokens\":"
    "11}}}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "event: content_block_delta\r\n"
    "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"hi\"}}\r\n\r\n"
    "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}}\n"
    "data:{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":6}}\n\n"
    "data: not json \"message_delta\"\n\n"
    "data: [DONE]\n\n";
// What the Claude filter lets through from the stream above. The two data lines of one block count
// as two events, not one joined text. The line that merely mentions message_delta is left out
// because it does not parse, and ping, content_block_delta and [DONE] are left out too.
const std::vector<std::string> kClaudeKept = {
    R"({"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":11}}})",
    R"({"type":"message_delta","usage":{"output_tokens":5}})",
    R"({"type":"message_delta","usage":{"output_tokens":6}})",
};

// Ties the stream's deadlines and the collector's clock to one manual timer, so a single advance
// moves both.
class LoggedStreamTest : public ::testing::Test {
 protected:
  // Limits of 0 mean that no deadline is set, so tests which don't care about time can leave them
  // out. The tag "Test" is what appears as [Test] in the expected log lines, and no connection
  // guard is passed.
  std::shared_ptr<BodyStream> wrap(std::shared_ptr<BodyStream> inner, std::optional<SseUsageCollector> collector,
                                   std::size_t max_pending = kMaxPendingSseBytes, std::uint32_t first_byte = 0,
                                   std::uint32_t idle = 0) {
    return create_logged_passthrough_stream_with_max_pending_bytes(std::move(inner), "Test", std::nullopt,
                                                                   max_pending, std::move(collector), first_byte,
                                                                   idle, timer_);
  }
  // The start time is read when this is called, so time advanced before the call does not count
  // towards the first token.
  SseUsageCollector collector(Finished& f, SseEventFilter filter = &handler_config::claude_stream_usage_event_filter) {
    return SseUsageCollector::create(timer_.clock().steady_now(), filter, f.callback(), &timer_.clock());
  }

  testing::IoRunner io_{2};
  testing::ManualTimer timer_;
};

// Inspection must not depend on chunk borders. The stream is sent whole, cut in two at every
// position, and one byte at a time, so borders fall inside field names, between CR and LF, and
// between the two newlines that close a block.
TEST_F(LoggedStreamTest, ChunksPassUnchangedAndTheSameEventsAreKeptHoweverTheStreamIsSplit) {
  std::vector<std::vector<std::string>> splits;
  splits.push_back({kClaudeStream});
  // Runs from 1 to size - 1, so neither half is empty.
  for (std::size_t at = 1; at < kClaudeStream.size(); ++at) {
    splits.push_back({kClaudeStream.substr(0, at), kClaudeStream.substr(at)});
  }
  std::vector<std::string> bytes;
  for (char ch : kClaudeStream) bytes.emplace_back(1, ch);
  splits.push_back(bytes);
  for (const auto& chunks : splits) {
    Finished finished;
    auto stream = wrap(scripted(chunks), collector(finished));
    const Drained out = io_.run(drain(stream));
    ASSERT_EQ(out.chunks, chunks) << "chunks are relayed unchanged";
    EXPECT_FALSE(out.error.has_value());
    // Checked while the stream still exists, which shows that reading the end finished the
    // collector, not the destructor.
    EXPECT_EQ(finished.calls, 1);
    ASSERT_EQ(finished.texts(), kClaudeKept) << chunks.size() << " chunks, first " << chunks[0].size();
    stream.reset();
    EXPECT_EQ(finished.calls, 1) << "the end finished it; the drop does not again";
  }
}

// A collector is finished either by a read that meets the end or a failure, or by dropping the
// stream early. Whichever comes first does it, and the drop after an end must not do it again.
TEST_F(LoggedStreamTest, EveryEndFinishesTheCollectorExactlyOnce) {
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> error;
    std::size_t read;  // items the client takes before it leaves (all: the stream's end)
    std::optional<std::string> expect_error;
    // Only message_start passes the filter here, so the count is 1 as soon as the first chunk was
    // read and 0 if nothing was.
    std::size_t expect_kept;
  };
  const Case cases[] = {
      {"normal end", {start, "data: [DONE]\n\n"}, std::nullopt, 3, std::nullopt, 1},
      {"upstream failure", {start}, "error reading a body from connection", 2, "error reading a body from connection",
       1},
      {"client leaves after the first chunk", {start, "data: {}\n\n", "data: {}\n\n"}, std::nullopt, 1, std::nullopt,
       1},
      {"client leaves before anything", {start}, std::nullopt, 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Finished finished;
    auto stream = wrap(scripted(c.chunks, c.error), collector(finished));
    std::optional<std::string> error;
    for (std::size_t i = 0; i < c.read; ++i) {
      BodyRead r = io_.run(stream->next());
      if (!r) {
        error = r.error();
        break;
      }
      if (!*r) break;
    }
    EXPECT_EQ(error, c.expect_error) << c.name;
    // Reading more items than there are chunks means the end or the error was reached. The normal
    // case reads 3 with 2 chunks, the failure reads 2 with 1, and the two early leavers read 1 of
    // 3 and 0 of 1.
    const bool ended = c.read > c.chunks.size();
    // A client that stops reading has not finished anything yet; in those cases the count goes
    // from 0 to 1 only at the reset below.
    EXPECT_EQ(finished.calls, ended ? 1 : 0) << c.name;
    stream.reset();  // the HTTP layer lets go of the body
    EXPECT_EQ(finished.calls, 1) << c.name;
    EXPECT_EQ(finished.events.size(), c.expect_kept) << c.name;
  }
}

// The cap limits what is buffered for inspection, not what is relayed: oversized events are
// missing from the kept list but still reach the client byte for byte.
TEST_F(LoggedStreamTest, AnEventPastThePendingCapIsSkippedForInspectionOnlyAndWarnedOnce) {
  testing::LogCapture logs;
  Finished finished;
  // This comes to 239 bytes: 37 before the padding, 200 of padding and 2 after. The first piece of
  // 100 fits under the cap of 128, and the second takes the buffer past it.
  const std::string big = "data: {\"type\":\"message_delta\",\"pad\":\"" + std::string(200, 'x') + "\"}";
  // The first oversized event arrives in pieces with its delimiter in a chunk of its own, the
  // second arrives whole. A small event follows each, to show that inspection resumes at the next
  // delimiter.
  const std::vector<std::string> chunks = {
      big.substr(0, 100), big.substr(100), "\n\n",
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":1}}\n\n",
      big + "\n\n",
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":2}}\n\n"};
  const Drained out = io_.run(drain(wrap(scripted(chunks), collector(finished), 128)));
  EXPECT_EQ(out.chunks, chunks);
  EXPECT_EQ(finished.texts(), (std::vector<std::string>{R"({"type":"message_delta","usage":{"output_tokens":1}})",
                                                        R"({"type":"message_delta","usage":{"output_tokens":2}})"}));
  // Two events were skipped but one warning is expected, so the warning is given once per stream
  // and not once per event.
  EXPECT_EQ(logs.count("proxy::logged_stream", spdlog::level::warn,
                       "[Test] SSE inspection buffer exceeded 128 bytes; skipping oversized event(s) and resuming at "
                       "next delimiter"),
            1);
}

// A real upstream that sends its head, then `sent` chunks, then stalls until `gate` is set; read
// through the raw client or the pooled one.
struct StalledUpstream {
  FaultUpstream upstream;
  // The upstream script waits on this after its chunks. A test has to set it to let the stalled
  // response go on.
  AsyncEvent gate;
  testing::IoRunner& io;
  bool pooled;

  StalledUpstream(testing::IoRunner& runner, std::size_t sent, bool through_pool = false)
      : io(runner), pooled(through_pool) {
    upstream.set_script(FaultUpstream::Script::sse({"data: {\"type\":\"message_start\"}\n\n", "data: {}\n\n"})
                            .stall_after_chunks(sent, gate));
  }
  // Static with its arguments by value, so the coroutine holds no reference to the object or to
  // the caller's temporary URL. A failed request gives null, which body() turns into a test
  // failure.
  static boost::asio::awaitable<std::shared_ptr<BodyStream>> fetch(std::string url, bool pooled) {
    if (pooled) {
      http_client::Request request;
      request.method = "POST";
      request.url = std::move(url);
      request.body = "{}";
      auto answer = co_await http_client::direct().send(std::move(request));
      if (!answer) co_return nullptr;
      co_return std::move(*answer).bytes_stream();
    }
    // Both locals live in the coroutine frame, so references to them stay valid while the request
    // is awaited.
    const HeaderMap headers;
    const forwarder::OriginalHeaderCases cases;
    auto answer = co_await hyper_client::send_raw_request(url, "POST", headers, cases, "{}");
    if (!answer) co_return nullptr;
    co_return std::move(*answer).bytes_stream();
  }
  // Returns once the client has produced a response, so deadlines armed later cover reads of the
  // body and not the connection or the head.
  std::shared_ptr<BodyStream> body() {
    auto stream = io.run(fetch(upstream.base_url() + "/v1/messages", pooled));
    EXPECT_TRUE(stream != nullptr);
    return stream;
  }
};

// The first-byte limit of 60 s covers the wait for the first chunk, and the idle limit of 120 s
// each wait after it. Both clients are tried, since the wrapper must be able to end a stalled read
// on either kind of body.
TEST_F(LoggedStreamTest, ASilentUpstreamEndsTheStreamAtTheFirstByteOrIdleLimit) {
  struct Case {
    const char* name;
    std::size_t sent_before_stall;
    bool pooled;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {"raw: nothing after the head", 0, false, "流式响应首字节超时", "[Test] 流式响应首字节超时 (60秒)"},
      {"raw: a pause after the first chunk", 1, false, "流式响应静默期超时", "[Test] 流式响应静默期超时 (120秒)"},
      {"pooled: nothing after the head", 0, true, "流式响应首字节超时", "[Test] 流式响应首字节超时 (60秒)"},
      {"pooled: a pause after the first chunk", 1, true, "流式响应静默期超时", "[Test] 流式响应静默期超时 (120秒)"},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    StalledUpstream up(io_, c.sent_before_stall, c.pooled);
    Finished finished;
    auto stream = wrap(up.body(), collector(finished), kMaxPendingSseBytes, 60, 120);
    for (std::size_t i = 0; i < c.sent_before_stall; ++i) ASSERT_TRUE(io_.run(stream->next()).has_value());
    // The read blocks its caller, so it runs on another thread while this one moves the clock.
    auto pending = std::async(std::launch::async, [&] { return io_.run(stream->next()); });
    // Without this wait the clock could move before the deadline is armed. The deadline would then
    // be counted from the later time, and the last second below would not reach it.
    timer_.wait_for_pending();
    // Stops one second short of the limit, at 59 of 60 or 119 of 120, to show that the read does
    // not end early.
    timer_.advance(c.sent_before_stall == 0 ? 59s : 119s);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << c.name << ": not yet";
    timer_.advance(1s);
    BodyRead r = pending.get();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(logs.count("proxy::logged_stream", spdlog::level::err, c.log), 1) << c.name;
    EXPECT_EQ(finished.calls, 1) << c.name << ": the time limit finishes the collector";
    // The chunk sent before a stall is a message_start, which passes the filter, so the number of
    // kept events equals the number of chunks sent: 0 or 1.
    EXPECT_EQ(finished.events.size(), c.sent_before_stall) << c.name;
    // The error is reported once. The next read gives a normal end and does not wait on the
    // upstream again.
    BodyRead after = io_.run(stream->next());
    EXPECT_TRUE(after.has_value() && !after->has_value()) << c.name << ": nothing after the failure";
    // Releases the stalled script so that the upstream can wind down before it is destroyed.
    up.gate.set();
  }
}

// The idle limit ends a read even when it heeds no cancellation: the stream lets go of the upstream
// itself. One thread drives everything, so "nothing more can happen" is a fact, not a wait.
TEST_F(LoggedStreamTest, TheIdleLimitEndsAReadThatIgnoresCancellation) {
  // Polled by hand on this thread in place of the fixture's runner: each poll runs whatever is
  // ready and returns without waiting.
  boost::asio::io_context io;
  auto deaf = std::make_shared<DeafStream>();
  Finished finished;
  auto stream = wrap(deaf, collector(finished), kMaxPendingSseBytes, 60, 120);
  std::optional<BodyRead> read;
  boost::asio::co_spawn(io, stream->next(), [&](std::exception_ptr e, BodyRead r) {
    // A fatal assertion in a lambda leaves only the lambda, so read stays empty and the check on
    // ended fails as well.
    ASSERT_FALSE(e);
    read = std::move(r);
  });
  // Starts the read and runs it until it is suspended with one deadline armed.
  io.poll();
  ASSERT_EQ(timer_.pending(), 1u);
  // No chunk has arrived, so the limit that expires is the first-byte one of 60 s, not the idle
  // one of 120 s.
  timer_.advance(60s);
  io.poll();
  // Taken before the abort, because the abort can end the read too and would hide a deadline that
  // did nothing.
  const bool ended = read.has_value();
  deaf->abort();  // lets a stuck read end, so the context ends clean whatever happened
  io.poll();
  ASSERT_TRUE(ended) << "the read that lost the race still holds the stream";
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error(), "流式响应首字节超时");
}

// The configured timeouts count only while automatic failover is on. With it off both become 0,
// and a stream given zeros waits for as long as the upstream stays silent.
TEST_F(LoggedStreamTest, WithoutLimitsASilentUpstreamIsWaitedFor) {
  database::AppProxyConfig config;
  config.auto_failover_enabled = false;
  config.streaming_first_byte_timeout = 60;
  config.streaming_idle_timeout = 120;
  const StreamTimeouts off = stream_timeouts(config);
  EXPECT_EQ(off.first_byte, 0u);
  EXPECT_EQ(off.idle, 0u);
  config.auto_failover_enabled = true;
  EXPECT_EQ(stream_timeouts(config).first_byte, 60u);
  EXPECT_EQ(stream_timeouts(config).idle, 120u);

  StalledUpstream up(io_, 0);
  auto stream = wrap(up.body(), std::nullopt, kMaxPendingSseBytes, off.first_byte, off.idle);
  auto pending = std::async(std::launch::async, [&] { return io_.run(drain(stream)); });
  up.upstream.wait_for_requests(1);
  // The drain is waiting at this point, and with both limits at 0 it must have put nothing on the
  // timer.
  EXPECT_EQ(timer_.pending(), 0u) << "no deadline is armed";
  up.gate.set();
  const Drained out = pending.get();
  EXPECT_FALSE(out.error.has_value());
  // Chunk borders from a real connection are not fixed, so the joined bytes are compared, not the
  // list of chunks.
  std::string all;
  for (const auto& c : out.chunks) all += c;
  EXPECT_EQ(all, "data: {\"type\":\"message_start\"}\n\ndata: {}\n\n");
}

// The guard raises the active count when it begins and moves into the stream, which gives it up at
// its end or, if it was not read that far, when it is dropped.
TEST_F(LoggedStreamTest, TheConnectionCountLastsAsLongAsTheStream) {
  auto state = ProxyState::create(ProxyConfig{}, nullptr, nullptr);
  auto active = [&] { return state.status->get().active_connections; };
  for (bool read_to_end : {true, false}) {
    auto guard = ActiveConnectionGuard::begin(state.status, "now");
    auto stream = create_logged_passthrough_stream_with_max_pending_bytes(
        scripted({"data: {}\n\n"}), "Test", std::move(guard), kMaxPendingSseBytes, std::nullopt, 0, 0, timer_);
    EXPECT_EQ(active(), 1u);
    if (read_to_end) {
      io_.run(drain(stream));
      // The stream object still exists here, so a client that holds on to a finished body is no
      // longer counted as active.
      EXPECT_EQ(active(), 0u) << "released at the end";
    }
    stream.reset();
    EXPECT_EQ(active(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// The request's own collector: one row per stream through the request log.

class UsageCollectorTest : public LoggedStreamTest {
 protected:
  void SetUp() override {
    // The state shares the timer's clock with start_time below. Latency is the difference between
    // the two, so they must come from the same clock.
    state_ = ProxyState::create(ProxyConfig{}, nullptr, nullptr, &timer_.clock());
    state_.request_log = log_;
    context_.app_name = "claude";
    context_.label = "Claude";
    context_.request_model = "claude-asked";
    context_.provider.id = "p1";
    context_.session_id = "s1";
    context_.start_time = timer_.clock().steady_now();
  }

  std::shared_ptr<handlers::test::FakeRequestLog> log_ = std::make_shared<handlers::test::FakeRequestLog>();
  ProxyState state_;
  RequestContext context_;
};

// With logging disabled the factory gives no collector at all, which the stream accepts as nothing
// to inspect.
TEST_F(UsageCollectorTest, OffMeansNoCollector) {
  ProxyConfig off;
  off.enable_logging = false;
  state_.set_config(off);
  EXPECT_FALSE(create_usage_collector(context_, state_, 200, CLAUDE_PARSER_CONFIG).has_value());
}

// Each read is preceded by 250 ms, and the drop by another 1000 ms. The whole stream takes four
// reads, three chunks and the end, so it finishes at 1000 and the later second is not counted. The
// client that leaves after one read is finished by the drop, at 250 + 1000 = 1250.
TEST_F(UsageCollectorTest, OneRowPerStreamWithTheUsageSeenAndTheFirstTokenTime) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t read;  // chunks the client takes; fewer than all: it leaves
    std::uint32_t input, output;
    std::string model;
    bool first_token;
    std::uint64_t latency_ms;  // when the stream ended or was dropped
  };
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_9\",\"model\":\"claude-x\","
      "\"usage\":{\"input_tokens\":11}}}\n\n";
  const std::string delta = "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":6}}\n\n";
  const Case cases[] = {
      {"whole stream", {start, delta, "data: [DONE]\n\n"}, 4, 11, 6, "claude-x", true, 1000},
      {"client leaves after message_start", {start, delta}, 1, 11, 0, "claude-x", true, 1250},
      {"no event passes the filter", {"event: ping\ndata: {\"type\":\"ping\"}\n\n"}, 2, 0, 0, "claude-up", false, 500},
  };
  for (const Case& c : cases) {
    // A new log per case, so the row count of 1 and the wait for the first write refer to this
    // stream alone.
    auto log = std::make_shared<handlers::test::FakeRequestLog>();
    state_.request_log = log;
    context_.upstream_model = "claude-up";
    auto stream = wrap(scripted(c.chunks), create_usage_collector(context_, state_, 200, CLAUDE_PARSER_CONFIG));
    for (std::size_t i = 0; i < c.read; ++i) {
      timer_.advance(250ms);
      auto r = io_.run(stream->next());
      if (!r || !*r) break;
    }
    timer_.advance(1s);
    stream.reset();
    // Waits until the log has received the row, since reading the rows right after the drop could
    // come too early.
    log->first_write().wait();
    const auto rows = log->usage_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    const auto& row = rows[0];
    EXPECT_EQ(row.usage.input_tokens, c.input) << c.name;
    EXPECT_EQ(row.usage.output_tokens, c.output) << c.name;
    EXPECT_EQ(row.model, c.model) << c.name;
    EXPECT_EQ(row.request_model, "claude-asked");
    EXPECT_EQ(row.pricing_model, c.model) << "priced by the answered model unless the source says request";
    EXPECT_EQ(row.status_code, 200);
    EXPECT_TRUE(row.is_streaming);
    EXPECT_EQ(row.session_id, "s1");
    EXPECT_EQ(row.provider_id, "p1");
    EXPECT_EQ(row.first_token_ms.has_value(), c.first_token) << c.name;
    if (c.first_token) EXPECT_EQ(*row.first_token_ms, 250u) << c.name;
    EXPECT_EQ(row.latency_ms, c.latency_ms) << c.name;
    // The clock is not reset between cases, so the next request has to start at the present time
    // or its latency would include the cases before it.
    context_.start_time = timer_.clock().steady_now();
  }
}

}  // namespace
}  // namespace vevodaz::proxy::logged_stream
