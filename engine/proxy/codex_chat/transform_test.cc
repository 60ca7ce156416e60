/*
 * Checks the rank lookup and the effort mapping with tables of cases. One table runs each
 * requested word through the modes that need no supported list; the other gives "zen" a list and
 * names the expected entry by its index. The trace set in each loop names the failing row, since
 * the assertions are shared by all rows.
 */
#include "engine/proxy/codex_chat/transform.h"

#include <gtest/gtest.h>

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

using Result = std::optional<std::string_view>;
constexpr std::nullopt_t kNone = std::nullopt;

TEST(ZenEffortRank, RanksTrimmedCaseInsensitiveWords) {
  // The last rows hold the edges of normalization: surrounding blanks and case are ignored, but an
  // inner hyphen is not, so "x-high" has no rank. "none" is an off word for the mapping and still
  // has no rank.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"minimal", 0}, {"low", 1}, {"medium", 2}, {"high", 3}, {"xhigh", 4}, {"max", 5}, {"ultra", 6},
      {"  HiGh\t", 3}, {"", std::nullopt}, {"   ", std::nullopt}, {"x-high", std::nullopt}, {"none", std::nullopt},
  };
  for (const auto& [text, rank] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(zen_effort_rank(text), rank);
  }
}

// The mode table: requested word, then the result for passthrough, openrouter, deepseek, low_high.
TEST(MapReasoningEffort, ModeTable) {
  struct Case {
    const char* effort;
    Result passthrough, openrouter, deepseek, low_high;
  };
  // "turbo" and the blank rows differ from the off words: the two modes with a "high" default
  // still send "high" for them, while "none", "OFF" and " Disabled " send nothing in every column.
  const Case cases[] = {
      {"minimal", "minimal", "minimal", "low", "low"},
      {"low", "low", "low", "low", "low"},
      {"medium", "medium", "medium", "high", "high"},
      {"high", "high", "high", "high", "high"},
      {" HIGH ", "high", "high", "high", "high"},
      {"xhigh", "xhigh", "xhigh", "high", "high"},
      {"max", "max", "xhigh", "max", "high"},
      {"ultra", "ultra", "xhigh", "max", "high"},
      {"turbo", kNone, kNone, "high", "high"},
      {"", kNone, kNone, "high", "high"},
      {"  \t", kNone, kNone, "high", "high"},
      {"none", kNone, kNone, kNone, kNone},
      {"OFF", kNone, kNone, kNone, kNone},
      {" Disabled ", kNone, kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effort);
    // An absent mode, the named passthrough, an unknown name and a wrongly cased "ZEN" must agree,
    // as all four take the mapping's final branch.
    EXPECT_EQ(map_reasoning_effort(c.effort, std::nullopt, std::nullopt), c.passthrough);
    EXPECT_EQ(map_reasoning_effort(c.effort, "passthrough", std::nullopt), c.passthrough);
    EXPECT_EQ(map_reasoning_effort(c.effort, "something-else", std::nullopt), c.passthrough);
    EXPECT_EQ(map_reasoning_effort(c.effort, "ZEN", std::nullopt), c.passthrough);  // modes are case-sensitive
    EXPECT_EQ(map_reasoning_effort(c.effort, "openrouter", std::nullopt), c.openrouter);
    EXPECT_EQ(map_reasoning_effort(c.effort, "deepseek", std::nullopt), c.deepseek);
    EXPECT_EQ(map_reasoning_effort(c.effort, "low_high", std::nullopt), c.low_high);
  }
}

TEST(MapReasoningEffort, ZenPicksFromTheSupportedList) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    List supported;
    const char* effort;
    std::optional<std::size_t> chosen;  // index into `supported`
  };
  // The tie rows use entries that normalize to one rank but differ in spelling, so the index shows
  // which was taken. For "high", both entries of "HIGH", " high " reach rank 3 and the first wins;
  // for "max", neither "low" nor "LOW" reaches rank 5 and the last wins.
  const Case cases[] = {
      {"next rank up", List{{"low", "high", "max"}}, "medium", 1},
      {"fallback to highest", List{{"low", "high", "max"}}, "ultra", 2},
      {"lowest entry reaches minimal", List{{"low", "high", "max"}}, "minimal", 0},
      {"exact rank", List{{"low", "high", "max"}}, "High", 1},
      {"earliest of equal ranks when reached", List{{"HIGH", " high "}}, "high", 0},
      {"latest of equal ranks in the fallback", List{{"low", "LOW"}}, "max", 1},
      {"unranked entries ignored", List{{"turbo", " Max "}}, "low", 1},
      {"no ranked entry", List{{"turbo", ""}}, "low", std::nullopt},
      {"empty list", List{std::vector<std::string>{}}, "low", std::nullopt},
      {"no list", std::nullopt, "high", std::nullopt},
      {"unranked request", List{{"low", "high"}}, "turbo", std::nullopt},
      {"off request", List{{"low", "high"}}, "off", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = map_reasoning_effort(c.effort, "zen", c.supported);
    if (!c.chosen) {
      EXPECT_EQ(result, kNone);
      continue;
    }
    // Ends the test here on an empty result, because the lines below dereference it.
    ASSERT_TRUE(result.has_value());
    const std::string& entry = (*c.supported)[*c.chosen];
    EXPECT_EQ(*result, entry);
    // Equal text could also come from a copy; equal addresses show that the result points into the
    // list held by the case.
    EXPECT_EQ(result->data(), entry.data());  // a view of the entry itself, untrimmed
  }
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_chat
