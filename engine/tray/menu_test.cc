/*
 * Feeds hand-built `TrayStatus` and `AppSnapshot` values to the menu code and compares what comes
 * back with plain strings, so a failure shows a readable difference. The texts are English, the
 * clock is fixed and the UTC offset is zero, which keeps results the same on any machine and day.
 * Two tests build the whole menu, one against a golden text and one against lists of top-level
 * ids. The others call `row_labels`, `app_row_title` and `app_children` directly, so that edge
 * cases of labels, titles and rows need no complete status.
 */
#include "engine/tray/menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/golden.h"

namespace vevodaz::tray::menu_test {
namespace {

using Kind = TrayEntry::Kind;

// Built on the first call and kept until the process ends, so the returned reference stays valid
// for all tests here.
const TrayTexts& en() {
  static const TrayTexts texts = TrayTexts::for_language("en");
  return texts;
}

// 2026-03-03T06:00:00Z, in UTC.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1772517600)};
// Ignores the time it is given and reports a zero offset, so no rendered time depends on the time
// zone of the machine.
std::optional<std::chrono::seconds> utc(std::chrono::system_clock::time_point) { return std::chrono::seconds(0); }

// Holds texts, flag, clock and offset constant; two menus from here can differ only through their
// status.
std::vector<TrayEntry> build(const TrayStatus& status) { return menu_entries(en(), status, false, kNow, utc); }

// One line per entry, children indented: kind, id, state marks, text.
void render(const std::vector<TrayEntry>& entries, int depth, std::string& out) {
  for (const TrayEntry& e : entries) {
    // Two spaces per level, so a row inside a submenu of the top level starts at column 2.
    out += std::string(depth * 2, ' ');
    switch (e.kind) {
      // `continue` acts on the `for` loop, not on the `switch`: a separator skips the id and text
      // line and the descent into children below. The other kinds use `break` and go on to both.
      case Kind::Separator: out += "----\n"; continue;
      case Kind::Item: out += "item"; break;
      case Kind::Check: out += e.checked ? "[x]" : "[ ]"; break;
      case Kind::Submenu: out += "menu"; break;
    }
    // The disabled mark is written for each kind that has an id line, so a change of `enabled`
    // alone is enough to alter the text.
    out += fmt::format(" {}{} | {}\n", e.id, e.enabled ? "" : " (disabled)", e.text);
    render(e.children, depth + 1, out);
  }
}

std::string render(const std::vector<TrayEntry>& entries) {
  std::string out;
  render(entries, 0, out);
  return out;
}

// Lists the given level only and does not go into children. Separators become "-", which lets one
// flat list fix both the items and the grouping between them.
std::vector<std::string> ids(const std::vector<TrayEntry>& entries) {
  std::vector<std::string> out;
  for (const TrayEntry& e : entries) out.push_back(e.kind == Kind::Separator ? "-" : e.id);
  return out;
}

// Leaves the routing and official flags at their defaults; tests that need them set the field on
// the finished row.
ProviderEntry row(std::string id, std::string name, std::optional<std::string> detail = std::nullopt) {
  return ProviderEntry{.id = std::move(id), .name = std::move(name), .detail = std::move(detail)};
}

QuotaLine line(std::string text, double remaining) { return QuotaLine{.text = std::move(text), .remaining = remaining}; }

// The four routing modes side by side, with a tool without providers, problems, feedback and a
// ready update: ids, kinds, states and order of the whole menu.
TEST(TrayMenu, FourModesMatchTheGolden) {
  TrayStatus status;

  // "c1" and "c2" share a name but only the first has a detail, and "c3" is at once the current
  // provider and one that needs routing. The smallest quota share, 15, lies between 0 and 20, so
  // the low-quota wording is covered too.
  AppSnapshot direct{.app = AppType::Claude, .mode = TrayMode::Direct};
  direct.providers = {row("c1", "Relay", "EU"), row("c2", "Relay"), row("c3", "Needs Route"), row("c4", "Plain")};
  direct.providers[2].needs_routing = true;
  direct.current_provider = "c3";
  direct.quota = QuotaView{std::vector<QuotaLine>{line("5h 15% left", 15), line("Weekly 60% left", 60)}};
  direct.projects = ProfileSection{.key = "claude", .projects = {{"p1", "Alpha"}, {"p2", "Beta"}}, .current_project = "p2"};

  // The rows cover the combinations of membership and flags: "d1" is a plain member, "d4" a member
  // that is official and blocked, "d2" official but outside the stack, "d3" neither, and "d5"
  // current without being a member.
  AppSnapshot aggregation{.app = AppType::ClaudeDesktop, .mode = TrayMode::Aggregation};
  aggregation.providers = {row("d1", "Member"), row("d2", "Official"), row("d3", "Stranger"), row("d4", "Blocked"),
                           row("d5", "Current")};
  aggregation.providers[1].official = true;
  aggregation.providers[3].official = true;
  aggregation.providers[3].blocked_official = true;
  aggregation.stack_members = {"d1", "d4"};
  aggregation.current_provider = "d5";

  // Queue and rows disagree on purpose: "x" is queued without a row and "z" has a row without
  // being queued. The current provider "b" is last in the queue, not first, and the quota is a
  // status instead of lines.
  AppSnapshot failover{.app = AppType::Codex, .mode = TrayMode::RoutingFailover};
  failover.providers = {row("a", "First"), row("b", "Second"), row("z", "Unqueued")};
  failover.failover_queue = {"a", "x", "b"};
  failover.current_provider = "b";
  failover.quota = QuotaView{QuotaStatus::LoginExpired};

  // A blocked official provider beside an ordinary one, with the attention flag set and no quota.
  AppSnapshot routing{.app = AppType::Gemini, .mode = TrayMode::Routing};
  routing.providers = {row("g1", "Gemini Official"), row("g2", "Relay")};
  routing.providers[0].official = true;
  routing.providers[0].blocked_official = true;
  routing.attention = true;

  // Keeps the default mode and has no providers, quota or projects.
  AppSnapshot empty{.app = AppType::GrokBuild};

  status.apps = {direct, aggregation, failover, routing, empty};
  // One problem of each alternative of `TrayProblem`, so every id and text form passes through the
  // menu.
  status.menu.problems = {RoutingDown{.port = 15721}, ResumeFailed{.mode = ResumeMode::Routing, .app = AppType::Codex},
                          SwitchFailed{.reason = "disk full", .app = AppType::Claude}};
  status.menu.feedback = TrayFeedback{.kind = FeedbackKind::ProviderSwitched, .app = AppType::Codex, .name = "Second"};
  status.menu.update_version = "2.1.0";
  status.menu.routing_active = true;

  EXPECT_GOLDEN_TEXT(render(build(status)), "testdata/menu_four_modes.txt");
}

// The top level around the tools: which separators and items appear for each combination.
TEST(TrayMenu, TopLevelShapes) {
  struct Case {
    const char* name;
    TrayStatus status;
    std::vector<std::string> ids;
  };
  TrayStatus five;
  // All five are for the same tool, so their ids are equal and only the reasons "0" to "4" tell
  // them apart.
  for (int i = 0; i < 5; ++i) five.menu.problems.push_back(SwitchFailed{.reason = std::to_string(i), .app = AppType::Codex});
  TrayStatus feedback;
  feedback.menu.feedback = TrayFeedback{.kind = FeedbackKind::ProjectApplied, .app = AppType::Claude, .name = "Alpha"};
  TrayStatus one_tool;
  one_tool.apps.push_back(AppSnapshot{.app = AppType::Claude});
  // Five problems give two lines of their own and then one "nav:main" line for the rest. Problems
  // or feedback bring a separator after them, while an empty status starts straight with
  // "show_main". A tool without providers contributes a single "nav:add" item in place of a
  // submenu.
  const std::vector<Case> cases = {
      {"nothing at all", TrayStatus{}, {"show_main", "-", "lightweight_mode", "-", "open_website", "quit"}},
      {"five problems",
       five,
       {"nav:app:codex:failed", "nav:app:codex:failed", "nav:main", "-", "show_main", "-", "lightweight_mode", "-",
        "open_website", "quit"}},
      {"feedback alone",
       feedback,
       {"info:feedback", "-", "show_main", "-", "lightweight_mode", "-", "open_website", "quit"}},
      {"one tool without providers",
       one_tool,
       {"show_main", "-", "nav:add:claude", "-", "lightweight_mode", "-", "open_website", "quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(build(c.status)), c.ids);
  }

  // The index follows from the id list above: 0 and 1 are the two problems shown in full, 2 is the
  // summary, and 5 - 2 leaves the 3 in its text.
  const auto menu = build(five);
  EXPECT_EQ(menu[2].text, "3 more issues — open Vevodaz to see them") << "the rest of the five problems";
  // Feedback is information and not an action, so its line must be disabled.
  const auto fed = build(feedback);
  EXPECT_FALSE(fed[0].enabled);
  EXPECT_EQ(build(one_tool)[2].text, "Claude Code · Add provider…");
  EXPECT_EQ(build(TrayStatus{}).back().text, en().quit);
}

// Row labels: groups of equal trimmed names, details, positions, and long names.
TEST(TrayMenu, RowLabels) {
  // Eight characters over the 32 a label may have, so it comes out as 31 letters plus the
  // ellipsis.
  const std::string forty(40, 'n');
  struct Case {
    const char* name;
    std::vector<ProviderEntry> rows;
    std::vector<std::string> labels;
  };
  // A number counts the place within the whole group, not among the rows that lack a detail: "b"
  // is "#2" although "a" shows "EU" and no "#1". Groups are formed from the full trimmed names
  // before shortening, so two names of 41 characters that differ in the last one get no numbers,
  // even though their labels look the same.
  const std::vector<Case> cases = {
      {"two of one name, first with a detail", {row("a", "Relay", "EU"), row("b", "Relay")}, {"Relay · EU", "Relay #2"}},
      {"names equal once trimmed", {row("a", " Relay "), row("b", "Relay")}, {"Relay #1", "Relay #2"}},
      {"case tells names apart", {row("a", "relay"), row("b", "Relay")}, {"relay", "Relay"}},
      {"forty characters", {row("a", forty)}, {std::string(31, 'n') + "…"}},
      {"long names equal only when shortened",
       {row("a", forty + "a"), row("b", forty + "b")},
       {std::string(31, 'n') + "…", std::string(31, 'n') + "…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `row_labels` takes pointers, and these point into `cases`, which outlives the call.
    // Iterating over a copy of the rows instead would leave them dangling.
    std::vector<const ProviderEntry*> rows;
    for (const ProviderEntry& r : c.rows) rows.push_back(&r);
    EXPECT_EQ(row_labels(rows), c.labels);
  }
}

// Submenu titles: mode names, the current provider, attention over quota, and `almost_out` only
// when the smallest numbered remaining share is above 0 and below 20.
TEST(TrayMenu, SubmenuTitles) {
  // Stands for a share without a number. Comparisons with NaN are false, so a careless minimum
  // could keep it and hide a real low value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    TrayMode mode;
    std::optional<std::string> current;
    bool attention;
    std::optional<QuotaView> quota;
    std::string title;
  };
  // With 0 and 60 the minimum is 0, so the low-quota words stay away. With NaN and 10 the NaN is
  // skipped, the minimum is 10 and they appear; NaN alone gives no minimum at all. Quota lines are
  // listed in every numbered case, but attention replaces them entirely, even at 5.
  const std::vector<Case> cases = {
      {"direct, no current", TrayMode::Direct, std::nullopt, false, std::nullopt, "Codex"},
      {"routing with current", TrayMode::Routing, "p", false, std::nullopt, "Codex · Routing · Relay"},
      {"failover", TrayMode::RoutingFailover, std::nullopt, false, std::nullopt, "Codex · Routing"},
      {"aggregation", TrayMode::Aggregation, std::nullopt, false, std::nullopt, "Codex · Aggregation"},
      {"current id without a row", TrayMode::Direct, "gone", false, std::nullopt, "Codex"},
      {"15 and 60", TrayMode::Direct, std::nullopt, false,
       QuotaView{std::vector<QuotaLine>{line("a", 15), line("b", 60)}}, "Codex · a · b · almost out"},
      {"0 and 60", TrayMode::Direct, std::nullopt, false,
       QuotaView{std::vector<QuotaLine>{line("a", 0), line("b", 60)}}, "Codex · a · b"},
      {"NaN ignored", TrayMode::Direct, std::nullopt, false,
       QuotaView{std::vector<QuotaLine>{line("a", nan), line("b", 10)}}, "Codex · a · b · almost out"},
      {"only NaN", TrayMode::Direct, std::nullopt, false, QuotaView{std::vector<QuotaLine>{line("a", nan)}}, "Codex · a"},
      {"attention wins", TrayMode::Direct, std::nullopt, true,
       QuotaView{std::vector<QuotaLine>{line("a", 5)}}, "Codex · needs attention"},
      {"a status shows nothing", TrayMode::Direct, std::nullopt, false, QuotaView{QuotaStatus::Unavailable}, "Codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSnapshot app{.app = AppType::Codex, .mode = c.mode};
    // The single row has the id "p", so a current id of "gone" matches nothing and the title must
    // leave the provider out.
    app.providers = {row("p", "Relay")};
    app.current_provider = c.current;
    app.attention = c.attention;
    app.quota = c.quota;
    EXPECT_EQ(app_row_title(en(), app), c.title);
  }
}

// Direct mode: a provider that needs routing is a plain item even when it is the current one; no
// project chosen checks the no-project row only.
TEST(TrayMenu, DirectRowsAndProjects) {
  AppSnapshot app{.app = AppType::Claude, .mode = TrayMode::Direct};
  app.providers = {row("r", "Routed only"), row("p", "Plain")};
  app.providers[0].needs_routing = true;
  app.current_provider = "r";
  // `current_project` stays unset, which is what makes the no-project row the checked one.
  app.projects = ProfileSection{.key = "claude", .projects = {{"p1", "Alpha"}, {"p2", "Beta"}}};
  const auto children = app_children(en(), app, kNow, utc);
  // An `ASSERT` ends the test here, because the indexing below would read past the end of a
  // shorter list.
  ASSERT_GE(children.size(), 3u);
  EXPECT_EQ(children[1].kind, Kind::Item);
  EXPECT_EQ(children[1].id, "nav:needs:claude:r");
  EXPECT_TRUE(children[1].enabled);
  // "r" is the current provider, yet carries no mark: a check would claim that a provider needing
  // routing is active in direct mode.
  EXPECT_FALSE(children[1].checked);
  EXPECT_EQ(children[2].kind, Kind::Check);
  EXPECT_FALSE(children[2].checked);
  int checked = 0;
  for (const TrayEntry& e : children) {
    if (e.id.starts_with("profile_")) {
      // The bool adds 0 or 1. With the no-project row checked, a total of 1 means that neither
      // "p1" nor "p2" is checked as well.
      checked += e.checked;
      if (e.id == "profile_none_claude") EXPECT_TRUE(e.checked);
    }
  }
  EXPECT_EQ(checked, 1);
}

}  // namespace
}  // namespace vevodaz::tray::menu_test
