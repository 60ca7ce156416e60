/*
 * Checks the tolerant chunk reader in two ways. A table of payloads states the exact record and
 * the exact list of dropped pointers for `read_stream_chunk`, so it fixes what the right answer
 * is. A second test gives a longer list of awkward payloads, and their prefixes, to both readers
 * and asks just that they agree; it can't tell a shared mistake from a correct reading, which is
 * why the table is needed beside it. The last test fixes which payloads give no record. The small
 * builders keep the expected values short by leaving unset members absent.
 */
#include "engine/proxy/claude_chat/stream_chunk.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::proxy::providers::streaming {
namespace {

// Builds the expected choice from its two common members. `std::nullopt` for `content` means the
// member is absent, which doesn't compare equal to an empty string, so text_choice(std::nullopt,
// "stop") demands that the reader set no text at all.
StreamChoice text_choice(std::optional<std::string> content, std::optional<std::string> finish = std::nullopt) {
  StreamChoice c;
  c.delta.content = std::move(content);
  c.finish_reason = std::move(finish);
  return c;
}

// Leaves content and finish reason absent, so the comparison also fails if the reader puts the
// reasoning text into `content`.
StreamChoice reasoning_choice(std::string reasoning) {
  StreamChoice c;
  c.delta.reasoning = std::move(reasoning);
  return c;
}

// One row of the table. `name` becomes the last part of the test's name, so it has to be unique in
// the table and made of letters, digits and underscores; GoogleTest refuses others.
struct ReadCase {
  const char* name;
  std::string payload;
  // Compared as a whole, so a row has to state each member the payload should set; the rest stay
  // at their defaults.
  OpenAIStreamChunk expected;
  // JSON pointers in the order the reader reports them; the vector comparison is sensitive to
  // order.
  std::vector<std::string> skipped;
};

// An empty fixture that hands one ReadCase to the test body. The rows run in the suite
// Cases/ChunkReading, apart from the plain TEST(ChunkReading, ...) tests below, which don't use
// this class.
class ChunkReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ChunkReading, ReadsTheRecordAndNamesWhatItDropped) {
  const ReadCase& c = GetParam();
  auto read = read_stream_chunk(c.payload);
  // Ends the test here when there is no record: the lines below dereference the optional.
  ASSERT_TRUE(read.has_value()) << c.payload;
  EXPECT_EQ(read->chunk, c.expected) << c.payload;
  // A row with an empty list proves something too: nulls and unknown keys aren't reported as
  // dropped.
  EXPECT_EQ(read->skipped, c.skipped) << c.payload;
}

// The defaults stand for absent members: an absent id or model reads as an empty string, while
// `usage` keeps absent (`std::nullopt`) apart from present with zero counts (`Usage{}`).
OpenAIStreamChunk chunk(std::vector<StreamChoice> choices, std::optional<Usage> usage = std::nullopt,
                        std::string id = "", std::string model = "") {
  // Designated initialisers must keep the order in which OpenAIStreamChunk declares its members.
  return OpenAIStreamChunk{.id = std::move(id), .model = std::move(model), .choices = std::move(choices),
                           .usage = std::move(usage)};
}

// The rows pin down where one rule meets another. In BadCountsDroppedAlone 4294967295 (2^32-1) is
// kept and 4294967296 is dropped; its list names the cache-read count before the cache-hit count
// although the payload has them the other way round, so the list need not follow the order of the
// text. In NonObjectChoiceStaysInPlace the 7 leaves an empty choice at position 0, which keeps "x"
// at position 1. In KeysMatchExactly "ID", "Delta" and "Content" are unknown keys: they're ignored
// and, unlike a wrong type, not listed as dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkReading,
    ::testing::Values(
        ReadCase{"Plain",
                 R"({"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})",
                 chunk({text_choice("Hi")}, std::nullopt, "c1", "m"),
                 {}},
        ReadCase{"UsageWithEmptyChoices",
                 R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
                 chunk({}, Usage{.prompt_tokens = 12, .completion_tokens = 3}),
                 {}},
        ReadCase{"NullUsageIsAbsentAndEmptyUsageIsZero",
                 R"({"usage":null,"choices":[{"delta":{}}]})", chunk({StreamChoice{}}), {}},
        ReadCase{"EmptyUsageObject", R"({"usage":{}})", chunk({}, Usage{}), {}},
        ReadCase{"AllCacheFiguresKept",
                 R"({"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":7},"cache_read_input_tokens":30,"cache_creation_input_tokens":0,"prompt_cache_hit_tokens":5}})",
                 chunk({}, Usage{.prompt_tokens = 100,
                                 .prompt_tokens_details = PromptTokensDetails{.cached_tokens = 7},
                                 .cache_read_input_tokens = 30,
                                 .cache_creation_input_tokens = 0,
                                 .prompt_cache_hit_tokens = 5}),
                 {}},
        ReadCase{"ReasoningUnderEitherKey",
                 R"({"choices":[{"delta":{"reasoning_content":"r"}},{"delta":{"reasoning":"s"}}]})",
                 chunk({reasoning_choice("r"), reasoning_choice("s")}), {}},
        // The mended cases: one odd member no longer costs the chunk its text, usage and finish.
        ReadCase{"BothReasoningKeysFirstNonEmptyWins",
                 R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":"r","content":"c"},"finish_reason":"stop"}]})",
                 chunk({[] {
                   // The null "reasoning" comes first in the payload but counts as absent, so "r"
                   // from "reasoning_content" is taken; text and finish reason survive beside it.
                   StreamChoice c = text_choice("c", "stop");
                   c.delta.reasoning = "r";
                   return c;
                 }()}),
                 {}},
        ReadCase{"BothReasoningKeysInOrder",
                 R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"b"}}]})",
                 chunk({reasoning_choice("b")}), {}},
        ReadCase{"ChoiceWithoutDeltaKeepsFinishAndUsage",
                 R"({"choices":[{"index":0,"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
                 chunk({text_choice(std::nullopt, "stop")}, Usage{.prompt_tokens = 1, .completion_tokens = 2}), {}},
        ReadCase{"NullsReadAsAbsent",
                 R"({"id":null,"model":null,"choices":[{"delta":{"content":null,"tool_calls":null},"finish_reason":null}]})",
                 chunk({StreamChoice{}}), {}},
        ReadCase{"NullChoicesIsEmpty", R"({"choices":null,"usage":{"completion_tokens":4}})",
                 chunk({}, Usage{.completion_tokens = 4}), {}},
        ReadCase{"ContentAsPartsDroppedAlone",
                 R"({"choices":[{"delta":{"content":[{"type":"text","text":"x"}]},"finish_reason":"length"}]})",
                 chunk({text_choice(std::nullopt, "length")}), {"/choices/0/delta/content"}},
        ReadCase{"BadCountsDroppedAlone",
                 R"({"usage":{"prompt_tokens":"12","completion_tokens":3.5,"prompt_cache_hit_tokens":-1,"cache_read_input_tokens":4294967296,"cache_creation_input_tokens":4294967295}})",
                 chunk({}, Usage{.cache_creation_input_tokens = 4294967295u}),
                 {"/usage/prompt_tokens", "/usage/completion_tokens", "/usage/cache_read_input_tokens",
                  "/usage/prompt_cache_hit_tokens"}},
        ReadCase{"NonObjectChoiceStaysInPlace", R"({"choices":[7,{"delta":{"content":"x"}}]})",
                 chunk({StreamChoice{}, text_choice("x")}), {"/choices/0"}},
        ReadCase{"FragmentWithoutIndexDroppedAlone",
                 R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f"}},{"index":1,"function":{"arguments":"{}"}}]}}]})",
                 chunk({[] {
                   // The payload has two fragments and the record has one. The pointer in the
                   // dropped list counts positions in the payload, so it ends in 0 for the missing
                   // fragment, while the kept one, second in the payload, becomes element 0 of the
                   // vector.
                   StreamChoice c;
                   c.delta.tool_calls = std::vector<DeltaToolCall>{
                       DeltaToolCall{.index = 1, .function = DeltaFunction{.arguments = "{}"}}};
                   return c;
                 }()}),
                 {"/choices/0/delta/tool_calls/0"}},
        ReadCase{"ArgumentsAsObjectDroppedAlone",
                 R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":{"a":1}}}]}}]})",
                 chunk({[] {
                   // The loss stops at the innermost bad member: `arguments` is absent, while
                   // `function` stays present with its name and the call keeps index, id and type.
                   StreamChoice c;
                   c.delta.tool_calls = std::vector<DeltaToolCall>{DeltaToolCall{
                       .index = 0, .id = "call_1", .type = "function", .function = DeltaFunction{.name = "f"}}};
                   return c;
                 }()}),
                 {"/choices/0/delta/tool_calls/0/function/arguments"}},
        ReadCase{"KeysMatchExactly", R"({"ID":"x","choices":[{"Delta":{"content":"x"},"delta":{"Content":"y"}}]})",
                 chunk({StreamChoice{}}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The direct reading and the reading over a parsed JSON tree agree on every payload: the same
// record, the same dropped members, the same refusals. The converter sees nothing else of a
// payload, so its frames are the same whichever reading ran. The cases are the awkward ones:
// escapes and surrogate pairs, raw UTF-8 good and bad, members of every wrong type, repeated
// keys, numbers at and past every limit, nesting at the depth limit, tool-call fragments, usage
// chunks, and text that is not one JSON object; each is also tried cut at every byte.
void expect_same_reading(std::string_view payload) {
  const auto direct = read_stream_chunk(payload);
  const auto tree = read_stream_chunk_from_tree(payload);
  // Returns from this helper alone on a mismatch, not from the calling test, so the remaining
  // payloads still run. It also guards the dereferences below: past it, either both have a record
  // or neither has.
  ASSERT_EQ(direct.has_value(), tree.has_value()) << payload;
  // Both refused the payload, which is agreement; there is no record to compare.
  if (!direct) return;
  EXPECT_EQ(direct->chunk, tree->chunk) << payload;
  // The order of the dropped members has to match too, so both readings must list them alike,
  // whatever their order in the text.
  EXPECT_EQ(direct->skipped, tree->skipped) << payload;
}

// Puts `depth` nested empty arrays into the unknown member "x". The object around them adds a
// level, so nested(126) is 127 levels deep. `depth` must be at least 1: zero leaves "x" without a
// value, which isn't JSON, and a negative number turns into a huge length in the cast.
std::string nested(int depth) {
  return R"({"choices":[],"x":)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}";
}

// States no expected record, so a payload can be added here without working out its reading;
// agreement of the two readers is the whole check. A payload whose exact result matters belongs in
// the table above.
TEST(ChunkReading, DirectReadingAgreesWithTheTreeReading) {
  const std::vector<std::string> payloads = {
      // What upstreams send.
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"glm","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"glm","choices":[{"index":0,"delta":{"content":"word1 "},"finish_reason":null}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"id":"c","choices":[],"usage":{"prompt_tokens":1500,"completion_tokens":200,"total_tokens":1700,"prompt_tokens_details":{"cached_tokens":300}}})",
      R"({"choices":[{"delta":{"content":"x"},"logprobs":{"content":[{"token":"x","logprob":-0.5,"bytes":[120]}]}}],"system_fingerprint":null,"service_tier":"default","obfuscation":"abc"})",
      R"({"usage":{"prompt_tokens":0,"completion_tokens":0,"prompt_tokens_details":{"cached_tokens":0,"cache_write_tokens":9},"cache_read_input_tokens":1,"cache_creation_input_tokens":2,"prompt_cache_hit_tokens":3,"completion_tokens_details":{"reasoning_tokens":5}}})",
      R"({"usage":{},"choices":[{"delta":null,"finish_reason":"length"}]})",
      R"({"usage":{"prompt_tokens_details":null}})",
      R"({"usage":{"prompt_tokens_details":{}}})",
      // Tool-call fragments.
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":\"Par"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"is\"}"}},{"index":2,"id":null,"type":null,"function":null}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a","name":"b"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[7]}}]})",
      R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":"f"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":5,"type":true}]}}]})",
      // Escapes and Unicode.
      R"({"choices":[{"delta":{"content":"q\"b\\s\/b\bf\fn\nr\rt\t\u00e9\u4e2d\ud83d\ude00\u0000"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"}}],\"model\":\"m\xc3\xa9\"}",
      "{\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"cut \xe4\xb8\"}}]}",
      "{\"x\":\"bad \xc0\xaf in an unknown member\",\"choices\":[]}",
      "{\"k\xff\":1}",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\udc00"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83dx"}}]})",
      R"({"choices":[{"delta":{"content":"\x"}}]})",
      R"({"choices":[{"delta":{"content":"\u12G4"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
      R"({"\u0069d":"escaped key","m\u006fdel":"m","ch\u006fices":[{"d\u0065lta":{"c\u006fntent":"x"}}]})",
      R"({"unknown":"\ud800"})",
      // Members of other types and repeated keys.
      R"({"id":1,"model":["m"],"choices":[{"delta":{"content":"x"}}]})",
      R"({"id":"a","id":"b"})",
      R"({"id":"a","id":null})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":null})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"},"finish_reason":"stop","finish_reason":null}]})",
      R"({"choices":[{"delta":{"reasoning":"a","reasoning":""}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"","x":1,"reasoning":"b"}}]})",
      R"({"choices":[{"delta":{"reasoning":"a","reasoning_content":"b"}}]})",
      R"({"choices":[{"delta":{"reasoning":7,"reasoning_content":"b"}}]})",
      R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":null}}]})",
      R"({"x":1,"x":2,"choices":[]})",
      R"({"choices":[{"delta":{"content":{"text":"x"}},"finish_reason":7}]})",
      R"({"choices":[null,{"delta":{"content":"x"}}]})",
      R"({"choices":{"0":{"delta":{}}}})",
      R"({"choices":"none","usage":[]})",
      R"({"usage":{"prompt_tokens":1,"prompt_tokens":2}})",
      R"({"usage":{"prompt_tokens_details":{"cached_tokens":1,"cached_tokens":2}}})",
      R"({"usage":{"prompt_tokens_details":[]}})",
      // Numbers.
      R"({"usage":{"prompt_tokens":4294967295,"completion_tokens":4294967296}})",
      R"({"usage":{"prompt_tokens":-0,"completion_tokens":1e2,"cache_read_input_tokens":1.5,"prompt_cache_hit_tokens":"3"}})",
      R"({"usage":{"prompt_tokens":-1,"completion_tokens":null,"cache_creation_input_tokens":0}})",
      R"({"usage":{"prompt_tokens":00}})",
      R"({"usage":{"prompt_tokens":1.}})",
      R"({"usage":{"prompt_tokens":99999999999999999999999}})",
      R"({"created":1e400,"choices":[]})",
      R"({"created":1e-400,"choices":[]})",
      R"({"created":-1e400,"choices":[]})",
      R"({"created":123456789012345678901234567890,"weights":[-9223372036854775808,-9223372036854775809,0.1,-0.0,2E+3]})",
      // Literals, nesting, white space, what is not one object.
      R"({"a":true,"b":false,"c":null,"d":[true,false,null,{},[]],"choices":[]})",
      R"({"a":tru})", R"({"a":nul})", R"({"a":falsy})",
      nested(125), nested(126), nested(127),
      " \t\r\n{ \"id\" : \"a\" , \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } \r\n",
      "{\"id\":\"a\"}\x0c",
      "\xef\xbb\xbf{\"id\":\"a\"}",
      R"({"id":"a",})", R"({"choices":[{"delta":{}},]})", R"({,"id":"a"})", R"({"id" "a"})", R"({id:"a"})",
      R"({"id":"a"}{"id":"b"})", R"({"id":"a"} x)", R"({"id":"a"]})", R"([{"id":"a"}])",
      "[DONE]", "", " ", "null", "\"x\"", "7", "{}", "{\"choices\":[{}]}", "{\"choices\":[{\"delta\":{}}]}",
  };
  for (const std::string& payload : payloads) {
    expect_same_reading(payload);
    // Cuts run from 0 to size - 1, as the full text was checked just above, so a payload of n
    // bytes gives n + 1 comparisons. They fall inside escapes, multi-byte characters and numbers.
    // They aren't bound to be refusals: {"id":"a"} x cut before the x is a whole object followed
    // by a space. The view isn't null-terminated at the cut, since the rest of the payload follows
    // it in memory, so the readers must go by its length.
    for (std::size_t cut = 0; cut < payload.size(); ++cut) expect_same_reading(std::string_view(payload).substr(0, cut));
  }
}

// The array, the string and the null are valid JSON and are refused for not being an object; the
// last two payloads begin with a whole object and are refused for what follows it. No record is a
// different result from an empty one: {} reads as a chunk with default members.
TEST(ChunkReading, OnlyAPayloadThatIsNotOneObjectIsUnreadable) {
  for (std::string_view payload : {"", "{", "not json", "[]", "\"x\"", "null", R"({"id":"a"} {"id":"b"})",
                                   R"({"id":"a"}x)"}) {
    EXPECT_FALSE(read_stream_chunk(payload).has_value()) << payload;
  }
  // The counterpart to the refusals: space, tab, carriage return and line feed around the object
  // don't count as a second value.
  EXPECT_TRUE(read_stream_chunk(" \t{\"id\":\"a\"}\r\n ").has_value());
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming
