// Blank lines in front of a stream cost what the same bytes cost anywhere else. About 1 MiB of them
// before a whole JSON body or before events gives the frames the stream gives without them, on the
// Claude-from-Responses driver and on the Codex-from-Anthropic converter; and the white-space scans
// look at each byte a bounded number of times, not once for every blank line taken out before it.
//
// The scans are counted, not timed: in this test program every call of
// trim_unicode_whitespace_start from another file is counted (scan_count_test_support.h), and a run
// that passes its budget stops, so a scan that starts again at the front for every blank line fails
// at once, on any machine. (A timeout would not catch it: the converters push a read in slices of
// at most 64 KiB, so that work grew with the square of a slice, 1 MiB costing 16 times what 64 KiB
// cost.)
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/stream_driver.h"
#include "engine/proxy/codex_anthropic/stream.h"
#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/scan_count_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::proxy::providers::blank_lines_test {
namespace {

using Frames = std::vector<std::string>;

// About `size` bytes of blank lines of every kind, ending with a whole blank line: mostly bare line
// feeds (a blank block every two bytes, the most blocks to take out), some CR LF, some with spaces
// and tabs on them.
std::string blank_lines(std::size_t size) {
  const std::string unit = "\n\n\n\n\r\n\r\n \t\n\n";
  std::string all;
  while (all.size() < size) all += unit;
  return all;
}

constexpr std::size_t kMiB = 1 << 20;
// Enough for the cap's cases, which do not measure cost: under a small cap the reads are cut
// small anyway.
constexpr std::size_t kFewBlankLines = 64 << 10;

std::string fixture(const std::string& path) {
  auto text = testing::read_file(path);
  EXPECT_TRUE(text.has_value()) << "missing " << path;
  return text.value_or("");
}

// Made-up ids (32 hexadecimal digits: fresh response ids, compaction ids) masked.
Frames masked(Frames frames) {
  static const std::regex made_up("[0-9a-f]{32}");
  for (auto& f : frames) f = std::regex_replace(f, made_up, "*");
  return frames;
}

// The scans may look at twice the input and a little more: each byte is looked at about once,
// the blank lines' spaces and tabs again when their block is trimmed.
std::uint64_t budget_for(std::string_view input) { return 2 * input.size() + 4096; }

// The frames of `input` fed in reads of `read` bytes, then the end, made-up ids masked; none when
// the scans passed their budget. `scanned`, when given, is set to the bytes the scans looked at.
template <class Make>
std::optional<Frames> convert(const Make& make, std::string_view input, std::size_t read,
                              std::uint64_t* scanned = nullptr) {
  scan_count::Meter meter({scan_count::Seam::kTrimStart, scan_count::Seam::kTrim}, budget_for(input));
  std::optional<Frames> out;
  try {
    auto converter = make();
    Frames frames;
    for (std::size_t at = 0; at < input.size(); at += read) {
      for (auto& f : converter.feed(input.substr(at, read))) frames.push_back(std::move(f));
    }
    for (auto& f : converter.finish()) frames.push_back(std::move(f));
    EXPECT_TRUE(converter.ended());
    out = masked(std::move(frames));
  } catch (const scan_count::BudgetExceeded&) {
  }
  if (scanned != nullptr) *scanned = meter.bytes();
  return out;
}

// `body` after `blank` bytes of blank lines, fed in reads of `read` bytes (0: all in one), gives the
// frames it gives alone, and the scans keep within their budget.
template <class Make>
void expect_blank_lines_change_nothing(const Make& make, const std::string& body, std::size_t blank,
                                       std::size_t read = 0) {
  ASSERT_FALSE(body.empty());
  const std::optional<Frames> alone = convert(make, body, body.size());
  ASSERT_TRUE(alone.has_value());
  ASSERT_FALSE(alone->empty());
  const std::string input = blank_lines(blank) + body;
  if (read == 0) read = input.size();
  std::uint64_t scanned = 0;
  const std::optional<Frames> after = convert(make, input, read, &scanned);
  ASSERT_TRUE(after.has_value()) << "the white-space scans looked at more than " << budget_for(input) << " bytes of "
                                 << input.size() << ": the blank lines are scanned again for each one taken out";
  EXPECT_EQ(*after, *alone);
  // The wrapper sees the scans: the blank lines were looked at.
  EXPECT_GE(scanned, blank) << "the counting wrapper saw fewer bytes than the blank lines";
}

std::string responses_fixture(const char* name) {
  return fixture(std::string("claude_responses/testdata/responses_stream/") + name + ".sse");
}

std::string anthropic_fixture(const char* name) {
  return fixture(std::string("codex_anthropic/testdata/codex_anthropic_stream/") + name + ".sse");
}

auto responses_driver(std::size_t cap = streaming::kMaxPendingEventBytes) {
  return [cap] { return streaming_responses::ResponsesToAnthropicConverter(std::nullopt, std::nullopt, cap); };
}

auto anthropic_to_responses(std::size_t cap = streaming::kMaxPendingEventBytes) {
  return [cap] {
    const auto request = formats::json::parse(
        R"({"tools":[{"type":"function","name":"shell","parameters":{}},{"type":"custom","name":"apply_patch"}]})");
    return streaming_codex_anthropic::AnthropicToResponsesState(
        codex::build_codex_tool_context_from_request(request.value()), std::string("resp_fixed"), cap);
  };
}

// Read whole, the 1 MiB goes in the converter's own slices; in reads of 100,003 bytes, the reads
// are cut anywhere in the blank lines too.
TEST(StreamBlankLines, BeforeAWholeBodyOverResponses) {
  expect_blank_lines_change_nothing(responses_driver(), responses_fixture("driver_whole_body"), kMiB);
}

TEST(StreamBlankLines, BeforeEventsOverResponses) {
  expect_blank_lines_change_nothing(responses_driver(), responses_fixture("driver_text_usage"), kMiB, 100'003);
}

TEST(StreamBlankLines, BeforeAWholeBodyOverAnthropic) {
  expect_blank_lines_change_nothing(anthropic_to_responses(), anthropic_fixture("json_message"), kMiB);
}

TEST(StreamBlankLines, BeforeEventsOverAnthropic) {
  expect_blank_lines_change_nothing(anthropic_to_responses(), anthropic_fixture("all_kinds"), kMiB, 100'003);
}

// Under a small cap the blank lines still count for nothing, and the body's own text still reaches
// the cap.
TEST(StreamBlankLines, NeverCountTowardTheCapOverResponses) {
  {
    SCOPED_TRACE("a body the size of the cap");
    expect_blank_lines_change_nothing(responses_driver(256), responses_fixture("driver_whole_body_after_blank_lines"),
                                      kFewBlankLines, 4093);
  }
  const std::string past = R"({"id":"r","output":[],"pad":")" + std::string(256, 'x');
  {
    SCOPED_TRACE("a body past the cap");
    expect_blank_lines_change_nothing(responses_driver(256), past, kFewBlankLines, 4093);
  }
  const auto frames = convert(responses_driver(256), blank_lines(kFewBlankLines) + past, 4093);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_NE(frames->front().find("upstream JSON body larger than 256 bytes"), std::string::npos) << frames->front();
}

TEST(StreamBlankLines, NeverCountTowardTheCapOverAnthropic) {
  {
    SCOPED_TRACE("a body the size of the cap");
    expect_blank_lines_change_nothing(anthropic_to_responses(300), anthropic_fixture("json_body_after_blank_lines"),
                                      kFewBlankLines, 4093);
  }
  {
    SCOPED_TRACE("an event past the cap");
    expect_blank_lines_change_nothing(anthropic_to_responses(300), anthropic_fixture("capped_event"), kFewBlankLines,
                                      4093);
  }
  const std::string past = anthropic_fixture("capped_json_body");
  {
    SCOPED_TRACE("a body past the cap");
    expect_blank_lines_change_nothing(anthropic_to_responses(300), past, kFewBlankLines, 4093);
  }
  const auto frames = convert(anthropic_to_responses(300), blank_lines(kFewBlankLines) + past, 4093);
  ASSERT_TRUE(frames.has_value());
  ASSERT_FALSE(frames->empty());
  EXPECT_NE(frames->back().find("upstream event larger than 300 bytes"), std::string::npos) << frames->back();
}

}  // namespace
}  // namespace vevodaz::proxy::providers::blank_lines_test
