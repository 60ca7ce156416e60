#include "engine/proxy/providers/codex_chat_common.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::providers::codex_chat_common {
namespace {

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

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_chat_common
