// The tray's process-wide records: the feedback of the last action, the tools that could not
// return to their routed mode at start-up, the failed provider switches, and whether start-up has
// settled (until then nobody judges whether the routing service is down).
//
//   TrayRecords& records = TrayRecords::process();
//   records.record_switch_failure("disk full", AppType::Codex);
//   records.mark_startup_settled();
//
// The status collector reads them (and prunes the attach failures of tools routed again); the
// components that act record into them. Each record has its own mutex, and no operation holds two.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/app_type.h"
#include "engine/tray/problems.h"

namespace vevodaz::tray {

class TrayRecords {
 public:
  // How long feedback is shown after it was recorded.
  static constexpr std::chrono::seconds kFeedbackLifetime{120};

  // The records of this process, created empty on first use.
  static TrayRecords& process();

  // ---- Writers ----
  void record_feedback(TrayFeedback feedback, std::chrono::steady_clock::time_point at);
  // Marks the current feedback as seen: it is dropped at the next collection.
  void expire_feedback();
  void record_attach_failure(AppType app, ResumeMode mode);
  void record_switch_failure(std::string reason, AppType app);
  // The tool's provider switched after all: its switch failures are over.
  void clear_switch_failures(AppType app);
  void mark_startup_settled();

  // ---- Readers (the collector) ----
  // The feedback while it is fresh (younger than kFeedbackLifetime and not expired); a stale
  // record is dropped.
  std::optional<TrayFeedback> fresh_feedback(std::chrono::steady_clock::time_point now);
  // Drops the attach failures of tools collected in a routed mode, then gives those of collected
  // tools (each pair: the tool and whether it is direct), in recorded order.
  std::vector<ResumeFailed> current_attach_failures(const std::vector<std::pair<AppType, bool>>& collected);
  // The switch failures of collected tools, in recorded order; nothing is dropped.
  std::vector<SwitchFailed> switch_failures(const std::vector<std::pair<AppType, bool>>& collected);
  bool startup_settled();

 private:
  struct Feedback {
    std::chrono::steady_clock::time_point at;
    TrayFeedback feedback;
    bool expired = false;
  };

  std::mutex feedback_mutex_;
  std::optional<Feedback> feedback_;  // guarded by feedback_mutex_
  std::mutex attach_mutex_;
  std::vector<ResumeFailed> attach_failures_;  // guarded by attach_mutex_
  std::mutex switch_mutex_;
  std::vector<SwitchFailed> switch_failures_;  // guarded by switch_mutex_
  std::mutex settled_mutex_;
  bool startup_settled_ = false;  // guarded by settled_mutex_
};

}  // namespace vevodaz::tray
