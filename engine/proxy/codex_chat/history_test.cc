// The tool-call history cache: what a follow-up request gets back (previous answer, unique
// fallback, completions), the scopes, the bound of 512 answers, the stream recorder fed at every
// chunk boundary, and recordings and lookups from several threads at once.
#include "engine/proxy/codex_chat/history.h"

#include <atomic>
#include <deque>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/providers/codex_responses_sse.h"
#include "testing/io_runner.h"

namespace vevodaz::proxy::providers::codex_chat_history {
namespace {

namespace json = boost::json;
namespace sse_events = codex_responses_sse;

json::value history_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : json::value();
}

std::string history_text(const json::value& value) { return formats::json::write_compact(value).value(); }

// A Responses answer `id` whose "output" is `items` (JSON text of an array).
json::value history_answer(std::string_view id, std::string_view items) {
  return history_json(fmt::format(R"({{"id":"{}","object":"response","status":"completed","output":{}}})", id, items));
}

// The answers every table case starts from.
void record_history_fixture(CodexChatHistoryStore& store) {
  store.record_response("", history_answer("resp_A", R"([
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"two calls"}]},
      {"type":"function_call","call_id":"a1","name":"shell","arguments":"{\"cmd\":\"ls\"}","status":"completed",
       "reasoning_content":"look first"},
      {"type":"custom_tool_call","call_id":"a2","name":"apply_patch","input":"*** Begin Patch","status":"completed"}])"));
  store.record_response("", history_answer("resp_B", R"([{"type":"function_call","call_id":"b1","name":"shell",
      "arguments":"{\"cmd\":\"pwd\"}"}])"));
  store.record_response("", history_answer("resp_C", R"([{"type":"function_call","call_id":"x","name":"c","arguments":"{}"}])"));
  store.record_response("", history_answer("resp_D", R"([{"type":"function_call","call_id":"x","name":"d","arguments":"{}"}])"));
  store.record_response("s1", history_answer("resp_S", R"([{"type":"function_call","call_id":"s1c","name":"shell",
      "arguments":"{\"cmd\":\"whoami\"}"}])"));
  // The same answer id under another scope: a separate answer.
  store.record_response("s1", history_answer("resp_A", R"([{"type":"function_call","call_id":"a1","name":"shell",
      "arguments":"{\"cmd\":\"id\"}"}])"));
}

constexpr std::string_view kA1 =
    R"({"type":"function_call","call_id":"a1","name":"shell","arguments":"{\"cmd\":\"ls\"}","status":"completed","reasoning_content":"look first"})";
constexpr std::string_view kA2 =
    R"({"type":"custom_tool_call","call_id":"a2","name":"apply_patch","input":"*** Begin Patch","status":"completed"})";
constexpr std::string_view kB1 = R"({"type":"function_call","call_id":"b1","name":"shell","arguments":"{\"cmd\":\"pwd\"}"})";

std::string out(std::string_view call_id, std::string_view type = "function_call_output") {
  return fmt::format(R"({{"type":"{}","call_id":"{}","output":"ok"}})", type, call_id);
}

TEST(CodexChatHistory, FollowUpRequestsGetTheirCallsBack) {
  const std::string user = R"({"type":"message","role":"user","content":"go on"})";
  struct Case {
    std::string name;
    std::string scope;
    std::string request;         // the request body
    std::string expected_input;  // its "input" afterwards
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"the previous answer's parallel calls go together before the first output", "",
       fmt::format(R"({{"previous_response_id":"resp_A","input":[{},{},{}]}})", user, out("a1"),
                   out("a2", "custom_tool_call_output")),
       fmt::format("[{},{},{},{},{}]", user, kA1, kA2, out("a1"), out("a2", "custom_tool_call_output")), 2},
      {"the same answer id in another scope is that scope's answer", "s1",
       fmt::format(R"({{"previous_response_id":"resp_A","input":[{}]}})", out("a1")),
       fmt::format(R"([{{"type":"function_call","call_id":"a1","name":"shell","arguments":"{{\"cmd\":\"id\"}}"}},{}])",
                   out("a1")),
       1},
      {"without a previous answer, calls of exactly one answer come back in recording order", "",
       fmt::format(R"({{"input":[{},{},{},{}]}})", out("b1"), user, out("a2", "custom_tool_call_output"),
                   R"({"type":"function_call_output","call_id":"  ","output":"no id"})"),
       fmt::format(R"([{},{},{},{},{},{{"type":"function_call_output","call_id":"  ","output":"no id"}}])", kA2, kB1,
                   out("b1"), user, out("a2", "custom_tool_call_output")),
       2},
      {"a call id two answers hold is not guessed", "", fmt::format(R"({{"input":[{}]}})", out("x")),
       fmt::format("[{}]", out("x")), 0},
      {"another scope's answers are never used", "s2",
       fmt::format(R"({{"previous_response_id":"resp_A","input":[{},{}]}})", out("a1"), out("s1c")),
       fmt::format("[{},{}]", out("a1"), out("s1c")), 0},
      {"a request without a session id sees only the empty scope", "",
       fmt::format(R"({{"previous_response_id":"resp_S","input":[{}]}})", out("s1c")), fmt::format("[{}]", out("s1c")),
       0},
      {"a call the request carries is not restored again", "",
       fmt::format(R"({{"previous_response_id":"resp_A","input":[{},{}]}})", kB1, out("b1")),
       fmt::format("[{},{}]", kB1, out("b1")), 0},
      {"empty fields are completed, false and 0 are kept", "",
       fmt::format(R"({{"previous_response_id":"resp_A","input":[{{"type":"function_call","call_id":" a1 ","name":0,)"
                   R"("arguments":"","status":false,"namespace":null}},{}]}})",
                   out("a1")),
       fmt::format(R"([{{"type":"function_call","call_id":" a1 ","name":0,"arguments":"{{\"cmd\":\"ls\"}}",)"
                   R"("status":false,"namespace":null,"reasoning_content":"look first"}},{}])",
                   out("a1")),
       1},
      {"a single complete call item stays an object", "",
       fmt::format(R"({{"previous_response_id":"resp_A","input":{}}})", kA1), std::string(kA1), 0},
      {"a single output becomes a list once its call is restored", "",
       fmt::format(R"({{"input":{}}})", out("b1")), fmt::format("[{},{}]", kB1, out("b1")), 1},
      {"an input that is text is left alone", "", R"({"previous_response_id":"resp_A","input":"hi"})", R"("hi")", 0},
      {"an input of another type is left alone", "", R"({"previous_response_id":"resp_A","input":7})", "7", 0},
  };
  CodexChatHistoryStore store;
  record_history_fixture(store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::value body = history_json(c.request);
    EXPECT_EQ(store.enrich_request(body, c.scope), c.count);
    EXPECT_EQ(history_text(body.at("input")), history_text(history_json(c.expected_input)));
  }
  json::value no_input = history_json(R"({"previous_response_id":"resp_A"})");
  EXPECT_EQ(store.enrich_request(no_input, ""), 0u);
  EXPECT_EQ(history_text(no_input), R"({"previous_response_id":"resp_A"})");
}

TEST(CodexChatHistory, AnswersWithoutIdsOrCallIdsAreNotRecorded) {
  CodexChatHistoryStore store;
  const std::string call = R"([{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}])";
  store.record_response("", history_json(R"({"output":)" + call + "}"));
  store.record_response("", history_json(R"({"id":"","output":)" + call + "}"));
  store.record_response("", history_json(R"({"id":7,"output":)" + call + "}"));
  store.record_response("", history_json(R"({"id":"resp_1","output":{"type":"function_call","call_id":"c1"}})"));
  store.record_response("", history_json("[]"));
  store.record_response("", history_answer("resp_2", R"([
      {"type":"function_call","name":"f","arguments":"{}"},
      {"type":"function_call","call_id":null,"id":"fc_1","name":"f"},
      {"type":"function_call","call_id":"  ","name":"f"},
      {"type":"function_call_output","call_id":"c1","output":"an output is no call"},
      {"type":"message","id":"msg_1","role":"assistant","content":[]},
      "not an item"])"));
  store.record_call_item("", "", history_json(R"({"type":"function_call","call_id":"c1","name":"f"})"));
  EXPECT_EQ(store.size(), 0u);

  // A call item without "call_id" is named by its "id".
  store.record_response("", history_answer("resp_3", R"([{"type":"tool_search_call","id":"ts_1","execution":"client"}])"));
  json::value body = history_json(R"({"input":[{"type":"tool_search_output","call_id":"ts_1","tools":[]}]})");
  EXPECT_EQ(store.enrich_request(body, ""), 1u);
  EXPECT_EQ(body.at("input").at(0), history_json(R"({"type":"tool_search_call","id":"ts_1","execution":"client"})"));
}

// The answer may come from a request-scoped arena, and the restored items go into the request's
// own: neither side keeps a reference into the other (the sanitizers catch one).
TEST(CodexChatHistory, CachedItemsOwnTheirMemory) {
  auto store = std::make_unique<CodexChatHistoryStore>();
  {
    json::monotonic_resource arena;
    const json::value answer(history_answer("resp_1", fmt::format("[{}]", kB1)), &arena);
    store->record_response("", answer);
  }
  json::monotonic_resource request_arena;
  json::value body(history_json(fmt::format(R"({{"input":[{}]}})", out("b1"))), &request_arena);
  EXPECT_EQ(store->enrich_request(body, ""), 1u);
  store.reset();
  EXPECT_EQ(body.at("input").at(0).storage(), body.storage());
  EXPECT_EQ(history_text(body.at("input")), history_text(history_json(fmt::format("[{},{}]", kB1, out("b1")))));
}

std::string numbered_call(int n) {
  return fmt::format(R"({{"type":"function_call","call_id":"c{}","name":"f","arguments":"{{}}"}})", n);
}

std::size_t restore_count(const CodexChatHistoryStore& store, std::string_view previous, std::string_view call_id) {
  json::value body = history_json(previous.empty() ? fmt::format(R"({{"input":[{}]}})", out(call_id))
                                                   : fmt::format(R"({{"previous_response_id":"{}","input":[{}]}})",
                                                                 previous, out(call_id)));
  return store.enrich_request(body, "");
}

TEST(CodexChatHistory, The513thAnswerEvictsTheOldest) {
  CodexChatHistoryStore store;
  const std::string shared = R"({"type":"function_call","call_id":"shared","name":"f","arguments":"{}"})";
  store.record_response("", history_answer("resp_0", fmt::format("[{},{}]", numbered_call(0), shared)));
  for (int n = 1; n < 512; ++n) {
    store.record_response("", history_answer(fmt::format("resp_{}", n), fmt::format("[{}]", numbered_call(n))));
  }
  // Recording the oldest answer again adds to it but does not renew it.
  store.record_response("", history_answer("resp_0", R"([{"type":"function_call","call_id":"late","name":"f"}])"));
  EXPECT_EQ(store.size(), 512u);
  EXPECT_EQ(restore_count(store, "resp_0", "late"), 1u);
  EXPECT_EQ(restore_count(store, "", "c0"), 1u);

  store.record_response("", history_answer("resp_512", fmt::format("[{},{}]", numbered_call(512), shared)));
  EXPECT_EQ(store.size(), 512u);
  EXPECT_EQ(restore_count(store, "resp_0", "c0"), 0u);
  EXPECT_EQ(restore_count(store, "resp_0", "late"), 0u);
  EXPECT_EQ(restore_count(store, "", "c0"), 0u);
  EXPECT_EQ(restore_count(store, "resp_1", "c1"), 1u);
  EXPECT_EQ(restore_count(store, "", "c512"), 1u);
  // "shared" was ambiguous while both answers were kept; now only the newest holds it.
  const CachedLookup found = store.lookup(std::nullopt, "", CallIdSet{"shared"});
  ASSERT_EQ(found.fallback_calls.call_order, std::vector<std::string>{"shared"});
  EXPECT_EQ(found.fallback_calls.item("shared")->at("call_id"), "shared");

  // Another 511 answers leave only resp_512 of the first ones, every key of the queues with it.
  for (int n = 513; n < 1024; ++n) {
    store.record_response("", history_answer(fmt::format("resp_{}", n), fmt::format("[{}]", numbered_call(n))));
  }
  EXPECT_EQ(store.size(), 512u);
  EXPECT_EQ(restore_count(store, "", "c511"), 0u);
  EXPECT_EQ(restore_count(store, "resp_512", "shared"), 1u);
}

// --- The stream recorder ---

// Serves `reads` from next(), or chunks from take_ready() as well when `ready` is set.
class HistoryFakeStream final : public BodyStream {
 public:
  HistoryFakeStream(std::vector<BodyRead> reads, bool ready) : reads_(reads.begin(), reads.end()), ready_(ready) {}
  boost::asio::awaitable<BodyRead> next() override {
    if (reads_.empty()) co_return BodyRead(std::nullopt);
    BodyRead read = std::move(reads_.front());
    reads_.pop_front();
    co_return read;
  }
  std::optional<std::string> take_ready() override {
    if (!ready_ || reads_.empty() || !reads_.front() || !*reads_.front()) return std::nullopt;
    std::string chunk = std::move(**reads_.front());
    reads_.pop_front();
    return chunk;
  }

 private:
  std::deque<BodyRead> reads_;
  bool ready_;
};

BodyRead chunk(std::string text) { return BodyRead(std::optional<std::string>(std::move(text))); }

// Everything the stream yields, failures as "<error:text>".
boost::asio::awaitable<std::string> drain(std::shared_ptr<BodyStream> stream) {
  std::string all;
  for (;;) {
    while (auto ready = stream->take_ready()) all += *ready;
    BodyRead read = co_await stream->next();
    if (!read) {
      all += "<error:" + read.error() + ">";
      continue;
    }
    if (!*read) co_return all;
    all += **read;
  }
}

json::value stream_call(std::string_view call_id) {
  return history_json(fmt::format(
      R"({{"type":"function_call","id":"fc_{0}","status":"completed","call_id":"{0}","name":"shell","arguments":"{{\"cmd\":\"échо {0}\"}}"}})",
      call_id));
}

// The events of one answer, each a frame of its own: a call finished before the answer's id is
// known, an item spread over two data lines, CR LF separators, blocks that are not JSON, "[DONE]",
// and an unfinished block at the end.
std::vector<std::string> history_fixture_frames() {
  json::value created = history_json(R"({"id":"resp_S","object":"response","status":"in_progress","output":[]})");
  json::value completed = history_json(R"({"id":"resp_S","object":"response","status":"completed","output":[]})");
  completed.as_object()["output"] = json::array{stream_call("e1"), stream_call("e2"), stream_call("e3")};
  const std::string e3 = history_text(stream_call("e3"));
  return {
      ": keep-alive\n\n",
      sse_events::output_item_done(0, stream_call("e1")),
      sse_events::response_created(created),
      sse_events::output_text_delta(1, "msg_1", "Hello, wörld"),
      "event: response.output_item.done\r\ndata: {\"type\":\"response.output_item.done\",\"output_index\":1,\r\n"
      "data: \"item\":" + history_text(stream_call("e2")) + "}\r\n\r\n",
      "data: not json at all\n\n",
      "data:{\"type\":\"response.output_item.done\",\"output_index\":2,\"item\":" + e3 + "}\n\r\n",
      // The type spelled with an escape.
      "data: {\"type\":\"response.output_item.d\\u006fne\",\"item\":" + history_text(stream_call("e5")) + "}\n\n",
      sse_events::response_completed(completed),
      "data: [DONE]\n\n",
      "data: {\"type\":\"response.output_item.done\",\"item\":" + history_text(stream_call("e4")) + "}",
  };
}

// What the store holds of resp_S: its recorded call ids, in order.
std::vector<std::string> recorded_calls(const CodexChatHistoryStore& store) {
  const CachedLookup found = store.lookup("resp_S", "scope-1", CallIdSet{});
  return found.previous_response ? found.previous_response->call_order : std::vector<std::string>{};
}

TEST(CodexChatHistoryStream, EachChunkIsRecordedBeforeItIsPassedOn) {
  testing::IoRunner io(1);
  const std::vector<std::string> frames = history_fixture_frames();
  std::vector<BodyRead> reads;
  for (const auto& frame : frames) reads.push_back(chunk(frame));
  reads.insert(reads.begin() + 3, BodyRead(std::unexpected(std::string("reset by peer"))));
  auto store = std::make_shared<CodexChatHistoryStore>();
  auto stream = record_responses_sse_stream(std::make_shared<HistoryFakeStream>(std::move(reads), false), store,
                                            "scope-1");
  // After each read: the answer's calls the cache holds.
  const std::vector<std::vector<std::string>> expected = {
      {},           {},           {},
      {},           {},           {"e2"},
      {"e2"},       {"e2", "e3"}, {"e2", "e3", "e5"},
      {"e2", "e3", "e5", "e1"}, {"e2", "e3", "e5", "e1"}, {"e2", "e3", "e5", "e1"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const BodyRead read = io.run(stream->next());
    if (i == 3) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "reset by peer");
    } else {
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ(**read, frames[i < 3 ? i : i - 1]);
    }
    EXPECT_EQ(recorded_calls(*store), expected[i]);
  }
  EXPECT_FALSE(io.run(stream->next()).value().has_value());
  EXPECT_EQ(store->size(), 1u);
}

TEST(CodexChatHistoryStream, EveryChunkingGivesTheSameBytesAndCache) {
  testing::IoRunner io(1);
  std::string whole;
  for (const auto& frame : history_fixture_frames()) whole += frame;
  const auto run = [&](std::vector<std::string> chunks, bool ready) {
    std::vector<BodyRead> reads;
    for (auto& c : chunks) reads.push_back(chunk(std::move(c)));
    auto store = std::make_shared<CodexChatHistoryStore>();
    const std::string passed = io.run(drain(record_responses_sse_stream(
        std::make_shared<HistoryFakeStream>(std::move(reads), ready), store, "scope-1")));
    EXPECT_EQ(passed, whole);
    const CachedLookup found = store->lookup("resp_S", "scope-1", CallIdSet{});
    std::string cached;
    if (found.previous_response) {
      for (const auto& id : found.previous_response->call_order) cached += history_text(*found.previous_response->item(id));
    }
    return cached;
  };
  const std::string reference = run({whole}, false);
  EXPECT_EQ(reference, history_text(stream_call("e2")) + history_text(stream_call("e3")) +
                           history_text(stream_call("e5")) + history_text(stream_call("e1")));
  for (std::size_t split = 0; split <= whole.size(); ++split) {
    SCOPED_TRACE(split);
    ASSERT_EQ(run({whole.substr(0, split), whole.substr(split)}, split % 2 == 1), reference);
  }
  std::vector<std::string> bytes;
  for (char c : whole) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes, false), reference);
  EXPECT_EQ(run(bytes, true), reference);
}

// --- Threads ---

TEST(CodexChatHistory, RecordingsAndLookupsFromSeveralThreads) {
  CodexChatHistoryStore store;
  constexpr int kThreads = 4;
  constexpr int kAnswers = 300;  // per thread: 1200 in all, so eviction runs throughout
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const std::string scope = fmt::format("session-{}", t);
    threads.emplace_back([&, t, scope] {
      for (int n = 0; n < kAnswers; ++n) {
        const std::string call_id = fmt::format("call_{}", n);  // the same ids in every scope
        store.record_response(scope, history_answer(fmt::format("resp_{}", n), fmt::format(
            R"([{{"type":"function_call","call_id":"{}","name":"f","arguments":"{{\"scope\":{}}}"}}])", call_id, t)));
      }
    });
    threads.emplace_back([&, t, scope] {
      for (int n = 0; n < kAnswers; ++n) {
        json::value body = history_json(fmt::format(
            R"({{"previous_response_id":"resp_{0}","input":[{{"type":"function_call_output","call_id":"call_{0}"}}]}})",
            n));
        if (store.enrich_request(body, scope) == 0) continue;  // not recorded yet, or evicted already
        const json::value& arguments = body.at("input").at(0).at("arguments");
        if (arguments != json::value(fmt::format(R"({{"scope":{}}})", t))) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(store.size(), CodexChatHistoryStore::kMaxResponses);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_chat_history
