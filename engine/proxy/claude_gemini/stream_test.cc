#include "engine/proxy/claude_gemini/stream.h"

#include <deque>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/io_runner.h"
#include "testing/stream_fixture.h"

namespace vevodaz::proxy::providers::streaming_gemini {
namespace {

namespace json = boost::json;
using Frames = std::vector<std::string>;
using testing::StreamEnd;
using testing::StreamFixture;

json::value parse(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

std::string compact(const json::value& value) { return formats::json::write_compact(value).value(); }

// Synthetic ids are random; each distinct one becomes "gemini_synth_<n>" in order of appearance,
// so that goldens still tell two of them apart.
Frames mask_synthetic(Frames frames) {
  static const std::regex synth("gemini_synth_[0-9a-f]{32}");
  std::vector<std::string> seen;
  for (std::string& frame : frames) {
    std::string out;
    auto begin = std::sregex_iterator(frame.begin(), frame.end(), synth);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const std::string id = it->str();
      auto found = std::find(seen.begin(), seen.end(), id);
      if (found == seen.end()) found = seen.insert(seen.end(), id);
      out.append(frame, last, it->position() - last);
      out += "gemini_synth_" + std::to_string(found - seen.begin() + 1);
      last = it->position() + it->length();
    }
    out.append(frame, last);
    frame = std::move(out);
  }
  return frames;
}

// The frames of a fresh converter, the body's read error (if any) written as a last
// "read_error" pseudo-event so that goldens show where the body breaks off.
Frames run(GeminiToAnthropicConverter& parser, const std::vector<std::string_view>& chunks, StreamEnd end) {
  Frames out;
  for (std::string_view c : chunks) {
    for (auto& f : parser.feed(c)) out.push_back(std::move(f));
  }
  for (auto& f : end == StreamEnd::Normally ? parser.finish() : parser.fail(testing::kFixtureReadError)) {
    out.push_back(std::move(f));
  }
  EXPECT_TRUE(parser.ended());
  if (auto cause = parser.take_error()) out.push_back("event: read_error\ndata: " + *cause + "\n\n");
  return mask_synthetic(std::move(out));
}

const testing::StreamConvert kConvert = [](const std::vector<std::string_view>& chunks, StreamEnd end) {
  GeminiToAnthropicConverter parser(nullptr, std::nullopt, std::nullopt, std::nullopt);
  return run(parser, chunks, end);
};

class GeminiStreamFixtures : public ::testing::TestWithParam<StreamFixture> {};

TEST_P(GeminiStreamFixtures, SameFramesHoweverTheBytesArrive) {
  testing::expect_stream_fixture(kConvert, "claude_gemini/testdata/gemini_stream", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GeminiStreamFixtures,
                         ::testing::Values(StreamFixture{"incremental_text"}, StreamFixture{"cumulative_text_thoughts"},
                                           StreamFixture{"two_calls_one_without_id"}, StreamFixture{"safety_block"},
                                           StreamFixture{"max_tokens_with_call"},
                                           StreamFixture{"read_error", StreamEnd::WithReadError},
                                           StreamFixture{"last_block_without_blank_line"},
                                           StreamFixture{"parallel_calls_without_ids"},
                                           StreamFixture{"several_text_parts"}),
                         testing::stream_fixture_name);

TEST(GeminiStream, AnUpstreamThatEndsAtOnceGetsAnEmptyMessageAndRecordsNothing) {
  auto store = std::make_shared<GeminiShadowStore>();
  GeminiToAnthropicConverter parser(store, "p", "s", std::nullopt);
  const Frames frames = run(parser, {}, StreamEnd::Normally);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1],
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
            "\"stop_sequence\":null},\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}\n\n");
  EXPECT_EQ(store->session_count(), 0u);
}

TEST(GeminiStream, AnEventPastTheCapEndsTheBodyWithAReadErrorAndRecordsNothing) {
  auto store = std::make_shared<GeminiShadowStore>();
  GeminiToAnthropicConverter parser(store, "p", "s", std::nullopt, 64);
  const std::string first = R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]}}]})" "\n\n";
  Frames frames = parser.feed(first);
  EXPECT_EQ(frames.size(), 3u);  // message_start, block start, delta
  EXPECT_TRUE(parser.feed("data: " + std::string(100, 'x')).empty());
  EXPECT_TRUE(parser.ended());
  EXPECT_EQ(parser.take_error(), "upstream event larger than 64 bytes");
  EXPECT_TRUE(parser.finish().empty());
  EXPECT_EQ(store->session_count(), 0u);
}

TEST(GeminiStream, RecordsTheTurnWithTextSignatureAndCalls) {
  auto store = std::make_shared<GeminiShadowStore>();
  GeminiToAnthropicConverter parser(store, "p", "s", std::nullopt);
  run(parser,
      {R"(data: {"candidates":[{"content":{"parts":[{"thought":true,"text":"t","thoughtSignature":"ts"},{"text":"Hi"},)"
       R"({"functionCall":{"name":"Read","args":{"file_path":"/a"}},"thoughtSignature":"cs"}]}}]})"
       "\n\n"},
      StreamEnd::Normally);
  auto session = store->get_session("p", "s");
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(session->turns.size(), 1u);
  const auto& turn = *session->turns[0];
  ASSERT_EQ(turn.tool_calls.size(), 1u);
  const std::string id = *turn.tool_calls[0].id;
  EXPECT_TRUE(id.starts_with("gemini_synth_"));
  EXPECT_EQ(compact(turn.content), R"({"parts":[{"text":"Hi","thoughtSignature":"ts"},{"functionCall":{"id":")" + id +
                                       R"(","name":"Read","args":{"file_path":"/a"}},"thoughtSignature":"cs"}]})");
}

// ---- Call snapshots.

std::vector<GeminiToolCallMeta> calls_of(std::string_view parts) { return extract_tool_calls(parse(parts).as_array(), nullptr); }

std::string describe(const std::vector<GeminiToolCallMeta>& calls) {
  std::string out;
  std::vector<std::string> synth;
  for (const auto& c : calls) {
    std::string id = c.id.value_or("-");
    if (id.starts_with("gemini_synth_")) {
      auto found = std::find(synth.begin(), synth.end(), id);
      if (found == synth.end()) found = synth.insert(synth.end(), id);
      id = "S" + std::to_string(found - synth.begin() + 1);
    }
    out += id + ":" + c.name + ":" + compact(c.args) + ":" + c.thought_signature.value_or("-") + ";";
  }
  return out;
}

struct MergeCase {
  const char* name;
  std::vector<const char*> chunks;  // the parts of each chunk
  const char* expected;
};

class GeminiMergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(GeminiMergeTable, MergesChunkSnapshots) {
  std::vector<GeminiToolCallMeta> accumulated;
  for (const char* chunk : GetParam().chunks) merge_tool_call_snapshots(accumulated, calls_of(chunk));
  EXPECT_EQ(describe(accumulated), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiMergeTable,
    ::testing::Values(
        MergeCase{"text_and_two_calls_in_order",
                  {R"([{"text":"x"},{"functionCall":{"id":"a","name":"A"}},{"functionCall":{"id":"b","name":"B","args":null}}])"},
                  "a:A:{}:-;b:B:null:-;"},
        MergeCase{"empty_id_is_no_id", {R"([{"functionCall":{"id":"","name":"A"}}])"}, "S1:A:{}:-;"},
        MergeCase{"repeated_snapshot_stays_one_entry_later_args_win",
                  {R"([{"functionCall":{"name":"A","args":{"n":1}},"thoughtSignature":"s1"}])",
                   R"([{"functionCall":{"name":"A","args":{"n":2}}}])"},
                  "S1:A:{\"n\":2}:s1;"},
        MergeCase{"two_idless_calls_in_separate_chunks_both_kept",
                  {R"([{"functionCall":{"name":"A","args":{"n":1}}}])", R"([{"functionCall":{"name":"B","args":{"n":2}}}])"},
                  "S1:A:{\"n\":1}:-;S2:B:{\"n\":2}:-;"},
        MergeCase{"real_id_supersedes_synthetic_in_place",
                  {R"([{"functionCall":{"name":"A"}}])", R"([{"functionCall":{"id":"r1","name":"A"}}])"}, "r1:A:{}:-;"},
        MergeCase{"two_real_ids_at_one_position_both_kept",
                  {R"([{"functionCall":{"id":"r1","name":"A"}}])", R"([{"functionCall":{"id":"r2","name":"A"}}])"},
                  "r1:A:{}:-;r2:A:{}:-;"},
        MergeCase{"later_signature_replaces",
                  {R"([{"functionCall":{"id":"r","name":"A"},"thoughtSignature":"s1"}])",
                   R"([{"functionCall":{"id":"r","name":"A"},"thought_signature":"s2"}])"},
                  "r:A:{}:s2;"},
        MergeCase{"non_text_signature_hides_snake_case",
                  {R"([{"functionCall":{"id":"r","name":"A"},"thoughtSignature":7,"thought_signature":"s"}])"}, "r:A:{}:-;"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

TEST(GeminiStream, TextSignatureWalksBackOverCallsAndNonTextSignatures) {
  EXPECT_EQ(extract_text_thought_signature(parse(R"([{"text":"a","thoughtSignature":"s1"},{"text":"b","thoughtSignature":3,"thought_signature":"x"},{"functionCall":{},"thoughtSignature":"c"}])").as_array()),
            "s1");
  EXPECT_EQ(extract_text_thought_signature(parse(R"([{"functionCall":{},"thoughtSignature":"c"}])").as_array()), std::nullopt);
}

TEST(GeminiStream, ShadowPartsWithOnlyASignatureHaveAnEmptyText) {
  EXPECT_EQ(compact(build_shadow_assistant_parts(std::nullopt, "sig", {})), R"([{"text":"","thoughtSignature":"sig"}])");
  EXPECT_TRUE(build_shadow_assistant_parts(std::nullopt, std::nullopt, {}).empty());
}

// ---- Through the pull adapter.

class ScriptedUpstream final : public BodyStream {
 public:
  explicit ScriptedUpstream(std::vector<BodyRead> reads) : reads_(reads.begin(), reads.end()) {}
  boost::asio::awaitable<BodyRead> next() override {
    if (reads_.empty()) co_return BodyRead(std::nullopt);
    BodyRead r = std::move(reads_.front());
    reads_.pop_front();
    co_return r;
  }

 private:
  std::deque<BodyRead> reads_;
};

// The client gets the frames made before the failure, then the body's read error itself: no
// closing events, so the cut answer never looks whole, and no recorded turn.
TEST(GeminiStream, AnUpstreamReadErrorEndsTheBodyWithAReadErrorAfterItsFrames) {
  ::vevodaz::testing::IoRunner io(1);
  auto store = std::make_shared<GeminiShadowStore>();
  auto stream = create_anthropic_sse_stream_from_gemini(
      std::make_shared<ScriptedUpstream>(std::vector<BodyRead>{
          BodyRead(std::optional<std::string>(R"(data: {"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})" "\n\n")),
          BodyRead(std::unexpected(std::string("connection reset")))}),
      store, "p", "s", std::nullopt);
  std::vector<std::string> frames;
  std::optional<std::string> error;
  for (int i = 0; i < 10; ++i) {
    BodyRead r = io.run(stream->next());
    if (!r) {
      error = r.error();
      break;
    }
    if (!*r) break;
    frames.push_back(**r);
  }
  EXPECT_EQ(error, "connection reset");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[2].find("\"text\":\"Hel\"") != std::string::npos) << frames[2];
  EXPECT_EQ(store->session_count(), 0u);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::streaming_gemini
