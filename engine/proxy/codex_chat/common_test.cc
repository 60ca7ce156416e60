#include "engine/proxy/codex_chat/common.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex_chat_common {
namespace {

boost::json::value common_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

std::string common_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

TEST(ExtractReasoningFieldText, FirstRuleThatYieldsTextWins) {
  struct Case {
    const char* message;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"reasoning_content":"rc","reasoning":"r"})", "rc"},
      {R"({"reasoning_content":"","reasoning":"r"})", "r"},
      {R"({"reasoning":{"summary":"s"}})", "s"},
      {R"({"reasoning":{"content":"c","text":"t","summary":"s"}})", "c"},
      {R"({"reasoning":{"content":"","text":"t"}})", "t"},
      {R"({"reasoning":{},"reasoning_details":"d"})", "d"},
      {R"({"reasoning_details":[{"text":"a"},{"summary":"b"},{"other":1}]})", "a\n\nb"},
      {R"({"reasoning_details":{"parts":[{"text":"x"},{"parts":[{"content":"y"}]}]}})", "x\n\ny"},
      {R"({"reasoning_details":[]})", std::nullopt},
      {R"({"reasoning_details":""})", std::nullopt},
      {R"({"reasoning_details":5})", std::nullopt},
      {R"({"reasoning_content":"  kept as is  "})", "  kept as is  "},
      {R"({"content":"no reasoning"})", std::nullopt},
      {R"("not an object")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(extract_reasoning_field_text(formats::json::parse(c.message).value()), c.text);
  }
}

TEST(ResponseItemCallId, CallIdFirstTrimmedAndNeverBlank) {
  struct Case {
    const char* item;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"call_id":" call_1\u3000","id":"fc_1"})", "call_1"},
      {R"({"id":"fc_1"})", "fc_1"},
      {R"({"call_id":"","id":"fc_1"})", std::nullopt},
      {R"({"call_id":null,"id":"fc_1"})", std::nullopt},
      {R"({"call_id":"  ","id":"fc_1"})", std::nullopt},
      {R"({"call_id":7})", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["call_1"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(response_item_call_id(common_json(c.item)), c.id);
  }
}

TEST(AppendReasoningContent, AppendsTrimmedBlocksAfterABlankLine) {
  struct Case {
    const char* message;
    const char* text;
    bool written;
    const char* after;
  };
  const Case cases[] = {
      {R"({"role":"assistant","reasoning_content":"A","content":"x"})", "  B \n", true,
       R"({"role":"assistant","reasoning_content":"A\n\nB","content":"x"})"},
      {R"({"reasoning_content":"","content":"x"})", "B", true, R"({"reasoning_content":"B","content":"x"})"},
      {R"({"reasoning_content":5,"content":"x"})", "B", true, R"({"reasoning_content":"B","content":"x"})"},
      {R"({"role":"assistant"})", "B", true, R"({"role":"assistant","reasoning_content":"B"})"},
      {R"({"reasoning_content":"A"})", " \u3000 ", false, R"({"reasoning_content":"A"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    boost::json::value message = common_json(c.message);
    EXPECT_EQ(append_reasoning_content(message.as_object(), c.text), c.written);
    EXPECT_EQ(common_text(message), c.after);
  }
}

TEST(FunctionCallItems, MembersInWireOrder) {
  boost::json::value item = response_function_call_item_with_namespace("fc_1", "completed", "call_1", "search",
                                                                        "github", R"({"q":1})", " why ");
  EXPECT_EQ(common_text(item),
            R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_1","name":"search",)"
            R"("arguments":"{\"q\":1}","reasoning_content":"why","namespace":"github"})");
  item = response_function_call_item_with_namespace("fc_1", "completed", "call_1", "search", "", "{}", std::nullopt);
  EXPECT_EQ(common_text(item),
            R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_1","name":"search",)"
            R"("arguments":"{}"})");
  item = response_function_call_item("", "in_progress", "", "", "", "  ");
  EXPECT_EQ(common_text(item),
            R"({"id":"","type":"function_call","status":"in_progress","call_id":"","name":"","arguments":""})");

  // Replaces an earlier value in place; never writes into a non-object.
  boost::json::value target = common_json(R"({"reasoning_content":"old","x":1})");
  EXPECT_TRUE(attach_optional_reasoning_content_field(target, "\tnew\n"));
  EXPECT_EQ(common_text(target), R"({"reasoning_content":"new","x":1})");
  boost::json::value not_object = common_json("[]");
  EXPECT_FALSE(attach_optional_reasoning_content_field(not_object, "text"));
  EXPECT_EQ(common_text(not_object), "[]");
}

TEST(CopyToolCallExtraContent, OnlyANonEmptyObjectIsCopied) {
  struct Case {
    const char* target;
    const char* source;
    bool copied;
    const char* after;
  };
  const Case cases[] = {
      {R"({"extra_content":1,"id":"c"})", R"({"extra_content":{"google":{"thought_signature":"s"}}})", true,
       R"({"extra_content":{"google":{"thought_signature":"s"}},"id":"c"})"},
      {R"({"id":"c"})", R"({"extra_content":{}})", false, R"({"id":"c"})"},
      {R"({"id":"c"})", R"({"extra_content":"s"})", false, R"({"id":"c"})"},
      {R"({"id":"c"})", R"({})", false, R"({"id":"c"})"},
      {R"("c")", R"({"extra_content":{"a":1}})", false, R"("c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    boost::json::value target = common_json(c.target);
    EXPECT_EQ(copy_tool_call_extra_content(target, common_json(c.source)), c.copied);
    EXPECT_EQ(common_text(target), c.after);
  }
}

TEST(ExtractReasoningSummaryText, DirectFieldsThenSummary) {
  struct Case {
    const char* item;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"summary":[{"text":"a"},"b",{"content":"c"},{"text":""}]})", "a\n\nb\n\nc"},
      {R"({"summary":[{"text":"","content":"c"}]})", std::nullopt},
      {R"({"summary":[{"text":5,"content":"c"}]})", "c"},
      {R"({"summary":[{"other":"x"},7]})", std::nullopt},
      {R"({"summary":"s"})", "s"},
      {R"({"summary":""})", std::nullopt},
      {R"({"reasoning_content":"","content":"c","summary":"s"})", "c"},
      {R"({"text":"t","summary":"s"})", "t"},
      {R"({"reasoning_content":"r","content":"c"})", "r"},
      {R"({"content":[{"type":"reasoning_text","text":"x"}],"summary":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(extract_reasoning_summary_text(common_json(c.item)), c.text);
  }
}

TEST(RequiresGeminiThoughtSignature, GeminiThreeAndLaterOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"gemini-3-pro-preview", true},
      {"google/Gemini-3.1-flash", true},
      {"gemini-10-ultra", true},
      {"models/gemini-3", true},
      {"gemini-2.5-pro", false},
      {"gemini-pro", false},
      {"gemini-exp", false},
      {"my-gemini-3", false},
      {"gemini-3/", false},
      {"gemini-", false},
      {"gemini--3", false},
      {"gemini-+3", false},
      {"gemini-4294967295", true},
      {"gemini-4294967296", false},
      {"gemini-03", true},
      {"", false},
  };
  for (const auto& [model, expected] : cases) {
    EXPECT_EQ(requires_gemini_thought_signature(model), expected) << model;
  }
}

TEST(FillGeminiThoughtSignatureFallback, CurrentTurnFirstCallsGetTheDocumentedPlaceholder) {
  // Gemini's documented value; any other made-up signature is refused by Gemini 3 models.
  EXPECT_EQ(kGeminiSkipThoughtSignature, "skip_thought_signature_validator");
  struct Case {
    const char* body;
    std::size_t filled;
    const char* after;  // nullptr: unchanged
  };
  const Case cases[] = {
      // Two steps after the last user message: each step's first call only.
      {R"({"model":"gemini-3-pro","messages":[)"
       R"({"role":"user","content":"old"},{"role":"assistant","tool_calls":[{"id":"a"}]},)"
       R"({"role":"user","content":"now"},)"
       R"({"role":"assistant","tool_calls":[{"id":"b"},{"id":"c"}]},{"role":"tool","tool_call_id":"b"},)"
       R"({"role":"assistant","tool_calls":[{"id":"d","extra_content":{"other":1,"google":{"x":2}}}]}]})",
       2,
       R"({"model":"gemini-3-pro","messages":[)"
       R"({"role":"user","content":"old"},{"role":"assistant","tool_calls":[{"id":"a"}]},)"
       R"({"role":"user","content":"now"},)"
       R"({"role":"assistant","tool_calls":[{"id":"b","extra_content":{"google":{"thought_signature":)"
       R"("skip_thought_signature_validator"}}},{"id":"c"}]},{"role":"tool","tool_call_id":"b"},)"
       R"({"role":"assistant","tool_calls":[{"id":"d","extra_content":{"other":1,"google":{"x":2,)"
       R"("thought_signature":"skip_thought_signature_validator"}}}]}]})"},
      // No user message: the whole list is the current turn; mistyped carriers are replaced.
      {R"({"model":"google/gemini-3-flash","messages":[{"role":"assistant","tool_calls":[)"
       R"({"id":"a","extra_content":"x"}]},{"role":"assistant","tool_calls":[{"id":"b","extra_content":)"
       R"({"google":{"thought_signature":""}}}]}]})",
       2,
       R"({"model":"google/gemini-3-flash","messages":[{"role":"assistant","tool_calls":[)"
       R"({"id":"a","extra_content":{"google":{"thought_signature":"skip_thought_signature_validator"}}}]},)"
       R"({"role":"assistant","tool_calls":[{"id":"b","extra_content":)"
       R"({"google":{"thought_signature":"skip_thought_signature_validator"}}}]}]})"},
      // Signed calls, a non-object first call, empty call lists: nothing to fill.
      {R"({"model":"gemini-3","messages":[{"role":"user"},{"role":"assistant","tool_calls":[)"
       R"({"extra_content":{"google":{"thought_signature":"real"}}},{"id":"b"}]},)"
       R"({"role":"assistant","tool_calls":["x",{"id":"c"}]},{"role":"assistant","tool_calls":[]}]})",
       0, nullptr},
      // The last message is the user's: the current turn is empty.
      {R"({"model":"gemini-3","messages":[{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"user"}]})", 0,
       nullptr},
      {R"({"model":"gemini-2.5-pro","messages":[{"role":"assistant","tool_calls":[{"id":"a"}]}]})", 0, nullptr},
      {R"({"model":3,"messages":[{"role":"assistant","tool_calls":[{"id":"a"}]}]})", 0, nullptr},
      {R"({"model":"gemini-3","messages":[]})", 0, nullptr},
      {R"({"model":"gemini-3","messages":{}})", 0, nullptr},
      {R"(["gemini-3"])", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    boost::json::value body = common_json(c.body);
    EXPECT_EQ(fill_gemini_thought_signature_fallback(body), c.filled);
    EXPECT_EQ(common_text(body), c.after ? c.after : common_text(common_json(c.body)));
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_chat_common
