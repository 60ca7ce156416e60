#include "engine/proxy/providers/inline_think.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::proxy::providers::inline_think {
namespace {

using Out = InlineThinkOutput;

Out R(std::string r) { return Out{.reasoning = std::move(r), .text = std::nullopt}; }
Out T(std::string t) { return Out{.reasoning = std::nullopt, .text = std::move(t)}; }
Out RT(std::string r, std::string t) { return Out{.reasoning = std::move(r), .text = std::move(t)}; }
const Out kNothing{};

struct StepCase {
  const char* name;
  std::vector<std::string> fragments;
  bool flush;  // a flush after the fragments, with its own expected output
  std::vector<Out> expected;
};

class SplitterSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(SplitterSteps, GivesExactlyTheseOutputs) {
  const StepCase& c = GetParam();
  InlineThinkSplitter splitter;
  std::vector<Out> got;
  for (const auto& f : c.fragments) got.push_back(splitter.push(f));
  if (c.flush) got.push_back(splitter.flush());
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitterSteps,
    ::testing::Values(
        StepCase{"OpenTagAcrossFragments", {"<th", "ink>abc"}, false, {kNothing, R("abc")}},
        StepCase{"CloseTagAcrossFragments", {"<think>abc</th", "ink>answer"}, false, {R("abc"), T("answer")}},
        StepCase{"LessThanHeldThenReleased", {"<think>x <", "y"}, false, {R("x "), R("<y")}},
        StepCase{"OneFragmentWithLineBreaks", {" \n<think>\n\nr\n\n</think>\n\nanswer"}, false, {RT("r", "answer")}},
        StepCase{"LineBreaksAroundCloseInLaterFragments",
                 {"<think>abc\n", "\n</think>", "\nanswer"},
                 false,
                 {R("abc"), kNothing, T("answer")}},
        StepCase{"ThinkingOpenThinkClose", {"<thinking>abc</think>x"}, false, {RT("abc", "x")}},
        StepCase{"TagNotAtStartIsText", {"Hello <think>x</think>"}, false, {T("Hello <think>x</think>")}},
        StepCase{"SecondBlockIsText", {"<think>a</think>b", "<think>c</think>"}, false,
                 {RT("a", "b"), T("<think>c</think>")}},
        StepCase{"LeadingSpaceKeptWithText", {" ", "Hi"}, false, {kNothing, T(" Hi")}},
        StepCase{"UnclosedBlockFlushedAsIs", {"<think>abc\n</thi"}, true, {R("abc"), R("\n</thi")}},
        StepCase{"HeldOpenTagFlushedAsText", {"<thi"}, true, {kNothing, T("<thi")}},
        StepCase{"BareOpenTagThenFlush", {"<think>"}, true, {kNothing, kNothing}},
        StepCase{"FullWidthSpaceBeforeTag", {"\u3000<think>r</think>t"}, false, {RT("r", "t")}},
        StepCase{"PlainTextPassesThrough", {"abc", "def"}, false, {T("abc"), T("def")}},
        StepCase{"LineBreakOnlyAfterCloseWaits", {"<think>r</think>", "\n\n", "x"}, false,
                 {R("r"), kNothing, T("x")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InlineThinkSplitter, AfterFlushEverythingPassesThroughAndASecondFlushGivesNothing) {
  InlineThinkSplitter splitter;
  EXPECT_EQ(splitter.push("<thi"), kNothing);
  EXPECT_EQ(splitter.flush(), T("<thi"));
  EXPECT_EQ(splitter.flush(), kNothing);
  EXPECT_EQ(splitter.push("<think>x</think>"), T("<think>x</think>"));
}

// Reasoning and text joined over all outputs, then the flush.
std::pair<std::string, std::string> joined(const std::vector<std::string>& fragments) {
  InlineThinkSplitter splitter;
  std::string reasoning;
  std::string text;
  auto take = [&](const Out& o) {
    EXPECT_TRUE(!o.reasoning || !o.reasoning->empty());
    EXPECT_TRUE(!o.text || !o.text->empty());
    // Reasoning never follows text within one answer.
    if (o.reasoning) EXPECT_TRUE(text.empty()) << "reasoning after text";
    if (o.reasoning) reasoning += *o.reasoning;
    if (o.text) text += *o.text;
  };
  for (const auto& f : fragments) take(splitter.push(f));
  take(splitter.flush());
  return {reasoning, text};
}

// Fragments are whole JSON strings, so they always end on a character boundary: every split
// below is at one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

TEST(InlineThinkSplitter, EverySplitGivesTheSameReasoningAndText) {
  const std::vector<std::string> answers = {
      " \n<think>\n\nstep one\n\nstep two\n\n</think>\n\nThe answer.",
      "<thinking>a < b </thinking>\r\nx</think>y",
      "<think>unclosed\n</thi",
      "<thi",
      "Plain <think>text</think>",
      "\u3000<think>\u00e9\u4e2d</think>\n\u6587",
      "<think></think>",
  };
  for (const std::string& answer : answers) {
    const auto whole = joined({answer});
    std::vector<std::string> characters;
    for (std::size_t cut = 1; cut <= answer.size(); ++cut) {
      if (cut < answer.size() && is_continuation(answer[cut])) continue;
      if (cut < answer.size()) {
        EXPECT_EQ(joined({answer.substr(0, cut), answer.substr(cut)}), whole) << answer << " cut at " << cut;
      }
      std::size_t from = 0;
      for (const auto& c : characters) from += c.size();
      characters.push_back(answer.substr(from, cut - from));
    }
    EXPECT_EQ(joined(characters), whole) << answer << " one character at a time";
  }
}

TEST(InlineThinkSplitter, HoldsOnlyTheUndecidedTail) {
  // A long reasoning arriving in small pieces is released as it comes, never gathered.
  InlineThinkSplitter splitter;
  EXPECT_EQ(splitter.push("<think>"), kNothing);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(splitter.push("abc"), R("abc"));
  EXPECT_EQ(splitter.push("\n\n</"), kNothing);
  EXPECT_EQ(splitter.push("think>ok"), T("ok"));
}

TEST(FindThinkCloseTag, TheEarlierTagWins) {
  EXPECT_EQ(find_think_close_tag("a</thinking>b</think>"), std::make_pair(std::size_t{1}, std::string_view("</thinking>")));
  EXPECT_EQ(find_think_close_tag("a</think>b</thinking>"), std::make_pair(std::size_t{1}, std::string_view("</think>")));
  EXPECT_EQ(find_think_close_tag("no tag </THINK>"), std::nullopt);
}

TEST(SplitLeadingThinkBlock, Cases) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_leading_think_block("<think>abc"), std::nullopt);
  EXPECT_EQ(split_leading_think_block("\n<think>\nabc\n</think>\n\n  answer"), Pair({"abc", "  answer"}));
  EXPECT_EQ(split_leading_think_block("<think></think>"), Pair({"", ""}));
  EXPECT_EQ(split_leading_think_block("x<think>a</think>"), std::nullopt);
  EXPECT_EQ(split_leading_think_block("<thinking> a </think>b<think>c</think>"), Pair({" a ", "b<think>c</think>"}));
}

}  // namespace
}  // namespace vevodaz::proxy::providers::inline_think
