/*
 * Checks when TrayRecords forgets a record and when it only hides one, calling writers and readers
 * in sequence with hand-made time points and tool lists. Each test builds its own TrayRecords, so
 * nothing leaks in from process(). The steps depend on their order, because a read may prune what
 * later reads see.
 */
#include "engine/tray/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vevodaz::tray {
namespace {

TEST(TrayRecordsTest, FeedbackLivesUnder120SecondsOrUntilExpired) {
  TrayRecords records;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const TrayFeedback feedback{.kind = FeedbackKind::ProjectApplied, .app = AppType::Claude, .name = "Alpha"};
  records.record_feedback(feedback, start);
  EXPECT_EQ(records.fresh_feedback(start + std::chrono::seconds(119)), feedback);
  EXPECT_EQ(records.fresh_feedback(start + std::chrono::seconds(120)), std::nullopt);
  // At age zero the record would count as fresh, so the empty answer shows that the read at 120 s
  // erased it.
  EXPECT_EQ(records.fresh_feedback(start), std::nullopt);  // dropped for good
  records.record_feedback(feedback, start);
  records.expire_feedback();
  EXPECT_EQ(records.fresh_feedback(start), std::nullopt);
}

TEST(TrayRecordsTest, AttachFailuresEndWhenTheToolIsRoutedAgain) {
  TrayRecords records;
  records.record_attach_failure(AppType::Codex, ResumeMode::Aggregation);
  records.record_attach_failure(AppType::OpenCode, ResumeMode::Routing);
  // Codex direct: shown; a tool not collected is kept but not shown.
  EXPECT_EQ(records.current_attach_failures({{AppType::Codex, true}}),
            (std::vector<ResumeFailed>{{ResumeMode::Aggregation, AppType::Codex}}));
  // Not collected at all (hidden): kept.
  EXPECT_TRUE(records.current_attach_failures({}).empty());
  EXPECT_EQ(records.current_attach_failures({{AppType::Codex, true}}).size(), 1u);
  // Codex routed: dropped for good.
  EXPECT_TRUE(records.current_attach_failures({{AppType::Codex, false}}).empty());
  // Codex is direct again, which would list a kept failure; the routed call before has erased the
  // entry.
  EXPECT_TRUE(records.current_attach_failures({{AppType::Codex, true}}).empty());
  records.record_switch_failure("r", AppType::Codex);
  EXPECT_EQ(records.switch_failures({{AppType::Codex, false}}).size(), 1u);
  EXPECT_EQ(records.switch_failures({{AppType::Codex, false}}).size(), 1u);  // never pruned
}

}  // namespace
}  // namespace vevodaz::tray
