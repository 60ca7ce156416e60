/*
 * Holds short-lived tray state in memory, filled by some methods and read back by others. Feedback
 * is a single slot where the newest write replaces the old one, while failures pile up in lists,
 * repeats included. Readers return copies made under the lock, so no caller keeps a reference into
 * guarded data. Reading also prunes stale feedback and attach failures of routed tools, whereas
 * switch failures go only through clear_switch_failures.
 */
#include "engine/tray/records.h"

#include <algorithm>

namespace vevodaz::tray {
namespace {

// Whether `app` is among the collected tools, and if so whether it is direct.
std::optional<bool> collected_direct(const std::vector<std::pair<AppType, bool>>& collected, AppType app) {
  for (const auto& [tool, direct] : collected) {
    if (tool == app) return direct;
  }
  return std::nullopt;
}

}  // namespace

TrayRecords& TrayRecords::process() {
  static TrayRecords records;
  return records;
}

void TrayRecords::record_feedback(TrayFeedback feedback, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(feedback_mutex_);
  // The new record starts with expired = false, so an earlier expire_feedback does not carry over
  // to it.
  feedback_ = Feedback{.at = at, .feedback = std::move(feedback)};
}

void TrayRecords::expire_feedback() {
  std::lock_guard lock(feedback_mutex_);
  if (feedback_) feedback_->expired = true;
}

void TrayRecords::record_attach_failure(AppType app, ResumeMode mode) {
  std::lock_guard lock(attach_mutex_);
  attach_failures_.push_back(ResumeFailed{.mode = mode, .app = app});
}

void TrayRecords::record_switch_failure(std::string reason, AppType app) {
  std::lock_guard lock(switch_mutex_);
  switch_failures_.push_back(SwitchFailed{.reason = std::move(reason), .app = app});
}

void TrayRecords::clear_switch_failures(AppType app) {
  std::lock_guard lock(switch_mutex_);
  std::erase_if(switch_failures_, [app](const SwitchFailed& f) { return f.app == app; });
}

void TrayRecords::mark_startup_settled() {
  std::lock_guard lock(settled_mutex_);
  startup_settled_ = true;
}

std::optional<TrayFeedback> TrayRecords::fresh_feedback(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(feedback_mutex_);
  if (!feedback_) return std::nullopt;
  if (feedback_->expired || now - feedback_->at >= kFeedbackLifetime) {
    feedback_.reset();
    return std::nullopt;
  }
  return feedback_->feedback;
}

std::vector<ResumeFailed> TrayRecords::current_attach_failures(
    const std::vector<std::pair<AppType, bool>>& collected) {
  std::lock_guard lock(attach_mutex_);
  // A routed tool gives optional(false) and is erased. One missing from `collected` gives nullopt,
  // which differs from optional(false), so its failure stays for a later call.
  std::erase_if(attach_failures_,
                [&](const ResumeFailed& f) { return collected_direct(collected, f.app) == std::optional(false); });
  std::vector<ResumeFailed> out;
  for (const ResumeFailed& f : attach_failures_) {
    if (collected_direct(collected, f.app)) out.push_back(f);
  }
  return out;
}

std::vector<SwitchFailed> TrayRecords::switch_failures(const std::vector<std::pair<AppType, bool>>& collected) {
  std::lock_guard lock(switch_mutex_);
  std::vector<SwitchFailed> out;
  for (const SwitchFailed& f : switch_failures_) {
    // The optional is tested for presence, not for its value, so a routed tool is listed too.
    if (collected_direct(collected, f.app)) out.push_back(f);
  }
  return out;
}

bool TrayRecords::startup_settled() {
  std::lock_guard lock(settled_mutex_);
  return startup_settled_;
}

}  // namespace vevodaz::tray
