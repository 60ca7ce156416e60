/*
 * Checks the usage parsers against tables of JSON text and expected records. Each case names a
 * parser through a function pointer; the loop after the table parses the text, calls the parser
 * and compares the whole TokenUsage, or nullopt. Small helpers build the JSON values and expected
 * records, so a field left out of a case is still checked against its default. The request id test
 * stands apart and calls its function directly.
 */
#include "engine/proxy/usage/token_usage.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::usage {
namespace {

// Uses EXPECT, since ASSERT needs a function returning void. Bad JSON therefore reports its text
// as a failure and continues with a null value, which must not be dereferenced from an empty
// result.
boost::json::value js(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Keeps the order of the texts, which stands for arrival order. The returned vector owns the
// values that the parsers later view through a span.
std::vector<boost::json::value> events(std::initializer_list<std::string_view> texts) {
  std::vector<boost::json::value> out;
  for (auto t : texts) out.push_back(js(t));
  return out;
}

// The defaults matter for the comparison: counts(5, 7) also asserts that the three cache counts
// are 0 and that model and id are absent, because equality covers every field.
TokenUsage counts(std::uint32_t in, std::uint32_t out, std::uint32_t read = 0, std::uint32_t write = 0,
                  std::uint32_t one_hour = 0) {
  TokenUsage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_read_tokens = read;
  u.cache_creation_tokens = write;
  u.cache_creation_1h_tokens = one_hour;
  return u;
}
// Takes the record by value and returns the changed copy, so it can wrap a call to counts. Passing
// "" for the model expects a present but empty string, while std::nullopt expects none.
TokenUsage with(TokenUsage u, std::optional<std::string> model, std::optional<std::string> id) {
  u.model = std::move(model);
  u.message_id = std::move(id);
  return u;
}

using Whole = std::optional<TokenUsage> (*)(const boost::json::value&);

// Covers each whole-body parser, with both accepted bodies and ones that must give nullopt because
// a required count is missing or not an integer.
TEST(TokenUsage, ReadsWholeBodies) {
  struct Case {
    const char* name;
    Whole parse;
    // A view is enough, as the bodies are string literals that outlive the table.
    std::string_view body;
    std::optional<TokenUsage> expected;
  };
  // Some expected numbers need working out. 4294967297 is 2^32 + 1, so its low 32 bits are 1. The
  // Gemini strings " 42 " and "+50" read as 42 and 50, leaving 50 - 42 = 8 for output. A prompt of
  // 120 with a total of 100 gives output 0. 12.0 is rejected for being a floating-point number,
  // although its value is whole. In the cache cases, a zero read count passes the search on to the
  // nested 30, whereas a null write key stops it at 0.
  const Case cases[] = {
      {"claude without output", &TokenUsage::from_claude_response, R"({"usage":{"input_tokens":5}})", std::nullopt},
      {"claude without usage", &TokenUsage::from_claude_response, R"({"model":"m"})", std::nullopt},
      {"claude no cache keys", &TokenUsage::from_claude_response, R"({"usage":{"input_tokens":5,"output_tokens":7}})",
       counts(5, 7)},
      {"claude float input is missing", &TokenUsage::from_claude_response,
       R"({"usage":{"input_tokens":12.0,"output_tokens":7}})", std::nullopt},
      {"claude negative input is missing", &TokenUsage::from_claude_response,
       R"({"usage":{"input_tokens":-3,"output_tokens":7}})", std::nullopt},
      {"claude full", &TokenUsage::from_claude_response,
       R"({"id":"msg_1","model":"claude-x","usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":30,
           "cache_creation_input_tokens":40,"cache_creation":{"ephemeral_1h_input_tokens":15}}})",
       with(counts(10, 20, 30, 40, 15), "claude-x", "msg_1")},
      {"empty id absent, empty model present", &TokenUsage::from_claude_response,
       R"({"id":"","model":"","usage":{"input_tokens":1,"output_tokens":1}})", with(counts(1, 1), "", std::nullopt)},
      {"low 32 bits of a large count", &TokenUsage::from_claude_response,
       R"({"usage":{"input_tokens":4294967297,"output_tokens":1}})", counts(1, 1)},
      {"openai cache read skips a zero", &TokenUsage::from_openai_response,
       R"({"usage":{"prompt_tokens":100,"completion_tokens":5,"cache_read_input_tokens":0,
           "prompt_tokens_details":{"cached_tokens":30}}})",
       counts(100, 5, 30)},
      {"openai first present cache-write key decides", &TokenUsage::from_openai_response,
       R"({"usage":{"prompt_tokens":100,"completion_tokens":5,"cache_creation_input_tokens":null,
           "input_tokens_details":{"cache_write_tokens":5}}})",
       counts(100, 5, 0, 0)},
      {"openai prompt_cache_hit_tokens last", &TokenUsage::from_openai_response,
       R"({"usage":{"prompt_tokens":9,"completion_tokens":1,"prompt_cache_hit_tokens":4}})", counts(9, 1, 4)},
      {"openai envelope unwrapped", &TokenUsage::from_openai_response,
       R"({"data":{"id":"c1","model":"gpt","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}}})",
       with(counts(3, 4), "gpt", "c1")},
      {"codex responses body", &TokenUsage::from_codex_response,
       R"({"id":"resp_1","model":"gpt-5","usage":{"input_tokens":50,"output_tokens":6,
           "input_tokens_details":{"cached_tokens":20}}})",
       with(counts(50, 6, 20), "gpt-5", "resp_1")},
      {"codex without output", &TokenUsage::from_codex_response, R"({"usage":{"input_tokens":50}})", std::nullopt},
      {"auto: prompt_tokens wins", &TokenUsage::from_codex_response_auto,
       R"({"usage":{"prompt_tokens":8,"completion_tokens":2,"input_tokens":99,"output_tokens":99}})", counts(8, 2)},
      {"auto: prompt_tokens null still OpenAI form", &TokenUsage::from_codex_response_auto,
       R"({"usage":{"prompt_tokens":null,"input_tokens":1,"output_tokens":1}})", std::nullopt},
      {"auto: responses form", &TokenUsage::from_codex_response_auto,
       R"({"usage":{"input_tokens":1,"output_tokens":2}})", counts(1, 2)},
      {"auto: unrecognised", &TokenUsage::from_codex_response_auto, R"({"usage":{"tokens":1}})", std::nullopt},
      {"gemini string counts", &TokenUsage::from_gemini_response,
       R"({"responseId":"r","modelVersion":"gemini-2.5","usageMetadata":{"promptTokenCount":" 42 ",
           "totalTokenCount":"+50","cachedContentTokenCount":2}})",
       with(counts(42, 8, 2), "gemini-2.5", "r")},
      {"gemini total below prompt", &TokenUsage::from_gemini_response,
       R"({"usageMetadata":{"promptTokenCount":120,"totalTokenCount":100}})", counts(120, 0)},
      {"gemini total missing", &TokenUsage::from_gemini_response, R"({"usageMetadata":{"promptTokenCount":120}})",
       std::nullopt},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every failing case, and the name tells
  // which row it was.
  for (const Case& c : cases) EXPECT_EQ(c.parse(js(c.body)), c.expected) << c.name;
}

TEST(TokenUsage, ReadsGeminiCounts) {
  struct Case {
    // Holds JSON source, not the bare value: R"("42")" is a JSON string with its quotes, while
    // "42" is a JSON number.
    std::string_view value;
    std::optional<std::uint64_t> expected;
  };
  // The last row is 2^64 - 1, the largest accepted value, and the string one above it must fail as
  // an overflow. The literal carries ull because it does not fit a signed 64-bit type. "4 2" shows
  // that only outer whitespace is trimmed, and "+" that a sign needs digits after it.
  const Case cases[] = {{"42", 42},       {R"(" 42 ")", 42},      {R"("+42")", 42},   {R"("4 2")", std::nullopt},
                        {R"("-1")", std::nullopt}, {R"("+")", std::nullopt}, {R"("")", std::nullopt},
                        {R"("18446744073709551616")", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
                        {"null", std::nullopt}, {R"("18446744073709551615")", 18446744073709551615ull}};
  for (const Case& c : cases) {
    // The parser takes a pointer, so the value needs a name and must live until the comparison is
    // done.
    const auto v = js(c.value);
    EXPECT_EQ(gemini_token_count(&v), c.expected) << c.value;
  }
}

using Stream = std::optional<TokenUsage> (*)(TokenUsage::Events);

// Covers the stream parsers, mainly which event wins when several carry usage, ids or cache
// counts.
TEST(TokenUsage, ReadsStreams) {
  struct Case {
    const char* name;
    Stream parse;
    // The case owns its events, which keeps the span valid during the call. The field has the same
    // name as the helper, but the table's initialisers lie outside the struct, so events(...)
    // there still calls the function.
    std::vector<boost::json::value> events;
    std::optional<TokenUsage> expected;
  };
  // The input of 0 lets the delta's 1200 pass the replacement test. Id and model appear only here,
  // so the expected "m" and "c" show that they survive the delta.
  const std::string_view start0 =
      R"({"type":"message_start","message":{"id":"m","model":"c","usage":{"input_tokens":0}}})";
  // In the equal-delta case the input goes from 1500 to 1200 and the cache read from 7 to 1; the
  // second 1200 is accepted only because a replacement has already happened, and it brings read 2,
  // creation 3 and one-hour 3. The completed event without usage must give nullopt, although an
  // earlier event holds counts of 1 and 1. In the Gemini metadata case the second chunk has prompt
  // 7 and no total, so output is 0 and not 9 - 7, while model and id stay those of the first
  // chunk.
  const Case cases[] = {
      {"claude empty", &TokenUsage::from_claude_stream_events, {}, std::nullopt},
      {"claude delta input fills a zero start", &TokenUsage::from_claude_stream_events,
       events({start0, R"({"type":"message_delta","usage":{"input_tokens":1200,"output_tokens":9}})"}),
       with(counts(1200, 9), "c", "m")},
      {"claude smaller delta input replaces", &TokenUsage::from_claude_stream_events,
       events({R"({"type":"message_start","message":{"usage":{"input_tokens":1500}}})",
               R"({"type":"message_delta","usage":{"input_tokens":1200}})"}),
       counts(1200, 0)},
      {"claude larger delta input kept out", &TokenUsage::from_claude_stream_events,
       events({R"({"type":"message_start","message":{"usage":{"input_tokens":1200}}})",
               R"({"type":"message_delta","usage":{"input_tokens":1500}})"}),
       counts(1200, 0)},
      {"claude second equal delta applies its cache values", &TokenUsage::from_claude_stream_events,
       events({R"({"type":"message_start","message":{"usage":{"input_tokens":1500,"cache_read_input_tokens":7}}})",
               R"({"type":"message_delta","usage":{"input_tokens":1200,"cache_read_input_tokens":1}})",
               R"({"type":"message_delta","usage":{"input_tokens":1200,"cache_read_input_tokens":2,
                   "cache_creation_input_tokens":3,"cache_creation":{"ephemeral_1h_input_tokens":3}}})"}),
       counts(1200, 0, 2, 3, 3)},
      {"claude fills missing cache values without replacing", &TokenUsage::from_claude_stream_events,
       events({R"({"type":"message_start","message":{"usage":{"input_tokens":10}}})",
               R"({"type":"message_delta","usage":{"output_tokens":4,"cache_read_input_tokens":6}})"}),
       counts(10, 4, 6)},
      {"claude one-hour count alone is no usage", &TokenUsage::from_claude_stream_events,
       events({R"({"type":"message_start","message":{"usage":{"input_tokens":0,
                   "cache_creation":{"ephemeral_1h_input_tokens":5}}}})"}),
       std::nullopt},
      {"converted: last delta overrides with zero input", &TokenUsage::from_converted_claude_stream_events,
       events({R"({"type":"message_start","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":9}}})",
               R"({"type":"message_delta","usage":{"input_tokens":0,"output_tokens":50}})"}),
       counts(0, 50, 0)},
      {"openai id from the first chunk that has one", &TokenUsage::from_openai_stream_events,
       events({R"({"id":"","choices":[]})", R"({"id":"chunk-1","model":"g","choices":[]})",
               R"({"model":"g","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})"}),
       with(counts(3, 4), "g", "chunk-1")},
      {"openai null usage skipped", &TokenUsage::from_openai_stream_events,
       events({R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})", R"({"usage":null})"}), counts(3, 4)},
      {"codex completed without usage wins over earlier usage", &TokenUsage::from_codex_stream_events_auto,
       events({R"({"type":"x","usage":{"input_tokens":1,"output_tokens":1}})",
               R"({"type":"response.completed","response":{"id":"r"}})"}),
       std::nullopt},
      {"codex completed", &TokenUsage::from_codex_stream_events_auto,
       events({R"({"type":"response.completed","response":{"id":"r","model":"m","usage":{"input_tokens":5,
                   "output_tokens":6}}})"}),
       with(counts(5, 6), "m", "r")},
      {"codex top-level usage from the end", &TokenUsage::from_codex_stream_events_auto,
       events({R"({"usage":{"input_tokens":1,"output_tokens":1}})", R"({"usage":{"input_tokens":2,"output_tokens":2}})"}),
       counts(2, 2)},
      {"codex falls back to chat chunks", &TokenUsage::from_codex_stream_events_auto,
       events({R"({"usage":{"prompt_tokens":7,"completion_tokens":8}})"}), counts(7, 8)},
      {"gemini last metadata wins, missing total counts 0", &TokenUsage::from_gemini_stream_chunks,
       events({R"({"modelVersion":"g1","responseId":"r1","usageMetadata":{"promptTokenCount":5,"totalTokenCount":9}})",
               R"({"modelVersion":"g2","usageMetadata":{"promptTokenCount":7}})"}),
       with(counts(7, 0), "g1", "r1")},
      {"gemini zero prompt and total", &TokenUsage::from_gemini_stream_chunks,
       events({R"({"usageMetadata":{"cachedContentTokenCount":5}})"}), std::nullopt},
  };
  // The vector converts to the read-only span that the parsers take, so no events are copied for
  // the call.
  for (const Case& c : cases) EXPECT_EQ(c.parse(c.events), c.expected) << c.name;
}

// Walks one record through the three key forms by changing its message id: without a context, with
// one, and with no id at all.
TEST(TokenUsage, FormsDedupRequestIds) {
  TokenUsage u;
  u.message_id = "msg_1";
  EXPECT_EQ(TokenUsage::dedup_request_id(u, std::nullopt), "session:msg_1");
  u.message_id = "resp_9";
  EXPECT_EQ(TokenUsage::dedup_request_id(u, UsageContext{"codex", "p1"}), "session:codex:p1:resp_9");
  // Without an id the context has no effect, so both calls below must return a UUID.
  u.message_id.reset();
  const std::string a = TokenUsage::dedup_request_id(u, UsageContext{"codex", "p1"});
  const std::string b = TokenUsage::dedup_request_id(u, std::nullopt);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all. Index 14 follows 8
  // digits, a hyphen, 4 digits and another hyphen, and holds the version digit, 4 for a random
  // UUID.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  // Two separate draws must differ, which would fail if the fallback returned a constant or a
  // cached key.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vevodaz::proxy::usage
