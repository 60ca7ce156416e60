// The Claude-side Gemini request translation and its shadow store, without the network.
//
//   build/<release dir>/bench/claude_gemini_bench
//
//   - AnthropicToGemini400KB/0 and /64: the ~400 KB request of bench/anthropic_request.h (long
//     system prompt, ~300 messages with tool_use and tool_result blocks, 20 tools), as a Gemini 3
//     request, with no recorded turns and with a 64-turn session replayed. Each tool result here
//     answers the call of the message before it (the shared body numbers them apart, which Gemini
//     cannot name). Every iteration translates a fresh copy of the body; the copy and the
//     destruction of the previous result are not timed.
//   - GetSession64: get_session of a 64-turn session in a store of 200 sessions; also from 8
//     threads at once (each reading a session of its own).
//   - RecordTurn200: record_assistant_turn into a store holding 200 full sessions (each thread
//     cycles through its own 25), the session at its 64-turn limit so every recording also drops
//     a turn; building the one-call turn it records is timed with it.
//   - GeminiSchema20Tools: the 20 tool schemas of the body through build_gemini_function_declaration,
//     on fresh copies (the copies, and dropping the previous declarations, not timed).
//   - GeminiStream200Chunks: a Gemini event stream of 200 incremental text chunks (the last with a
//     call, the finish reason and usage) through the stream converter, fed whole, the shadow store
//     recording its turn.
//   - GeminiToAnthropic400KB: a ~400 KB whole answer (100 text parts of 4 KB, 20 calls without ids
//     whose arguments are repaired) to an Anthropic message, the turn recorded; parsing the body is
//     not timed.
//   - ClaudeThroughGemini: Claude Code's Messages requests through the proxy server (production
//     route handlers, a temporary home whose current Claude provider has the API format
//     "gemini_native") to a loopback Gemini upstream, beside a direct client that sends the bytes
//     the proxy sent (captured once) to the same upstream, as bench/claude_chat_bench does for the
//     Chat path: 1 KB and ~400 KB requests, answered whole (one generateContent body of 200 words)
//     and streamed (200 text chunks, then the finish reason and the usage, in three writes).
//     Printed: direct and proxied p50, the added p50, the added CPU per request and, streamed, the
//     added p50 of the first body byte. Every whole answer must carry the upstream's text and
//     usage, every streamed one the text in its deltas, one "message_delta" with the usage exactly
//     and "message_stop" last; the run stops with an error at the first that does not.
// Logging is set to errors only, so console output is not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench/anthropic_request.h"
#include "bench/app_proxy_bench.h"
#include "bench/loopback_bench.h"
#include "engine/core/provider.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_gemini/schema.h"
#include "engine/proxy/claude_gemini/shadow.h"
#include "engine/proxy/providers/install.h"
#include "engine/proxy/claude_gemini/stream.h"
#include "engine/proxy/claude_gemini/request.h"

namespace {

namespace bj = boost::json;
using vevodaz::proxy::providers::GeminiShadowStore;
using vevodaz::proxy::providers::GeminiToolCallMeta;
namespace gemini_schema = vevodaz::proxy::providers::gemini_schema;
namespace transform_gemini = vevodaz::proxy::providers::transform_gemini;

void quiet() { spdlog::set_level(spdlog::level::err); }

// The shared body with each tool result answering the call of the message before it (Gemini
// names a result by its call's function).
bj::object with_answered_results(bj::object request) {
  bj::array& messages = request["messages"].as_array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bj::object& message = messages[i].as_object();
    if (message["role"] != "user") continue;
    bj::object& result = message["content"].as_array()[0].as_object();
    if (i == 0) {
      message["content"] = result["content"];
      continue;
    }
    result["tool_use_id"] = messages[i - 1].as_object()["content"].as_array()[1].as_object()["id"];
  }
  return request;
}

// The shared body as a Gemini 3 request.
bj::value gemini_request() {
  bj::object request = with_answered_results(vevodaz::bench::anthropic_request());
  request["model"] = "gemini-3-pro-preview";
  return request;
}

// The recorded turn of one assistant message: its text and its call, each with a signature.
bj::value recorded_content(const bj::object& assistant) {
  const bj::array& blocks = assistant.at("content").as_array();
  const bj::object& call = blocks[1].as_object();
  return bj::object{{"role", "model"},
                    {"parts", bj::array{bj::object{{"text", blocks[0].at("text")}, {"thoughtSignature", "CiQB-text"}},
                                        bj::object{{"functionCall", bj::object{{"name", call.at("name")},
                                                                               {"args", call.at("input")},
                                                                               {"id", call.at("id")}}},
                                                   {"thoughtSignature", "CiQB-call-signature-0123456789"}}}}};
}

std::vector<GeminiToolCallMeta> recorded_calls(const bj::object& assistant) {
  const bj::object& call = assistant.at("content").as_array()[1].as_object();
  std::vector<GeminiToolCallMeta> calls;
  calls.emplace_back(std::string(call.at("id").as_string()), call.at("name").as_string(), call.at("input"),
                     "CiQB-call-signature-0123456789");
  return calls;
}

void BM_AnthropicToGemini400KB(benchmark::State& state) {
  quiet();
  const bj::value base = gemini_request();
  GeminiShadowStore store;
  const int turns = static_cast<int>(state.range(0));
  const bj::array& messages = base.at("messages").as_array();
  // The last `turns` assistant messages, oldest first.
  std::vector<const bj::object*> assistants;
  for (const bj::value& message : messages) {
    if (message.at("role") == "assistant") assistants.push_back(&message.as_object());
  }
  for (std::size_t i = assistants.size() - static_cast<std::size_t>(turns); i < assistants.size(); ++i) {
    store.record_assistant_turn("prov", "session", recorded_content(*assistants[i]), recorded_calls(*assistants[i]));
  }
  bj::value out;
  for (auto _ : state) {
    state.PauseTiming();
    out = bj::value();
    bj::value body = base;
    state.ResumeTiming();
    auto translated = transform_gemini::anthropic_to_gemini_with_shadow(std::move(body), &store, "prov", "session");
    if (!translated) {
      state.SkipWithError("translation failed");
      break;
    }
    out = std::move(*translated);
  }
  benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_AnthropicToGemini400KB)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond);

// A store of 200 sessions of 64 one-call turns each ("s0" ... "s199").
std::shared_ptr<GeminiShadowStore> full_store() {
  auto store = std::make_shared<GeminiShadowStore>();
  for (int s = 0; s < 200; ++s) {
    for (int t = 0; t < 64; ++t) {
      std::vector<GeminiToolCallMeta> calls;
      calls.emplace_back("call_" + std::to_string(t), "Read", bj::object{{"file_path", "/src/a.cc"}}, "sig");
      store->record_assistant_turn("prov", "s" + std::to_string(s),
                                   bj::object{{"parts", bj::array{bj::object{{"text", "turn"}}}}}, std::move(calls));
    }
  }
  return store;
}

std::shared_ptr<GeminiShadowStore>& shared_store() {
  static std::shared_ptr<GeminiShadowStore> store = full_store();
  return store;
}

void BM_GetSession64(benchmark::State& state) {
  quiet();
  GeminiShadowStore& store = *shared_store();
  const std::string session = "s" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto snapshot = store.get_session("prov", session);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_GetSession64)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordTurn200(benchmark::State& state) {
  quiet();
  GeminiShadowStore& store = *shared_store();
  int next = 0;
  std::vector<std::string> sessions;
  for (int s = 0; s < 25; ++s) sessions.push_back("s" + std::to_string(state.thread_index() * 25 + s));
  for (auto _ : state) {
    std::vector<GeminiToolCallMeta> calls;
    calls.emplace_back(std::string("call_x"), "Read", bj::object{{"file_path", "/src/b.cc"}}, "sig");
    auto snapshot = store.record_assistant_turn(
        "prov", sessions[static_cast<std::size_t>(next++ % 25)],
        bj::object{{"parts", bj::array{bj::object{{"functionCall", bj::object{{"name", "Read"}}}}}}}, std::move(calls));
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["sessions"] = benchmark::Counter(static_cast<double>(store.session_count()),
                                                  benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RecordTurn200)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_GeminiSchema20Tools(benchmark::State& state) {
  quiet();
  const bj::value base = gemini_request();
  const bj::array& tools = base.at("tools").as_array();
  std::vector<bj::object> declarations;
  declarations.reserve(tools.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<bj::value> schemas;
    schemas.reserve(tools.size());
    for (const bj::value& tool : tools) schemas.push_back(tool.at("input_schema"));
    declarations.clear();
    state.ResumeTiming();
    for (std::size_t i = 0; i < tools.size(); ++i) {
      declarations.push_back(gemini_schema::build_gemini_function_declaration(
          tools[i].at("name").as_string(), tools[i].at("description").as_string(), std::move(schemas[i])));
    }
  }
  benchmark::DoNotOptimize(declarations);
}
BENCHMARK(BM_GeminiSchema20Tools)->Unit(benchmark::kMicrosecond);

std::string gemini_stream_200() {
  std::string out;
  for (int i = 0; i < 199; ++i) {
    out += R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"word )" + std::to_string(i) +
           R"( and some more text of a usual chunk"}]}}],"responseId":"r","modelVersion":"gemini-2.5-pro"})" "\r\n\r\n";
  }
  out += R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"Read","args":{"file_path":"/a"}},)"
         R"("thoughtSignature":"sig"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":100,"totalTokenCount":900}})"
         "\r\n\r\n";
  return out;
}

void BM_GeminiStream200Chunks(benchmark::State& state) {
  quiet();
  const std::string stream = gemini_stream_200();
  auto store = std::make_shared<GeminiShadowStore>();
  namespace sg = vevodaz::proxy::providers::streaming_gemini;
  std::size_t frames = 0;
  for (auto _ : state) {
    sg::GeminiToAnthropicConverter converter(store, std::string("p"), std::string("s"), std::nullopt);
    frames += converter.feed(stream).size();
    frames += converter.finish().size();
  }
  benchmark::DoNotOptimize(frames);
}
BENCHMARK(BM_GeminiStream200Chunks)->Unit(benchmark::kMillisecond);

bj::value gemini_answer_400kb() {
  bj::array parts;
  const std::string text(4000, 'x');
  for (int i = 0; i < 100; ++i) parts.push_back(bj::object{{"text", text}});
  for (int i = 0; i < 20; ++i) {
    parts.push_back(bj::object{{"functionCall", bj::object{{"name", "Read"}, {"args", bj::object{{"path", "/a"}}}}},
                               {"thoughtSignature", "sig"}});
  }
  bj::object candidate{{"content", bj::object{{"role", "model"}, {"parts", std::move(parts)}}}, {"finishReason", "STOP"}};
  return bj::object{{"candidates", bj::array{std::move(candidate)}},
                    {"usageMetadata", bj::object{{"promptTokenCount", 10}, {"totalTokenCount", 20}}}};
}

void BM_GeminiToAnthropic400KB(benchmark::State& state) {
  quiet();
  const bj::value body = gemini_answer_400kb();
  vevodaz::proxy::providers::transform::ToolSchemaHints hints;
  hints["Read"] = {{"file_path"}, {"file_path"}};
  GeminiShadowStore store;
  for (auto _ : state) {
    auto message = transform_gemini::gemini_to_anthropic_with_shadow_and_hints(body, &store, "p", "s", &hints);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_GeminiToAnthropic400KB)->Unit(benchmark::kMillisecond);

// ---- through the server ------------------------------------------------------------------------

namespace asio = boost::asio;
using vevodaz::bench::Exchange;

constexpr int kWords = 200;
// The upstream's usage and what every Anthropic answer must carry for it.
constexpr std::string_view kUsageMetadata =
    R"({"promptTokenCount":1500,"cachedContentTokenCount":300,"candidatesTokenCount":200,"totalTokenCount":1700})";
constexpr std::int64_t kInputTokens = 1200;
constexpr std::int64_t kOutputTokens = 200;
constexpr std::int64_t kCacheReadTokens = 300;

std::string word(int i) { return fmt::format("word{} ", i); }

std::string all_words() {
  std::string text;
  for (int i = 0; i < kWords; ++i) text += word(i);
  return text;
}

std::string gemini_chunk(std::string_view text) {
  return fmt::format(R"(data: {{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"{}"}}]}}}}],)"
                     R"("responseId":"resp-bench","modelVersion":"gemini-2.5-pro"}})"
                     "\r\n\r\n",
                     text);
}

std::string gemini_whole_answer() {
  return fmt::format(R"({{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"{}"}}]}},"finishReason":"STOP"}}],)"
                     R"("usageMetadata":{},"responseId":"resp-bench","modelVersion":"gemini-2.5-pro"}})",
                     all_words(), kUsageMetadata);
}

// The event stream in three writes: the first chunk at once, the other words, then the end.
std::vector<std::string> gemini_streamed_answer() {
  std::vector<std::string> parts(3);
  parts[0] = gemini_chunk(word(0));
  for (int i = 1; i < kWords; ++i) parts[1] += gemini_chunk(word(i));
  parts[2] = fmt::format(R"(data: {{"candidates":[{{"content":{{"role":"model","parts":[{{"text":""}}]}},)"
                         R"("finishReason":"STOP"}}],"usageMetadata":{},"responseId":"resp-bench",)"
                         R"("modelVersion":"gemini-2.5-pro"}})"
                         "\r\n\r\n",
                         kUsageMetadata);
  return parts;
}

bool usage_is_exact(const bj::value& usage) {
  const bj::object* o = usage.if_object();
  if (o == nullptr) return false;
  auto count = [&](std::string_view key) -> std::int64_t {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr) return -1;
    if (v->is_int64()) return v->get_int64();
    return v->is_uint64() ? static_cast<std::int64_t>(v->get_uint64()) : -1;
  };
  return count("input_tokens") == kInputTokens && count("output_tokens") == kOutputTokens &&
         count("cache_read_input_tokens") == kCacheReadTokens;
}

// Whole: an Anthropic message with the upstream's text and usage. Streamed: the text in the
// deltas, exactly one "message_delta", carrying the usage exactly, and "message_stop" last.
bool answer_is_right(const Exchange& e, bool stream) {
  if (e.status != 200) return false;
  if (!stream) {
    auto v = vevodaz::formats::json::parse(e.body);
    if (!v || !v->is_object()) return false;
    const bj::object& o = v->get_object();
    const bj::value* usage = o.if_contains("usage");
    const bj::value* content = o.if_contains("content");
    if (usage == nullptr || !usage_is_exact(*usage) || content == nullptr || !content->is_array() ||
        content->get_array().size() != 1 || !content->get_array()[0].is_object()) {
      return false;
    }
    const bj::value* text = content->get_array()[0].get_object().if_contains("text");
    return text != nullptr && text->is_string() && text->get_string() == all_words();
  }
  int message_deltas = 0;
  int exact = 0;
  std::string text;
  std::string last_type;
  std::size_t pos = 0;
  while ((pos = e.body.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = e.body.find('\n', pos);
    auto v = vevodaz::formats::json::parse(std::string_view(e.body).substr(pos + 6, end - pos - 6));
    pos = end;
    if (!v || !v->is_object()) return false;
    const bj::object& o = v->get_object();
    const bj::value* type = o.if_contains("type");
    if (type == nullptr || !type->is_string()) return false;
    last_type = std::string(type->get_string());
    if (last_type == "message_delta") {
      ++message_deltas;
      if (const bj::value* usage = o.if_contains("usage"); usage != nullptr && usage_is_exact(*usage)) ++exact;
    } else if (last_type == "content_block_delta") {
      const bj::value* t = o.at("delta").get_object().if_contains("text");
      if (t != nullptr && t->is_string()) text += t->get_string();
    }
  }
  return message_deltas == 1 && exact == 1 && text == all_words() && last_type == "message_stop";
}

// The ~400 KB body ending with the user's turn, and a 1 KB turn.
bj::object large_request() {
  bj::object req = with_answered_results(vevodaz::bench::anthropic_request(/*stream=*/false));
  req["messages"].as_array().push_back(bj::object{{"role", "user"}, {"content", "Go on."}});
  return req;
}

bj::object small_request() {
  bj::object req;
  req["model"] = "claude-sonnet-4-5";
  req["max_tokens"] = 1024;
  req["messages"] = bj::array{bj::object{{"role", "user"}, {"content", std::string(1024 - 110, 'x')}}};
  return req;
}

std::string request_text(bj::object req, bool stream) {
  if (stream) req["stream"] = true;
  return vevodaz::formats::json::write_compact(bj::value(std::move(req))).value();
}

void BM_ClaudeThroughGemini(benchmark::State& state) {
  quiet();
  vevodaz::bench::BenchHome home("vevodaz-claude-gemini");
  vevodaz::bench::Pool upstream_pool(2);
  vevodaz::bench::CannedUpstream upstream(upstream_pool.io(), ":generateContent", gemini_whole_answer(),
                                          gemini_streamed_answer(), ":streamGenerateContent?alt=sse");

  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  vevodaz::Provider provider;
  provider.id = "bench-gemini";
  provider.name = "Bench Gemini";
  provider.settings_config = bj::object{{"env", bj::object{{"ANTHROPIC_BASE_URL", upstream.base() + "/v1beta"},
                                                           {"ANTHROPIC_AUTH_TOKEN", "sk-bench-gemini-0123456789"},
                                                           {"ANTHROPIC_MODEL", "gemini-2.5-pro"}}}};
  provider.meta.emplace();
  provider.meta->api_format = "gemini_native";
  if (!vevodaz::bench::store_current_provider(**db, vevodaz::AppType::Claude, provider)) {
    return state.SkipWithError("the provider could not be stored");
  }
  vevodaz::proxy::providers::install_forwarder_seams();

  vevodaz::bench::AppProxy proxy(*db);
  const auto port = proxy.start();
  if (!port) return state.SkipWithError(port.error().c_str());

  vevodaz::bench::Pool client_pool(2);
  const std::string messages = "/v1/messages";
  const std::string no_authorization;
  std::vector<std::string> lines;
  int wrong_answers = 0;
  for (auto _ : state) {
    for (bool large : {false, true}) {
      for (bool stream : {false, true}) {
        const std::string body = request_text(large ? large_request() : small_request(), stream);
        const std::size_t kb = (body.size() + 512) / 1024;
        const std::string what = fmt::format("{:>4} KB {}", kb, stream ? "streamed" : "whole");
        // One request through the proxy shows what it sends upstream.
        upstream.capture = true;
        vevodaz::bench::Connection probe(*port);
        Exchange first =
            asio::co_spawn(client_pool.io(), probe.post(messages, body, no_authorization), asio::use_future).get();
        upstream.capture = false;
        if (!answer_is_right(first, stream)) {
          fmt::print("{}: the proxy answered {} with:\n{}\n", what, first.status, first.body.substr(0, 2000));
          return state.SkipWithError("the proxied answer is wrong");
        }
        const vevodaz::bench::CannedUpstream::Seen sent = upstream.seen(stream);
        const int runs = large ? 60 : 400;
        const vevodaz::bench::Sequential direct = vevodaz::bench::run_sequential(
            client_pool.io(), upstream.port(), sent.target, sent.body, sent.authorization, runs,
            [](const Exchange& e) { return e.status == 200; });
        const vevodaz::bench::Sequential proxied = vevodaz::bench::run_sequential(
            client_pool.io(), *port, messages, body, no_authorization, runs,
            [stream](const Exchange& e) { return answer_is_right(e, stream); });
        wrong_answers += proxied.wrong + direct.wrong;
        if (wrong_answers != 0) return state.SkipWithError("an answer lacked the upstream's text or exact usage");
        const std::string key = fmt::format("{}k_{}_", kb, stream ? "stream" : "whole");
        state.counters[key + "added_p50_us"] = proxied.total_p50 - direct.total_p50;
        state.counters[key + "cpu_ms_per_req"] = proxied.cpu_ms_per_request - direct.cpu_ms_per_request;
        if (stream) state.counters[key + "added_first_byte_us"] = proxied.first_p50 - direct.first_p50;
        lines.push_back(fmt::format(
            "{:<16} request {:>7} B, upstream body {:>7} B: direct p50 {:>8.1f} us, proxied p50 {:>8.1f} us, added "
            "{:>7.1f} us; CPU added {:>6.3f} ms/request{}",
            what, body.size(), sent.body.size(), direct.total_p50, proxied.total_p50,
            proxied.total_p50 - direct.total_p50, proxied.cpu_ms_per_request - direct.cpu_ms_per_request,
            stream ? fmt::format("; first byte added {:>7.1f} us", proxied.first_p50 - direct.first_p50)
                   : std::string()));
      }
    }
  }
  state.counters["wrong_answers"] = wrong_answers;
  lines.push_back(fmt::format("answers without the upstream's text or exact usage, or not 200: {}", wrong_answers));
  proxy.stop();
  for (const auto& l : lines) fmt::print("{}\n", l);
}

BENCHMARK(BM_ClaudeThroughGemini)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
