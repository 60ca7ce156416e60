#include "engine/proxy/providers/codex_compaction.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex_compaction {
namespace {

boost::json::value compaction_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

std::string compaction_text(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

TEST(CompactionCarrier, RoundTripsAndRefusesWhatIsNotStrictlyOurs) {
  // "~~~" has bytes whose standard Base64 uses "+" and "/"; ours uses "-" and "_".
  EXPECT_EQ(encode_compaction_summary(""), "vevodaz-compaction-v1:");
  EXPECT_EQ(encode_compaction_summary("a?~~~"), "vevodaz-compaction-v1:YT9-fn4");
  EXPECT_EQ(encode_compaction_summary("\xff\xfe"), "vevodaz-compaction-v1:__4");
  for (std::string_view summary : {"", "a", "ab", "abc", "Résumé: 密钥 ✓\nnext steps", "~~~???"}) {
    EXPECT_EQ(decode_compaction_summary(encode_compaction_summary(summary)), summary) << summary;
  }
  struct Case {
    const char* carrier;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"vevodaz-compaction-v1:aGk", "hi"},
      {"vevodaz-compaction-v1:", ""},
      {"vevodaz-compaction-v1:aGk=", std::nullopt},     // padding
      {"vevodaz-compaction-v1:YT9+fn4", std::nullopt},  // standard alphabet
      {"vevodaz-compaction-v1:YT9/fn4", std::nullopt},
      {"vevodaz-compaction-v1:aGl", std::nullopt},      // spare bits not zero
      {"vevodaz-compaction-v1:a", std::nullopt},        // no whole byte
      {"vevodaz-compaction-v1:aG k", std::nullopt},
      {"vevodaz-compaction-v1:__4", std::nullopt},      // bytes that are not UTF-8
      {"vevodaz-compaction-v1:7aCA", std::nullopt},     // a surrogate
      {"vevodaz-compaction-v2:aGk", std::nullopt},
      {"aGk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_compaction_summary(c.carrier), c.summary) << c.carrier;
  }
}

TEST(CompactionItems, OwnItemsAndReplayTexts) {
  const std::string preface_line = std::string(kHandoffPreface) + "\n";
  struct Case {
    const char* item;
    std::optional<std::string> own;
    std::optional<std::string> replay;
    bool unrecognized;
  };
  const Case cases[] = {
      {R"({"type":"compaction","encrypted_content":"vevodaz-compaction-v1:aGk"})", "hi", preface_line + "hi", false},
      {R"({"type":"context_compaction","encrypted_content":"vevodaz-compaction-v1:"})", "", preface_line, false},
      {R"({"type":"compaction_summary","id":"x","encrypted_content":"vevodaz-compaction-v1:TkVYVA"})", "NEXT",
       preface_line + "NEXT", false},
      {R"({"type":"compaction","encrypted_content":"gAAAAABo-official-opaque"})", std::nullopt,
       std::string(kUnreadableSummaryText), true},
      {R"({"type":"compaction","encrypted_content":"vevodaz-compaction-v1:aGk="})", std::nullopt,
       std::string(kUnreadableSummaryText), true},
      {R"({"type":"compaction","encrypted_content":"vevodaz-compaction-v1:__4"})", std::nullopt,
       std::string(kUnreadableSummaryText), true},
      {R"({"type":"compaction","encrypted_content":""})", std::nullopt, std::nullopt, true},
      {R"({"type":"compaction","encrypted_content":5})", std::nullopt, std::nullopt, true},
      {R"({"type":"compaction"})", std::nullopt, std::nullopt, true},
      // The replay text does not look at the type; ownership and recognition do.
      {R"({"type":"message","encrypted_content":"vevodaz-compaction-v1:aGk"})", std::nullopt, preface_line + "hi",
       false},
      {R"({"encrypted_content":"vevodaz-compaction-v1:aGk"})", std::nullopt, preface_line + "hi", false},
      {R"("compaction")", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const boost::json::value item = compaction_json(c.item);
    EXPECT_EQ(own_compaction_summary(item), c.own);
    EXPECT_EQ(compaction_item_replay_text(item), c.replay);
    EXPECT_EQ(is_unrecognized_compaction_item(item), c.unrecognized);
  }
}

TEST(CompactionItems, FixedTexts) {
  EXPECT_EQ(scalar_count(kCompactionPrompt), 426u);
  EXPECT_TRUE(kCompactionPrompt.starts_with("You are performing a CONTEXT CHECKPOINT COMPACTION."));
  EXPECT_TRUE(kCompactionPrompt.ends_with("seamlessly continue the work.\n"));
  EXPECT_NE(kCompactionPrompt.find("\n\nInclude:\n- Current progress"), std::string_view::npos);
  EXPECT_EQ(scalar_count(kHandoffPreface), 399u);
  EXPECT_EQ(kHandoffPreface.find('\n'), std::string_view::npos);
  EXPECT_EQ(scalar_count(kUnreadableSummaryText), 94u);
  EXPECT_EQ(compaction_text(user_message_item("go on")),
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"go on"}]})");
  EXPECT_EQ(compaction_text(user_message_item("")),
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":""}]})");
}

TEST(CompactionItems, OutputItemCarriesTheSummaryUnderAFreshId) {
  const boost::json::object first = compaction_output_item("Résumé\n- next");
  const boost::json::object second = compaction_output_item("Résumé\n- next");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.begin()[0].key(), "type");
  EXPECT_EQ(first.begin()[1].key(), "id");
  EXPECT_EQ(first.begin()[2].key(), "encrypted_content");
  EXPECT_EQ(first.at("type"), "compaction");
  const std::string id(first.at("id").as_string());
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(id.starts_with("cmp_")) << id;
  EXPECT_TRUE(std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << id;
  EXPECT_NE(first.at("id"), second.at("id"));
  EXPECT_EQ(own_compaction_summary(first), "Résumé\n- next");
  EXPECT_EQ(first.at("encrypted_content").as_string(), encode_compaction_summary("Résumé\n- next"));
}

TEST(CompactionItems, SummaryFromOutputItems) {
  struct Case {
    const char* items;
    const char* summary;
  };
  const Case cases[] = {
      {R"([{"type":"message","content":[{"type":"output_text","text":"  first \n"}]},)"
       R"({"type":"reasoning","content":[{"type":"output_text","text":"thought"}]},)"
       R"({"type":"message","content":[{"type":"refusal","refusal":"no"},{"type":"input_text","text":"in"},)"
       R"({"type":"output_text","text":"second"},{"type":"output_text","text":5}]}])",
       "first\n\nsecond"},
      {R"([{"type":"message","content":[{"type":"output_text","text":" \u3000 "}]},{"type":"message","content":"x"}])",
       ""},
      {R"([{"type":"message"},"text",{"content":[{"type":"output_text","text":"untyped"}]}])", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    const boost::json::value items = compaction_json(c.items);
    EXPECT_EQ(summary_from_output_items(items.as_array()), c.summary);
  }
}

TEST(CompactionItems, IncompleteReasons) {
  struct Case {
    std::optional<std::string_view> reason;
    std::optional<std::string> incomplete;
  };
  const Case cases[] = {
      {" Length ", "max_output_tokens"},
      {"END_TURN", std::nullopt},
      {"stop", std::nullopt},
      {"stop_sequence", std::nullopt},
      {"", std::nullopt},
      {"\u3000", std::nullopt},
      {std::nullopt, std::nullopt},
      {"max_tokens", "max_output_tokens"},
      {"Model_Context_Window_Exceeded", "max_output_tokens"},
      {"refusal", "content_filter"},
      {"SENSITIVE", "content_filter"},
      {"content_filter", "content_filter"},
      {" Tool_Use\n", "Tool_Use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.value_or("<absent>"));
    EXPECT_EQ(compaction_incomplete_reason(c.reason), c.incomplete);
  }
}

TEST(CompactionItems, StripMismatchedItemId) {
  struct Case {
    const char* item;
    const char* type;
    bool removed;
    const char* after;
  };
  const Case cases[] = {
      {R"({"id":"call_1","type":"function_call","call_id":"c","name":"f"})", "function_call", true,
       R"({"name":"f","type":"function_call","call_id":"c"})"},
      {R"({"type":"function_call","id":"fc_1"})", "function_call", false, R"({"type":"function_call","id":"fc_1"})"},
      {R"({"type":"message","id":12})", "message", true, R"({"type":"message"})"},
      {R"({"type":"message","id":"MSG_1"})", "message", true, R"({"type":"message"})"},
      {R"({"type":"agent_message","id":"msg_1"})", "agent_message", true, R"({"type":"agent_message"})"},
      {R"({"type":"reasoning","id":"rs_"})", "reasoning", false, R"({"type":"reasoning","id":"rs_"})"},
      {R"({"type":"custom_tool_call","id":"fc_1"})", "custom_tool_call", true, R"({"type":"custom_tool_call"})"},
      {R"({"type":"web_search_call","id":null})", "web_search_call", true, R"({"type":"web_search_call"})"},
      {R"({"type":"tool_search_call","id":"tsc_9"})", "tool_search_call", false,
       R"({"type":"tool_search_call","id":"tsc_9"})"},
      {R"({"type":"compaction","id":"anything"})", "compaction", false, R"({"type":"compaction","id":"anything"})"},
      {R"({"type":"message"})", "message", false, R"({"type":"message"})"},
      {R"(["id"])", "message", false, R"(["id"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    boost::json::value item = compaction_json(c.item);
    EXPECT_EQ(strip_mismatched_item_id(item, c.type), c.removed);
    EXPECT_EQ(compaction_text(item), c.after);
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_compaction
