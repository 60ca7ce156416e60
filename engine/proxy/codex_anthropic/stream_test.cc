#include "engine/proxy/codex_anthropic/stream.h"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_anthropic/input.h"
#include "engine/proxy/codex_anthropic/response.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::streaming_codex_anthropic {
namespace stream_cases {
namespace {

namespace json = boost::json;
using Frames = std::vector<std::string>;
using testing::StreamEnd;
using testing::StreamFixture;

// The id an answer without a message_start id keeps in these tests.
constexpr std::string_view kFixedId = "resp_fresh";
// The cap of the capped fixtures: above every other event in them, below the oversized one.
constexpr std::size_t kSmallCap = 300;

codex::CodexToolContext tools(bool compaction_turn = false) {
  auto body = formats::json::parse(R"({"tools":[{"type":"function","name":"shell","parameters":{}},
      {"type":"custom","name":"apply_patch"}]})")
                  .value();
  if (compaction_turn) body.as_object()["input"] = json::array{json::object{{"type", "compaction_trigger"}}};
  return codex::build_codex_tool_context_from_request(body);
}

Frames with_fixed_ids(Frames frames) {
  static const std::regex compaction("cmp_[0-9a-f]{32}");
  static const std::regex fresh("resp_[0-9a-f]{32}");
  for (auto& f : frames) f = std::regex_replace(std::regex_replace(f, compaction, "cmp_fixed"), fresh, "resp_fresh");
  return frames;
}

testing::StreamConvert converter(bool compaction_turn, std::size_t cap = streaming::kMaxPendingEventBytes) {
  auto convert = testing::push_parser_convert([compaction_turn, cap] {
    return AnthropicToResponsesState(tools(compaction_turn), std::string(kFixedId), cap);
  });
  return [convert](const std::vector<std::string_view>& chunks, StreamEnd end) {
    return with_fixed_ids(convert(chunks, end));
  };
}

json::value data_of(const std::string& frame) {
  const std::size_t at = frame.find("\ndata: ");
  return formats::json::parse(std::string_view(frame).substr(at + 7)).value();
}

std::string name_of(const std::string& frame) { return frame.substr(7, frame.find('\n') - 7); }

// Every stream ends in exactly one terminal event, last; every item Codex saw opened was finished.
void expect_well_formed(const Frames& frames) {
  ASSERT_FALSE(frames.empty());
  static const std::set<std::string> terminal = {"response.completed", "response.incomplete", "response.failed"};
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_FALSE(terminal.contains(name_of(frames[i]))) << frames[i];
  const std::string last = name_of(frames.back());
  ASSERT_TRUE(terminal.contains(last)) << frames.back();
  if (last == "response.failed") return;
  std::multiset<std::uint64_t> open;
  for (const auto& f : frames) {
    if (name_of(f) == "response.output_item.added") open.insert(data_of(f).at("output_index").to_number<std::uint64_t>());
    if (name_of(f) == "response.output_item.done") {
      const auto index = data_of(f).at("output_index").to_number<std::uint64_t>();
      if (auto at = open.find(index); at != open.end()) open.erase(at);
    }
  }
  EXPECT_TRUE(open.empty()) << "items left open: " << open.size();
}

struct Fixture {
  StreamFixture fixture;
  bool compaction_turn = false;
  std::size_t cap = streaming::kMaxPendingEventBytes;
};

class AnthropicStreamFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(AnthropicStreamFixture, MatchesGolden) {
  const Fixture& f = GetParam();
  const Frames frames = testing::expect_stream_fixture(converter(f.compaction_turn, f.cap),
                                                       "codex_anthropic/testdata/codex_anthropic_stream", f.fixture);
  expect_well_formed(frames);
}

INSTANTIATE_TEST_SUITE_P(
    Goldens, AnthropicStreamFixture,
    ::testing::Values(Fixture{{"all_kinds"}}, Fixture{{"unsigned_and_redacted_thinking"}},
                      Fixture{{"closed_out_of_order"}}, Fixture{{"cut_with_open_tool_call"}},
                      Fixture{{"stop_reason_without_message_stop"}}, Fixture{{"message_start_only"}},
                      Fixture{{"error_first"}}, Fixture{{"json_message"}}, Fixture{{"json_error"}},
                      Fixture{{"json_array"}}, Fixture{{"read_error", StreamEnd::WithReadError}},
                      Fixture{{"read_error_after_terminal", StreamEnd::WithReadError}},
                      Fixture{{"compaction_with_summary"}, true}, Fixture{{"compaction_stopped_by_max_tokens"}, true},
                      Fixture{{"compaction_without_text"}, true}, Fixture{{"capped_event"}, false, kSmallCap},
                      Fixture{{"capped_json_body"}, false, kSmallCap}, Fixture{{"brace_line_after_event"}},
                      // Blank lines before a body the size of the cap: never counted, however cut.
                      Fixture{{"json_body_after_blank_lines"}, false, kSmallCap},
                      // After an event, a last unterminated block opening with "{" is no body.
                      Fixture{{"brace_tail_without_message_stop"}}),
    [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.fixture.name); });

TEST(AnthropicStream, AnswersWithoutAnIdGetAFreshIdEach) {
  static const std::regex fresh("resp_[0-9a-f]{32}");
  const std::string body =
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    for (const std::string& payload : {body, std::string("data: {\"type\":\"message_stop\"}\n\n")}) {
      AnthropicToResponsesState state(tools());
      Frames frames = state.feed(payload);
      for (auto& f : state.finish()) frames.push_back(std::move(f));
      const std::string id(data_of(frames.back()).at("response").at("id").as_string());
      EXPECT_TRUE(std::regex_match(id, fresh)) << id;
      ids.insert(id);
    }
  }
  EXPECT_EQ(ids.size(), 4u);
  auto replayed = responses_sse_events_from_anthropic_message(formats::json::parse(R"({"content":[]})").value(), tools());
  EXPECT_TRUE(std::regex_match(std::string(data_of(replayed.back()).at("response").at("id").as_string()), fresh));
}

TEST(AnthropicStream, NothingIsSentAfterTheTerminalEvent) {
  AnthropicToResponsesState state(tools(), std::string(kFixedId));
  Frames frames = state.feed("data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"busy\"}}\n\n"
                             "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(data_of(frames[0]).at("response").at("error"),
            formats::json::parse(R"({"message":"busy","type":"overloaded_error"})").value());
  EXPECT_TRUE(state.ended());
  EXPECT_TRUE(state.feed("data: {\"type\":\"message_stop\"}\n\n").empty());
  EXPECT_TRUE(state.finish().empty());
  EXPECT_TRUE(state.fail("late").empty());
}

// The reasoning item a signed block becomes, streamed or whole, gives the upstream the very block
// it sent when Codex sends it back.
TEST(AnthropicStream, SignedThinkingRoundTripsThroughCodexHistory) {
  const json::value block =
      formats::json::parse(R"({"type":"thinking","thinking":"Let me look.","signature":"EqQBCgIYAhIM1gbcDa9GJwZA=="})")
          .value();
  const std::string stream =
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_r\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Let me \"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"look.\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"EqQBCgIYAhIM1gbcDa9GJwZA==\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"shell\",\"input\":{}}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  AnthropicToResponsesState state(tools());
  Frames frames = state.feed(stream);
  const json::array streamed_output = data_of(frames.back()).at("response").at("output").as_array();

  json::object message{{"id", "msg_r"},
                       {"content", json::array{block, json::object{{"type", "tool_use"}, {"id", "toolu_1"},
                                                                   {"name", "shell"}, {"input", json::object()}}}}};
  const json::value whole =
      transform_codex_anthropic::anthropic_response_to_responses_with_context(json::value(message), tools()).value();

  for (const json::array& output : {streamed_output, whole.at("output").as_array()}) {
    json::array history = output;
    history.push_back(json::object{{"type", "function_call_output"}, {"call_id", "toolu_1"}, {"output", "ok"}});
    const json::array messages = transform_codex_anthropic::convert_input_to_messages(std::move(history), tools());
    ASSERT_GE(messages.size(), 1u);
    const json::array& content = messages[0].at("content").as_array();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(formats::json::write_compact(content[0]).value(), formats::json::write_compact(block).value());
    EXPECT_EQ(content[1].at("type"), "tool_use");
  }
}

}  // namespace
}  // namespace stream_cases
}  // namespace vevodaz::proxy::providers::streaming_codex_anthropic
