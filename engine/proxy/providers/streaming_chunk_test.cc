/*
 * Checks the chunk reader with a table of payloads, each paired with the record and the dropped
 * paths it should give. The parameterized test compares both, so a row with an empty path list
 * also asserts that nothing was dropped. Small builders make the expected records, leaving unnamed
 * fields at their defaults. A separate test covers payloads that give no record at all, since the
 * table's test requires one.
 */
#include "engine/proxy/providers/streaming_chunk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::proxy::providers::streaming {
namespace {

// Passing nullopt as content makes a choice that carries just a finish reason, or nothing.
StreamChoice text_choice(std::optional<std::string> content, std::optional<std::string> finish = std::nullopt) {
  StreamChoice c;
  c.delta.content = std::move(content);
  c.finish_reason = std::move(finish);
  return c;
}

// Leaves content and finish reason unset, so a match also shows that reasoning did not spill into
// the text.
StreamChoice reasoning_choice(std::string reasoning) {
  StreamChoice c;
  c.delta.reasoning = std::move(reasoning);
  return c;
}

// One row of the table. `name` becomes part of the test's name, so it has to be unique and made of
// characters GoogleTest accepts there. `skipped` is compared in order, not as a set.
struct ReadCase {
  const char* name;
  std::string payload;
  OpenAIStreamChunk expected;
  std::vector<std::string> skipped;
};

class ChunkReading : public ::testing::TestWithParam<ReadCase> {};

// Runs once for each row and prints the payload on failure, as the row's name alone does not show
// the input.
TEST_P(ChunkReading, ReadsTheRecordAndNamesWhatItDropped) {
  const ReadCase& c = GetParam();
  auto read = read_stream_chunk(c.payload);
  // An assertion, not an expectation: it leaves the test before the lines below dereference an
  // empty optional.
  ASSERT_TRUE(read.has_value()) << c.payload;
  EXPECT_EQ(read->chunk, c.expected) << c.payload;
  EXPECT_EQ(read->skipped, c.skipped) << c.payload;
}

// The empty id and model defaults match what the reader gives when those members are absent or
// null, so most rows can leave them out.
OpenAIStreamChunk chunk(std::vector<StreamChoice> choices, std::optional<Usage> usage = std::nullopt,
                        std::string id = "", std::string model = "") {
  return OpenAIStreamChunk{.id = std::move(id), .model = std::move(model), .choices = std::move(choices),
                           .usage = std::move(usage)};
}

// Members the reader does not ask for, such as "role" or "total_tokens", are ignored and do not
// count as dropped. In the bad counts row, 4294967296 is one past the 32-bit limit and is dropped,
// while 4294967295 is kept. Its paths follow the reader's order: "cache_read_input_tokens" comes
// before "prompt_cache_hit_tokens", though the payload has them the other way round. The row with
// a 7 among the choices expects an empty choice in its place, so "x" stays second.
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
                   // Built by hand because no helper sets text and reasoning together. The null
                   // "reasoning" is passed over without a note, and "r" from the second key is
                   // taken.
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
                   StreamChoice c;
                   // The first fragment has no index and is lost whole, name included. The
                   // survivor is first in the list, while its `index` of 1 comes from the payload;
                   // the expected path ends in 0, the place of the dropped one.
                   c.delta.tool_calls = std::vector<DeltaToolCall>{
                       DeltaToolCall{.index = 1, .function = DeltaFunction{.arguments = "{}"}}};
                   return c;
                 }()}),
                 {"/choices/0/delta/tool_calls/0"}},
        ReadCase{"ArgumentsAsObjectDroppedAlone",
                 R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":{"a":1}}}]}}]})",
                 chunk({[] {
                   StreamChoice c;
                   // Arguments given as an object cost that member alone: the id, type and
                   // function name remain and `arguments` stays unset.
                   c.delta.tool_calls = std::vector<DeltaToolCall>{DeltaToolCall{
                       .index = 0, .id = "call_1", .type = "function", .function = DeltaFunction{.name = "f"}}};
                   return c;
                 }()}),
                 {"/choices/0/delta/tool_calls/0/function/arguments"}},
        ReadCase{"KeysMatchExactly", R"({"ID":"x","choices":[{"Delta":{"content":"x"},"delta":{"Content":"y"}}]})",
                 chunk({StreamChoice{}}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers empty and cut-off text, valid JSON whose top value is an array, string or null, and an
// object followed by more content. The last two payloads show that a good first object is not
// enough.
TEST(ChunkReading, OnlyAPayloadThatIsNotOneObjectIsUnreadable) {
  for (std::string_view payload : {"", "{", "not json", "[]", "\"x\"", "null", R"({"id":"a"} {"id":"b"})",
                                   R"({"id":"a"}x)"}) {
    EXPECT_FALSE(read_stream_chunk(payload).has_value()) << payload;
  }
  // Whitespace on either side of the object is accepted, so it is other trailing content that
  // makes a payload unreadable.
  EXPECT_TRUE(read_stream_chunk(" \t{\"id\":\"a\"}\r\n ").has_value());
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming
