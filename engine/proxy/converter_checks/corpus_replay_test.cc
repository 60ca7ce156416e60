// Every kept fuzz input goes through the same promise checks as the fuzz targets, so an input that
// once broke a promise keeps being checked without a fuzzer.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proxy/converter_checks/stream_promises.h"

namespace vevodaz::proxy::converter_checks {
namespace {

namespace fs = std::filesystem;

// Looks under testdata relative to the working directory; a folder that does not exist makes
// directory_iterator throw instead of giving an empty list. The iterator's order is unspecified,
// so the sort keeps replays and failure messages in the same order from run to run.
std::vector<fs::path> corpus(const std::string& name) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path("testdata") / name)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Binary mode keeps the bytes as stored. The checks take choices and cut points from the leading
// bytes and from the length, so a translated line ending would replay a different input.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void replay(const std::string& name, const std::function<std::optional<std::string>(std::string_view)>& check) {
  const std::vector<fs::path> files = corpus(name);
  // An empty folder would otherwise pass without one check having run. ASSERT returns from replay
  // at once, so the loop is not reached.
  ASSERT_FALSE(files.empty()) << "no corpus in testdata/" << name;
  for (const fs::path& file : files) {
    const std::optional<std::string> broken = check(read(file));
    // EXPECT lets the remaining files run after a failure. The streamed message, with its
    // dereference of broken, is evaluated only when the expectation fails, so it never reads an
    // empty optional.
    EXPECT_FALSE(broken.has_value()) << file.filename().string() << ": " << *broken;
  }
}

TEST(ConverterCorpus, StreamConvertersKeepTheirPromises) { replay("stream_converters", check_stream_input); }

TEST(ConverterCorpus, FiltersPassBlocksOnOneForOne) { replay("filters", check_filter_input); }

TEST(ConverterCorpus, TranslationsGiveJson) { replay("translations", check_translation_input); }

TEST(ConverterCorpus, WholeAnswersKeepTheirPromises) { replay("whole_answers", check_whole_answer_input); }

TEST(ConverterCorpus, TheEventSplitterCutsTheSameEverywhere) { replay("sse_split", check_sse_split_input); }

TEST(ConverterCorpus, RedactionIsIdempotent) { replay("redaction", check_redaction_input); }

// The checks themselves catch what they are for.
TEST(ConverterChecks, CatchBrokenAnthropicStreams) {
  // Builds the shape read_frame accepts: an event line, one data line and the closing blank line.
  // The type inside the data has to repeat the name, or the frame is refused before any ordering
  // rule is tried.
  const auto frame = [](std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  };
  const std::string start = frame("message_start", R"({"type":"message_start","message":{}})");
  const std::string stop = frame("message_stop", R"({"type":"message_stop"})");
  const std::string block = frame("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{}})");
  const std::string end = frame("content_block_stop", R"({"type":"content_block_stop","index":0})");
  EXPECT_EQ(check_anthropic_stream({start, block, end, stop}), std::nullopt);
  EXPECT_NE(check_anthropic_stream({block, start, end, stop}), std::nullopt) << "a block before message_start";
  EXPECT_NE(check_anthropic_stream({start, start, stop}), std::nullopt) << "two message_start";
  // Index 0 is already closed when it comes back; the check remembers stopped indexes until the
  // stream ends.
  EXPECT_NE(check_anthropic_stream({start, block, end, block, end, stop}), std::nullopt) << "an index reused";
  EXPECT_NE(check_anthropic_stream({start, end, stop}), std::nullopt) << "a stop before its start";
  EXPECT_NE(check_anthropic_stream({start, stop, start}), std::nullopt) << "a frame after the end";
  EXPECT_NE(check_anthropic_stream({start}), std::nullopt) << "no end";
  EXPECT_NE(check_anthropic_stream({stop}), std::nullopt);
  // The frame refused just above passes once the allowance is set, and only because it is alone in
  // the stream.
  EXPECT_EQ(check_anthropic_stream({stop}, {.lone_message_stop = true}), std::nullopt);
  EXPECT_NE(check_anthropic_stream({"event: message_start\ndata: {\n\n"}), std::nullopt) << "not JSON";
}

}  // namespace
}  // namespace vevodaz::proxy::converter_checks
