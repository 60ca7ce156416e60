/*
 * Checks the usage and error mappings by running JSON inputs through them and comparing the
 * compact text of the results. Two tables hold the inputs a reader can produce, and a last test
 * builds values in code for the cases JSON text cannot express. Both tables go through the same
 * helper, which turns a missing input into a null pointer, so "no value" and JSON null are
 * separate inputs. Since whole texts are compared, a member that moves, appears or disappears
 * fails a case just as a wrong number does.
 */
#include "engine/proxy/codex_chat/response.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace codex_chat_response_test {

namespace json = boost::json;

// Runs `map` on the JSON `input` (absent for nullopt) and returns the compact text of the result,
// so that member order is part of every comparison.
template <typename Map>
std::string mapped(Map map, const std::optional<std::string>& input) {
  // Declared outside the `if` so that the parsed value outlives the call to `map`, which gets only
  // a pointer to it. Text that fails to parse has no value to take, so a typo in a case can't pass
  // as an absent input.
  std::optional<json::value> value;
  if (input) value = formats::json::parse(*input).value();
  return formats::json::write_compact(map(value ? &*value : nullptr)).value();
}

// Fixes which source wins when a usage object offers several, and which members appear only on a
// condition. Each rule has a case where a lower source holds a different number, such as 4 against
// 3 or 6 against 9, so that reading the wrong one shows in the result. When a new source is added
// to the mapping, it needs a case of this kind against its neighbours in the order.
TEST(ChatUsageToResponsesUsage, Table) {
  // The text for inputs that are no object. Its details come second, whereas the "{}" case expects
  // them after the total; the two texts hold the same zeros and differ only in order, so this
  // string can't be reused there.
  const std::string zero =
      R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"total_tokens":0,)"
      R"("output_tokens_details":{"reasoning_tokens":0}})";
  // `usage` is optional so that a case can ask for the null pointer with nullopt, which "null" as
  // text would not do.
  struct Case {
    const char* name;
    std::optional<std::string> usage;
    std::string expected;
  };
  // Two cases are easy to misread. In "cached from input details after zero prompt details", the 0
  // is passed over, 6 is taken and the 9 is never reached. In "prompt details write count wins,
  // zero included", the 0 is final, so neither 5 nor 8 is used and no write count appears at all.
  // Cached sources are thus skipped when zero, while write sources are not. The "largest count"
  // case adds 0 to 18446744073709551615, which reaches the limit without wrapping, so it does not
  // exercise the clamp of the sum.
  const Case cases[] = {
      {"absent", std::nullopt, zero},
      {"null", "null", zero},
      {"a number", "42", zero},
      {"an array", "[1]", zero},
      {"chat layout", R"({"prompt_tokens":10,"completion_tokens":5})",
       R"({"input_tokens":10,"output_tokens":5,"total_tokens":15,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"responses layout", R"({"input_tokens":10,"output_tokens":5})",
       R"({"input_tokens":10,"output_tokens":5,"total_tokens":15,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"empty object", "{}",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"present prompt_tokens that does not count hides input_tokens",
       R"({"prompt_tokens":null,"input_tokens":7,"completion_tokens":"3","output_tokens":4})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"negative, fraction and exponent never count",
       R"({"prompt_tokens":-1,"completion_tokens":5.0,"total_tokens":1e2,"cache_creation_input_tokens":2.5})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"given total wins", R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":100})",
       R"({"input_tokens":10,"output_tokens":5,"total_tokens":100,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"largest count", R"({"prompt_tokens":18446744073709551615,"completion_tokens":0})",
       R"({"input_tokens":18446744073709551615,"output_tokens":0,"total_tokens":18446744073709551615,)"
       R"("input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":0}})"},
      {"cached from prompt details", R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3}})",
       R"({"input_tokens":10,"output_tokens":0,"total_tokens":10,)"
       R"("input_tokens_details":{"cached_tokens":3,"cache_write_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"top-level cache read wins and is written back",
       R"({"cache_read_input_tokens":4,"prompt_tokens_details":{"cached_tokens":3}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
       R"("input_tokens_details":{"cached_tokens":4,"cache_write_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0},"cache_read_input_tokens":4})"},
      {"zero top-level cache read falls through",
       R"({"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":3}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
       R"("input_tokens_details":{"cached_tokens":3,"cache_write_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"cached from input details after zero prompt details",
       R"({"prompt_tokens_details":{"cached_tokens":0},"input_tokens_details":{"cached_tokens":6},)"
       R"("prompt_cache_hit_tokens":9})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
       R"("input_tokens_details":{"cached_tokens":6,"cache_write_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"prompt cache hits", R"({"prompt_cache_hit_tokens":9})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
       R"("input_tokens_details":{"cached_tokens":9,"cache_write_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"zero prompt cache hits", R"({"prompt_cache_hit_tokens":0})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"cache creation", R"({"cache_creation_input_tokens":8})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
       R"("input_tokens_details":{"cached_tokens":0,"cache_write_tokens":8},)"
       R"("output_tokens_details":{"reasoning_tokens":0},"cache_creation_input_tokens":8})"},
      {"prompt details write count wins, zero included",
       R"({"prompt_tokens_details":{"cache_write_tokens":0},"input_tokens_details":{"cache_write_tokens":5},)"
       R"("cache_creation_input_tokens":8})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {"non-counting prompt details write skips input details",
       R"({"prompt_tokens_details":{"cache_write_tokens":"x"},"input_tokens_details":{"cache_write_tokens":5},)"
       R"("cache_creation_input_tokens":8})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
       R"("input_tokens_details":{"cached_tokens":0,"cache_write_tokens":8},)"
       R"("output_tokens_details":{"reasoning_tokens":0},"cache_creation_input_tokens":8})"},
      {"input details write count", R"({"input_tokens_details":{"cache_write_tokens":5}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
       R"("input_tokens_details":{"cached_tokens":0,"cache_write_tokens":5},)"
       R"("output_tokens_details":{"reasoning_tokens":0},"cache_creation_input_tokens":5})"},
      {"completion details copied whole",
       R"({"completion_tokens_details":{"reasoning_tokens":12,"audio_tokens":2}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":12,"audio_tokens":2}})"},
      {"completion details get reasoning appended", R"({"completion_tokens_details":{"audio_tokens":2}})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"audio_tokens":2,"reasoning_tokens":0}})"},
      {"the usage's own output details are not carried",
       R"({"output_tokens_details":{"reasoning_tokens":7},"completion_tokens_details":null})",
       R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, as the compared texts alone don't tell which row
    // they came from.
    SCOPED_TRACE(c.name);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the rows that differ.
    EXPECT_EQ(mapped(chat_usage_to_responses_usage, c.usage), c.expected);
  }
}

// Fixes how an error is found in the body and how its four members are filled. The inputs cover
// errors under "error", errors that are the body itself, and bodies that are a plain string or an
// array. The output has "message", "type", "code" and "param" in that order even when the input
// lists them in reverse, as the "all four kept" case does, and a member such as "extra" is left
// behind.
TEST(ChatErrorToResponseError, Table) {
  // `body` works as `usage` does in the other table: nullopt stands for an answer without a
  // readable body.
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::string expected;
  };
  // Several rows show that presence decides, not usefulness. An empty "message" is kept although
  // "detail" holds "d", and a "code" of null beats the 1008 of "base_resp". A "message" of 5 ends
  // the search too, and the result is the JSON text of the whole error, with its quotes escaped
  // once more because it is now a string inside JSON. "type" is the exception: a 3 is replaced by
  // "upstream_error", while an empty string is kept. In the overflow rows the code 400 gives way
  // to "context_length_exceeded", and the message keeps its capitals.
  const Case cases[] = {
      {"absent body", std::nullopt,
       R"({"error":{"message":"Upstream returned an empty error response","type":"upstream_error","code":null,)"
       R"("param":null}})"},
      {"all four kept", R"({"error":{"param":"p","code":"c","type":"t","message":"m","extra":1}})",
       R"({"error":{"message":"m","type":"t","code":"c","param":"p"}})"},
      {"detail without error member", R"({"detail":"Not found"})",
       R"({"error":{"message":"Not found","type":"upstream_error","code":null,"param":null}})"},
      {"status_msg", R"({"status_msg":"busy","code":0})",
       R"({"error":{"message":"busy","type":"upstream_error","code":0,"param":null}})"},
      {"base_resp", R"({"base_resp":{"status_code":1008,"status_msg":"insufficient balance"}})",
       R"({"error":{"message":"insufficient balance","type":"upstream_error","code":1008,"param":null}})"},
      {"own code beats base_resp", R"({"code":null,"base_resp":{"status_code":1008,"status_msg":"x"}})",
       R"({"error":{"message":"x","type":"upstream_error","code":null,"param":null}})"},
      {"error is a string", R"({"error":"rate limited"})",
       R"({"error":{"message":"rate limited","type":"upstream_error","code":null,"param":null}})"},
      {"body is a string", R"("plain text")",
       R"({"error":{"message":"plain text","type":"upstream_error","code":null,"param":null}})"},
      {"empty message is kept", R"({"error":{"message":"","detail":"d"}})",
       R"({"error":{"message":"","type":"upstream_error","code":null,"param":null}})"},
      {"first present member not a string gives the JSON text", R"({"error":{"message":5,"detail":"d"}})",
       R"({"error":{"message":"{\"message\":5,\"detail\":\"d\"}","type":"upstream_error","code":null,)"
       R"("param":null}})"},
      {"empty object", "{}", R"({"error":{"message":"{}","type":"upstream_error","code":null,"param":null}})"},
      {"null error member", R"({"error":null,"message":"outer"})",
       R"({"error":{"message":"null","type":"upstream_error","code":null,"param":null}})"},
      {"array body", R"([1,"a"])",
       R"({"error":{"message":"[1,\"a\"]","type":"upstream_error","code":null,"param":null}})"},
      {"empty type kept", R"({"error":{"message":"m","type":""}})",
       R"({"error":{"message":"m","type":"","code":null,"param":null}})"},
      {"numeric type", R"({"error":{"message":"m","type":3}})",
       R"({"error":{"message":"m","type":"upstream_error","code":null,"param":null}})"},
      {"code and param of any kind", R"({"error":{"message":"m","code":{"a":1},"param":[1]}})",
       R"({"error":{"message":"m","type":"upstream_error","code":{"a":1},"param":[1]}})"},
      {"overflow sentence replaces the code",
       R"({"error":{"message":"Input token count exceeds the maximum number of tokens allowed (1048576).",)"
       R"("code":400,"type":"invalid_request_error"}})",
       R"({"error":{"message":"Input token count exceeds the maximum number of tokens allowed (1048576).",)"
       R"("type":"invalid_request_error","code":"context_length_exceeded","param":null}})"},
      {"overflow sentence in JSON text of the error", R"({"error":{"info":"INPUT TOKEN COUNT EXCEEDS THE MAXIMUM NUMBER OF TOKENS ALLOWED"}})",
       R"({"error":{"message":"{\"info\":\"INPUT TOKEN COUNT EXCEEDS THE MAXIMUM NUMBER OF TOKENS ALLOWED\"}",)"
       R"("type":"upstream_error","code":"context_length_exceeded","param":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function is passed by name and `mapped` hands it a pointer, so a mapping tested this way
    // has to accept null.
    EXPECT_EQ(mapped(chat_error_to_response_error, c.body), c.expected);
  }
}

// Values built in code rather than read: signed integers count as well, and a value that cannot
// be written as JSON still yields a message.
TEST(ChatErrorToResponseError, ValuesBuiltInCode) {
  // The explicit std::int64_t makes both values signed, which reaches the signed branch of the
  // count. 3 is accepted and -2 is refused, so the output is 0 and the total is 3 + 0 = 3.
  const json::value usage = {{"prompt_tokens", std::int64_t{3}}, {"completion_tokens", std::int64_t{-2}}};
  EXPECT_EQ(formats::json::write_compact(chat_usage_to_responses_usage(&usage)).value(),
            R"({"input_tokens":3,"output_tokens":0,"total_tokens":3,"input_tokens_details":{"cached_tokens":0},)"
            R"("output_tokens_details":{"reasoning_tokens":0}})");
  // JSON has no form for infinity, so writing this error as text fails. The object holds none of
  // the members a message is looked up in, which leads the mapping to that write and then to its
  // fixed text.
  const json::value unwritable = {{"error", {{"value", std::numeric_limits<double>::infinity()}}}};
  // Compares the message alone, as the input can't be given as JSON text and so doesn't fit the
  // table.
  EXPECT_EQ(chat_error_to_response_error(&unwritable).at("error").at("message"), "Upstream error");
}

}  // namespace codex_chat_response_test
}  // namespace vevodaz::proxy::providers::transform_codex_chat
