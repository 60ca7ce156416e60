// Claude requests bound for OpenAI Responses upstreams: the request translation, the tool-result
// media pass and the reasoning bridge.
//
//   build/release/bench/claude_responses_bench
//
// Reported (microseconds per call):
//   - RequestToResponses/400KB and RequestToResponses/1KB: `anthropic_to_responses` of
//     bench/anthropic_request.h's request and of a 1 KB one (system, three messages, one tool),
//     the body taken over as the dispatcher hands it (its copy per run not counted);
//   - ToolResultMedia/150: the media pass (`alternate_image_tool_result_to_responses`) over the 150
//     tool results of the 400 KB request;
//   - ReasoningBridge/64KB: one reasoning item with 64 KB of encrypted content encoded into a
//     thinking signature and decoded back;
//   - ResponsesAnswer/400KB: `responses_to_anthropic_with_web_search_options` of a 400 KB answer
//     (40 items, 300 url citations, 10 hosted searches, max_uses 5), its copy per run not counted;
//   - UrlCitations/50KB: `text_with_url_citations` of a 50 KB text with 200 citations;
//   - ContextScan/<kind>/<bytes>: `scan_markdown_link_context` of 1 MB and 2 MB texts built to
//     defeat it (unclosed "](", unmatched backtick runs of rising length, unpaired "[", reference
//     definitions and uses): twice the text should take about twice the time;
//   - ResponsesStream/PerEvent/5000: a streamed answer of 5,000 pre-parsed events (500 reasoning
//     deltas, text deltas of 16 to 64 bytes over three parts, a function call of 1,000 argument
//     deltas, their done events and finished items) through a fresh `ResponsesToAnthropicState`,
//     frames written and taken out after each event; "s_per_event" is the figure to watch;
//   - ResponsesStream/Flatness/50000/kind:{0,1,2,3}: the first and the last 1,000 deltas of a
//     50,000-event answer of one text part, one function call, one reasoning item or one text part
//     held behind a hosted search:
//     "last_over_first" stays near 1 when nothing per event grows with the answer;
//   - ResponsesStream/MissingSuffix/1MB: the missing tail of a 1 MB terminal text after 10,000
//     deltas of its part;
//   - ClaudeThroughResponses: a 30 KB whole Responses answer through the proxy server (production
//     route handlers, a temporary home whose Claude provider has the API format "openai_responses")
//     against a direct client of the same loopback upstream: the added p50 in microseconds;
//   - StreamDriver/5000: the Responses stream converter alone over a 5,000-event stream fed in
//     1 KB reads ("s_per_event");
//   - WholeBodyReplay/1MB: a 1 MB whole Responses body sent to a stream request, held and replayed
//     as Anthropic events by the same converter (64 KB reads);
//   - WebSearchStream/3x50/2000: the stream converter over 3 hosted searches of 50 results each,
//     2,000 held text deltas (200 KB) and 300 url citations, fed in 1 KB reads (milliseconds);
//   - ResponsesStream/TerminalReconcile/1MB: the finished 1 MB message item (300 citations) of a
//     part held behind a search and half released at a second search, reconciled with what went out;
//   - WebSearchOrder/Drain/10000: 10,000 frames held behind a search, drained when its result
//     block passes;
//   - ClaudeStreamsThroughResponses: 1 KB and ~400 KB Claude requests (bench/anthropic_request.h)
//     through the server beside a direct client sending the captured upstream bytes, answered
//     streamed (200 text deltas, then the terminal response) and whole: added p50 of the first body
//     byte and of the last; every answer's usage must be the upstream's exactly (the count of those
//     that are not is printed and must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <spdlog/spdlog.h>

#include "bench/anthropic_request.h"
#include "bench/app_proxy_bench.h"
#include "bench/loopback_bench.h"
#include "engine/core/provider.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/providers/install.h"
#include "engine/proxy/claude_responses/markdown_link_context.h"
#include "engine/proxy/claude_responses/url_citations.h"
#include "engine/proxy/sse.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "engine/proxy/claude_responses/stream_driver.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/claude_responses/input.h"

namespace {

namespace bj = boost::json;
namespace tr = vevodaz::proxy::providers::transform_responses;
namespace rb = vevodaz::proxy::providers::reasoning_bridge;
namespace srs = vevodaz::proxy::providers::streaming_responses;

// Builds the request for the 1 KB row. The server benchmark also sends it, overwriting "stream"
// first because the value here is fixed at true. The history is one complete tool round: a
// question, the assistant's call and the user's result. The translation therefore meets a plain
// string content, a tool call and a tool result, along with a system block and a tool schema.
bj::value small_request() {
  bj::object req;
  req["model"] = "gpt-5.1-codex";
  req["max_tokens"] = 4096;
  req["stream"] = true;
  req["system"] = bj::array{bj::object{{"type", "text"}, {"text", vevodaz::bench::paragraph(1, 2)}}};
  req["tools"] = bj::array{bj::object{
      {"name", "Read"},
      {"description", "Read a file."},
      {"input_schema", bj::object{{"type", "object"},
                                  {"properties", bj::object{{"file_path", bj::object{{"type", "string"}}}}},
                                  {"required", bj::array{"file_path"}}}}}};
  // "toolu_1" appears in both the tool_use and the tool_result block, and the called name is the
  // one declared in "tools". Keep the two ids equal when editing, or the result answers no call in
  // the history.
  req["messages"] = bj::array{
      bj::object{{"role", "user"}, {"content", "Read the config file and summarise it."}},
      bj::object{{"role", "assistant"},
                 {"content", bj::array{bj::object{{"type", "tool_use"},
                                                  {"id", "toolu_1"},
                                                  {"name", "Read"},
                                                  {"input", bj::object{{"file_path", "/src/config.toml"}}}}}}},
      bj::object{{"role", "user"},
                 {"content", bj::array{bj::object{{"type", "tool_result"},
                                                  {"tool_use_id", "toolu_1"},
                                                  {"content", vevodaz::bench::paragraph(3, 2)}}}}}};
  return req;
}

// Shared loop of the two request benchmarks. `request` stays untouched across iterations, because
// `anthropic_to_responses` takes its argument by move and each run needs a full body of its own.
void translate(benchmark::State& state, const bj::value& request) {
  std::size_t items = 0;
  for (auto _ : state) {
    // The deep copy exists only because the benchmark repeats the call. Timed, it would add the
    // cost of duplicating the whole JSON tree, which for the large request is work of the same
    // order as the translation.
    state.PauseTiming();
    bj::value body = request;
    state.ResumeTiming();
    auto out = tr::anthropic_to_responses(std::move(body), std::string("session"), false, false);
    benchmark::DoNotOptimize(out);
    // A failed translation shows up as an "input_items" of 0 rather than as an error, so that
    // counter tells whether the times belong to real output.
    items = out ? out->at("input").as_array().size() : 0;
    state.PauseTiming();
    // Dropping the result here keeps its destructor out of the figure. Left to the end of the loop
    // body, the tree would be freed after the clock had been started again.
    out = {};  // freed outside the timing
    state.ResumeTiming();
  }
  state.counters["input_items"] = static_cast<double>(items);
  // Serialised once after the loop, so the size is that of the compact JSON of the incoming
  // request, not of the translated one.
  state.counters["body_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(request).value().size());
}

void BM_RequestToResponses400KB(benchmark::State& state) {
  // Google Benchmark may call this function several times while it looks for a suitable iteration
  // count. The static keeps the large request from being rebuilt at each call.
  static const bj::value request(vevodaz::bench::anthropic_request());
  translate(state, request);
}
BENCHMARK(BM_RequestToResponses400KB)->Name("RequestToResponses/400KB")->Unit(benchmark::kMicrosecond);

void BM_RequestToResponses1KB(benchmark::State& state) {
  static const bj::value request = small_request();
  translate(state, request);
}
BENCHMARK(BM_RequestToResponses1KB)->Name("RequestToResponses/1KB")->Unit(benchmark::kMicrosecond);

// Collects the tool results once and then times only the media pass over them. The pass receives
// each content by const reference, so no copies are needed between runs.
void BM_ToolResultMedia(benchmark::State& state) {
  static const bj::object request = vevodaz::bench::anthropic_request();
  // The pointers lead into the static `request`, which is const and outlives every run, so they
  // stay valid for as long as the vector is used.
  std::vector<const bj::value*> results;
  for (const bj::value& message : request.at("messages").as_array()) {
    const bj::value& content = message.at("content");
    // Requires each message of the generated request to hold an array as its content. A plain
    // string, as in the first message of `small_request`, would make `as_array` fail here.
    for (const bj::value& block : content.as_array()) {
      if (block.at("type") == "tool_result") results.push_back(&block.at("content"));
    }
  }
  std::size_t with_media = 0;
  for (auto _ : state) {
    // Reset in every iteration so that the counter gives the matches of one pass. Without the
    // reset it would grow with the number of iterations the library chose.
    with_media = 0;
    for (const bj::value* content : results) {
      auto parts = tr::alternate_image_tool_result_to_responses(*content);
      // An empty optional means the pass gave no replacement parts for this result. "with_media"
      // next to "tool_results" shows how many of the inputs took the longer path.
      with_media += parts.has_value() ? 1 : 0;
      benchmark::DoNotOptimize(parts);
    }
  }
  state.counters["tool_results"] = static_cast<double>(results.size());
  state.counters["with_media"] = static_cast<double>(with_media);
}
BENCHMARK(BM_ToolResultMedia)->Name("ToolResultMedia/150")->Unit(benchmark::kMicrosecond);

// Measures the round trip as one figure: the item is encoded into a signature and that same
// signature is decoded at once, so a change in either direction moves the number.
void BM_ReasoningBridge(benchmark::State& state) {
  std::string encrypted;
  // The appended number changes at every step (0, 7919, 15838 and so on), so the content is not
  // one short block repeated. The loop stops at the first length of 64 KB or more, and the resize
  // below cuts it to exactly 65,536 bytes.
  for (int i = 0; encrypted.size() < 64 * 1024; ++i) encrypted += "gAAAAABo" + std::to_string(i * 7919);
  encrypted.resize(64 * 1024);
  const bj::value item = bj::object{
      {"type", "reasoning"},
      {"id", "rs_0123456789"},
      {"summary", bj::array{bj::object{{"type", "summary_text"}, {"text", vevodaz::bench::paragraph(5, 3)}}}},
      {"encrypted_content", encrypted},
      {"status", "completed"}};
  for (auto _ : state) {
    auto signature = rb::encode_openai_reasoning_item(item);
    auto back = rb::decode_openai_reasoning_item(*signature);
    benchmark::DoNotOptimize(back);
    // Checks only that decoding gave a value. The decoded item is not compared with the original,
    // so a change that loses fields would go unnoticed here.
    if (!back) state.SkipWithError("the signature did not decode");
  }
}
BENCHMARK(BM_ReasoningBridge)->Name("ReasoningBridge/64KB")->Unit(benchmark::kMicrosecond);

// ---- Responses answers ----

// A text of `bytes` bytes in words, with `citations` url citations over single words.
std::pair<std::string, bj::array> cited_text(std::size_t bytes, int citations, int url_base) {
  // Word positions are recorded while the text grows, which makes each citation cover exactly one
  // word as a half-open range. The text is plain ASCII, so offsets in bytes and in characters
  // agree. `citations` must be above zero because it divides the word count below.
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> words;
  // The check comes before each word, so the text ends at or slightly above `bytes`, never below
  // it, and no word is cut in half.
  for (int i = 0; text.size() < bytes; ++i) {
    const std::string word = fmt::format("word{}", i);
    words.emplace_back(text.size(), text.size() + word.size());
    text += word;
    text += (i % 20 == 19) ? ".\n" : " ";
  }
  bj::array annotations;
  // Spreads the citations evenly over the text. For 50 KB and 200 citations there are 5,781 words,
  // so the step is 28 and the last citation takes word 199 * 28 = 5,572, still inside the list.
  // With fewer words than citations the step would be 0 and every citation would fall on the first
  // word.
  const std::size_t step = words.size() / static_cast<std::size_t>(citations);
  for (int k = 0; k < citations; ++k) {
    const auto [s, e] = words[static_cast<std::size_t>(k) * step];
    // The page number is `k`, so no two citations of one text share a URL, though the host repeats
    // after 50. Callers pass a different `url_base` per message, which keeps URLs distinct between
    // messages too: equal pages then have different hosts.
    annotations.push_back(bj::object{{"type", "url_citation"},
                                     {"url", fmt::format("https://site{}.test/page/{}", url_base + k % 50, k)},
                                     {"title", fmt::format("Page {}", k)},
                                     {"start_index", s},
                                     {"end_index", e}});
  }
  return {text, annotations};
}

// Mixes hosted searches and cited messages into one finished answer. `total_bytes` counts the
// message text only and is divided among the messages, so the serialised body comes out larger
// once annotations and JSON structure are added. `messages` must be at least 1 for a text to be
// produced.
bj::value responses_answer(std::size_t total_bytes, int messages, int citations_per_message, int searches) {
  bj::array output;
  const int items = messages + searches;
  int search = 0;
  int message = 0;
  for (int i = 0; i < items; ++i) {
    // Every fourth position takes a search while searches remain, and searches left over when the
    // messages run out fill the end. With 30 messages and 10 searches the searches land on
    // positions 0, 4, 8 up to 36. With 3 messages and 1 search the search comes first, followed by
    // the three messages.
    if (search < searches && (i % 4 == 0 || message >= messages)) {
      output.push_back(bj::object{
          {"type", "web_search_call"},
          {"id", fmt::format("ws_{}", search)},
          {"status", "completed"},
          {"action", bj::object{{"type", "search"},
                                {"query", fmt::format("query {}", search)},
                                {"sources", bj::array{bj::object{{"type", "url"},
                                                                  {"url", fmt::format("https://site{}.test/", search)}}}}}}});
      ++search;
      continue;
    }
    // The running message number serves as the URL base, so each message cites its own set of
    // pages. At 400 KB over 30 messages each text is asked for 13,653 bytes.
    auto [text, annotations] = cited_text(total_bytes / static_cast<std::size_t>(messages), citations_per_message, message);
    output.push_back(bj::object{
        {"type", "message"},
        {"role", "assistant"},
        {"content", bj::array{bj::object{{"type", "output_text"}, {"text", text}, {"annotations", annotations}}}}});
    ++message;
  }
  // These usage numbers match those in the terminal event of `responses_event_stream`, so one
  // expected usage can check whole and streamed answers alike. Change them in both places and in
  // `kExactUsage` together.
  return bj::object{{"id", "resp_bench"},
                    {"model", "gpt-bench"},
                    {"status", "completed"},
                    {"output", std::move(output)},
                    {"usage", bj::object{{"input_tokens", 1500},
                                         {"output_tokens", 200},
                                         {"input_tokens_details", bj::object{{"cached_tokens", 300}}}}}};
}

void BM_ResponsesAnswer(benchmark::State& state) {
  // Ten searches against a limit of 5 make the conversion deal with searches beyond the limit as
  // well as with those inside it.
  static const bj::value answer = responses_answer(400 * 1024, 30, 10, 10);
  std::size_t blocks = 0;
  for (auto _ : state) {
    // As in `translate`, the copy and the later release of the result are left out of the timing,
    // because the conversion consumes the body it is given.
    state.PauseTiming();
    bj::value body = answer;
    state.ResumeTiming();
    auto message = tr::responses_to_anthropic_with_web_search_options(std::move(body), std::nullopt, 5);
    benchmark::DoNotOptimize(message);
    if (!message) state.SkipWithError("the conversion failed");
    blocks = message ? message->at("content").as_array().size() : 0;
    state.PauseTiming();
    message = {};
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["body_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(answer).value().size());
}
BENCHMARK(BM_ResponsesAnswer)->Name("ResponsesAnswer/400KB")->Unit(benchmark::kMicrosecond);

void BM_UrlCitations(benchmark::State& state) {
  // Text and annotations come from one call and must stay a pair, since the offsets are valid only
  // for this text. Both are passed without being consumed, so this loop needs no paused copy.
  static const auto cited = cited_text(50 * 1024, 200, 0);
  const auto& annotations = cited.second;
  std::size_t out = 0;
  for (auto _ : state) {
    // The span lets the function read the annotations in place, so the figure holds no cost for
    // copying 200 JSON objects.
    auto text = vevodaz::proxy::providers::url_citations::text_with_url_citations(
        cited.first, std::span<const bj::value>(annotations.data(), annotations.size()));
    out = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["out_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_UrlCitations)->Name("UrlCitations/50KB")->Unit(benchmark::kMicrosecond);

// Texts built to make a careless scan rescan: `bytes` long.
std::string hostile_text(int kind, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  std::size_t run = 1;
  for (int i = 0; text.size() < bytes; ++i) {
    switch (kind) {
      // No closing parenthesis follows, so a scanner that looks for one from each opening would
      // read to the end of the text every time, which is quadratic work.
      case 0: text += fmt::format("[a{}](http://x.test/{}", i % 10, i % 10); break;  // unclosed "]("
      case 1:  // unmatched backtick runs of rising length
        // Run lengths go 1, 2, 3 and so on, so a search for an equally long run keeps failing.
        // Since the lengths add up, a 1 MB text holds roughly 1,445 runs, and a scan that restarts
        // for each run would read the text that many times.
        text.append(run, '`');
        text += " x ";
        ++run;
        break;
      case 2: text += "[ab "; break;  // unpaired "["
      case 3:
        // Each label is defined once and then used twice, alone and after "[t]". The number of
        // labels grows with the text, so comparing every use with every definition would show up
        // as more than double the time at double the size.
        text += fmt::format("[r{}]: https://x.test/{}\n[r{}] [t][r{}]\n", i, i, i, i);
        break;
    }
  }
  // Cuts off what the last append added, so that the 2 MB text is exactly twice the 1 MB one and
  // the two times can be compared directly. The cut may fall in the middle of a construct.
  text.resize(bytes);
  return text;
}

void BM_ContextScan(benchmark::State& state) {
  // Built before the loop, so only the scan is timed. The first argument is the kind of text and
  // the second its length, in the order given by `ArgNames`.
  const std::string text = hostile_text(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto context = vevodaz::proxy::providers::markdown_link_context::scan_markdown_link_context(text);
    benchmark::DoNotOptimize(context);
  }
  // Turns the time into a throughput. For a linear scan the bytes per second stay about equal
  // between the 1 MB and 2 MB rows of one kind, which is easier to read than halving times.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ContextScan)
    ->Name("ContextScan")
    ->ArgNames({"kind", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3}, {1 << 20, 2 << 20}})
    ->Unit(benchmark::kMillisecond);


// ---- the stream converter alone ----

// A Responses event stream of `deltas` text deltas between its opening and terminal events.
std::string responses_event_stream(int deltas, std::string_view answer_text) {
  std::string out =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_bench\",\"model\":"
      "\"gpt-bench\",\"status\":\"in_progress\",\"output\":[],\"usage\":null}}\n\n"
      "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":"
      "{\"id\":\"msg_bench\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}}\n\n";
  std::string text;
  for (int i = 0; i < deltas; ++i) {
    // Letters, digits and a space need no JSON escaping, which allows the piece to be formatted
    // straight into the event.
    const std::string piece = fmt::format("word{} ", i);
    text += piece;
    // Doubled braces are how fmt writes literal ones. The opening events above are plain strings
    // and so use single braces.
    out += fmt::format(
        "event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_bench\","
        "\"output_index\":0,\"content_index\":0,\"delta\":\"{}\"}}\n\n",
        piece);
  }
  if (!answer_text.empty()) text = answer_text;
  // The terminal event repeats the complete text after all of it has gone out as deltas, so the
  // converter also has to work out that nothing is left to send.
  out += fmt::format(
      "event: response.completed\ndata: {{\"type\":\"response.completed\",\"response\":{{\"id\":\"resp_bench\",\"model\":"
      "\"gpt-bench\",\"status\":\"completed\",\"output\":[{{\"id\":\"msg_bench\",\"type\":\"message\",\"role\":"
      "\"assistant\",\"content\":[{{\"type\":\"output_text\",\"text\":\"{}\"}}]}}],\"usage\":{{\"input_tokens\":1500,"
      "\"output_tokens\":200,\"input_tokens_details\":{{\"cached_tokens\":300}}}}}}}}\n\n",
      text);
  return out;
}

// Feeds the converter fixed-size reads that ignore event boundaries, as a socket would, so it must
// join events split across reads. `read` must be above zero or the loop would not advance. The
// last piece may be shorter, because `substr` stops at the end of the body.
std::size_t convert_in_reads(const std::string& body, std::size_t read) {
  namespace sr = vevodaz::proxy::providers::streaming_responses;
  sr::ResponsesToAnthropicConverter converter(std::nullopt, std::nullopt);
  std::size_t frames = 0;
  for (std::size_t at = 0; at < body.size(); at += read) {
    frames += converter.feed(std::string_view(body).substr(at, read)).size();
  }
  // `finish` has to follow the last `feed`: it tells the converter that the body has ended, and
  // the frames it still gives out belong to the total.
  frames += converter.finish().size();
  return frames;
}

void BM_StreamDriver(benchmark::State& state) {
  // 4,997 deltas plus the three surrounding events make the 5,000 that the counter below divides
  // by. Change both numbers together.
  static const std::string body = responses_event_stream(4997, "");
  std::size_t frames = 0;
  for (auto _ : state) {
    frames = convert_in_reads(body, 1024);
    benchmark::DoNotOptimize(frames);
  }
  // The rate flag gives events per second over all iterations and the invert flag turns that into
  // seconds per event. An iteration of 10 ms over 5,000 events would print as 2u, that is 2
  // microseconds.
  state.counters["s_per_event"] =
      benchmark::Counter(5000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_StreamDriver)->Name("StreamDriver/5000")->Unit(benchmark::kMicrosecond);

// The body is one JSON document without any event framing, so the converter has to collect it
// across the 64 KB reads before it can convert it. Twenty messages of about 52 KB with 10
// citations each make up the answer.
void BM_WholeBodyReplay(benchmark::State& state) {
  static const std::string body =
      vevodaz::formats::json::write_compact(responses_answer(1024 * 1024, 20, 10, 0)).value();
  std::size_t frames = 0;
  for (auto _ : state) {
    frames = convert_in_reads(body, 64 * 1024);
    benchmark::DoNotOptimize(frames);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_WholeBodyReplay)->Name("WholeBodyReplay/1MB")->Unit(benchmark::kMicrosecond);

// ---- the stream converter's state, on pre-parsed events ----

struct StreamEvent {
  std::string name;
  bj::value data;
};

// A text of 16 to 64 bytes, different per `i`.
std::string delta_text(int i) {
  // 37 and 49 share no factor, so 49 consecutive values of `i` give every length from 16 to 64
  // once. For example, 0 gives 16, 1 gives 53 and 2 gives 41. `i` must not be negative, since the
  // remainder is cast to an unsigned type.
  const std::size_t length = 16 + static_cast<std::size_t>((i * 37) % 49);
  std::string text = fmt::format("d{} ", i);
  while (text.size() < length) text += "lorem ipsum ";
  // The filler is added in whole phrases and may run past the length, so it is trimmed here. The
  // number at the front survives, because even the shortest text has 16 bytes.
  text.resize(length);
  return text;
}

// One streamed answer: 500 reasoning deltas in a reasoning item, `text_deltas` text deltas over
// three parts of a message item, a function call of `tool_deltas` argument deltas, each with its
// done events and finished item, then "response.completed". Multiply the counts by ten for ten
// times the events.
std::vector<StreamEvent> streamed_answer(int reasoning_deltas, int text_deltas, int tool_deltas) {
  std::vector<StreamEvent> events;
  // Writes the event's name into its data as "type", as the wire format has it. The emplace has to
  // come before the move, which leaves `name` empty or unspecified.
  const auto add = [&](std::string name, bj::object data) {
    data.emplace("type", name);
    events.push_back({std::move(name), std::move(data)});
  };
  add("response.created", {{"response", bj::object{{"id", "resp_bench"}, {"model", "gpt-bench"}, {"status", "in_progress"}}}});

  add("response.output_item.added", {{"output_index", 0}, {"item", bj::object{{"id", "rs_1"}, {"type", "reasoning"}, {"summary", bj::array()}}}});
  std::string reasoning;
  for (int i = 0; i < reasoning_deltas; ++i) {
    std::string d = delta_text(i);
    // The delta is appended to the running text before it is moved into the event. In the opposite
    // order the done events would lack it.
    reasoning += d;
    add("response.reasoning_summary_text.delta",
        {{"item_id", "rs_1"}, {"output_index", 0}, {"summary_index", 0}, {"delta", std::move(d)}});
  }
  add("response.reasoning_summary_text.done", {{"item_id", "rs_1"}, {"output_index", 0}, {"summary_index", 0}, {"text", reasoning}});
  add("response.output_item.done",
      {{"output_index", 0},
       {"item", bj::object{{"id", "rs_1"},
                           {"type", "reasoning"},
                           {"summary", bj::array{bj::object{{"type", "summary_text"}, {"text", reasoning}}}},
                           {"encrypted_content", std::string(2048, 'e')}}}});

  add("response.output_item.added", {{"output_index", 1}, {"item", bj::object{{"id", "msg_1"}, {"type", "message"}, {"content", bj::array()}}}});
  bj::array content;
  for (int part = 0; part < 3; ++part) {
    add("response.content_part.added",
        {{"item_id", "msg_1"}, {"output_index", 1}, {"content_index", part}, {"part", bj::object{{"type", "output_text"}, {"text", ""}}}});
    std::string text;
    // Gives the remainder of the division to the first parts. 3,481 deltas split into 1,161, 1,160
    // and 1,160, so the total is exact and the whole answer keeps its event count.
    const int deltas = text_deltas / 3 + (part < text_deltas % 3 ? 1 : 0);
    for (int i = 0; i < deltas; ++i) {
      std::string d = delta_text(i + part);
      text += d;
      add("response.output_text.delta", {{"item_id", "msg_1"}, {"output_index", 1}, {"content_index", part}, {"delta", std::move(d)}});
    }
    // The same text reaches the converter four times: as deltas, here, in the finished part and in
    // the finished item. That makes the run include the work of recognising text that has already
    // been streamed. Only the last use may move the string.
    add("response.output_text.done", {{"item_id", "msg_1"}, {"output_index", 1}, {"content_index", part}, {"text", text}});
    add("response.content_part.done",
        {{"item_id", "msg_1"}, {"output_index", 1}, {"content_index", part}, {"part", bj::object{{"type", "output_text"}, {"text", text}}}});
    content.push_back(bj::object{{"type", "output_text"}, {"text", std::move(text)}});
  }
  add("response.output_item.done",
      {{"output_index", 1}, {"item", bj::object{{"id", "msg_1"}, {"type", "message"}, {"content", std::move(content)}}}});

  add("response.output_item.added",
      {{"output_index", 2},
       {"item", bj::object{{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "call_1"}, {"name", "Bash"}, {"arguments", ""}}}});
  // The arguments are filler text and not valid JSON. What matters is that the deltas joined
  // together equal the full string in the done event and in the finished item.
  std::string arguments;
  for (int i = 0; i < tool_deltas; ++i) {
    std::string d = delta_text(i);
    arguments += d;
    add("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"output_index", 2}, {"delta", std::move(d)}});
  }
  add("response.function_call_arguments.done", {{"item_id", "fc_1"}, {"output_index", 2}, {"arguments", arguments}});
  add("response.output_item.done",
      {{"output_index", 2},
       {"item", bj::object{{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "call_1"}, {"name", "Bash"}, {"arguments", arguments}}}});
  // Carries neither output nor usage, so the finished items before it are the only complete copies
  // of the content in this stream.
  add("response.completed", {{"response", bj::object{{"id", "resp_bench"}, {"status", "completed"}}}});
  return events;
}

// Feeds `events[from, to)`, frames taken out after each event as the driver sends them; returns
// the bytes of frames written.
std::size_t feed_events(srs::ResponsesToAnthropicState& converter, const std::vector<StreamEvent>& events,
                        std::size_t from, std::size_t to, srs::Frames& frames) {
  std::size_t bytes = 0;
  // Stops early once the converter reports itself finished, so a reused state would be handed
  // nothing. Callers therefore build a new state for each run. `to` must not exceed the number of
  // events.
  for (std::size_t i = from; i < to && !converter.finished; ++i) {
    converter.handle_event(events[i].name, events[i].data, frames);
    // Reading the size of every frame gives the work a visible result. The clear that follows is
    // needed for correct totals: without it, earlier frames would be counted again after each
    // event and the loop itself would slow down as the answer grew.
    for (std::string& f : frames) bytes += f.size();
    frames.clear();
  }
  return bytes;
}

void BM_StreamPerEvent(benchmark::State& state) {
  // 500 + 3,481 + 1,000 deltas plus 19 opening, closing and done events make exactly 5,000. The
  // counter uses the real size of the vector, so a change in these numbers alters the workload but
  // not the meaning of the per-event figure.
  static const std::vector<StreamEvent> events = streamed_answer(500, 3481, 1000);
  std::size_t bytes = 0;
  srs::Frames frames;
  for (auto _ : state) {
    // Construction and destruction of the state fall inside the timing, spread over 5,000 events.
    // The frame buffer is declared outside the loop and shared by all runs.
    srs::ResponsesToAnthropicState converter("web_search", std::nullopt, false);
    bytes = feed_events(converter, events, 0, events.size(), frames);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  // Seconds per event, printed with an SI prefix ("1.2u" is 1.2 microseconds).
  state.counters["s_per_event"] = benchmark::Counter(
      static_cast<double>(events.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamPerEvent)->Name("ResponsesStream/PerEvent/5000")->Unit(benchmark::kMicrosecond);

// An answer of one item of `kind` (0 text, 1 function call, 2 reasoning) streamed in `deltas`
// deltas, with the events that open and close it.
std::vector<StreamEvent> single_item_answer(int kind, int deltas) {
  std::vector<StreamEvent> events;
  const auto add = [&](std::string name, bj::object data) {
    data.emplace("type", name);
    events.push_back({std::move(name), std::move(data)});
  };
  add("response.created", {{"response", bj::object{{"id", "resp_bench"}, {"model", "gpt-bench"}}}});
  const char* names[] = {"response.output_text.delta", "response.function_call_arguments.delta",
                         "response.reasoning_summary_text.delta"};
  const char* ids[] = {"msg_1", "fc_1", "rs_1"};
  bj::object item{{"id", ids[kind]}};
  if (kind == 0) item.emplace("type", "message");
  if (kind == 1) item.insert({{"type", "function_call"}, {"call_id", "call_1"}, {"name", "Bash"}});
  if (kind == 2) item.emplace("type", "reasoning");
  // The item is copied here because the closing event uses it again. Both events carry the bare
  // item, so its finished form does not repeat the streamed content.
  add("response.output_item.added", {{"output_index", 0}, {"item", item}});
  for (int i = 0; i < deltas; ++i) {
    add(names[kind], {{"item_id", ids[kind]}, {"output_index", 0}, {"content_index", 0}, {"delta", delta_text(i)}});
  }
  add("response.output_item.done", {{"output_index", 0}, {"item", std::move(item)}});
  return events;
}

// The text answer held for url citations: a finished hosted search of a client that declared the
// tool comes first, so every text delta is held.
std::vector<StreamEvent> held_text_answer(int deltas) {
  std::vector<StreamEvent> events = single_item_answer(0, deltas);
  // Overwrites the event that would have opened the message instead of inserting a new one. The
  // count stays at 50,000 and the deltas still begin at index 2, so the timing windows fit this
  // answer too. "type" is written by hand because the `add` helper is out of reach here.
  events[1] = {"response.output_item.done",
               bj::object{{"type", "response.output_item.done"}, {"output_index", 1},
                          {"item", bj::object{{"type", "web_search_call"}, {"id", "ws_1"}, {"status", "completed"}}}}};
  return events;
}

// The last 1,000 deltas of a 50,000-event answer against its first 1,000, one row per kind of
// item (3: text held behind a hosted search): nothing handled per event may grow with what came
// before. Timed by hand around the two windows.
void BM_StreamFlatness(benchmark::State& state) {
  // All four answers are built at the first call, whichever row runs first, and then shared by the
  // rows. None of that building is timed, since only the measured windows are reported.
  static const std::vector<StreamEvent> answers[] = {single_item_answer(0, 49997), single_item_answer(1, 49997),
                                                     single_item_answer(2, 49997), held_text_answer(49997)};
  const std::vector<StreamEvent>& events = answers[state.range(0)];
  const std::size_t n = events.size();
  const std::size_t window = 1000;
  double first = 0;
  double last = 0;
  srs::Frames frames;
  for (auto _ : state) {
    // The last argument is true only for row 3, the one whose text has to be held behind the
    // search. The other rows run with it off and so show the cost of sending text directly.
    srs::ResponsesToAnthropicState converter("web_search", std::nullopt, state.range(0) == 3);
    // Takes the two opening events out of the way, so the first window contains deltas only and is
    // comparable with the last.
    feed_events(converter, events, 0, 2, frames);
    const auto t0 = std::chrono::steady_clock::now();
    feed_events(converter, events, 2, 2 + window, frames);
    const auto t1 = std::chrono::steady_clock::now();
    // The untimed middle makes the answer long before the last window starts. With 50,000 events
    // the windows are 2 to 1,001 and 48,999 to 49,998, and 47,997 deltas lie between them.
    feed_events(converter, events, 2 + window, n - 1 - window, frames);
    const auto t2 = std::chrono::steady_clock::now();
    feed_events(converter, events, n - 1 - window, n - 1, frames);
    const auto t3 = std::chrono::steady_clock::now();
    // The closing event is fed after the last clock reading, because finishing an item may
    // legitimately cost more than a delta and would distort the ratio.
    feed_events(converter, events, n - 1, n, frames);
    first += std::chrono::duration<double, std::micro>(t1 - t0).count();
    last += std::chrono::duration<double, std::micro>(t3 - t2).count();
    // Reports only the two windows as the iteration's time, which `UseManualTime` on the
    // registration makes the library use. The untimed middle still costs real time in every
    // iteration.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0 + t3 - t2).count());
  }
  state.counters["events"] = static_cast<double>(n);
  state.counters["first_1000_us"] = first / static_cast<double>(state.iterations());
  state.counters["last_1000_us"] = last / static_cast<double>(state.iterations());
  // Both sums cover the same iterations, so the count cancels out and the ratio needs no division
  // by it.
  state.counters["last_over_first"] = last / first;
}
BENCHMARK(BM_StreamFlatness)
    ->Name("ResponsesStream/Flatness/50000")
    ->ArgName("kind")
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The missing tail of a 1 MB terminal text after 10,000 deltas of its part.
void BM_MissingSuffix(benchmark::State& state) {
  // 10,000 deltas of 100 bytes make 1,000,000 bytes. The letter changes from one delta to the
  // next, so neighbouring deltas are never equal.
  static const std::vector<StreamEvent> deltas = [] {
    std::vector<StreamEvent> out;
    for (int i = 0; i < 10000; ++i) {
      out.push_back({"response.output_text.delta",
                     bj::object{{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0},
                                {"delta", std::string(100, static_cast<char>('a' + i % 26))}}});
    }
    return out;
  }();
  static const std::string terminal = [] {
    std::string t;
    for (const StreamEvent& d : deltas) t += d.data.at("delta").as_string();
    // Only lengthens the text: 1,048,576 - 1,000,000 leaves 48,576 bytes of 'z' beyond what the
    // deltas hold. That is the tail "missing_bytes" should show.
    t.resize(1 << 20, 'z');
    return t;
  }();
  std::size_t missing = 0;
  for (auto _ : state) {
    srs::StreamedTextState streamed;
    // Recording is repeated in every iteration so that each measured call starts from the same
    // state, but it lies outside the two clock readings and does not count.
    for (const StreamEvent& d : deltas) streamed.record_delta(d.data, d.data.at("delta").as_string());
    const auto t0 = std::chrono::steady_clock::now();
    // The item id and the two positions are the same as in the deltas. They tie the terminal text
    // to what was recorded, so changing them on one side only would measure a different case.
    std::string rest = streamed.missing_suffix(terminal, 0, "msg_1", 0);
    const auto t1 = std::chrono::steady_clock::now();
    missing = rest.size();
    benchmark::DoNotOptimize(rest);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["missing_bytes"] = static_cast<double>(missing);
}
BENCHMARK(BM_MissingSuffix)->Name("ResponsesStream/MissingSuffix/1MB")->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- hosted web search and held citation text ----

// A Responses event stream with `searches` hosted searches of `results` sources each; after each
// search one message part whose text comes in `deltas / searches` deltas of 100 bytes and carries
// `citations / searches` url citations; the terminal response repeats every item.
std::string web_search_event_stream(int searches, int results, int deltas, int citations) {
  std::string out =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_ws\",\"model\":"
      "\"gpt-bench\",\"status\":\"in_progress\",\"output\":[],\"usage\":null}}\n\n";
  bj::array output;
  // Both divisions drop the remainder. 2,000 deltas over 3 searches give 666 per part and 1,998 in
  // all, while 300 citations give exactly 100 per part. `searches` must be above zero.
  const int deltas_per_part = deltas / searches;
  const int citations_per_part = citations / searches;
  for (int s = 0; s < searches; ++s) {
    const std::string id = fmt::format("ws_{}", s);
    // Searches take the even output positions and their messages the odd ones after them: 0 and 1,
    // then 2 and 3, then 4 and 5. The order of the terminal output array is the same.
    const int search_position = 2 * s;
    const int message_position = 2 * s + 1;
    bj::array sources;
    for (int r = 0; r < results; ++r) {
      sources.push_back(bj::object{{"type", "url"}, {"url", fmt::format("https://s{}.test/r{}", s, r)},
                                   {"title", fmt::format("Result {} of search {}", r, s)}});
    }
    bj::object item{{"type", "web_search_call"}, {"id", id}, {"status", "completed"},
                    {"action", bj::object{{"type", "search"}, {"query", fmt::format("query {}", s)}, {"sources", sources}}}};
    out += fmt::format("event: response.output_item.added\ndata: {{\"type\":\"response.output_item.added\","
                       "\"output_index\":{},\"item\":{{\"type\":\"web_search_call\",\"id\":\"{}\"}}}}\n\n",
                       search_position, id);
    // The finished item carries the sources that the added event above leaves out, so the results
    // become known only with this event.
    out += "event: response.output_item.done\ndata: " +
           vevodaz::formats::json::write_compact(bj::object{{"type", "response.output_item.done"},
                                                            {"output_index", search_position}, {"item", item}})
               .value() +
           "\n\n";
    output.push_back(item);

    const std::string msg = fmt::format("msg_{}", s);
    std::string text;
    bj::array annotations;
    // Sets how many deltas lie between citations. 666 / 100 gives 6, so citations fall on deltas
    // 0, 6, 12 up to 594. The inner `max` avoids a division by zero when there are no citations,
    // the outer one a remainder by zero when there are more citations than deltas.
    const int every = std::max(1, deltas_per_part / std::max(1, citations_per_part));
    for (int d = 0; d < deltas_per_part; ++d) {
      // Padding to 99 characters and adding a space makes every delta 100 bytes, whatever the
      // number of digits in it.
      std::string piece = fmt::format("{:<99}", fmt::format("part {} delta {} words", s, d));
      piece += ' ';
      // Taken before the piece is appended, so it marks where the delta begins in the whole text.
      // The citation then covers the four letters of "part".
      const std::size_t start = text.size();
      text += piece;
      out += fmt::format("event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\","
                         "\"item_id\":\"{}\",\"output_index\":{},\"content_index\":0,\"delta\":\"{}\"}}\n\n",
                         msg, message_position, piece);
      // The size check ends the citations at the planned number, because the rounded-down spacing
      // would otherwise go on to the end of the part. Each URL is one of the sources of the search
      // just before it, since `d % results` stays inside that list.
      if (d % every == 0 && static_cast<int>(annotations.size()) < citations_per_part) {
        bj::object citation{{"type", "url_citation"}, {"url", fmt::format("https://s{}.test/r{}", s, d % results)},
                            {"title", "cited"}, {"start_index", start}, {"end_index", start + 4}};
        // Each citation is announced right after the delta holding its text, and kept for the
        // terminal item as well. The converter thus meets every annotation twice.
        out += "event: response.output_text.annotation.added\ndata: " +
               vevodaz::formats::json::write_compact(
                   bj::object{{"type", "response.output_text.annotation.added"}, {"item_id", msg},
                              {"output_index", message_position}, {"content_index", 0}, {"annotation", citation}})
                   .value() +
               "\n\n";
        annotations.push_back(std::move(citation));
      }
    }
    output.push_back(bj::object{
        {"type", "message"}, {"id", msg}, {"role", "assistant"},
        {"content", bj::array{bj::object{{"type", "output_text"}, {"text", text}, {"annotations", annotations}}}}});
  }
  out += "event: response.completed\ndata: " +
         vevodaz::formats::json::write_compact(
             bj::object{{"type", "response.completed"},
                        {"response", bj::object{{"id", "resp_ws"}, {"model", "gpt-bench"}, {"status", "completed"},
                                                {"output", output},
                                                {"usage", bj::object{{"input_tokens", 1500}, {"output_tokens", 200}}}}}})
             .value() +
         "\n\n";
  return out;
}

void BM_WebSearchStream(benchmark::State& state) {
  static const std::string body = web_search_event_stream(3, 50, 2000, 300);
  std::size_t frames = 0;
  for (auto _ : state) {
    // Unlike `convert_in_reads`, this names the web search tool, so the loop is written out here.
    // A client that declared the tool is the case in which text waits for citations.
    srs::ResponsesToAnthropicConverter converter("web_search", std::nullopt);
    frames = 0;
    for (std::size_t at = 0; at < body.size(); at += 1024) {
      frames += converter.feed(std::string_view(body).substr(at, 1024)).size();
    }
    frames += converter.finish().size();
    benchmark::DoNotOptimize(frames);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_WebSearchStream)->Name("WebSearchStream/3x50/2000")->Unit(benchmark::kMillisecond);

// A 1 MB message part held behind a search, half of it released at a second search, then its
// finished message item (1 MB, 300 citations): the time of that last event alone.
void BM_TerminalReconcile(benchmark::State& state) {
  constexpr int kDeltas = 10000;
  // Each delta is 99 letters plus one two-byte character: 101 bytes but 100 characters. Byte and
  // character offsets therefore drift apart. A citation starting at 3,000 is 30 deltas in when
  // counted in characters, where the byte offset is already 3,030.
  static const std::vector<StreamEvent> deltas = [] {
    std::vector<StreamEvent> out;
    for (int i = 0; i < kDeltas; ++i) {
      out.push_back({"response.output_text.delta",
                     bj::object{{"item_id", "msg_1"}, {"output_index", 1}, {"content_index", 0},
                                {"delta", std::string(99, static_cast<char>('a' + i % 26)) + "\xC3\xA9"}}});
    }
    return out;
  }();
  static const StreamEvent item_done = [] {
    std::string text;
    for (const StreamEvent& d : deltas) text += d.data.at("delta").as_string();
    // The deltas add up to 1,010,000 bytes, so this only appends and cannot split a two-byte
    // character. It leaves 38,575 bytes of 'z' that were never streamed and have to be found as
    // the missing end.
    text.resize((1 << 20) - 1, 'z');
    bj::array annotations;
    for (int i = 0; i < 300; ++i) {
      // The last citation ends at 299 * 3,000 + 4 = 897,004, well inside the text. Citations
      // therefore fall both in the half released early and in the half still held.
      annotations.push_back(bj::object{{"type", "url_citation"}, {"url", fmt::format("https://c.test/{}", i)},
                                       {"title", "c"}, {"start_index", i * 3000}, {"end_index", i * 3000 + 4}});
    }
    bj::object item{{"type", "message"}, {"id", "msg_1"},
                    {"content", bj::array{bj::object{{"type", "output_text"}, {"text", text}, {"annotations", annotations}}}}};
    return StreamEvent{"response.output_item.done", bj::object{{"output_index", 1}, {"item", item}}};
  }();
  static const bj::value search = *vevodaz::formats::json::parse(
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"completed"}})");
  static const bj::value second_search = *vevodaz::formats::json::parse(
      R"({"type":"response.output_item.added","output_index":2,"item":{"type":"web_search_call","id":"ws_2"}})");
  std::size_t sent = 0;
  for (auto _ : state) {
    // The preparation below is repeated for each iteration because the measured event finishes the
    // item. Manual timing keeps these 10,000 events out of the result.
    srs::ResponsesToAnthropicState converter("web_search", std::nullopt, true);
    srs::Frames out;
    converter.handle_event("response.output_item.done", search, out);
    for (int i = 0; i < kDeltas; ++i) {
      converter.handle_event(deltas[i].name, deltas[i].data, out);
      // The second search arrives after delta index 5,000, so 5,001 deltas are in front of it.
      // What goes out at that moment is already with the client when the finished item comes, and
      // the reconciliation has to continue from there.
      if (i == kDeltas / 2) converter.handle_event("response.output_item.added", second_search, out);
      // Also empties the buffer after the last delta, so `out` holds only the frames of the
      // finished item when the clock starts, and "sent_bytes" counts nothing else.
      out.clear();
    }
    const auto t0 = std::chrono::steady_clock::now();
    converter.handle_event(item_done.name, item_done.data, out);
    const auto t1 = std::chrono::steady_clock::now();
    sent = 0;
    for (const std::string& f : out) sent += f.size();
    benchmark::DoNotOptimize(sent);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["sent_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_TerminalReconcile)->Name("ResponsesStream/TerminalReconcile/1MB")->UseManualTime()->Unit(benchmark::kMicrosecond);

// 10,000 text frames held behind a search until its result block passes, then drained.
void BM_HeldFramesDrain(benchmark::State& state) {
  static const std::string call = srs::block_start_sse(
      0, bj::object{{"type", "server_tool_use"}, {"id", "ws_1"}, {"name", "web_search"}, {"input", bj::object()}});
  // The closing frame of the call, the start of text block 2 and 9,998 deltas make 10,000 frames.
  // Block 2 comes before block 1, the search result, so the text must wait for it to keep the
  // blocks in order.
  static const std::vector<std::string> held = [] {
    std::vector<std::string> out;
    out.push_back(srs::content_block_stop_sse(0));
    out.push_back(srs::text_block_start_sse(2));
    for (int i = 0; i < 9998; ++i) out.push_back(srs::text_delta_sse(2, delta_text(i)));
    return out;
  }();
  static const std::string result_start = srs::block_start_sse(
      1, bj::object{{"type", "web_search_tool_result"}, {"tool_use_id", "ws_1"}, {"content", bj::array()}});
  static const std::string result_stop = srs::content_block_stop_sse(1);
  std::size_t sent = 0;
  for (auto _ : state) {
    // A new queue for each iteration, since the measured pushes drain it.
    srs::WebSearchResultOrder order("web_search", std::size_t{64} << 20);
    std::vector<std::string> out;
    order.push(call, out);
    for (const std::string& f : held) order.push(f, out);
    // Drops whatever was let through while the queue was filling, so "frames_sent" counts only the
    // frames that the three timed pushes release.
    out.clear();
    const auto t0 = std::chrono::steady_clock::now();
    // The result block has to be pushed whole, start and stop, before the text behind it may
    // follow. The closing frame of text block 2 comes last, as it would in a stream, and is part
    // of the measured time.
    order.push(result_start, out);
    order.push(result_stop, out);
    order.push(srs::content_block_stop_sse(2), out);
    const auto t1 = std::chrono::steady_clock::now();
    sent = out.size();
    benchmark::DoNotOptimize(sent);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["frames_sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_HeldFramesDrain)->Name("WebSearchOrder/Drain/10000")->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- through the server ----

void BM_ClaudeThroughResponses(benchmark::State& state) {
  namespace asio = boost::asio;
  using vevodaz::bench::CannedUpstream;
  using vevodaz::bench::Connection;
  using vevodaz::bench::Exchange;
  using vevodaz::bench::Pool;
  using vevodaz::bench::Sequential;
  // Keeps lines below error level out of the run, since writing a log line per request would add
  // to the latency being measured.
  spdlog::set_level(spdlog::level::err);
  // Set up before the database is opened and the provider stored, so both use the temporary home.
  // As the earliest of these objects it is also destroyed last, after the proxy and the database.
  vevodaz::bench::BenchHome home("vevodaz-claude-responses");
  const std::string answer = vevodaz::formats::json::write_compact(responses_answer(30 * 1024, 3, 10, 1)).value();
  Pool upstream_pool(2);
  // The same bytes serve as the whole answer and as the only chunk of the streamed one, so the
  // body does not depend on which kind the upstream is asked for.
  CannedUpstream upstream(upstream_pool.io(), "/responses", answer, std::vector<std::string>{answer});

  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  vevodaz::Provider provider;
  provider.id = "bench-responses";
  provider.name = "Bench Responses";
  provider.settings_config = bj::object{{"env", bj::object{{"ANTHROPIC_BASE_URL", upstream.base()},
                                                           {"ANTHROPIC_AUTH_TOKEN", "sk-bench-responses-0123456789"},
                                                           {"ANTHROPIC_MODEL", "gpt-bench"}}}};
  // `meta` is optional and has to be given a value before `api_format` can be set. This format is
  // what sends the Claude request through the Responses translation.
  provider.meta.emplace();
  provider.meta->api_format = "openai_responses";
  if (!vevodaz::bench::store_current_provider(**db, vevodaz::AppType::Claude, provider)) {
    return state.SkipWithError("the provider could not be stored");
  }
  vevodaz::proxy::providers::install_forwarder_seams();

  vevodaz::bench::AppProxy proxy(*db);
  const auto port = proxy.start();
  if (!port) return state.SkipWithError(port.error().c_str());

  const std::string body =
      R"({"model":"claude-sonnet-4-5","max_tokens":1024,"messages":[{"role":"user","content":"Find it."}]})";
  // Without this check a quick error reply would count as a fast answer. The upstream answer has
  // one search and three messages, so a correct conversion yields at least four content blocks.
  auto right = [](const Exchange& e) {
    if (e.status != 200) return false;
    auto v = vevodaz::formats::json::parse(e.body);
    return v && v->is_object() && v->as_object().contains("content") &&
           v->at("content").as_array().size() >= 4;  // searches and texts
  };
  Pool client_pool(2);
  for (auto _ : state) {
    // Capturing is switched on for one probe request and off again before the timed runs, so
    // storing requests does not weigh on them. The probe also checks the whole path before
    // anything is measured.
    upstream.capture = true;
    Connection probe(*port);
    Exchange first = asio::co_spawn(client_pool.io(), probe.post("/v1/messages", body, ""), asio::use_future).get();
    upstream.capture = false;
    if (!right(first)) {
      fmt::print("the proxy answered {} with:\n{}\n", first.status, first.body.substr(0, 2000));
      return state.SkipWithError("the proxied answer is wrong");
    }
    // The direct client replays exactly what the proxy sent upstream: target, body and
    // authorization. Both runs then put the same load on the upstream, and the difference between
    // them is the proxy's share.
    const CannedUpstream::Seen sent = upstream.seen(false);
    const Sequential direct = vevodaz::bench::run_sequential(client_pool.io(), upstream.port(), sent.target, sent.body,
                                                             sent.authorization, 400,
                                                             [](const Exchange& e) { return e.status == 200; });
    // The direct run above checks only the status, because its answers are still in the Responses
    // format. Here each of the 400 answers is checked as an Anthropic message.
    const Sequential proxied =
        vevodaz::bench::run_sequential(client_pool.io(), *port, "/v1/messages", body, "", 400, right);
    // A difference of two medians, not the median of single differences. With 60 us direct and 180
    // us proxied it gives 120.
    state.counters["added_p50_us"] = proxied.total_p50 - direct.total_p50;
    state.counters["wrong_answers"] = proxied.wrong + direct.wrong;
    fmt::print("30 KB Responses answer: direct p50 {:.1f} us, proxied p50 {:.1f} us, added {:.1f} us; wrong {}\n",
               direct.total_p50, proxied.total_p50, proxied.total_p50 - direct.total_p50, proxied.wrong + direct.wrong);
  }
  proxy.stop();
}
// One iteration is enough because the body itself sends 400 requests on each side. The time the
// library prints covers all of them together, so the counters are the figures to read. Wall-clock
// time is used since the work happens on the pools' threads.
BENCHMARK(BM_ClaudeThroughResponses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The usage every converted answer must carry: the upstream's 1500 input tokens less 300 cached,
// 200 output, 300 cache reads.
constexpr std::string_view kExactUsage = R"({"input_tokens":1200,"output_tokens":200,"cache_read_input_tokens":300})";

void BM_ClaudeStreamsThroughResponses(benchmark::State& state) {
  namespace asio = boost::asio;
  using vevodaz::bench::CannedUpstream;
  using vevodaz::bench::Connection;
  using vevodaz::bench::Exchange;
  using vevodaz::bench::Pool;
  using vevodaz::bench::Sequential;
  spdlog::set_level(spdlog::level::err);
  vevodaz::bench::BenchHome home("vevodaz-claude-responses-stream");
  // The streamed answer one event per chunk, as the upstream writes it; the whole one as JSON.
  std::vector<std::string> streamed;
  {
    // `events` lives only in this inner scope. Each block is therefore copied into its own string,
    // and the blank line that separates events is put back so that every chunk is a complete
    // event.
    const std::string events = responses_event_stream(200, "");
    vevodaz::proxy::sse::SseBlocks blocks(events);
    while (auto block = blocks.next()) streamed.push_back(std::string(*block) + "\n\n");
  }
  const std::string whole = vevodaz::formats::json::write_compact(responses_answer(8 * 1024, 2, 5, 0)).value();
  Pool upstream_pool(2);
  CannedUpstream upstream(upstream_pool.io(), "/responses", whole, streamed);

  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  vevodaz::Provider provider;
  provider.id = "bench-responses-stream";
  provider.name = "Bench Responses stream";
  provider.settings_config = bj::object{{"env", bj::object{{"ANTHROPIC_BASE_URL", upstream.base()},
                                                           {"ANTHROPIC_AUTH_TOKEN", "sk-bench-responses-0123456789"},
                                                           {"ANTHROPIC_MODEL", "gpt-bench"}}}};
  provider.meta.emplace();
  provider.meta->api_format = "openai_responses";
  if (!vevodaz::bench::store_current_provider(**db, vevodaz::AppType::Claude, provider)) {
    return state.SkipWithError("the provider could not be stored");
  }
  vevodaz::proxy::providers::install_forwarder_seams();

  vevodaz::bench::AppProxy proxy(*db);
  const auto port = proxy.start();
  if (!port) return state.SkipWithError(port.error().c_str());

  auto right = [](const Exchange& e, bool stream) {
    if (e.status != 200) return false;
    if (stream) {
      // The usage is compared as text, so the order of its keys matters. The added brace demands
      // that the enclosing object closes right after it, which rules out further members. Ending
      // on "message_stop" shows that the stream ran to its end.
      return e.body.find(R"("usage":)" + std::string(kExactUsage) + "}") != std::string::npos &&
             e.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    }
    auto v = vevodaz::formats::json::parse(e.body);
    // Serialises the parsed usage compactly before comparing, so whitespace in the reply is
    // irrelevant but an extra, missing or reordered key counts as wrong.
    return v && v->is_object() && vevodaz::formats::json::write_compact(v->at("usage")).value_or("") == kExactUsage;
  };
  Pool client_pool(2);
  std::vector<std::string> lines;
  int wrong_answers = 0;
  for (auto _ : state) {
    // Four cases share one server: small and large, each whole and streamed. They run one after
    // another, so no case competes with another for the pools.
    for (bool large : {false, true}) {
      for (bool stream : {false, true}) {
        bj::value request = large ? bj::value(vevodaz::bench::anthropic_request(stream)) : small_request();
        // Needed for both sizes: `small_request` always asks for a stream, and the checks below
        // rely on the flag matching the case.
        request.as_object()["stream"] = stream;
        const std::string body = vevodaz::formats::json::write_compact(request).value();
        // Rounds to the nearest KB, so 1,400 bytes give 1 and 1,600 give 2. The figure becomes
        // part of the counter names, which therefore change if the requests change size
        // noticeably.
        const std::size_t kb = (body.size() + 512) / 1024;
        const std::string what = fmt::format("{:>4} KB {}", kb, stream ? "streamed" : "whole");
        upstream.capture = true;
        Connection probe(*port);
        Exchange first = asio::co_spawn(client_pool.io(), probe.post("/v1/messages", body, ""), asio::use_future).get();
        upstream.capture = false;
        if (!right(first, stream)) {
          fmt::print("{}: the proxy answered {} with:\n{}\n", what, first.status, first.body.substr(0, 2000));
          return state.SkipWithError("the proxied answer is wrong");
        }
        // The flag selects the captured request of the same kind as the probe just sent, so the
        // direct client asks for a whole or a streamed answer exactly as the proxy did.
        const CannedUpstream::Seen sent = upstream.seen(stream);
        // Fewer runs for the large request keep the benchmark short. The same number is used on
        // both sides, so the medians rest on equally many samples.
        const int runs = large ? 60 : 400;
        const Sequential direct = vevodaz::bench::run_sequential(client_pool.io(), upstream.port(), sent.target,
                                                                 sent.body, sent.authorization, runs,
                                                                 [](const Exchange& e) { return e.status == 200; });
        const Sequential proxied = vevodaz::bench::run_sequential(
            client_pool.io(), *port, "/v1/messages", body, "", runs,
            [&right, stream](const Exchange& e) { return right(e, stream); });
        // Adds up over all four cases and both clients. For the direct client only a status other
        // than 200 counts, since its answers are not converted.
        wrong_answers += proxied.wrong + direct.wrong;
        const std::string key = fmt::format("{}k_{}_", kb, stream ? "stream" : "whole");
        state.counters[key + "added_p50_us"] = proxied.total_p50 - direct.total_p50;
        // The time to the first byte is kept apart from the total, because a proxy that held back
        // a stream until its end could show a small added total and still delay the first text.
        state.counters[key + "added_first_byte_us"] = proxied.first_p50 - direct.first_p50;
        lines.push_back(fmt::format(
            "{:<16} request {:>7} B: direct p50 {:>8.1f} us, proxied p50 {:>8.1f} us, added {:>7.1f} us; first byte "
            "added {:>7.1f} us",
            what, body.size(), direct.total_p50, proxied.total_p50, proxied.total_p50 - direct.total_p50,
            proxied.first_p50 - direct.first_p50));
      }
    }
  }
  state.counters["wrong_answers"] = wrong_answers;
  lines.push_back(fmt::format("answers without the upstream's exact usage, or not 200: {}", wrong_answers));
  proxy.stop();
  // The lines are collected during the runs and printed together once the proxy has stopped, so
  // the table is not broken up by other output and printing does not fall between measurements.
  for (const auto& l : lines) fmt::print("{}\n", l);
}
BENCHMARK(BM_ClaudeStreamsThroughResponses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
