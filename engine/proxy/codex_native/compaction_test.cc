#include "engine/proxy/codex_native/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/stream_fixture.h"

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

// --- Upstreams that speak Responses natively ---

// "$PROMPT", "$OWN" and "$REPLAY" in `text`: the prompt's user message, an own item carrying "S",
// and the user message of its replay text.
std::string native_text(std::string text) {
  const std::string own = compaction_text(boost::json::object{
      {"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", encode_compaction_summary("S")}});
  const std::string prompt = compaction_text(user_message_item(kCompactionPrompt));
  const std::string replay = compaction_text(user_message_item(std::string(kHandoffPreface) + "\nS"));
  for (auto [token, value] : {std::pair<std::string, std::string>{"$PROMPT", prompt}, {"$OWN", own}, {"$REPLAY", replay}}) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

struct RewriteCase {
  const char* name;
  const char* body;
  const char* after;  // nullptr: unchanged
  bool changed;
};

void expect_rewrites(bool (*rewrite)(boost::json::value&), std::span<const RewriteCase> cases) {
  for (const RewriteCase& c : cases) {
    boost::json::value body = compaction_json(native_text(c.body));
    EXPECT_EQ(rewrite(body), c.changed) << c.name;
    EXPECT_EQ(compaction_text(body), compaction_text(compaction_json(native_text(c.after ? c.after : c.body))))
        << c.name;
  }
}

TEST(NativeCompaction, ThirdPartyRequestRewrite) {
  const RewriteCase cases[] = {
      {"own item without a trigger: replayed, tool fields kept",
       R"({"input":[{"type":"message"},$OWN],"tools":[1],"tool_choice":"auto","parallel_tool_calls":true,"text":{"format":{}}})",
       R"({"input":[{"type":"message"},$REPLAY],"tools":[1],"tool_choice":"auto","parallel_tool_calls":true,"text":{"format":{}}})",
       true},
      {"trigger with an empty tool list",
       R"({"tool_choice":"auto","input":[$OWN,{"type":"compaction_trigger","x":1}],"tools":[],"parallel_tool_calls":false})",
       R"({"tool_choice":"none","input":[$REPLAY,$PROMPT],"tools":[],"parallel_tool_calls":false})", true},
      {"trigger without tools", R"({"input":[{"type":"compaction_trigger"}],"tool_choice":"auto","parallel_tool_calls":true,"model":"m"})",
       R"({"input":[$PROMPT],"model":"m"})", true},
      {"trigger with an output format only", R"({"input":[{"type":"compaction_trigger"}],"text":{"format":{"type":"json_schema"}},"tools":[]})",
       R"({"input":[$PROMPT],"tool_choice":"none","tools":[]})", true},
      {"trigger with an output format and a verbosity",
       R"({"input":[{"type":"compaction_trigger"}],"text":{"format":{"type":"json_schema"},"verbosity":"low"},"tools":[]})",
       R"({"input":[$PROMPT],"text":{"verbosity":"low"},"tools":[],"tool_choice":"none"})", true},
      {"official compaction items only",
       R"({"input":[{"type":"compaction","encrypted_content":"gAAAA-official"},{"type":"compaction","encrypted_content":"vevodaz-compaction-v1:aGk="}],"tool_choice":"auto"})",
       nullptr, false},
      {"empty input", R"({"input":[],"tools":[]})", nullptr, false},
      {"input not a list", R"({"input":"compaction_trigger","tools":[]})", nullptr, false},
      {"body not an object", R"([{"type":"compaction_trigger"}])", nullptr, false},
  };
  expect_rewrites(&prepare_native_third_party_request, cases);
}

TEST(NativeCompaction, ScrubBeforeTheOfficialUpstream) {
  const RewriteCase cases[] = {
      {"not stored: reasoning without a carrier dropped, ours dropped, the official one kept",
       R"({"input":[{"type":"reasoning","id":"rs_1"},{"type":"reasoning","encrypted_content":""},{"type":"reasoning","encrypted_content":"vevodaz-openai-reasoning-v1:x"},{"type":"reasoning","id":"rs_2","encrypted_content":"gAAAA"},$OWN],"store":false})",
       R"({"input":[{"type":"reasoning","id":"rs_2","encrypted_content":"gAAAA"},$REPLAY],"store":false})", true},
      {"stored: reasoning without a carrier kept with its id checked",
       R"({"store":true,"input":[{"type":"reasoning","id":"item_9","summary":[]},{"type":"reasoning","encrypted_content":"vevodaz-anthropic-thinking-v1:y"}]})",
       R"({"store":true,"input":[{"type":"reasoning","summary":[]}]})", true},
      {"store that is not a boolean counts as not stored", R"({"store":"true","input":[{"type":"reasoning"}]})",
       R"({"store":"true","input":[]})", true},
      {"ids other upstreams minted",
       R"({"input":[{"id":"call_1","type":"function_call","call_id":"c"},{"type":"function_call","id":"fc_1"},{"type":"message","id":7},{"id":"x","type":"compaction_trigger"},{"id":"x"}]})",
       R"({"input":[{"call_id":"c","type":"function_call"},{"type":"function_call","id":"fc_1"},{"type":"message"},{"id":"x","type":"compaction_trigger"},{"id":"x"}]})",
       true},
      {"nothing of ours", R"({"input":[{"type":"message","id":"msg_1"}]})", nullptr, false},
      {"no input", R"({"store":false})", nullptr, false},
  };
  expect_rewrites(&scrub_vevodaz_state_for_official, cases);
}

TEST(NativeCompaction, RetryWithoutToolChoice) {
  const boost::json::value sent = compaction_json(
      native_text(R"({"input":[$OWN,{"type":"compaction_trigger"}],"tools":[{"type":"function"}],"tool_choice":"required","parallel_tool_calls":true})"));
  const boost::json::value before = sent;
  const auto retry = compaction_retry_without_tool_choice(sent);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(compaction_text(*retry),
            compaction_text(compaction_json(native_text(R"({"input":[$REPLAY,$PROMPT],"tools":[{"type":"function"}],"parallel_tool_calls":true})"))));
  EXPECT_EQ(compaction_text(sent), compaction_text(before)) << "the given body is not changed";

  EXPECT_EQ(compaction_retry_without_tool_choice(compaction_json(R"({"input":[{"type":"compaction_trigger"}],"tool_choice":"none"})")),
            std::nullopt)
      << "no tools";
  EXPECT_EQ(compaction_retry_without_tool_choice(compaction_json(native_text(R"({"input":[$OWN],"tools":[]})"))), std::nullopt)
      << "no trigger";
  EXPECT_EQ(compaction_retry_without_tool_choice(compaction_json(R"({"input":[],"tools":[]})")), std::nullopt);
}

std::string data_block(std::string_view json) { return "data: " + std::string(json); }

boost::json::value frame_data(const std::string& frame) {
  const std::size_t at = frame.find("\ndata: ");
  EXPECT_NE(at, std::string::npos) << frame;
  return compaction_json(std::string_view(frame).substr(at + 7));
}

TEST(NativeCompaction, TheItemComesAtTheNextFreeIndexBeforeTheCompletedResponse) {
  NativeCompactionState state;
  const std::string done0 = data_block(
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":" first "}]}})");
  const std::string done3 = data_block(
      R"({"type":"response.output_item.done","output_index":3,"item":{"type":"message","content":[{"type":"output_text","text":"second"}]}})");
  EXPECT_EQ(state.handle_block(done0), std::vector<std::string>{done0 + "\n\n"});
  EXPECT_EQ(state.handle_block(done3), std::vector<std::string>{done3 + "\n\n"});
  const auto frames = state.handle_block(data_block(
      R"({"type":"response.completed","sequence_number":9,"response":{"id":"r","status":"completed","output":[{"type":"message"},{"type":"message"}]}})"));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("event: response.output_item.done\ndata: ")) << frames[0];
  const boost::json::value done = frame_data(frames[0]);
  EXPECT_EQ(done.at("output_index"), 4);
  EXPECT_EQ(own_compaction_summary(done.at("item")), "first\n\nsecond");
  const boost::json::value completed = frame_data(frames[1]);
  EXPECT_TRUE(frames[1].starts_with("event: response.completed\n")) << frames[1];
  EXPECT_FALSE(completed.as_object().contains("sequence_number"));
  ASSERT_EQ(completed.at("response").at("output").as_array().size(), 3u);
  EXPECT_EQ(completed.at("response").at("output").at(2), done.at("item"));
}

TEST(NativeCompaction, HowATurnEnds) {
  struct Case {
    const char* name;
    const char* done;  // an item done before the end, or nullptr
    const char* completed;
    const char* event;       // the last frame's event
    const char* response;    // its "response", the compaction item (if any) aside
    bool item;               // a compaction item comes first
  };
  const char* text_item = R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"S"}]}})";
  const Case cases[] = {
      {"no response member", text_item, R"({"type":"response.completed"})", "response.completed", R"({"output":[]})", true},
      {"output not a list", text_item, R"({"type":"response.completed","response":{"output":{}}})", "response.completed",
       R"({"output":[]})", true},
      {"summary from the listed output", nullptr,
       R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"S"}]}]}})",
       "response.completed", R"({"output":[{"type":"message","content":[{"type":"output_text","text":"S"}]}]})", true},
      {"incomplete", text_item, R"({"type":"response.completed","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})",
       "response.incomplete", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", false},
      {"no text", R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"  "}]}})",
       R"({"type":"response.completed","response":{"status":"completed","error":null,"output":[]}})", "response.failed",
       R"({"status":"failed","error":{"type":"compaction_summary_empty","message":"Upstream returned no summary text for the compaction turn"},"output":[]})",
       false},
  };
  for (const Case& c : cases) {
    NativeCompactionState state;
    if (c.done) state.handle_block(data_block(c.done));
    auto frames = state.handle_block(data_block(c.completed));
    ASSERT_EQ(frames.size(), c.item ? 2u : 1u) << c.name;
    EXPECT_TRUE(frames.back().starts_with(std::string("event: ") + c.event + "\n")) << c.name << frames.back();
    boost::json::value last = frame_data(frames.back());
    EXPECT_EQ(last.at("type"), c.event) << c.name;
    if (c.item) {
      boost::json::array& output = last.at("response").at("output").as_array();
      EXPECT_EQ(own_compaction_summary(output.back()), "S") << c.name;
      output.pop_back();
    }
    EXPECT_EQ(compaction_text(last.at("response")), c.response) << c.name;
  }
}

TEST(NativeCompaction, BlocksItDoesNotReadPassAsReceived) {
  NativeCompactionState state;
  for (std::string_view block : {"data: [DONE]", ": keep-alive", "event: response.completed\ndata: {broken",
                                 "data: {\"type\":\"response.output_text.delta\",\"delta\":\"response.completed\"}",
                                 "event: response.completed\ndata:  {\"type\" : \"response.created\"}"}) {
    EXPECT_EQ(state.handle_block(block), std::vector<std::string>{std::string(block) + "\n\n"}) << block;
  }
}

// The compaction item's id is random: fixtures show it as cmp_0.
testing::StreamConvert with_fixed_item_ids(testing::StreamConvert convert) {
  return [convert](const std::vector<std::string_view>& chunks, testing::StreamEnd end) {
    static const std::regex id("cmp_[0-9a-f]{32}");
    testing::StreamFrames frames = convert(chunks, end);
    for (auto& frame : frames) frame = std::regex_replace(frame, id, "cmp_0");
    return frames;
  };
}

class NativeCompactionFixtures : public ::testing::TestWithParam<testing::StreamFixture> {};

TEST_P(NativeCompactionFixtures, SameFramesHoweverTheBytesArrive) {
  const auto filter = with_fixed_item_ids(testing::push_filter_convert([] { return NativeCompactionFilter(256); }));
  testing::expect_stream_fixture(filter, "codex_native/testdata/native_compaction", GetParam());
}

using testing::FrameForm;
using testing::StreamEnd;
using testing::StreamFixture;
INSTANTIATE_TEST_SUITE_P(Fixtures, NativeCompactionFixtures,
                         ::testing::Values(StreamFixture{"completed", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"incomplete", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"empty", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"no_blank_line", StreamEnd::Normally, FrameForm::Blocks},
                                           StreamFixture{"read_error", StreamEnd::WithReadError, FrameForm::Blocks},
                                           StreamFixture{"over_cap_event", StreamEnd::Normally, FrameForm::Blocks}),
                         testing::stream_fixture_name);

}  // namespace
}  // namespace vevodaz::proxy::providers::codex_compaction
