/*
 * Checks the exact ids and lines made from problems and feedback, in English and Chinese. The
 * expected texts are written out in full, so rewording a text in either language must be matched
 * here.
 */
#include "engine/tray/problems.h"

#include <gtest/gtest.h>

#include <vector>

namespace vevodaz::tray {
namespace {

TEST(TrayProblemsTest, IdsAndLines) {
  const TrayTexts en = TrayTexts::for_language("en");
  const TrayTexts zh = TrayTexts::for_language("zh");
  // The prefix has 15 characters and 65 follow. Cut to 60 with the ellipsis counted, 59 remain:
  // the prefix and 44 of the "x", as the expected line below spells out.
  const std::string long_reason = "upstream said: " + std::string(65, 'x');  // 80 characters
  struct Case {
    TrayProblem problem;
    // Points at `en` or `zh` above, which live until the test ends.
    const TrayTexts* texts;
    std::string id;
    std::string text;
  };
  // Covers each problem type, both resume modes and port 0, which is printed like any other
  // number. The "disk full" reason has white space and a line break around it; they must vanish so
  // that the menu line stays a single line.
  const std::vector<Case> cases = {
      {RoutingDown{.port = 15721}, &en, "nav:settings:routing", "The routing service isn't running (port 15721)"},
      {RoutingDown{.port = 0}, &zh, "nav:settings:routing", "路由服务没在运行（端口 0）"},
      {ResumeFailed{.mode = ResumeMode::Aggregation, .app = AppType::Codex}, &en, "nav:app:codex:attach",
       "Codex: Aggregation couldn't reconnect at startup; back to direct"},
      {ResumeFailed{.mode = ResumeMode::Routing, .app = AppType::ClaudeDesktop}, &zh, "nav:app:claude-desktop:attach",
       "Claude Desktop：上次的路由没能接上，已回到直连"},
      {SwitchFailed{.reason = long_reason, .app = AppType::GrokBuild}, &en, "nav:app:grokbuild:failed",
       "Grok Build didn't switch: upstream said: " + std::string(44, 'x') + "…"},
      {SwitchFailed{.reason = "  disk full \n", .app = AppType::Gemini}, &en, "nav:app:gemini:failed",
       "Gemini CLI didn't switch: disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problem_id(c.problem), c.id);
    EXPECT_EQ(problem_text(*c.texts, c.problem), c.text) << c.id;
  }
}

TEST(TrayProblemsTest, FeedbackLines) {
  const TrayTexts en = TrayTexts::for_language("en");
  const TrayTexts zh = TrayTexts::for_language("zh");
  // Longer than the 32 characters a name may have, so 31 letters and the ellipsis are expected.
  const std::string forty(40, 'n');
  EXPECT_EQ(feedback_text(en, {.kind = FeedbackKind::ProviderSwitched, .app = AppType::Codex, .name = "Relay"}),
            "Codex switched to Relay. Restart Codex to apply");
  EXPECT_EQ(feedback_text(en, {.kind = FeedbackKind::DefaultProviderChanged, .app = AppType::Claude, .name = forty}),
            "Claude Code's default provider is now " + std::string(31, 'n') + "…. Restart Claude Code to apply");
  // The spaces around the name are dropped before it is put between the brackets.
  EXPECT_EQ(feedback_text(zh, {.kind = FeedbackKind::ProjectApplied, .app = AppType::Codex, .name = " Alpha "}),
            "已把项目「Alpha」用到 Codex");
  // A failed action reads as a failed switch, its reason shortened to 60 characters.
  EXPECT_EQ(feedback_text(en, {.kind = FeedbackKind::Failed, .app = AppType::Codex, .name = std::string(80, 'r')}),
            "Codex didn't switch: " + std::string(59, 'r') + "…");
  // Names are shown as written: braces and markup are text.
  EXPECT_EQ(feedback_text(en, {.kind = FeedbackKind::ProviderSwitched, .app = AppType::Pi, .name = "<b>{app}_R"}),
            "Pi switched to <b>{app}_R. Restart Pi to apply");
}

}  // namespace
}  // namespace vevodaz::tray
