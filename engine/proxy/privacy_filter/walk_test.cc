/*
 * Runs redact_body over small JSON bodies and checks both the rewritten body and the number of
 * replacements. A table pairs each input with its expected output, written with placeholders that
 * fill() expands to a text the filter recognises and to its redacted form. Strings that must
 * survive carry the same recognisable text as those that must change, so a walk that reaches too
 * far fails just like one that misses a member. A small prefix codec serves the compaction items,
 * and a second test covers bodies that are not objects.
 */
#include "engine/proxy/privacy_filter/walk.h"

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::privacy_filter {
namespace {

namespace json = boost::json;

// A parse failure is recorded together with the text, yet the helper still returns JSON null, so
// the test carries on without dereferencing an empty result.
json::value parse(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

std::string compact(const json::value& v) { return *formats::json::write_compact(v); }

// A stand-in for the proxy's own compaction carrier: "own:" and the summary.
std::optional<std::string> decode_own(std::string_view carrier) {
  // The prefix decides ownership: "own:abc" decodes to "abc", 4 being the prefix length, while
  // "gAAAA..." yields nullopt and the walk leaves that item alone.
  if (!carrier.starts_with("own:")) return std::nullopt;
  return std::string(carrier.substr(4));
}
// Inverse of decode_own: the prefix is put back, so a rewritten summary is still recognised as the
// proxy's own on the second pass.
std::string encode_own(std::string_view summary) { return "own:" + std::string(summary); }
const CompactionSummaryCodec kCodec{&decode_own, &encode_own};

// body and expected are templates for fill(). count is the number of replacements, not of strings
// visited, and tool_results becomes filter_tool_results.
struct WalkCase {
  const char* name;
  bool tool_results;
  std::string body;
  std::string expected;
  std::size_t count;
};

// S is a secret, E an e-mail address; both are replaced by their labels where the walk looks.
constexpr std::string_view kS = "password: hunter2abc";
// Just the part after "password: " turns into the label; the leading word stays.
constexpr std::string_view kR = "password: [SECRET]";

// Each search restarts at the beginning, and the loops end because neither kS nor kR contains "$S"
// or "$R".
std::string fill(std::string text) {
  for (std::size_t at; (at = text.find("$S")) != std::string::npos;) text.replace(at, 2, kS);
  for (std::size_t at; (at = text.find("$R")) != std::string::npos;) text.replace(at, 2, kR);
  return text;
}

TEST(PrivacyFilterWalk, RedactsWhatTheUserAndToolsWroteOnly) {
  // The counts follow from the bodies. "responses" gives 3: "instructions", the item without a
  // type and the user message. "gemini" gives 2: the system instruction and the user part whose
  // "thought" is false.
  const std::vector<WalkCase> cases = {
      {"anthropic", false,
       R"({"system":"$S","messages":[{"role":"user","content":[{"type":"text","text":"$S"},{"type":"image","source":{"data":"$S"}}]},{"role":"assistant","content":"$S"}]})",
       R"({"system":"$R","messages":[{"role":"user","content":[{"type":"text","text":"$R"},{"type":"image","source":{"data":"$S"}}]},{"role":"assistant","content":"$S"}]})",
       2},
      {"tool_result off", false,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"$S"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"$S"}]}]})", 0},
      {"tool_result on", true,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"$S"}]},{"type":"tool_use","input":{"a":"$S"}}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"$R"}]},{"type":"tool_use","input":{"a":"$S"}}]}]})",
       1},
      {"chat tool off, system on", false,
       R"({"messages":[{"role":"system","content":"$S"},{"role":"tool","content":"$S"},{"content":"$S"}]})",
       R"({"messages":[{"role":"system","content":"$R"},{"role":"tool","content":"$S"},{"content":"$R"}]})", 2},
      {"chat tool on", true, R"({"messages":[{"role":"function","content":"$S"}]})",
       R"({"messages":[{"role":"function","content":"$R"}]})", 1},
      {"responses", false,
       R"({"instructions":"$S","input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"$S"}]},{"type":"function_call","arguments":"$S"},{"type":"function_call_output","output":"$S"},{"content":"$S"},{"type":"message","role":"assistant","content":"$S"},{"type":"message","role":"user","content":[{"type":"input_text","text":"$S"}]},"$S"]})",
       R"({"instructions":"$R","input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"$S"}]},{"type":"function_call","arguments":"$S"},{"type":"function_call_output","output":"$S"},{"content":"$R"},{"type":"message","role":"assistant","content":"$S"},{"type":"message","role":"user","content":[{"type":"input_text","text":"$R"}]},"$S"]})",
       3},
      {"responses tool output on", true, R"({"input":[{"type":"custom_tool_call_output","output":"$S"}]})",
       R"({"input":[{"type":"custom_tool_call_output","output":"$R"}]})", 1},
      {"responses string input", false, R"({"input":"$S"})", R"({"input":"$R"})", 1},
      {"own compaction summary re-encoded, foreign one kept", false,
       R"({"input":[{"type":"compaction","encrypted_content":"own:$S"},{"type":"compaction","encrypted_content":"gAAAA$S"}]})",
       R"({"input":[{"type":"compaction","encrypted_content":"own:$R"},{"type":"compaction","encrypted_content":"gAAAA$S"}]})",
       1},
      {"gemini", false,
       R"({"systemInstruction":{"parts":[{"text":"$S"}]},"contents":[{"role":"user","parts":[{"text":"$S","thought":false},{"text":"$S","thought":true},{"text":"$S","thoughtSignature":"x"},{"functionResponse":{"response":{"k":"$S"}}}]},{"role":"model","parts":[{"text":"$S"}]}]})",
       R"({"systemInstruction":{"parts":[{"text":"$R"}]},"contents":[{"role":"user","parts":[{"text":"$R","thought":false},{"text":"$S","thought":true},{"text":"$S","thoughtSignature":"x"},{"functionResponse":{"response":{"k":"$S"}}}]},{"role":"model","parts":[{"text":"$S"}]}]})",
       2},
      {"gemini function response on", true,
       R"({"generateContentRequest":{"contents":[{"parts":[{"function_response":{"response":{"$S":["$S",{"n":"$S"},1]}}}]}]}})",
       R"({"generateContentRequest":{"contents":[{"parts":[{"function_response":{"response":{"$S":["$R",{"n":"$R"},1]}}}]}]}})",
       2},
      {"prompt and commands", false, R"({"prompt":"$S","commands":{"a":[{"q":"$S"},{"q":1}],"b":"$S"}})",
       R"({"prompt":"$R","commands":{"a":[{"q":"$R"},{"q":1}],"b":"$S"}})", 2},
      {"unexpected shapes", false, R"({"system":5,"messages":{"role":"user"},"input":7,"contents":"$S"})",
       R"({"system":5,"messages":{"role":"user"},"input":7,"contents":"$S"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RedactContext context{shared_filter(), RedactionLabels::for_language("en"), c.tool_results, &kCodec};
    // Parsed afresh for each case, because redact_body edits the value in place.
    json::value body = parse(fill(c.body));
    EXPECT_EQ(redact_body(context, body), c.count);
    // Boost.JSON objects compare equal whatever their member order, so it is the serialized text
    // that checks the order. Parsing the expected text first evens out formatting.
    EXPECT_EQ(compact(body), compact(parse(fill(c.expected))));  // same members, same order
    // Labels written by the first pass must not be matched as secrets again, or repeated filtering
    // would keep counting.
    EXPECT_EQ(redact_body(context, body), 0u);                    // a second pass changes nothing
  }
}

TEST(PrivacyFilterWalk, ABodyThatIsNotAnObjectCountsZero) {
  // Tool results are switched on to show that even the wider setting does not make the walk enter
  // a top-level array or string.
  const RedactContext context{shared_filter(), RedactionLabels::for_language("en"), true, nullptr};
  for (std::string_view text : {R"(["password: hunter2abc"])", R"("password: hunter2abc")"}) {
    json::value body = parse(text);
    // A deep copy taken before the call; without it there would be no untouched value to compare
    // with.
    const json::value before = body;
    EXPECT_EQ(redact_body(context, body), 0u);
    EXPECT_EQ(body, before);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::privacy_filter
