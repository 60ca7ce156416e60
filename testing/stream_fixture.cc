#include "testing/stream_fixture.h"

#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::testing {
namespace {

std::string joined(const StreamFrames& frames, FrameForm form) {
  std::string all;
  for (const auto& f : frames) {
    const bool one_block = f.ends_with("\n\n") && f.find("\n\n") == f.size() - 2;
    EXPECT_TRUE(one_block && (form == FrameForm::Blocks || f.starts_with("event: ")))
        << (form == FrameForm::Blocks ? "not one block: " : "not one event frame: ") << f;
    all += f;
  }
  return all;
}

}  // namespace

StreamFrames expect_stream_fixture(const StreamConvert& convert, const std::string& dir, const StreamFixture& fixture) {
  const std::string base = dir + "/" + fixture.name;
  const auto input = read_file(base + ".sse");
  EXPECT_TRUE(input.has_value()) << "fixture input missing: " << base << ".sse";
  if (!input) return {};
  const std::string_view in = *input;

  StreamFrames frames = convert({in}, fixture.end);
  const std::string whole = joined(frames, fixture.form);
  EXPECT_GOLDEN_TEXT(whole, base + ".frames");
  for (std::size_t cut = 1; cut < in.size(); ++cut) {
    const std::string split = joined(convert({in.substr(0, cut), in.substr(cut)}, fixture.end), fixture.form);
    if (split != whole) {
      ADD_FAILURE() << fixture.name << ": other frames when cut at byte " << cut;
      break;
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  EXPECT_EQ(joined(convert(bytes, fixture.end), fixture.form), whole) << fixture.name << " one byte at a time";
  return frames;
}

}  // namespace vevodaz::testing
